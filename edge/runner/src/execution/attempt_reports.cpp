/*
 * Builds the terminal results that reporting steps set, pairing a failure code with failures only,
 * and passes one-line diagnostics to the caller's sink or standard error.
 */
#include "execution/attempt_reports.hpp"

#include <unistd.h>

#include "base/fd_io.hpp"
#include "execution/run_failure.hpp"

namespace dravon::execution_loop {

TerminalResult TerminalResult::succeeded(std::string message) {
  return TerminalResult{std::move(message), true, std::nullopt};
}

TerminalResult TerminalResult::failed(std::string message, std::string_view code) {
  return TerminalResult{std::move(message), false, std::string(code)};
}

void write_diagnostic_line(const DiagnosticSink& lines, std::string_view line) {
  // The sink gets the line without a line feed; the fallback adds one and drops the write's
  // outcome.
  if (lines) {
    lines(line);
    return;
  }
  (void)write_all(STDERR_FILENO, std::string(line) + "\n");
}

void report_retry(const ReportTarget& target, std::string_view code, std::string_view message) {
  write_diagnostic_line(target.lines, retry_diagnostic_line(target.attempt_id, code, message));
}

}  // namespace dravon::execution_loop
