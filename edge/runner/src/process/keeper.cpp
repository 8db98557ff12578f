#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <map>
#include <string_view>
#include <thread>

#include "base/fd_io.hpp"
#include "base/installation_mark.hpp"
#include "base/os/os.hpp"
#include "base/program_process.hpp"
#include "base/text_forms.hpp"
#include "process/process_tree.hpp"

// The keeper and the runner speak over one stream socket, the keeper's descriptor 3. The runner
// sends the mark and the command (a count line, then each of the mark, the program and the
// arguments as a length line and its bytes) and later "E <grace in ms>" to end it. The keeper
// answers "S <pid>" once the command runs or "F <errno>" when it could not start, "X <wait
// status>" when the command has exited, and, as it ends, "T <pid>" for each process it signalled
// and "K" when KILL was needed; then it exits. A socket closed by the runner (the runner died) ends
// the command as "E" would.
namespace dravon::process_tree {

namespace {

using KeeperClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kKeeperChannel = 3;
// The grace of a command whose runner is gone, or whose keeper was told to stop by a signal.
constexpr milliseconds kKeeperGrace{250};
// The keeper is started and starts the command at once; these only bound a wedged system.
constexpr milliseconds kKeeperStartLimit{60000};
constexpr milliseconds kKeeperEndSlack{10000};
constexpr std::size_t kMostCommandBytes = 64u << 20;

ProcessTreeError keeper_failure(int error_number) {
  return io_error("启动 Provider 父进程看门狗失败", error_number);
}

// A keeper's mark holds 0 for a namespace or installation its runner did not know: read, it
// matches no scope and so is never judged.
std::optional<installation_mark::ProcessMark> parse_keeper_mark(std::string_view text) {
  return installation_mark::parse_mark(text, installation_mark::ZeroParts::kAccepted);
}

// Runs as this process's own account, really and effectively: a process of another account is
// never signalled over a mark, which anyone can copy.
bool of_own_account(pid_t pid) {
  const auto account = os::process_account(pid);
  return account && account->real == ::geteuid() && account->effective == ::geteuid();
}

// Every running process of this account but this one whose started environment carries a mark
// `pick` takes.
std::vector<pid_t> marked(const std::function<bool(pid_t, const std::string&)>& pick) {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  for (const pid_t pid : os::all_processes().value_or(std::vector<pid_t>{})) {
    if (pid == self) continue;
    const auto mark = os::started_environment_value(pid, kKeeperMark);
    if (mark && pick(pid, *mark) && of_own_account(pid)) found.push_back(pid);
  }
  return found;
}

// The keeper's children as last seen while it ran, each with its start time: the command and the
// orphans it took in. Once the keeper is killed they are handed on (to the runner) and keep only
// that start time to tell them by.
using KeptChild = std::pair<pid_t, std::uint64_t>;

bool still_the_same(const KeptChild& child) {
  const auto status = os::process_status(child.first);
  return status && !status->zombie && status->start_time == child.second;
}

// The mark the keeper is to give its command first, then the command's program and arguments.
std::string keeper_request(const std::string& mark, const ChildCommand& command) {
  std::string request = std::to_string(command.arguments.size() + 2) + "\n";
  const auto add = [&request](const std::string& text) {
    request += std::to_string(text.size()) + "\n";
    request += text;
  };
  add(mark);
  add(command.program);
  for (const std::string& argument : command.arguments) add(argument);
  return request;
}

}  // namespace

ProcessTreeError tree_failure(TreeFailure failure) {
  switch (failure) {
    case TreeFailure::kKeeperEnded:
      return ProcessTreeError{"Provider 父进程看门狗已意外结束"};
    case TreeFailure::kKeeperStopped:
      return ProcessTreeError{"Provider 父进程看门狗已被暂停，不再响应"};
    case TreeFailure::kForeignProcessView:
      return ProcessTreeError{
          "本进程看到的 /proc 不属于它所在的进程命名空间（或未挂载 /proc），无法看管执行进程及其"
          "留下的进程；请为该命名空间挂载它自己的 /proc（例如 unshare --mount-proc）后再启动"};
  }
  return ProcessTreeError{};
}

std::expected<void, int> configure_keeper_installation(const std::string& state_folder) {
  return installation_mark::configure(state_folder);
}

std::string keeper_mark(pid_t keeper) {
  const auto started = program_process::start_time_of(keeper);
  if (!started) return std::string();
  // An unknown namespace or installation is written as 0, which no sweep judges.
  return installation_mark::mark_text(
      {keeper, *started, os::own_pid_namespace().value_or(0),
       installation_mark::configured().value_or(installation_mark::InstallationFolder{})});
}

std::string own_process_mark() { return keeper_mark(::getpid()); }

bool marks_gone_process_of_this_installation(std::string_view text) {
  const auto scope = installation_mark::own_scope();
  if (!scope) return false;
  const auto mark = parse_keeper_mark(text);
  return mark && installation_mark::names_gone_process(*mark, *scope);
}

std::expected<Keeper, ProcessTreeError> Keeper::start(const std::string& executable,
                                                      ChildCommand command) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
    return std::unexpected(keeper_failure(errno));
  UniqueFd mine(ends[0]);
  UniqueFd theirs(ends[1]);
  // Every spawn closes what it does not pass on; this covers any other start of a program.
  ::fcntl(mine.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(theirs.get(), F_SETFD, FD_CLOEXEC);

  // The keeper gets the command's environment, directory and standard streams, and hands them on;
  // a program without "/" is then searched in the command's own PATH. The directory reaches the
  // command as the keeper's own working directory, never as a path: a folder given by descriptor
  // is the one the command starts in, whatever its path leads to by then.
  ChildCommand keeper = command;
  keeper.program = executable;
  keeper.arguments = {kWatchdogMarker};
  // Its own group, so that signals to the command's group or to the runner's group miss it.
  keeper.new_process_group = true;
  keeper.passed_descriptor = theirs.get();
  auto spawned = ChildProcess::spawn(keeper);
  theirs.reset();
  if (!spawned) return std::unexpected(keeper_failure(spawned.error()));

  Keeper out;
  out.keeper_ = std::move(*spawned);
  out.mark_ = keeper_mark(out.keeper_.pid());
  out.channel_ = std::move(mine);
  if (auto sent = write_all(out.channel_.get(), keeper_request(out.mark_, command)); !sent) {
    return std::unexpected(keeper_failure(sent.error()));
  }
  ::fcntl(out.channel_.get(), F_SETFL, ::fcntl(out.channel_.get(), F_GETFL) | O_NONBLOCK);
  const auto deadline = KeeperClock::now() + kKeeperStartLimit;
  while (out.command_pid_ <= 0 && !out.start_error_ && KeeperClock::now() < deadline) {
    if (!out.receive(kKeeperLook)) break;
  }
  if (out.command_pid_ > 0) {
    out.command_started_ = program_process::start_time_of(out.command_pid_).value_or(0);
    out.kept_.emplace_back(out.command_pid_, out.command_started_);
    out.look(true);
    return out;
  }
  // Dropping `out` kills and reaps a keeper that is still there.
  if (out.start_error_) return std::unexpected(io_error("启动执行进程失败", *out.start_error_));
  return std::unexpected(keeper_failure(out.channel_ ? ETIMEDOUT : ECHILD));
}

bool Keeper::receive(milliseconds wait) {
  if (!channel_) return false;
  pollfd entry{channel_.get(), POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return true;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(channel_.get(), buffer, sizeof buffer);
    if (n > 0) {
      partial_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    channel_.reset();  // the keeper has exited, or the socket failed
    break;
  }
  std::size_t start = 0;
  for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line = std::string_view(partial_).substr(start, end - start);
    if (line == "K") {
      report_.forced = true;
      continue;
    }
    if (line.size() < 3 || line[1] != ' ') continue;
    const auto value = text_forms::parse_digits<std::uint32_t>(line.substr(2));
    if (!value || *value > static_cast<std::uint32_t>(INT32_MAX)) continue;
    const int number = static_cast<int>(*value);
    switch (line[0]) {
      case 'S':
        command_pid_ = number;
        break;
      case 'F':
        start_error_ = number;
        break;
      case 'X':
        status_ = number;
        break;
      case 'T':
        report_.signalled_pids.push_back(number);
        break;
      default:
        break;
    }
  }
  partial_.erase(0, start);
  return static_cast<bool>(channel_);
}

void Keeper::look(bool now) {
  const auto at = KeeperClock::now();
  if (!now && at < next_look_) return;
  next_look_ = at + kKeeperLook;
  // Listed before the keeper is seen alive: every orphan this listing saw came here while the
  // keeper still took in its run's. A keeper that has begun to exit takes in no more, long before
  // it is a zombie (a sanitized one on a busy machine frees its memory for a while), so it counts
  // as gone.
  const std::uint64_t listing = note_adopted_orphans();
  const auto keeper = os::process_status(keeper_.pid());
  if (!keeper || keeper->exiting) return;  // gone: what it was last seen keeping stays
  alive_listing_ = listing;
  if (!keeper->stopped) {
    stopped_since_.reset();
  } else if (!stopped_since_) {
    stopped_since_ = at;
  }
  const auto children = os::child_processes(keeper_.pid());
  if (!children) return;
  std::vector<KeptChild> seen;
  for (const pid_t child : *children) {
    const auto status = os::process_status(child);
    if (status && !status->zombie) seen.emplace_back(child, status->start_time);
  }
  // A child of a live keeper only leaves it by ending; one missing from the listing that still
  // runs was handed on by a keeper that is on its way out, and is kept in mind.
  for (const KeptChild& earlier : kept_) {
    if (std::find(seen.begin(), seen.end(), earlier) == seen.end() && still_the_same(earlier)) {
      seen.push_back(earlier);
    }
  }
  kept_ = std::move(seen);
}

bool Keeper::stopped_too_long() const {
  return stopped_since_ && KeeperClock::now() - *stopped_since_ >= kKeeperStoppedLimit;
}

std::expected<std::optional<int>, ProcessTreeError> Keeper::try_wait() {
  if (!status_) (void)receive(milliseconds(0));
  if (status_) return status_;
  // A keeper gone without a status was killed; the command may run on, out of its reach.
  if (!channel_) return std::unexpected(tree_failure(TreeFailure::kKeeperEnded));
  look(false);
  if (stopped_too_long()) return std::unexpected(tree_failure(TreeFailure::kKeeperStopped));
  return std::optional<int>();
}

std::optional<int> Keeper::end_signal() const {
  if (!status_ || !WIFSIGNALED(*status_)) return std::nullopt;
  return WTERMSIG(*status_);
}

namespace {

void add_sweep(TerminationReport& report, const Sweep& sweep) {
  for (const pid_t pid : sweep.signalled) {
    if (std::find(report.signalled_pids.begin(), report.signalled_pids.end(), pid) ==
        report.signalled_pids.end()) {
      report.signalled_pids.push_back(pid);
    }
  }
  report.forced = report.forced || sweep.forced;
}

}  // namespace

TerminationReport Keeper::end(milliseconds grace) {
  if (!running()) return TerminationReport{};
  look(true);
  if (channel_ && !stopped_too_long()) {
    // A keeper paused for a moment reads the order once it goes on.
    (void)write_all(channel_.get(), "E " + std::to_string(grace.count()) + "\n");
    const auto deadline = KeeperClock::now() + grace + milliseconds(1000) + kKeeperEndSlack;
    while (channel_ && !stopped_too_long() && KeeperClock::now() < deadline) {
      (void)receive(kKeeperLook);
      look(false);
    }
  }
  TerminationReport report = std::move(report_);
  report_ = TerminationReport{};
  if (channel_) {
    // Stopped, or not done in time. While it lives every process of the run is still below it
    // (it takes in their orphans even when stopped), so they are ended from here; then it is.
    const pid_t keeper = keeper_.pid();
    add_sweep(report,
              end_until_none(
                  [keeper] { return os::child_processes(keeper).value_or(std::vector<pid_t>{}); },
                  [] {}, grace));
    (void)keeper_.kill();
  }
  const auto status = keeper_.wait();
  channel_.reset();
  if (!status || !WIFEXITED(*status)) {
    // What it kept went to this process, or to whoever takes in orphans here: what it was last
    // seen keeping (an orphan that cleared its environment carries no mark), what carries its
    // mark, and, where orphans come to this process, what they left since the keeper was last
    // seen alive (an agent forking on leaves orphans here until it is ended). Each pass looks
    // again, until one finds nothing running.
    const auto roots = [this] {
      std::vector<pid_t> found;
      for (const KeptChild& child : kept_) {
        if (still_the_same(child)) found.push_back(child.first);
      }
      if (!mark_.empty()) {
        const auto carrying =
            marked([this](pid_t, const std::string& mark) { return mark == mark_; });
        found.insert(found.end(), carrying.begin(), carrying.end());
      }
      for (const pid_t orphan : orphans_adopted_since(alive_listing_, command_started_)) {
        if (std::find(found.begin(), found.end(), orphan) == found.end()) found.push_back(orphan);
      }
      return found;
    };
    add_sweep(report, end_until_none(roots, reap_ended_adopted_children, grace));
  }
  kept_.clear();
  return report;
}

void end_left_by_gone_keepers(milliseconds grace) {
  const auto scope = installation_mark::own_scope();
  if (!scope) return;
  std::map<std::string, bool> gone;  // each mark judged once
  const auto pick = [&gone, &scope](pid_t pid, const std::string& text) {
    const auto [at, fresh] = gone.try_emplace(text, false);
    if (fresh) {
      const auto mark = parse_keeper_mark(text);
      at->second = mark && installation_mark::names_gone_process(*mark, *scope);
    }
    return at->second && os::pid_namespace_of(pid) == scope->pid_namespace;
  };
  (void)end_until_none([&pick] { return marked(pick); }, reap_ended_adopted_children, grace);
}

namespace {

// Written from the signal handler; the keeper is single-threaded.
int g_keeper_wake = -1;
volatile std::sig_atomic_t g_keeper_told_to_stop = 0;

void on_keeper_signal(int number) {
  const int saved = errno;
  if (number != SIGCHLD) g_keeper_told_to_stop = 1;
  const char byte = 1;
  (void)!::write(g_keeper_wake, &byte, 1);
  errno = saved;
}

bool read_exactly(int fd, std::size_t count, std::string& out) {
  out.resize(count);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(fd, out.data() + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::size_t> read_count(int fd) {
  std::string line;
  for (char c = 0; line.size() < 20;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') {
      const auto value = text_forms::parse_digits<std::uint64_t>(line);
      if (!value || *value > kMostCommandBytes) return std::nullopt;
      return static_cast<std::size_t>(*value);
    }
    line += c;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> read_keeper_command() {
  const auto count = read_count(kKeeperChannel);
  if (!count || *count == 0) return std::nullopt;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < *count; ++i) {
    const auto size = read_count(kKeeperChannel);
    if (!size || !read_exactly(kKeeperChannel, *size, words.emplace_back())) return std::nullopt;
  }
  return words;
}

void tell_runner(const std::string& line) { (void)write_all(kKeeperChannel, line); }

// Reaps every child that has ended: the command (its status goes to the runner once) and the
// orphans handed to the keeper.
void reap_kept(pid_t command, bool& reported) {
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    if (pid <= 0) return;
    if (pid == command && !reported) {
      reported = true;
      tell_runner("X " + std::to_string(status) + "\n");
    }
  }
}

// Waits for the runner's order to end, a stop signal, or the runner's end; the grace to give.
milliseconds await_end(int wake, pid_t command, bool& reported) {
  std::string received;
  for (;;) {
    reap_kept(command, reported);
    if (g_keeper_told_to_stop != 0) return kKeeperGrace;
    pollfd entries[2] = {{kKeeperChannel, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0 && errno != EINTR) return kKeeperGrace;
    char drained[64];
    while (::read(wake, drained, sizeof drained) > 0) {
    }
    if (entries[0].revents == 0) continue;
    char buffer[64];
    const ssize_t n = ::read(kKeeperChannel, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kKeeperGrace;  // the runner is gone
    received.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = received.find('\n');
    if (end == std::string::npos) continue;
    const std::string_view order = std::string_view(received).substr(0, end);
    if (!order.starts_with("E ")) return kKeeperGrace;
    const auto grace = text_forms::parse_digits<std::uint32_t>(order.substr(2));
    return grace ? milliseconds(*grace) : kKeeperGrace;
  }
}

}  // namespace

int run_keeper() {
  if (::fcntl(kKeeperChannel, F_SETFD, FD_CLOEXEC) != 0) return 2;
  const auto words = read_keeper_command();
  if (!words || words->size() < 2) return 2;
  int wake[2];
  if (::pipe(wake) != 0) return 2;
  for (const int fd : wake) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  g_keeper_wake = wake[1];
  struct sigaction action {};
  action.sa_handler = on_keeper_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int number : {SIGCHLD, SIGTERM, SIGHUP, SIGINT}) ::sigaction(number, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Linux: every orphan below the command comes here, whatever group or session it moved to.
  (void)os::adopt_orphaned_descendants();

  // What the command starts carries the mark, so that it is still found once this keeper is gone.
  const std::string& mark = words->front();
  if (!mark.empty()) ::setenv(kKeeperMark, mark.c_str(), 1);
  ChildCommand command;
  command.program = (*words)[1];
  command.arguments.assign(words->begin() + 2, words->end());
  command.stdin_mode = command.stdout_mode = command.stderr_mode = Stdio::kInherit;
  command.new_process_group = true;
  // No directory of its own: it starts in the keeper's, the very folder the runner started the
  // keeper in (the keeper never changes it).
  auto spawned = ChildProcess::spawn(command);
  if (!spawned) {
    tell_runner("F " + std::to_string(spawned.error()) + "\n");
    return 0;
  }
  const pid_t pid = spawned->release();
  tell_runner("S " + std::to_string(pid) + "\n");
  // The streams are the command's: copies kept here would hold its pipes open.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int target = 0; target < 3; ++target) ::dup2(null, target);
    if (null > 2) ::close(null);
  }

  bool reported = false;
  const milliseconds grace = await_end(wake[0], pid, reported);
  const auto kept = [pid, &mark] {
    std::vector<pid_t> roots = os::child_processes(::getpid()).value_or(std::vector<pid_t>{});
#ifdef __APPLE__
    // No orphan comes to the keeper here: one whose parents have gone is reached through the
    // command's group, or else through the mark, unless it left both.
    if (process_group_exists(pid)) {
      const auto members = process_group_members(pid).value_or(std::vector<pid_t>{});
      roots.insert(roots.end(), members.begin(), members.end());
    }
    if (!mark.empty()) {
      const auto carrying =
          marked([&mark](pid_t, const std::string& seen) { return seen == mark; });
      roots.insert(roots.end(), carrying.begin(), carrying.end());
    }
#else
    (void)pid;
    (void)mark;
#endif
    return roots;
  };
  const Sweep sweep = end_until_none(
      kept, [&] { reap_kept(pid, reported); }, grace);
  reap_kept(pid, reported);
  std::string ending;
  for (const pid_t signalled : sweep.signalled) ending += "T " + std::to_string(signalled) + "\n";
  if (sweep.forced) ending += "K\n";
  tell_runner(ending);
  return 0;
}

}  // namespace dravon::process_tree
