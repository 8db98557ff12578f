#include "daemon/daemon_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/child_process.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/os/os.hpp"
#include "base/program_process.hpp"
#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "core/version.hpp"
#include "daemon/daemon_codes.hpp"
#include "daemon/daemon_log.hpp"
#include "daemon/execution_health.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;

CliError not_running() { return daemon_error(DaemonCode::kDaemonNotRunning); }

// How often a worker refused by the lock looks again for its holder's record.
constexpr std::chrono::milliseconds kLockHolderPoll{50};

void remove_file(const fs::path& path) { ::unlink(path.c_str()); }

// The start time `daemon.identity` records for `pid`; nothing when it names another process or
// holds no start time.
std::optional<std::uint64_t> recorded_start_time(const fs::path& dir, std::uint32_t pid) {
  const auto text = read_bytes(dir / kIdentityFile);
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  std::string_view lines[3];
  for (std::string_view& line : lines) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // an unfinished write
    line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
  }
  if (parse_pid(lines[0]) != pid) return std::nullopt;
  return text_forms::parse_digits<std::uint64_t>(lines[2]);
}

// The lock file a worker of the installation in `dir` holds open: nothing while there is none.
std::optional<program_process::HeldFile> worker_lock_file(const fs::path& dir) {
  struct stat info {};
  if (::lstat((dir / kWorkerLockFile).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return program_process::HeldFile{info.st_dev, info.st_ino};
}

bool is_worker_of(const fs::path& dir, std::uint32_t pid) {
  // The start time tells a reused id (after a reboot, in a copied folder) only together with the
  // program: another program's process may have started at the recorded tick. Files of an older
  // release, or a start cut short between the two writes, record none.
  return program_process::is_this_program(static_cast<pid_t>(pid), recorded_start_time(dir, pid),
                                          worker_lock_file(dir));
}

// The worker `dir`'s pid file names, when `is_worker_of` holds for it.
std::optional<std::uint32_t> recorded_worker(const fs::path& dir) {
  const auto text = read_bytes(dir / kPidFile);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  const auto pid = parse_pid(*text);
  if (!pid || !is_worker_of(dir, *pid)) return std::nullopt;
  return pid;
}

CliError already_running() { return daemon_error(DaemonCode::kDaemonAlreadyRunning); }

CliError lock_unusable(const fs::path& path, const std::string& why) {
  return daemon_error(
      DaemonCode::kDaemonLockFailed,
      "无法使用守护进程锁文件 " + text_forms::shown_text(path.string()) + "：" + why);
}

// The lock this process holds, kept open until it exits; never destroyed, as the worker may end
// through _Exit with threads still running.
struct HeldWorkerLock {
  std::mutex mutex;
  UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
};

HeldWorkerLock& held_worker_lock() {
  static auto* held = new HeldWorkerLock;
  return *held;
}

// Errors of a file system that keeps no locks (some network mounts).
bool locks_unsupported(int error_number) {
  return error_number == ENOLCK || error_number == EOPNOTSUPP || error_number == ENOTSUP ||
         error_number == EINVAL;
}

// Locks the open lock file; EWOULDBLOCK while another process holds it. The holder records itself
// a moment after it took the lock: the refusal waits for that record, so that a start that gave
// way can name the worker it gave way to. The lock may also come free meanwhile (a holder that
// failed to start).
std::expected<void, int> lock_or_await_holder(int fd, const fs::path& dir,
                                              std::chrono::milliseconds holder_wait) {
  const auto own = static_cast<std::uint32_t>(::getpid());
  const auto deadline = std::chrono::steady_clock::now() + holder_wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    const int error_number = errno;
    if (error_number == EINTR) continue;
    if (error_number != EWOULDBLOCK) return std::unexpected(error_number);
    const auto recorded = recorded_worker(dir);
    if ((recorded && *recorded != own) || std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(EWOULDBLOCK);
    }
    std::this_thread::sleep_for(kLockHolderPoll);
  }
}

struct OpenedLockFile {
  UniqueFd fd;
  struct stat info {};
};

// A lock file of the installation, opened with `access` (O_RDONLY or O_RDWR), created 0600: never
// through a link, and only a regular file of this account, as whoever can open it can hold its
// lock and keep every other command or worker waiting.
Result<OpenedLockFile> open_lock_file(const fs::path& path, int access) {
  // No link is followed, and a FIFO put in its place does not block the open.
  OpenedLockFile opened;
  opened.fd.reset(
      ::open(path.c_str(), access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!opened.fd) {
    const int error_number = errno;
    if (error_number == ELOOP) return std::unexpected(lock_unusable(path, "它是一个符号链接"));
    if (error_number == EISDIR) return std::unexpected(lock_unusable(path, "它不是普通文件"));
    return std::unexpected(lock_unusable(path, std::strerror(error_number)));
  }
  struct stat& info = opened.info;
  if (::fstat(opened.fd.get(), &info) != 0) {
    return std::unexpected(lock_unusable(path, std::strerror(errno)));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(lock_unusable(path, "它不是普通文件"));
  const uid_t own = ::geteuid();
  if (info.st_uid != own) {
    return std::unexpected(
        lock_unusable(path, "它属于另一个账户（uid " + std::to_string(info.st_uid) +
                                "），不是运行器的账户（uid " + std::to_string(own) + "）"));
  }
  if ((info.st_mode & 077) != 0 && ::fchmod(opened.fd.get(), info.st_mode & 0600) != 0) {
    return std::unexpected(lock_unusable(path, std::strerror(errno)));
  }
  return opened;
}

}  // namespace

Result<void> take_worker_lock(const fs::path& dir, std::chrono::milliseconds holder_wait) {
  const fs::path path = dir / kWorkerLockFile;
  // Read-only is enough to lock, so the file's mode never has to let this process write it.
  auto [fd, info] = DRAVON_TRY(open_lock_file(path, O_RDONLY));
  HeldWorkerLock& held = held_worker_lock();
  {
    std::lock_guard guard(held.mutex);
    if (held.fd && held.device == info.st_dev && held.inode == info.st_ino) return {};
  }
  if (const auto locked = lock_or_await_holder(fd.get(), dir, holder_wait); !locked) {
    const int error_number = locked.error();
    if (error_number == EWOULDBLOCK) return std::unexpected(already_running());
    if (!locks_unsupported(error_number)) {
      return std::unexpected(lock_unusable(path, std::strerror(error_number)));
    }
    log_event("守护进程锁文件 " + text_forms::shown_text(path.string()) +
              " 所在的文件系统不支持加锁（" + std::strerror(error_number) +
              "），是否已有守护进程运行只按 daemon.pid 判断");
    // Kept open all the same: holding it open marks the worker.
  }
  std::lock_guard guard(held.mutex);
  held.fd = std::move(fd);
  held.device = info.st_dev;
  held.inode = info.st_ino;
  return {};
}

void release_worker_lock() {
  HeldWorkerLock& held = held_worker_lock();
  std::lock_guard guard(held.mutex);
  held.fd.reset();
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  const auto value = text_forms::parse_decimal<std::uint32_t>(utf8::trim(text));
  if (!value || *value < 2 || *value > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  return *value;
}

std::string encode_marker(const ActiveRequesterRuntimeMarker& marker) {
  nlohmann::ordered_json object;
  object["schemaVersion"] = 2;
  object["pid"] = marker.pid;
  object["totalSlots"] = marker.total_slots;
  runtime_handoff::write_binding(object, marker.binding);
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<ActiveRequesterRuntimeMarker> decode_marker(std::string_view text) {
  const auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json& object = *parsed;
  const auto schema = json::u64_at(object, "schemaVersion");
  const auto pid = json::u64_at(object, "pid");
  const auto slots = json::u64_at(object, "totalSlots");
  if (!schema || *schema != 2 || !pid || *pid == 0 || *pid > UINT32_MAX || !slots || *slots < 1 ||
      *slots > 1024) {
    return std::nullopt;
  }
  auto binding = runtime_handoff::read_binding(object);
  if (!binding || !runtime_handoff::validate_binding(*binding)) return std::nullopt;
  return ActiveRequesterRuntimeMarker{static_cast<std::uint32_t>(*pid), *slots,
                                      std::move(*binding)};
}

std::string encode_identity(std::uint32_t pid, std::optional<std::uint64_t> start) {
  std::string text = std::to_string(pid) + "\n" + std::string(runtime::version()) + "\n";
  if (start) text += std::to_string(*start) + "\n";
  return text;
}

bool is_our_worker(std::uint32_t pid) {
  const auto dir = config_dir_path();
  if (!dir) return program_process::is_this_program(static_cast<pid_t>(pid), std::nullopt);
  return is_worker_of(*dir, pid);
}

Result<std::uint32_t> live_worker() {
  const std::uint32_t pid = DRAVON_TRY(read_pid());
  if (!is_our_worker(pid)) return std::unexpected(not_running());
  return pid;
}

namespace {

Result<void> write_worker_files(
    const fs::path& dir, std::uint32_t own,
    std::span<const runtime_handoff::RequesterRuntimeCredential> credentials) {
  // The log is opened as the pid files are: one that cannot be written (a link, what another
  // account made) refuses the start rather than leaving the worker to run unheard.
  DRAVON_TRY(secure_file(dir / kDaemonLog, true));
  remove_file(dir / kDaemonHealthFile);
  remove_file(dir / kStoppingFile);
  const std::string pid_text = std::to_string(own);
  DRAVON_TRY_VOID(write_private(dir / kPidFile, pid_text));
  if (auto written = write_private(
          dir / kIdentityFile, encode_identity(own, program_process::start_time_of(::getpid())));
      !written) {
    remove_file(dir / kPidFile);
    return written;
  }
  if (credentials.empty()) {
    remove_file(dir / kMarkerFile);
    return {};
  }
  const auto& primary = credentials.front();
  const std::string marker = encode_marker({own, primary.total_slots, primary.binding});
  if (auto written = write_private(dir / kMarkerFile, marker); !written) {
    remove_file(dir / kPidFile);
    remove_file(dir / kIdentityFile);
    return written;
  }
  return {};
}

}  // namespace

Result<void> acquire_pid(std::span<const runtime_handoff::RequesterRuntimeCredential> credentials,
                         std::chrono::milliseconds holder_wait) {
  const auto own = static_cast<std::uint32_t>(::getpid());
  // A worker of an older release holds no lock; its pid file still tells of it.
  if (const auto recorded = read_pid(); recorded && *recorded != own && is_our_worker(*recorded)) {
    return std::unexpected(already_running());
  }
  const fs::path dir = DRAVON_TRY(config_dir());
  // The pid file names a process as its own pid namespace numbers it, which means nothing to a
  // worker in another: the lock decides for every namespace alike.
  DRAVON_TRY_VOID(take_worker_lock(dir, holder_wait));
  const auto written = write_worker_files(dir, own, credentials);
  if (!written) release_worker_lock();
  return written;
}

Result<std::uint32_t> read_pid() {
  const fs::path dir = DRAVON_TRY(config_dir_path());
  const auto text = read_bytes(dir / kPidFile);
  if (!text || !utf8::is_valid(*text)) return std::unexpected(not_running());
  const auto pid = parse_pid(*text);
  if (!pid) return std::unexpected(not_running());
  return *pid;
}

ProcessLiveness process_liveness(std::uint32_t pid) {
  if (pid < 2 || pid > static_cast<std::uint32_t>(INT_MAX)) return ProcessLiveness::Dead;
  const auto probed = signal_process(static_cast<pid_t>(pid), 0);
  if (probed) {
    // An exited process still answers the probe until its parent reaps it, which an init that
    // reaps slowly, or never, may put off for long: it has ended all the same.
    const auto status = os::process_status(static_cast<pid_t>(pid));
    return status && status->zombie ? ProcessLiveness::Dead : ProcessLiveness::Alive;
  }
  if (probed.error() == ESRCH || probed.error() == EPERM) return ProcessLiveness::Dead;
  return ProcessLiveness::Unknown;
}

Result<std::uint32_t> wait_for_pid() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (const auto pid = live_worker()) return *pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::unexpected(daemon_error(DaemonCode::kDaemonStartTimeout));
}

bool file_contains_pid(const fs::path& path, std::uint32_t pid) {
  const auto text = read_bytes(path);
  if (!text || text->empty() || !utf8::is_valid(*text)) return false;
  std::string_view line(*text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto parsed = parse_pid(line);
  return parsed && *parsed == pid;
}

Result<void> clear_daemon_identity() {
  const fs::path dir = DRAVON_TRY(config_dir());
  for (const std::string_view name :
       {kPidFile, kIdentityFile, kMarkerFile, kDaemonHealthFile, kStoppingFile}) {
    remove_file(dir / name);
  }
  return {};
}

std::string encode_worker_id(const WorkerId& worker) {
  return std::to_string(worker.pid) + "\n" + std::to_string(worker.start) + "\n";
}

std::optional<WorkerId> decode_worker_id(std::string_view text) {
  const std::size_t first = text.find('\n');
  if (first == std::string_view::npos || !text.ends_with('\n')) return std::nullopt;
  const auto pid = parse_pid(text.substr(0, first));
  const auto start =
      text_forms::parse_digits<std::uint64_t>(text.substr(first + 1, text.size() - first - 2));
  if (!pid || !start) return std::nullopt;
  return WorkerId{*pid, *start};
}

std::string encode_left_worker(const LeftWorker& left) {
  return encode_worker_id(left.worker) + std::to_string(left.left_at) + "\n";
}

std::optional<LeftWorker> decode_left_worker(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  const std::size_t last = text.rfind('\n', text.size() - 2);
  if (last == std::string_view::npos) return std::nullopt;
  const auto worker = decode_worker_id(text.substr(0, last + 1));
  const auto left_at =
      text_forms::parse_digits<std::uint64_t>(text.substr(last + 1, text.size() - last - 2));
  if (!worker || !left_at) return std::nullopt;
  return LeftWorker{*worker, *left_at};
}

std::optional<WorkerId> worker_id_of(std::uint32_t pid) {
  const auto start = program_process::start_time_of(static_cast<pid_t>(pid));
  if (!start) return std::nullopt;
  return WorkerId{pid, *start};
}

void mark_worker_stopping(std::uint32_t pid) {
  const auto dir = config_dir_path();
  const auto worker = worker_id_of(pid);
  if (dir && worker) (void)replace_private(*dir / kStoppingFile, encode_worker_id(*worker));
}

bool worker_stopping(std::uint32_t pid) {
  const auto dir = config_dir_path();
  if (!dir) return false;
  const auto text = read_bytes(*dir / kStoppingFile);
  const auto recorded = text ? decode_worker_id(*text) : std::nullopt;
  return recorded && recorded->pid == pid && worker_id_of(pid) == recorded;
}

namespace {

// How often a command waiting for its turn looks again.
constexpr std::chrono::milliseconds kCommandTurnPoll{20};

}  // namespace

Result<CommandTurn> take_command_turn(std::chrono::milliseconds wait) {
  CommandTurn turn;
  const fs::path dir = DRAVON_TRY(config_dir_path());
  // Without the folder there is no worker to share and nothing to start until one is set up.
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return turn;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool waited = false;
  for (;;) {
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) == 0) break;
    const int error_number = errno;
    if (error_number == EINTR) continue;
    // A file system that keeps no locks: the commands act as they come.
    if (error_number != EWOULDBLOCK) return turn;
    if (std::chrono::steady_clock::now() >= deadline) {
      // A command stopped at a terminal (Ctrl-Z) keeps its turn: the others go on without theirs.
      log_event("另一条守护进程命令 " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                " 秒后仍未结束，本命令不再等待它");
      return turn;
    }
    waited = true;
    std::this_thread::sleep_for(kCommandTurnPoll);
  }
  turn.record = dir / kCommandRecordFile;
  // The command that held the turn last ran together with this one if this one waited for it, or
  // if it left its worker after this one had started (in a later tick of the process clock: one
  // within the same tick may have been run after it, as a script's next line).
  const auto text = read_bytes(turn.record);
  const auto left = text ? decode_left_worker(*text) : std::nullopt;
  const auto own_start = program_process::start_time_of(::getpid());
  if (left && (waited || (own_start && left->left_at > *own_start))) turn.joined = left->worker;
  // Nothing is left to the next until this command leaves it a worker.
  remove_file(turn.record);
  turn.lock = std::move(folder);
  return turn;
}

void leave_worker(const CommandTurn& turn, std::uint32_t pid) {
  const auto worker = worker_id_of(pid);
  if (turn.lock && worker) {
    (void)replace_private(turn.record, encode_left_worker({*worker, os::process_clock_now()}));
  }
}

std::optional<ActiveRequesterRuntimeMarker> requester_runtime_marker() {
  const auto dir = config_dir_path();
  if (!dir) return std::nullopt;
  const auto text = read_bytes(*dir / kMarkerFile);
  if (!text) return std::nullopt;
  return decode_marker(*text);
}

void clear_requester_runtime_marker_for_pid(const fs::path& dir, std::uint32_t pid) {
  remove_file(dir / kMarkerFile);
  // Files naming another process belong to a newer worker and stay.
  for (const std::string_view name : {kPidFile, kIdentityFile}) {
    if (file_contains_pid(dir / name, pid)) remove_file(dir / name);
  }
}

std::optional<ActiveRequesterRuntimeMarker> live_requester_runtime_marker() {
  auto marker = requester_runtime_marker();
  if (!marker || !is_our_worker(marker->pid)) return std::nullopt;
  return marker;
}

Result<bool> clear_inactive_requester_runtime_marker() {
  const auto marker = requester_runtime_marker();
  if (!marker) return false;
  if (is_our_worker(marker->pid)) return false;
  const fs::path dir = DRAVON_TRY(config_dir());
  clear_requester_runtime_marker_for_pid(dir, marker->pid);
  return true;
}

bool desktop_managed_config() {
  if (live_requester_runtime_marker()) return true;
  const auto config = load_config();
  return config && config->desktop_managed;
}

}  // namespace dravon::self_host
