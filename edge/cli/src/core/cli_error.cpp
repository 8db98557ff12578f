#include "core/cli_error.hpp"

#include <utility>

namespace dravon::cli {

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
  for (const auto& [needle, exit] : kRules) {
    if (code.find(needle) != std::string_view::npos) return exit;
  }
  return 1;
}

bool valid_problem_code(std::string_view code) {
  if (code.empty() || code.size() > 128) return false;
  for (char c : code) {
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
  return CliError{"CLI_REMOTE_FAILURE", "服务端返回了无法识别的错误", 1};
}

}  // namespace dravon::cli
