#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "commands/adapter_failure.hpp"
#include "contracts/generated/api_response.hpp"
#include "contracts/generated/contract_call.hpp"
#include "contracts/record_codec.hpp"
#include "core/render.hpp"

// How an operation's outcome leaves the adapter: no answer (a transport failure) as one code, an
// answer that cannot be read as another, a platform problem as its own code, a record as one
// masked JSON cell.
namespace dravon::http {

// What every handler of the adapter returns: the table, or a bare code text.
using Outcome = std::expected<cli::ApiResponse, std::string>;

// The value with every member whose key names a credential replaced by the masked marker,
// whatever that member held; other members and array elements are masked recursively.
[[nodiscard]] nlohmann::json redact_json(const nlohmann::json& value);

// One column "响应" holding the masked value as compact JSON with sorted keys, and the message
// "请求成功".
[[nodiscard]] cli::ApiResponse success_response(const nlohmann::json& value);

// The record of a successful call, or the code that ends the command.
template <class T>
[[nodiscard]] std::expected<T, std::string> generated_success(
    dravon_contracts_client::CallResult<T> result) {
  if (!result) {
    return fail(dravon_contracts_client::call::unreadable_answer(result.error())
                    ? AdapterFailure::AnswerUnreadable
                    : AdapterFailure::HttpRequestFailed);
  }
  if (const auto* problem = result->problem()) return std::unexpected(problem->code);
  return std::move(*result->success());
}

// The call's outcome as the command's table; an operation without an answer record shows null.
template <class T>
[[nodiscard]] Outcome generated_response(dravon_contracts_client::CallResult<T> result) {
  auto record = generated_success(std::move(result));
  if (!record) return std::unexpected(std::move(record).error());
  if constexpr (std::is_same_v<T, dravon_contracts_client::NoRecord>) {
    return success_response(nullptr);
  } else {
    return success_response(dravon_contracts_client::serialize(*record));
  }
}

}  // namespace dravon::http
