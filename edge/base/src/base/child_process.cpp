#include "base/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <utility>

#include "base/os/os.hpp"
#include "base/utf8.hpp"

extern char** environ;

namespace dravon {

namespace {

using Clock = std::chrono::steady_clock;

// The children spawned here and not reaped yet. A spawn holds the lock until its child is listed,
// so whoever lists this process's children under it never mistakes a new child for an orphan.
struct SpawnedChildren {
  std::mutex mutex;
  std::vector<pid_t> pids;
};

// Never destroyed: a child may be reaped while the process exits.
SpawnedChildren& spawned_children() {
  static auto* children = new SpawnedChildren;
  return *children;
}

void forget_spawned(pid_t pid) {
  SpawnedChildren& spawned = spawned_children();
  std::lock_guard lock(spawned.mutex);
  std::erase(spawned.pids, pid);
}

std::expected<std::pair<UniqueFd, UniqueFd>, int> make_pipe() {
  int fds[2];
#ifdef __APPLE__
  if (::pipe(fds) != 0) return std::unexpected(errno);
  // Spawns start with every descriptor close-on-exec by default there; this covers fork users.
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
#endif
  return std::pair<UniqueFd, UniqueFd>(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

// posix_spawn's file actions and attributes, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attributes_ok_ = ::posix_spawnattr_init(&attributes_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ok_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  [[nodiscard]] bool ok() const { return actions_ok_ && attributes_ok_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ok_ = false;
  bool attributes_ok_ = false;
};

// Connects one of the child's standard descriptors; `parent_end` receives the parent's pipe end.
int connect_stdio(SpawnSetup& setup, Stdio mode, int target, int given, UniqueFd& parent_end,
                  UniqueFd& child_end) {
  switch (mode) {
    case Stdio::kInherit:
      return 0;
    case Stdio::kGiven:
      if (given < 0) return EBADF;
      return ::posix_spawn_file_actions_adddup2(setup.actions(), given, target);
    case Stdio::kNull:
      return ::posix_spawn_file_actions_addopen(setup.actions(), target, "/dev/null",
                                                target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    case Stdio::kPipe: {
      auto pipe = make_pipe();
      if (!pipe) return pipe.error();
      if (target == STDIN_FILENO) {
        child_end = std::move(pipe->first);
        parent_end = std::move(pipe->second);
      } else {
        child_end = std::move(pipe->second);
        parent_end = std::move(pipe->first);
      }
      return ::posix_spawn_file_actions_adddup2(setup.actions(), child_end.get(), target);
    }
  }
  return EINVAL;
}

}  // namespace

int exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return 137;
}

std::expected<void, int> signal_process(pid_t pid, int signal_number) {
  if (pid <= 1) return std::unexpected(EINVAL);
  if (::kill(pid, signal_number) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> signal_process_group(pid_t group_id, int signal_number) {
  if (group_id <= 1) return std::unexpected(EINVAL);
  if (::kill(-group_id, signal_number) != 0) return std::unexpected(errno);
  return {};
}

std::vector<pid_t> adopted_children() {
  SpawnedChildren& spawned = spawned_children();
  std::lock_guard lock(spawned.mutex);
  auto children = os::child_processes(::getpid());
  if (!children) return {};
  std::erase_if(*children, [&spawned](pid_t child) {
    return std::find(spawned.pids.begin(), spawned.pids.end(), child) != spawned.pids.end();
  });
  return std::move(*children);
}

void reap_ended_adopted_children() {
  for (const pid_t child : adopted_children()) {
    // Until it is reaped here its id is not handed out again, so nothing else can be reaped.
    const auto status = os::process_status(child);
    if (!status || !status->zombie) continue;
    int ignored = 0;
    while (::waitpid(child, &ignored, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

bool process_exists(pid_t pid) {
  // Signal 0 to pid 1 is only a probe; the refusal of 1 in signal_process guards real signals.
  if (pid < 1) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool process_group_exists(pid_t group_id) {
  auto probe = signal_process_group(group_id, 0);
  return probe || probe.error() == EPERM;
}

ChildProcess::~ChildProcess() { dispose(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(other.leads_group_),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    dispose();
    pid_ = std::exchange(other.pid_, -1);
    leads_group_ = other.leads_group_;
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

void ChildProcess::dispose() {
  stdin_.reset();
  if (!valid() || reaped()) return;
  // Not reaped yet, so the id still names this child and its group: signalling is safe.
  if (leads_group_) (void)signal_process_group(pid_, SIGKILL);
  (void)signal_process(pid_, SIGKILL);
  (void)wait();
}

std::expected<ChildProcess, int> ChildProcess::spawn(const ChildCommand& command) {
  SpawnSetup setup;
  if (!setup.ok()) return std::unexpected(ENOMEM);

  if (command.working_directory && command.working_directory_fd >= 0) {
    return std::unexpected(EINVAL);
  }
  // The first action, before any descriptor of the child is changed: the number still names the
  // caller's folder.
  if (command.working_directory_fd >= 0) {
    if (int rc =
            ::posix_spawn_file_actions_addfchdir_np(setup.actions(), command.working_directory_fd);
        rc != 0) {
      return std::unexpected(rc);
    }
  }

  ChildProcess child;
  UniqueFd child_ends[3];
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  const int given[3] = {command.given_stdin, command.given_stdout, command.given_stderr};
  UniqueFd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  for (int target = 0; target < 3; ++target) {
    if (int rc = connect_stdio(setup, modes[target], target, given[target], *parent_ends[target],
                               child_ends[target]);
        rc != 0) {
      return std::unexpected(rc);
    }
  }
  if (command.working_directory) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(setup.actions(),
                                                        command.working_directory->c_str());
        rc != 0) {
      return std::unexpected(rc);
    }
  }

  // Moved clear of the standard three and of 3 itself: the duplication must change nothing that
  // an earlier action has set, and must make a new descriptor (one without close-on-exec).
  UniqueFd passed;
  if (command.passed_descriptor >= 0) {
    passed = UniqueFd(::fcntl(command.passed_descriptor, F_DUPFD_CLOEXEC, 4));
    if (!passed) return std::unexpected(errno);
    if (int rc = ::posix_spawn_file_actions_adddup2(setup.actions(), passed.get(), 3); rc != 0) {
      return std::unexpected(rc);
    }
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  // Whatever a library opened without O_CLOEXEC still stays out of the child.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), passed ? 4 : 3);
      rc != 0) {
    return std::unexpected(rc);
  }
#endif
  if (command.new_session) {
    // setsid() in the child, before the exec; a session leader cannot also be moved to a group.
    flags |= POSIX_SPAWN_SETSID;
  } else if (command.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(setup.attributes(), 0);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::posix_spawnattr_setsigmask(setup.attributes(), &empty);
  // Every catchable signal back to its default: the runner ignores SIGPIPE, its children must not.
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  ::posix_spawnattr_setsigdefault(setup.attributes(), &defaults);
  ::posix_spawnattr_setflags(setup.attributes(), flags);

  std::vector<char*> argv;
  argv.reserve(command.arguments.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& argument : command.arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  char** environment = environ;
  if (command.environment) {
    envp.reserve(command.environment->size() + 1);
    for (const auto& entry : *command.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    environment = envp.data();
  }

  pid_t pid = -1;
  const bool search_path = command.program.find('/') == std::string::npos;
  {
    SpawnedChildren& spawned = spawned_children();
    std::lock_guard lock(spawned.mutex);
    spawned.pids.reserve(spawned.pids.size() + 1);
    const int rc = search_path ? ::posix_spawnp(&pid, command.program.c_str(), setup.actions(),
                                                setup.attributes(), argv.data(), environment)
                               : ::posix_spawn(&pid, command.program.c_str(), setup.actions(),
                                               setup.attributes(), argv.data(), environment);
    if (rc != 0) return std::unexpected(rc);
    spawned.pids.push_back(pid);
  }
  child.pid_ = pid;
  child.leads_group_ = command.new_session || command.new_process_group;
  return child;
}

std::optional<pid_t> ChildProcess::process_group() const {
  if (!valid() || !leads_group_) return std::nullopt;
  return pid_;
}

pid_t ChildProcess::release() {
  // It stays listed as spawned: it is this process's own child, never an orphan to end.
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  status_.reset();
  return std::exchange(pid_, -1);
}

std::optional<int> ChildProcess::end_signal() const {
  if (!status_ || !WIFSIGNALED(*status_)) return std::nullopt;
  return WTERMSIG(*status_);
}

UniqueFd ChildProcess::take_stdin() { return std::move(stdin_); }
UniqueFd ChildProcess::take_stdout() { return std::move(stdout_); }
UniqueFd ChildProcess::take_stderr() { return std::move(stderr_); }

std::expected<std::optional<int>, int> ChildProcess::try_wait() {
  if (status_) return status_;
  if (!valid()) return std::unexpected(ECHILD);
  for (;;) {
    int status = 0;
    pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == pid_) {
      status_ = status;
      forget_spawned(pid_);
      return status_;
    }
    if (rc == 0) return std::optional<int>();
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<int, int> ChildProcess::wait() {
  if (status_) return *status_;
  if (!valid()) return std::unexpected(ECHILD);
  for (;;) {
    int status = 0;
    pid_t rc = ::waitpid(pid_, &status, 0);
    if (rc == pid_) {
      status_ = status;
      forget_spawned(pid_);
      return status;
    }
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<void, int> ChildProcess::kill() {
  if (reaped()) return {};
  return signal_process(pid_, SIGKILL);
}

namespace {

// Reads what is available on one pipe into `out`, dropping what goes past `keep` bytes; false
// once the pipe is closed or failed.
bool read_available(UniqueFd& fd, std::string& out, std::size_t keep, int& error) {
  char buffer[8192];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n > 0) {
    const std::size_t room = keep > out.size() ? keep - out.size() : 0;
    out.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  if (n < 0) error = errno;
  fd.reset();
  return false;
}

// One poll round over the open pipes; returns an errno value on failure.
int pump(UniqueFd* fds, std::string* outs, std::size_t keep, int timeout_ms) {
  pollfd entries[2];
  int map[2];
  nfds_t count = 0;
  for (int i = 0; i < 2; ++i) {
    if (!fds[i]) continue;
    entries[count] = pollfd{fds[i].get(), POLLIN, 0};
    map[count++] = i;
  }
  if (count == 0) {
    if (timeout_ms > 0) ::poll(nullptr, 0, timeout_ms);
    return 0;
  }
  int ready = ::poll(entries, count, timeout_ms);
  if (ready < 0) return errno == EINTR ? 0 : errno;
  int error = 0;
  for (nfds_t k = 0; k < count; ++k) {
    if (entries[k].revents == 0) continue;
    read_available(fds[map[k]], outs[map[k]], keep, error);
    if (error != 0) return error;
  }
  return 0;
}

}  // namespace

std::expected<CapturedRun, CaptureFailure> run_and_capture(ChildCommand command,
                                                           std::chrono::milliseconds limit,
                                                           std::size_t keep_bytes,
                                                           const std::atomic<bool>* stop) {
  const auto stopped = [stop] { return stop != nullptr && stop->load(); };
  if (stopped()) return std::unexpected(CaptureFailure{CaptureError::kTimeout, 0});
  command.stdout_mode = Stdio::kPipe;
  command.stderr_mode = Stdio::kPipe;
  auto child = ChildProcess::spawn(command);
  if (!child) return std::unexpected(CaptureFailure{CaptureError::kSpawn, child.error()});
  UniqueFd fds[2] = {child->take_stdout(), child->take_stderr()};
  std::string outs[2];
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (int error = pump(fds, outs, keep_bytes, 10); error != 0) {
      return std::unexpected(CaptureFailure{CaptureError::kIo, error});
    }
    auto status = child->try_wait();
    if (!status) return std::unexpected(CaptureFailure{CaptureError::kIo, status.error()});
    if (*status) {
      // Take what the child left behind, without waiting for an end of file that a grandchild
      // holding the pipe may never give.
      while ((fds[0] || fds[1]) && Clock::now() < deadline) {
        const std::size_t before = outs[0].size() + outs[1].size();
        const bool had_open = fds[0] && fds[1];
        if (int error = pump(fds, outs, keep_bytes, 0); error != 0) {
          return std::unexpected(CaptureFailure{CaptureError::kIo, error});
        }
        const bool closed_one = had_open && !(fds[0] && fds[1]);
        if (outs[0].size() + outs[1].size() == before && !closed_one) break;
      }
      return CapturedRun{**status, std::move(outs[0]), std::move(outs[1])};
    }
    if (Clock::now() >= deadline || stopped()) {
      *child = ChildProcess();  // kills the group and reaps
      return std::unexpected(CaptureFailure{CaptureError::kTimeout, 0});
    }
  }
}

std::vector<std::string> inherited_environment(
    const std::vector<std::string_view>& removed,
    const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const auto named = [&](std::string_view other) { return utf8::ascii_iequals(name, other); };
    if (std::any_of(removed.begin(), removed.end(), named)) continue;
    if (std::any_of(set.begin(), set.end(), [&](const auto& pair) { return name == pair.first; })) {
      continue;
    }
    result.emplace_back(text);
  }
  for (const auto& [name, value] : set) result.push_back(name + "=" + value);
  return result;
}

}  // namespace dravon
