#pragma once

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

// Exit code derived from a platform error code by the first substring it contains.
[[nodiscard]] std::int32_t problem_exit(std::string_view code);

// 1 to 128 characters, each an ASCII digit, upper-case ASCII letter or '_'.
[[nodiscard]] bool valid_problem_code(std::string_view code);

// Turns the error code the platform port reports into the error the terminal shows.
[[nodiscard]] CliError problem_error(std::string_view code);

}  // namespace dravon::cli
