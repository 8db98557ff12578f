#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "contracts/generated/contract_call.hpp"
#include "contracts/generated/control_plane_v1_client.hpp"
#include "contracts/uuid_v7.hpp"
#include "core/cli_error.hpp"
#include "daemon/device_config.hpp"

// How the runner daemon talks to the platform contract: the client for a server URL, one call's
// outcome as its record or an error, and identifiers checked before they reach a request.
namespace dravon::self_host {

// 30-second overall time-out, 10 MiB response cap; with a window, its end also ends the calls
// (the worker's stop, for the requests of its cycle).
[[nodiscard]] Result<dravon_contracts_client::ControlPlaneV1Client> client(
    std::string_view endpoint,
    std::shared_ptr<dravon_contracts_client::ControlPlaneV1Client::RequestWindow> window = nullptr);

// No answer: CLI_HTTP_REQUEST_FAILED (exit 2). An answer that cannot be read (a body that is not
// UTF-8, not the record, or a problem whose code is no identifier of upper-case letters, digits
// and "_"): CLI_REMOTE_FAILURE (exit 1). A problem answer: the problem's own code with
// "服务端拒绝了请求" and exit 1; the command line's substring rule does not apply.
[[nodiscard]] CliError request_failed();
[[nodiscard]] CliError problem_rejected(const dravon_contracts_client::DravonProblem& problem);

template <class T>
[[nodiscard]] Result<T> success(dravon_contracts_client::CallResult<T> outcome) {
  if (!outcome) {
    return std::unexpected(dravon_contracts_client::call::unreadable_answer(outcome.error())
                               ? cli::cli_error(cli::CliCode::kRemoteFailure)
                               : request_failed());
  }
  if (const auto* problem = outcome->problem()) return std::unexpected(problem_rejected(*problem));
  return std::move(*outcome->success());
}

[[nodiscard]] Result<dravon_contracts_client::UuidV7> uuid(std::string_view text);

}  // namespace dravon::self_host
