/*
 * Holds the command line's own failures in one table and builds the errors shown at the terminal.
 * Codes of the enumeration find their row by position, whereas codes reported by the platform port
 * come as text: problem_error checks their form and problem_exit derives the exit code from their
 * wording.
 */
#include "core/cli_error.hpp"

#include <utility>

#include "base/code_table.hpp"

namespace dravon::cli {
namespace {

constexpr CodeRow<CliCode> kCodes[] = {
    {CliCode::kOptionValueRequired, "CLI_OPTION_VALUE_REQUIRED", "缺少值", 2},
    {CliCode::kOptionValueInvalid, "CLI_OPTION_VALUE_INVALID", "只支持", 2},
    {CliCode::kOutputInvalid, "CLI_OUTPUT_INVALID", "--output 只支持 human 或 json", 2},
    {CliCode::kArgumentInvalid, "CLI_ARGUMENT_INVALID", "参数不能为空或包含控制字符", 2},
    {CliCode::kTenantConflict, "CLI_TENANT_CONFLICT", "--tenant 与 --workspace 必须指向同一上下文",
     2},
    {CliCode::kOptionInvalid, "CLI_OPTION_INVALID", "选项名称无效或重复", 2},
    {CliCode::kCommandRequired, "CLI_COMMAND_REQUIRED", "请选择命令族", 2},
    {CliCode::kCommandUnknown, "CLI_COMMAND_UNKNOWN", "命令族不存在", 2},
    {CliCode::kActionUnknown, "CLI_ACTION_UNKNOWN", "命令操作不存在", 2},
    {CliCode::kEndpointRequired, "CLI_ENDPOINT_REQUIRED", "请通过 DRAVON_ENDPOINT 配置服务地址", 2},
    {CliCode::kEndpointDenied, "CLI_ENDPOINT_DENIED", "服务地址必须使用无凭据的 HTTP 或 HTTPS", 2},
    {CliCode::kTenantRequired, "CLI_TENANT_REQUIRED", "请使用 --tenant 或 profile 显式选择租户", 2},
    {CliCode::kConfirmationRequired, "CLI_CONFIRMATION_REQUIRED",
     "无头模式的危险操作必须使用 --yes", 2},
    {CliCode::kConfirmationFailed, "CLI_CONFIRMATION_FAILED", "无法读取确认", 2},
    {CliCode::kCancelled, "CLI_CANCELLED", "操作已取消", 2},
    {CliCode::kCredentialInvalid, "CLI_CREDENTIAL_INVALID", "凭据不能为空", 2},
    {CliCode::kAuthRequired, "CLI_AUTH_REQUIRED", "请先登录", 3},
    {CliCode::kIdempotencyKeyInvalid, "CLI_IDEMPOTENCY_KEY_INVALID",
     "幂等键必须为不超过 128 个字符的安全标识符", 2},
    {CliCode::kOperationPending, "CLI_OPERATION_PENDING", "相同操作正在执行", 5},
    {CliCode::kRemoteFailure, "CLI_REMOTE_FAILURE", "服务端返回了无法识别的错误", 1},
    {CliCode::kStdoutWriteFailed, "CLI_STDOUT_WRITE_FAILED", "无法写入标准输出", 1},
};

// Lookups use the enumerator's value as an index, so a row out of place would give another
// failure's text and exit code. This stops such a table at compile time.
static_assert(code_table::covers_in_order(kCodes, &CodeRow<CliCode>::code, kLastCliCode),
              "one row per CliCode, in the enumeration's order");

const CodeRow<CliCode>& row(CliCode code) { return kCodes[static_cast<std::size_t>(code)]; }

}  // namespace

// The view refers to a string literal in the table and stays valid throughout the program.
std::string_view code_text(CliCode code) { return row(code).text; }

std::string_view code_message(CliCode code) { return row(code).message; }

CliError cli_error(CliCode code) { return cli_error(code, row(code).message); }

// Only the message is the caller's; the code text and exit code still come from the row.
CliError cli_error(CliCode code, std::string_view message) {
  return table_error(kCodes, code, message);
}

CliError CliError::validation(std::string_view code, std::string_view message) {
  return CliError{std::string(code), std::string(message), 2};
}

std::string CliError::display() const { return code + "\uFF1A" + message; }

std::int32_t problem_exit(std::string_view code) {
  // Order matters: a code holding two of these takes the first one listed.
  static constexpr std::pair<std::string_view, std::int32_t> kRules[] = {
      {"UNAUTHENTICATED", 3}, {"AUTH_REQUIRED", 3}, {"FORBIDDEN", 4}, {"ACCESS_DENIED", 4},
      {"CONFLICT", 5},        {"VERSION", 5},       {"DUPLICATE", 5}, {"UNAVAILABLE", 6},
      {"TIMEOUT", 6},         {"RATE_LIMIT", 6},    {"INVALID", 2},   {"REQUIRED", 2},
  };
  // Substrings match anywhere in the code. "ITEM_VERSION_INVALID" holds both VERSION and INVALID
  // and exits with 5, as VERSION is listed first; AUTH_REQUIRED has to precede REQUIRED, or it
  // would exit with 2 instead of 3. A code matching nothing exits with 1.
  for (const auto& [needle, exit] : kRules) {
    if (code.find(needle) != std::string_view::npos) return exit;
  }
  return 1;
}

bool valid_problem_code(std::string_view code) {
  if (code.empty() || code.size() > 128) return false;
  for (char c : code) {
    // Explicit ranges keep the test independent of the locale and refuse lower-case letters,
    // blanks and each byte of a non-ASCII character.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

CliError problem_error(std::string_view code) {
  // The platform's own wording is not shown; scripts act on the stable code.
  if (valid_problem_code(code)) {
    return CliError{std::string(code), "请求未完成，请根据稳定错误码处理", problem_exit(code)};
  }
  // Text that does not have the form of a code is dropped entirely, and the user sees
  // CLI_REMOTE_FAILURE with exit code 1.
  return cli_error(CliCode::kRemoteFailure);
}

}  // namespace dravon::cli
