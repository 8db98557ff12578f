/*
 * Reduces failures to stable codes in two places: a read error becomes a Failed event with a code
 * and a reason, and a failure that ends the turn becomes an ERROR message and a terminal result.
 * The three codes given to read errors map to themselves in stable_provider_failure, so reducing
 * one again does not change it.
 */
#include "execution/provider_failure.hpp"

#include "base/utf8.hpp"
#include "providers/text_rules.hpp"

namespace dravon::execution_loop {
namespace {

using providers::adapter::contains;
using providers::adapter::contains_any;

using providers::adapter::AdapterError;
using providers::adapter::AdapterErrorKind;

constexpr std::string_view kCredentialScopeMismatch = "MODEL_GATEWAY_CREDENTIAL_SCOPE_MISMATCH";
constexpr std::string_view kProviderFailed = "PROVIDER_FAILED";
constexpr std::string_view kProviderNetworkFailure = "PROVIDER_NETWORK_FAILURE";

}  // namespace

std::string_view stable_provider_failure(std::string_view code) {
  // Compared exactly, before trimming and lowering: none of the words below occurs in this code,
  // so it would otherwise end as PROVIDER_FAILED.
  if (code == kCredentialScopeMismatch) return kCredentialScopeMismatch;
  const std::string lower = utf8::ascii_lower(utf8::trim(code));
  // The first match wins, so the order decides for codes with several words: "connection_timeout"
  // is a network failure, not a timeout.
  if (contains(lower, "auth") || contains(lower, "unauthorized")) return "PROVIDER_AUTH_REQUIRED";
  if (contains(lower, "quota")) return "PROVIDER_QUOTA_EXHAUSTED";
  // An agent ended by a signal has most often been stopped for running out of its quota.
  if (lower == "provider_exit_137") return "PROVIDER_QUOTA_EXHAUSTED";
  if (contains(lower, "rate") || contains(lower, "429")) return "PROVIDER_RATE_LIMITED";
  if (contains(lower, "context") && contains(lower, "overflow")) return "CONTEXT_OVERFLOW";
  if (contains(lower, "network") || contains(lower, "connection")) return kProviderNetworkFailure;
  if (contains(lower, "timeout") || lower == "provider_exit_124") return "EXECUTION_HARD_TIMEOUT";
  if (contains(lower, "unavailable")) return "PROVIDER_UNAVAILABLE";
  return kProviderFailed;
}

std::string_view provider_read_failure_code(const AdapterError& error) {
  // The message is searched only for invalid output; an error of another kind, such as a line over
  // the limit, is PROVIDER_FAILED whatever its text says.
  if (error.kind != AdapterErrorKind::kInvalidOutput) return kProviderFailed;
  if (contains(error.message, kCredentialScopeMismatch)) return kCredentialScopeMismatch;
  const std::string lower = utf8::ascii_lower(error.message);
  if (contains(lower, "model_stream_") || contains(lower, "模型请求发生网络错误") ||
      contains(lower, "connection") || contains(lower, "network")) {
    return kProviderNetworkFailure;
  }
  return kProviderFailed;
}

std::string provider_read_failure_reason(const AdapterError& error) {
  if (error.kind == AdapterErrorKind::kOutputLineLimit) {
    return "提供商单条输出超过安全上限（" + std::to_string(error.observed_bytes) + " > " +
           std::to_string(error.limit_bytes) + " 字节）";
  }
  return "读取提供商输出失败：" + error.text();
}

providers::adapter::Failed poll_failure_event(const AdapterError& error) {
  return providers::adapter::Failed{std::string(provider_read_failure_code(error)),
                                    provider_read_failure_reason(error)};
}

TerminalResult failed_event(MessageBatch& batch, TurnText& turn, std::string_view code,
                            std::string_view message) {
  // Comes before the ERROR message, so that text still held back is queued ahead of it.
  end_turn_text(batch, turn);
  // The message keeps the code as reported, the result its stable form: "provider_exit_124" is
  // shown here, while the result carries EXECUTION_HARD_TIMEOUT.
  push_message(batch, message_kind::kError, std::nullopt,
               std::string(code) + "：" + std::string(message));
  return TerminalResult::failed(std::string(message), stable_provider_failure(code));
}

}  // namespace dravon::execution_loop
