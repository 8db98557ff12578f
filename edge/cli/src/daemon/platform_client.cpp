#include "daemon/platform_client.hpp"

#include "daemon/daemon_codes.hpp"

namespace dravon::self_host {

using dravon_contracts_client::ControlPlaneV1Client;

Result<ControlPlaneV1Client> client(std::string_view endpoint,
                                    std::shared_ptr<ControlPlaneV1Client::RequestWindow> window) {
  auto transport = ControlPlaneV1Client::Transport::with_timeout(endpoint, 30, 10485760);
  if (!transport) {
    return std::unexpected(cli::cli_error(cli::CliCode::kEndpointDenied, "服务地址不符合安全策略"));
  }
  return ControlPlaneV1Client(std::move(*transport), std::move(window));
}

CliError request_failed() { return daemon_error(DaemonCode::kHttpRequestFailed); }

CliError problem_rejected(const dravon_contracts_client::DravonProblem& problem) {
  // Only an identifier is the platform's word for what went wrong; any other text is an answer
  // the program cannot read, as the platform commands take it.
  if (!cli::valid_problem_code(problem.code)) return cli::cli_error(cli::CliCode::kRemoteFailure);
  return CliError{problem.code, "服务端拒绝了请求", 1};
}

Result<dravon_contracts_client::UuidV7> uuid(std::string_view text) {
  auto id = dravon_contracts_client::UuidV7::create(text);
  if (!id) {
    return std::unexpected(daemon_error(DaemonCode::kUuidInvalid));
  }
  return std::move(*id);
}

}  // namespace dravon::self_host
