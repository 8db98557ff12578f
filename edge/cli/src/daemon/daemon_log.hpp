#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/device_config.hpp"

// The runner daemon's own history: JSON lines in the configuration directory, rotated into one
// older generation, and followed by `daemon logs -f`.
namespace dravon::self_host {

inline constexpr std::uint64_t kLogRotationLimit = 10485760;
inline constexpr std::string_view kDaemonLog = "daemon.log";
inline constexpr std::string_view kDesktopRuntimeLog = "desktop-runtime.log";
// Every line's level: the desktop application and log collectors read these files with this one
// level, so a line that needs the operator says so in its words (kNeedsAction), not in a level.
inline constexpr std::string_view kInfoLevel = "INFO";
inline constexpr std::string_view kNeedsAction = "需要处理：";

// A message as the logs show it: the masking of the agents' events first (agents' answers and
// platform texts reach the log), then the command line's.
[[nodiscard]] std::string redact_log_message(std::string_view message);

// One compact line with "\n": component, level, the redacted message and the timestamp, keys in
// ascending order; invalid UTF-8 in the message becomes U+FFFD.
[[nodiscard]] std::string log_line(std::string_view component, std::string_view message,
                                   std::string_view timestamp);

// Appends one line to the named file of the configuration directory, rotating it first when it
// has grown past the limit; also shows the redacted message when standard error is a terminal.
// While another account may change the directory, the line goes only to the file this process
// already holds open there. Every failure is swallowed.
void runtime_log_event(std::string_view file_name, std::string_view component,
                       std::string_view message);
void log_event(std::string_view message);
void desktop_runtime_log_event(std::string_view message);
// The same for a state that keeps the worker from working until someone acts: the message led by
// kNeedsAction.
void needs_action_event(std::string_view message);
void desktop_runtime_needs_action_event(std::string_view message);

// `daemon.log` becomes `daemon.log.1`: the final extension is replaced.
[[nodiscard]] std::filesystem::path rotated_log_path(const std::filesystem::path& path);
// Renames a file larger than the limit to its older generation, replacing an earlier one.
[[nodiscard]] Result<void> rotate_log(const std::filesystem::path& path);

// Opens a log to read it: never through a link, and only a regular file of this account (a FIFO
// in its place would hold the reader until something wrote into it). Refused at once otherwise,
// CLI_DAEMON_LOG_MISSING naming the file and why; `missing` when there is none.
[[nodiscard]] Result<UniqueFd> open_log_for_reading(const std::filesystem::path& path,
                                                    std::string_view missing);

// Copies what is appended to the file from now on (or from byte `from`) to `out_fd`, reopening the
// file by name every half second so a rotated file is read again from its start. Returns only with
// a failure.
[[nodiscard]] CliError follow_log(const std::filesystem::path& path, int out_fd,
                                  std::optional<std::uint64_t> from = std::nullopt);

// TZ when it holds non-blank text (returned untrimmed), else "UTC".
[[nodiscard]] std::string timezone();

}  // namespace dravon::self_host
