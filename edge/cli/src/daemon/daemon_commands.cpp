/*
 * Carries out the daemon command line: daemon_result checks the worker's folders, dispatches the
 * action and renders its text or error. Actions that start or stop a worker first take a command
 * turn, then choose between the installed system service and a plain background process, and
 * record the worker they leave so that commands waiting for their turn can join it. The Requester
 * Runtime marker overrides that choice, as it stands for a worker the desktop application owns.
 * Status and logs take no turn and read the files the worker writes in the configuration
 * directory.
 */
#include "daemon/daemon_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd_io.hpp"
#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "core/render.hpp"
#include "daemon/background_worker.hpp"
#include "daemon/daemon_codes.hpp"
#include "daemon/daemon_files.hpp"
#include "daemon/daemon_log.hpp"
#include "daemon/device_setup.hpp"
#include "daemon/execution_health.hpp"
#include "daemon/launch_agent.hpp"
#include "daemon/launchd_service.hpp"
#include "daemon/platform_client.hpp"
#include "daemon/task_worker.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFreshMillis = 60000;
constexpr std::uint64_t kAheadMillis = 5000;

constexpr std::string_view kLogMissingText = "守护进程还没有产生日志";

CliError log_missing() { return daemon_error(DaemonCode::kDaemonLogMissing, kLogMissingText); }

struct SplitLine {
  std::string_view line;                 // a trailing "\r" removed
  std::optional<std::string_view> rest;  // after the "\n"; nothing when there was none
};

// Splits without copying, so both views live only as long as the text. "a\r\nb" gives line "a" and
// rest "b"; "a\n" gives an empty rest, while "a" gives none, which is how callers tell a closing
// newline from the end of the text.
SplitLine first_line(std::string_view text) {
  const std::size_t end = text.find('\n');
  SplitLine split{text.substr(0, end), std::nullopt};
  if (split.line.ends_with('\r')) split.line.remove_suffix(1);
  if (end != std::string_view::npos) split.rest = text.substr(end + 1);
  return split;
}

// Accepts 1 to 80 ASCII letters, digits, dots and hyphens. The text comes from a file and is
// printed in the status line, so anything else is turned down rather than shown.
bool version_text(std::string_view text) {
  const std::size_t chars = utf8::count_chars(text);
  if (chars < 1 || chars > 80) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
  });
}

// Gives nothing when the directory cannot be determined, so status falls back to its unknown
// labels instead of failing.
std::optional<std::string> config_file(std::string_view name) {
  const auto dir = config_dir_path();
  if (!dir) return std::nullopt;
  return read_bytes(*dir / name);
}

constexpr cli::OptionRule kLinesOption{"--lines", cli::OptionForm::kValue, "<1-10000>"};
constexpr cli::OptionRule kFollowOption{"--follow", cli::OptionForm::kFlag, ""};
constexpr cli::OptionRule kFollowWord{"-f", cli::OptionForm::kFlag, ""};
constexpr cli::OptionRule kLogsOptions[] = {kLinesOption, kFollowOption, kFollowWord};

// The long option arrives in the options and counts unless its value is "false"; the short word is
// looked for among the positional arguments, so -f still follows when --follow is false.
bool follow_requested(const cli::Invocation& invocation) {
  const auto it = invocation.options.find(std::string(kFollowOption.key()));
  if (it != invocation.options.end() && it->second != "false") return true;
  return std::find(invocation.args.begin(), invocation.args.end(), kFollowWord.word) !=
         invocation.args.end();
}

struct Tail {
  std::string bytes;
  std::uint64_t end = 0;  // the file's size when it was read: where following starts
};

// Reads backwards from the end only as far as the last `count` lines reach, so a large log is
// never held whole.
Result<Tail> read_tail(const fs::path& path, std::uint64_t count) {
  const UniqueFd fd = DRAVON_TRY(open_log_for_reading(path, kLogMissingText));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(log_missing());
  std::string tail;
  std::uint64_t newlines = 0;
  // The size is taken once. Lines appended after this are left out of the tail and belong to the
  // follower, which starts at that same offset.
  off_t position = info.st_size;
  constexpr off_t kChunk = 65536;
  // Reads until count + 1 newlines are held, because the file's last newline closes a line rather
  // than starting one. For the last 2 lines of "a\nb\nc\n" it takes the third newline from the end
  // to know where "b" begins. The first chunk may begin inside a line or a character; last_lines
  // drops that part.
  while (position > 0 && newlines <= count) {
    const off_t size = std::min(kChunk, position);
    position -= size;
    std::string chunk(static_cast<std::size_t>(size), '\0');
    // pread may return fewer bytes than asked, so the chunk is filled in a loop. A return of 0
    // means the file became shorter than the size read above, and it is reported like a missing
    // log.
    std::size_t done = 0;
    while (done < chunk.size()) {
      const ssize_t n = ::pread(fd.get(), chunk.data() + done, chunk.size() - done,
                                position + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(log_missing());
      done += static_cast<std::size_t>(n);
    }
    newlines += static_cast<std::uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    tail.insert(0, chunk);
  }
  return Tail{std::move(tail), static_cast<std::uint64_t>(info.st_size)};
}

// The service definition exists and the desktop application does not run the worker.
Result<bool> managed_service() {
  const fs::path definition = DRAVON_TRY(service_definition_path());
  std::error_code ec;
  // An error while looking for the definition counts as not existing, so the callers then take the
  // background path.
  return fs::exists(definition, ec) && !desktop_managed_config();
}

}  // namespace

std::span<const cli::ActionRule> self_host_action_rules() {
  // Static, because the returned span points into the array and must outlive the call.
  static const cli::ActionRule kRules[] = {
      {"setup", "self-host", "", setup_options()},
      {"daemon", "install", "", {}},
      {"daemon", "uninstall", "", {}},
      {"daemon", "setup", "", setup_options()},
      {"daemon", "login", "", setup_options()},
      {"daemon", "start", "", {}},
      {"daemon", "stop", "", {}},
      {"daemon", "restart", "", {}},
      {"daemon", "disconnect", "", {}},
      {"daemon", "status", "", {}},
      {"daemon", "logs", "", kLogsOptions},
      {"daemon", "foreground", "", {}},
  };
  return kRules;
}

std::string success_envelope(std::string_view message) {
  return "{\"data\":{\"message\":" + cli::json_string(message) +
         "},\"ok\":true,\"schema\":" + cli::json_string(cli::kEnvelopeSchema) + "}";
}

// "foreground" is not matched here: daemon_result handles it before dispatching, and passed in
// directly it would end as an unavailable action.
Result<std::string> dispatch_daemon_action(const cli::Invocation& invocation) {
  if (invocation.action == "status") return status();
  if (invocation.action == "logs") return logs(invocation);
  if (invocation.action == "stop") return stop_daemon();
  if (invocation.action == "start") return start_daemon();
  if (invocation.action == "restart") return restart_daemon();
  if (invocation.action == "install") return install_service();
  if (invocation.action == "setup" || invocation.action == "login") return setup(invocation);
  if (invocation.action == "uninstall") return uninstall();
  if (invocation.action == "disconnect") return disconnect_device();
  return std::unexpected(daemon_error(DaemonCode::kDaemonActionUnavailable));
}

cli::CommandOutput daemon_result(const cli::Invocation& invocation) {
  const bool json = invocation.global.json;
  if (invocation.action == "foreground") return foreground_command_result(json);
  // Starting a worker asks what the worker asks at its start, so that what would stop it is told
  // here rather than only in its log.
  const bool starts = invocation.action == "start" || invocation.action == "restart";
  // The check runs before the action, so a folder at fault stops even status and logs from
  // running.
  const auto folders = starts ? check_worker_folders() : check_state_folders();
  const Result<std::string> result = folders
                                         ? dispatch_daemon_action(invocation)
                                         : Result<std::string>(std::unexpected(folders.error()));
  if (!result) return {"", cli::render_error(result.error(), json), result.error().exit};
  return {json ? success_envelope(*result) : *result, "", 0};
}

// The identity holds the pid on its first line and the version on its second. With "412\n1.8.0\n",
// pid 412 gives version 1.8.0, while pid 413 gives the unknown label, since the file then
// describes another worker.
std::string version_label(std::uint32_t pid, std::optional<std::string_view> identity) {
  const std::string unknown = "版本未知";
  if (!identity || !utf8::is_valid(*identity)) return unknown;
  const SplitLine first = first_line(*identity);
  const auto named = parse_pid(first.line);
  if (!named || *named != pid || !first.rest) return unknown;
  const std::string_view version = utf8::trim(first_line(*first.rest).line);
  if (!version_text(version)) return unknown;
  return "版本 " + std::string(version);
}

std::string health_label(std::uint32_t pid, std::optional<std::string_view> health,
                         std::uint64_t now_millis) {
  const std::string pending = "执行认领待验证";
  if (!health || health->size() < 2 || health->size() > 4096) return pending;
  const auto record = decode_execution_health(*health);
  if (!record || record->schema_version != 1 || record->pid != pid) return pending;
  // Each subtraction is guarded by a comparison because the values are unsigned. With now at
  // 100000, a record from 40000 is still fresh and one from 39999 is stale; one from 105000 is
  // tolerated and one from 105001 is too far ahead. Age is judged before the state, so an old
  // READY is not reported as ready.
  const std::uint64_t updated = record->updated_at_millis;
  const bool ahead = updated > now_millis && updated - now_millis > kAheadMillis;
  const bool stale = now_millis > updated && now_millis - updated > kFreshMillis;
  if (ahead || stale) return "执行认领异常";
  if (record->state == "READY") return "执行认领就绪";
  if (record->state == "STARTING") return pending;
  if (record->state == "INCOMPATIBLE") return "执行认领协议不兼容";
  if (record->state == "AUTH_REQUIRED") return "执行认领需要重新登录";
  return "执行认领异常";
}

std::string running_status(std::uint32_t pid, std::string_view mode,
                           std::optional<std::string_view> identity,
                           std::optional<std::string_view> health, std::uint64_t now_millis) {
  return "守护进程在线（PID " + std::to_string(pid) + "，" + version_label(pid, identity) + "，" +
         std::string(mode) + "，" + health_label(pid, health, now_millis) + "）";
}

std::string stopping_status(std::uint32_t pid, std::string_view mode,
                            std::optional<std::string_view> identity) {
  return "守护进程正在停止（PID " + std::to_string(pid) + "，" + version_label(pid, identity) +
         "，" + std::string(mode) + "）";
}

Result<std::string> status() {
  if (const auto pid = live_worker()) {
    std::string mode = "应用托管";
    if (!desktop_managed_config()) mode = DRAVON_TRY(service_installed()) ? "系统自启" : "手动后台";
    const auto identity = config_file(kIdentityFile);
    // A stopping worker is answered before its health is read, as its last record could still say
    // it is ready to claim.
    if (worker_stopping(*pid)) return stopping_status(*pid, mode, identity);
    const auto health = config_file(kDaemonHealthFile);
    return running_status(*pid, mode, identity, health, epoch_millis_now());
  }
  if (DRAVON_TRY(managed_service())) return std::string("守护进程未运行（已安装系统自启）");
  return std::string("守护进程未运行（未安装系统自启）");
}

Result<std::string> stop_daemon() {
  const CommandTurn turn = DRAVON_TRY(take_command_turn());
  // When this reports a cleared marker the command is done, and no process or service is touched.
  if (DRAVON_TRY(clear_inactive_requester_runtime_marker())) return std::string("守护进程已停止");
  // A worker under the system service is stopped through the service, and the definition stays in
  // place. A desktop-managed configuration makes managed_service false, so that worker goes
  // through stop_background.
  if (DRAVON_TRY(managed_service())) {
    DRAVON_TRY_VOID(stop_managed_service());
    return std::string("守护进程已停止（系统自启仍保留）");
  }
  if (DRAVON_TRY(stop_background()) == StopOutcome::kKilled) {
    return "守护进程" + std::string(kKilledNote);
  }
  return std::string("守护进程已停止");
}

namespace {

std::string started(std::uint32_t pid) {
  return "守护进程已启动（PID " + std::to_string(pid) + "）";
}

// What a start does with a worker that is stopping: it waits for it to end, as a restart does,
// killing it past the stop's grace, so that a new worker can start; true when it had to kill it.
// Whatever became of it, the start goes on.
bool await_stopping_worker() {
  const auto stopped = stop_background();
  return stopped && *stopped == StopOutcome::kKilled;
}

std::string killed_old_worker_note() { return "，旧守护进程" + std::string(kKilledNote); }

// The worker a start or restart run together with this command left, while it runs on and is not
// stopping: one worker answers them all, rather than each ending the one before.
std::optional<std::uint32_t> joined_worker(const CommandTurn& turn) {
  if (!turn.joined) return std::nullopt;
  const auto pid = live_worker();
  // The worker's id is compared and not just its pid, as a system may give a pid to another
  // process later.
  if (!pid || worker_id_of(*pid) != turn.joined || worker_stopping(*pid)) return std::nullopt;
  return *pid;
}

// Names the worker a start or restart leaves, and leaves it to the commands waiting for their turn.
std::uint32_t leaving(const CommandTurn& turn, std::uint32_t pid) {
  leave_worker(turn, pid);
  return pid;
}

// A stale marker is cleared on the way; a live one belongs to the desktop application's worker.
Result<void> refuse_live_marker() {
  // Fails only when nothing was cleared and a marker is still there; with no marker at all the
  // start goes on.
  if (!DRAVON_TRY(clear_inactive_requester_runtime_marker()) && requester_runtime_marker()) {
    return std::unexpected(
        daemon_error(DaemonCode::kRuntimeHandoffRequired,
                     "Requester Runtime V2 必须由当前 Desktop 会话重新完成一次性交接"));
  }
  return {};
}

}  // namespace

Result<std::string> start_daemon() {
  const CommandTurn turn = DRAVON_TRY(take_command_turn());
  // A requested handoff replaces whatever worker is live instead of joining it. If the old one
  // cannot be stopped, that is logged, its marker is cleared and the start continues. The service
  // definition is removed before the new host is started in the background.
  if (runtime_handoff::requested()) {
    if (const auto pid = live_worker()) {
      if (const auto stopped = stop_daemon_process(*pid); !stopped) {
        log_event("旧守护进程未能及时停止（" + stopped.error().code + "），继续启动新的桌面宿主");
        const fs::path directory = DRAVON_TRY(config_dir());
        clear_requester_runtime_marker_for_pid(directory, *pid);
      }
    }
    DRAVON_TRY(remove_system_service_definition());
    return started(leaving(turn, DRAVON_TRY(start_background())));
  }
  bool killed = false;
  if (const auto pid = live_worker()) {
    if (!worker_stopping(*pid)) {
      // A worker that ran before these commands stays theirs to replace: only one they started
      // is passed on.
      if (turn.joined && worker_id_of(*pid) == turn.joined) leave_worker(turn, *pid);
      return started(*pid);
    }
    killed = await_stopping_worker();
  }
  const std::string note = killed ? killed_old_worker_note() : std::string();
  DRAVON_TRY_VOID(refuse_live_marker());
  if (DRAVON_TRY(managed_service())) {
    // The service starts the process itself, so the pid has to be waited for, whereas
    // start_background returns it.
    DRAVON_TRY_VOID(start_managed_service());
    return started(leaving(turn, DRAVON_TRY(wait_for_pid()))) + note;
  }
  return started(leaving(turn, DRAVON_TRY(start_background()))) + note;
}

Result<std::string> restart_daemon() {
  const CommandTurn turn = DRAVON_TRY(take_command_turn());
  if (!runtime_handoff::requested()) DRAVON_TRY_VOID(refuse_live_marker());
  const auto restarted = [](std::uint32_t pid) {
    return "守护进程已重启（PID " + std::to_string(pid) + "）";
  };
  // A worker that a start or restart run together with this one started is as new as this
  // restart would make it: ending it would leave the other command naming a worker that is gone.
  if (const auto joined = joined_worker(turn)) return restarted(leaving(turn, *joined));
  std::uint32_t pid = 0;
  bool killed = false;
  if (DRAVON_TRY(managed_service())) {
    (void)stop_managed_service();
    // The stop before this may fail, for instance with nothing running, and is ignored; a failed
    // start ends the command. killed stays false on this path, so no note about the old worker is
    // added.
    DRAVON_TRY_VOID(start_managed_service());
    pid = DRAVON_TRY(wait_for_pid());
  } else {
    // Whatever became of the old worker, the new one starts; only a kill is told.
    const auto stopped = stop_background();
    killed = stopped && *stopped == StopOutcome::kKilled;
    pid = DRAVON_TRY(start_background());
  }
  leave_worker(turn, pid);
  if (killed) return restarted(pid) + killed_old_worker_note();
  return restarted(pid);
}

Result<std::string> uninstall() {
  // False means there was no definition to remove, and the daemon identity is then left untouched.
  if (!DRAVON_TRY(remove_system_service_definition()))
    return std::string("守护进程系统自启尚未安装");
  DRAVON_TRY_VOID(clear_daemon_identity());
  return std::string("守护进程系统自启已卸载，设备连接配置仍保留");
}

Result<std::string> disconnect_device() {
  // Read before anything is stopped, since stop_daemon can clear the marker; the later branches
  // depend on whether there was one at the beginning. This function holds no command turn itself,
  // as stop_daemon takes its own.
  const auto marker = requester_runtime_marker();
  if (live_requester_runtime_marker()) DRAVON_TRY_VOID(stop_daemon());
  const auto config = load_config();
  if (!config) {
    if (!marker) return std::unexpected(config.error());
    DRAVON_TRY_VOID(clear_daemon_identity());
    return std::string("Requester Runtime V2 电脑宿主已停止");
  }
  if (!marker) {
    if (live_worker()) DRAVON_TRY_VOID(stop_daemon());
  }
  const auto platform = DRAVON_TRY(client(config->server_url));
  const auto runner = DRAVON_TRY(uuid(config->runner_id));
  // The server is told before the local file is deleted. If the call fails, the runner id and
  // secret are still on disk and the command can be run again.
  DRAVON_TRY_VOID(success(platform.deregisterRunnerDeviceV1(runner.str(), config->runner_secret)));
  const fs::path device = DRAVON_TRY(config_dir()) / kDeviceFile;
  // A file that is already gone counts as removed.
  if (::unlink(device.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(daemon_error(DaemonCode::kDeviceDisconnectFailed));
  }
  if (marker) DRAVON_TRY_VOID(clear_daemon_identity());
  return std::string("电脑宿主已注销");
}

Result<std::uint64_t> log_line_count(std::string_view text) {
  const auto invalid = [] { return std::unexpected(daemon_error(DaemonCode::kLogLinesInvalid)); };
  const auto value = text_forms::parse_decimal<std::uint64_t>(text);
  if (!value || *value < 1 || *value > 10000) return invalid();
  return *value;
}

// For "a\nb\nc\n" and a count of 2, the closing newline is dropped, the walk back passes the
// newline before "c" and stops at the one before "b", and the result is "b\nc". With fewer lines
// than asked for, begin stays 0 and the whole text is returned.
std::string last_lines(std::string_view bytes, std::uint64_t count) {
  if (bytes.ends_with('\n')) bytes.remove_suffix(1);
  // Walk back one line at a time; each line spans from after its "\n" to `end`.
  std::size_t begin = 0;
  std::size_t end = bytes.size();
  for (std::uint64_t lines = 1;; ++lines) {
    // Without the test for 0, end - 1 would wrap to the largest value and rfind would search the
    // whole text again from its end; this happens when the text begins with a newline.
    const std::size_t newline = end == 0 ? std::string_view::npos : bytes.rfind('\n', end - 1);
    if (newline == std::string_view::npos) break;
    if (lines == count) {
      begin = newline + 1;
      break;
    }
    end = newline;
  }
  std::string out;
  std::string_view rest = bytes.substr(begin);
  for (bool first = true;; first = false) {
    const SplitLine split = first_line(rest);
    if (!first) out += '\n';
    // Decoding line by line, after the split, makes each line valid UTF-8 for the terminal or the
    // JSON envelope.
    out += lossy_utf8(split.line);
    if (!split.rest) break;
    rest = *split.rest;
  }
  return out;
}

Result<std::string> logs(const cli::Invocation& invocation) {
  const bool follow = follow_requested(invocation);
  const auto option = invocation.options.find(std::string(kLinesOption.key()));
  const std::uint64_t count =
      DRAVON_TRY(log_line_count(option == invocation.options.end() ? "100" : option->second));
  const fs::path path = DRAVON_TRY(config_dir_path()) / kDaemonLog;
  const Tail tail = DRAVON_TRY(read_tail(path, count));
  const std::string text = last_lines(tail.bytes, count);
  if (!follow) return text;
  // Tested after the tail is read, so a bad --lines value or a missing log is reported ahead of
  // this error.
  if (invocation.global.json) {
    return std::unexpected(daemon_error(DaemonCode::kLogFollowJsonUnavailable));
  }
  // With nothing to show, no blank line is printed before following starts.
  if (!text.empty() && !write_all(STDOUT_FILENO, text + "\n")) {
    return std::unexpected(daemon_error(DaemonCode::kDaemonLogWriteFailed));
  }
  // Following goes on from where the shown tail ended, so nothing appended meanwhile is lost.
  return std::unexpected(follow_log(path, STDOUT_FILENO, tail.end));
}

}  // namespace dravon::self_host
