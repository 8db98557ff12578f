/*
 * Builds the two kinds of RunFailure, which differ only in the reportable flag, and writes retry
 * warnings as one JSON line to standard error.
 */
#include "execution/run_failure.hpp"

#include <unistd.h>

#include "base/fd_io.hpp"
#include "base/json.hpp"
#include "base/log_time.hpp"
#include "providers/redact.hpp"

namespace dravon::execution_loop {

RunFailure RunFailure::create(std::string_view code, std::string_view message) {
  // The fields are filled in declaration order, message before code, the reverse of the
  // parameters; both are strings, so a swap would still compile.
  return RunFailure{std::string(message), std::string(code), true};
}

RunFailure RunFailure::release(std::string_view code, std::string_view message) {
  return RunFailure{std::string(message), std::string(code), false};
}

std::string retry_diagnostic_line(std::string_view attempt_id, std::string_view code,
                                  std::string_view message) {
  json::Json line = json::Json::object();
  line["attemptId"] = std::string(attempt_id);
  line["code"] = std::string(code);
  line["component"] = "dravon-runner";
  line["level"] = "WARN";
  // Only the message is redacted; the attempt id and code go out as given.
  line["message"] = providers::adapter::redact(message);
  line["timestamp"] = log_time::beijing_timestamp();
  return json::dump_log_line(line);
}

void retry_diagnostic(std::string_view attempt_id, std::string_view code, std::string message) {
  (void)write_all(STDERR_FILENO, retry_diagnostic_line(attempt_id, code, message) + "\n");
}

}  // namespace dravon::execution_loop
