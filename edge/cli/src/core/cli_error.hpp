#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dravon::cli {

// Every failure that reaches the terminal: a stable upper-case code for scripts, a Chinese
// message for people (redacted whenever rendered) and the process exit code.
struct CliError {
  std::string code;
  std::string message;
  std::int32_t exit = 1;

  // Usage and validation failures: exit code 2.
  [[nodiscard]] static CliError validation(std::string_view code, std::string_view message);

  // Code, full-width colon, message: "CLI_CANCELLED：操作已取消".
  [[nodiscard]] std::string display() const;

  friend bool operator==(const CliError&, const CliError&) = default;
};

// One row of a table of failures (the core's own below, each module's beside its code): the
// stable code text, the message where it never varies (empty where each caller says what was
// wrong) and the exit code.
template <typename Code>
struct CodeRow {
  Code code;
  std::string_view text;
  std::string_view message;
  std::int32_t exit;
};

// The error of `code` from `rows`, a table that `code_table::covers_in_order` its enumeration,
// with the row's message or the caller's.
template <typename Code, std::size_t N>
[[nodiscard]] CliError table_error(const CodeRow<Code> (&rows)[N], Code code,
                                   std::string_view message) {
  const CodeRow<Code>& found = rows[static_cast<std::size_t>(code)];
  return CliError{std::string(found.text), std::string(message), found.exit};
}
template <typename Code, std::size_t N>
[[nodiscard]] CliError table_error(const CodeRow<Code> (&rows)[N], Code code) {
  return table_error(rows, code, rows[static_cast<std::size_t>(code)].message);
}

// The command line's own failures. Each has one row in the table of cli_error.cpp: its stable
// code text, its message and its exit code.
enum class CliCode {
  kOptionValueRequired,
  kOptionValueInvalid,
  kOutputInvalid,
  kArgumentInvalid,
  kTenantConflict,
  kOptionInvalid,
  kCommandRequired,
  kCommandUnknown,
  kActionUnknown,
  kEndpointRequired,
  kEndpointDenied,
  kTenantRequired,
  kConfirmationRequired,
  kConfirmationFailed,
  kCancelled,
  kCredentialInvalid,
  kAuthRequired,
  kIdempotencyKeyInvalid,
  kOperationPending,
  kRemoteFailure,
  kStdoutWriteFailed,
};
// The table checks that it covers every code up to this one; a new code goes before it.
inline constexpr CliCode kLastCliCode = CliCode::kStdoutWriteFailed;

// CLI_CREDENTIAL_INVALID's message for a credential that holds a carriage return or line feed.
inline constexpr std::string_view kCredentialLineBreak = "凭据不能包含回车或换行符";

// The stable code text, e.g. "CLI_CANCELLED".
[[nodiscard]] std::string_view code_text(CliCode code);

// The table's message: the whole message, or for kOptionValueRequired and kOptionValueInvalid
// what follows the option.
[[nodiscard]] std::string_view code_message(CliCode code);

// The error with the table's message and exit code.
[[nodiscard]] CliError cli_error(CliCode code);

// The same with a message of the caller's, for codes whose message names what was wrong
// ("--tenant 缺少值").
[[nodiscard]] CliError cli_error(CliCode code, std::string_view message);

// Exit code derived from a platform error code by the first substring it contains.
[[nodiscard]] std::int32_t problem_exit(std::string_view code);

// 1 to 128 characters, each an ASCII digit, upper-case ASCII letter or '_'.
[[nodiscard]] bool valid_problem_code(std::string_view code);

// Turns the error code the platform port reports into the error the terminal shows.
[[nodiscard]] CliError problem_error(std::string_view code);

}  // namespace dravon::cli
