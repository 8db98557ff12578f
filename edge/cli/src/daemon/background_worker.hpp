#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "daemon/device_config.hpp"

// The task worker when launchd does not run it: found by its recorded pid and stopped by signal.
namespace dravon::self_host {

// How long a stop waits after TERM before KILL, between probes, and for a killed process to go
// (a large process on a busy machine can take seconds to end after KILL; the wait ends with it).
struct StopTiming {
  std::chrono::milliseconds grace{12000};
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds after_kill{5000};
};

// How a stopped worker ended: by itself after TERM, or killed once the grace had passed (its
// leases then come back only as they expire).
enum class StopOutcome { kEnded, kKilled };

// Said of a worker that was killed, after its name: "守护进程", "旧守护进程".
inline constexpr std::string_view kKilledNote =
    "未能及时退出，已被强制停止；它未释放的租约将在平台的租约到期时收回";

// TERM, then KILL once the grace has passed; fails while the process is still alive at the end.
[[nodiscard]] Result<StopOutcome> stop_daemon_process(std::uint32_t pid, StopTiming timing = {});
// Shortens the grace of `stop_background` for tests of a worker that ignores TERM.
inline constexpr const char* kStopGraceVariable = "DRAVON_DAEMON_STOP_GRACE_MILLIS";
// Stops the recorded worker (`live_worker`), recording it as stopping once signalled; its pid
// files stay. A kill is written to the log.
[[nodiscard]] Result<StopOutcome> stop_background();

// How long a start watches its child, and how often it looks.
struct StartTiming {
  std::chrono::milliseconds watch{10000};
  std::chrono::milliseconds interval{50};
};

// The recorded live worker, or a new `daemon foreground` child of this program that outlives the
// command in a session of its own (input from the null device, output appended to `daemon.log`,
// no controlling terminal; environment and working folder the command's) once it has recorded
// itself, or the worker it gave way to: another start's, which took the installation's lock first.
// A child still running but unrecorded when the watch ends is recorded here.
[[nodiscard]] Result<std::uint32_t> start_background(StartTiming timing = {});

}  // namespace dravon::self_host
