#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/action_rules.hpp"
#include "core/command_output.hpp"
#include "core/grammar.hpp"
#include "daemon/device_config.hpp"

// The `daemon` command family: how a person sees and controls the task worker on this machine.
namespace dravon::self_host {

// What `setup self-host` and each `daemon` action take, kept beside the code that reads it.
[[nodiscard]] std::span<const cli::ActionRule> self_host_action_rules();

// One success text or failure per action, rendered for the output format.
[[nodiscard]] cli::CommandOutput daemon_result(const cli::Invocation& invocation);
[[nodiscard]] Result<std::string> dispatch_daemon_action(const cli::Invocation& invocation);

// The success envelope: {"data":{"message":…},"ok":true,"schema":"dravon.cli.v1"}.
[[nodiscard]] std::string success_envelope(std::string_view message);

// "版本 {version}" when the identity file's first line names the process and its second line
// is 1 to 80 ASCII letters, digits, '.' or '-'; otherwise "版本未知".
[[nodiscard]] std::string version_label(std::uint32_t pid,
                                        std::optional<std::string_view> identity);
// The claim-health label of a fresh record of this process (at most 60 s old, at most 5 s
// ahead); "执行认领待验证" when there is no usable record.
[[nodiscard]] std::string health_label(std::uint32_t pid, std::optional<std::string_view> health,
                                       std::uint64_t now_millis);
// "守护进程在线（PID {pid}，{version}，{mode}，{health}）"
[[nodiscard]] std::string running_status(std::uint32_t pid, std::string_view mode,
                                         std::optional<std::string_view> identity,
                                         std::optional<std::string_view> health,
                                         std::uint64_t now_millis);
// "守护进程正在停止（PID {pid}，{version}，{mode}）": a worker that has begun to stop.
[[nodiscard]] std::string stopping_status(std::uint32_t pid, std::string_view mode,
                                          std::optional<std::string_view> identity);

[[nodiscard]] Result<std::string> status();
// The managed service is unloaded (its definition kept); a background worker is signalled, and
// one that had to be killed is told as such.
[[nodiscard]] Result<std::string> stop_daemon();
// "守护进程已启动（PID n）": the live worker, the service's or a background one; one that is
// stopping is waited for and a new one named. With a hand-off requested, the desktop
// application's worker replaces whatever ran.
[[nodiscard]] Result<std::string> start_daemon();
// "守护进程已重启（PID n）", saying so when the old worker had to be killed.
[[nodiscard]] Result<std::string> restart_daemon();
// Unloads and deletes the service definition and clears the pid files; `device.json` stays.
[[nodiscard]] Result<std::string> uninstall();
// Stops a running worker, deregisters the device and deletes `device.json`; the service stays.
[[nodiscard]] Result<std::string> disconnect_device();

// 1 to 10000, digits with an optional leading '+'.
[[nodiscard]] Result<std::uint64_t> log_line_count(std::string_view text);
// The last `count` lines in file order joined by "\n"; a final "\n" starts no empty line and a
// line's trailing "\r" is dropped. Invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string last_lines(std::string_view bytes, std::uint64_t count);
// In follow mode prints as it goes and returns only with the follower's failure.
[[nodiscard]] Result<std::string> logs(const cli::Invocation& invocation);

}  // namespace dravon::self_host
