#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <map>
#include <string_view>
#include <thread>

#include "base/fd_io.hpp"
#include "base/os/os.hpp"
#include "base/program_process.hpp"
#include "base/text_forms.hpp"
#include "process/process_tree.hpp"

// The keeper and the runner speak over one stream socket, the keeper's descriptor 3. The runner
// sends the command (a count line, then each of program and arguments as a length line and its
// bytes) and later "E <grace in ms>" to end it. The keeper answers "S <pid>" once the command
// runs or "F <errno>" when it could not start, "X <wait status>" when the command has exited,
// and, as it ends, "T <pid>" for each process it signalled and "K" when KILL was needed; then it
// exits. A socket closed by the runner (the runner died) ends the command as "E" would.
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
constexpr milliseconds kKeeperLook{100};
constexpr std::size_t kMostCommandBytes = 64u << 20;

ProcessTreeError keeper_failure(int error_number) {
  return io_error("启动 Provider 父进程看门狗失败", error_number);
}

std::string mark_of(pid_t keeper) {
  const auto started = program_process::start_time_of(keeper);
  return started ? std::to_string(keeper) + "." + std::to_string(*started) : std::string();
}

// Every running process but this one whose started environment carries a mark `pick` takes.
std::vector<pid_t> marked(const std::function<bool(const std::string&)>& pick) {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  for (const pid_t pid : os::all_processes().value_or(std::vector<pid_t>{})) {
    if (pid == self) continue;
    const auto mark = os::started_environment_value(pid, kKeeperMark);
    if (mark && pick(*mark)) found.push_back(pid);
  }
  return found;
}

std::string keeper_request(const ChildCommand& command) {
  std::string request = std::to_string(command.arguments.size() + 1) + "\n";
  const auto add = [&request](const std::string& text) {
    request += std::to_string(text.size()) + "\n";
    request += text;
  };
  add(command.program);
  for (const std::string& argument : command.arguments) add(argument);
  return request;
}

}  // namespace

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
  const std::string request = keeper_request(command);

  // The keeper gets the command's environment, directory and standard streams, and hands them on;
  // a program without "/" is then searched in the command's own PATH.
  ChildCommand keeper = std::move(command);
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
  out.mark_ = mark_of(out.keeper_.pid());
  out.channel_ = std::move(mine);
  if (auto sent = write_all(out.channel_.get(), request); !sent) {
    return std::unexpected(keeper_failure(sent.error()));
  }
  ::fcntl(out.channel_.get(), F_SETFL, ::fcntl(out.channel_.get(), F_GETFL) | O_NONBLOCK);
  const auto deadline = KeeperClock::now() + kKeeperStartLimit;
  while (out.command_pid_ <= 0 && !out.start_error_ && KeeperClock::now() < deadline) {
    if (!out.receive(kKeeperLook)) break;
  }
  if (out.command_pid_ > 0) return out;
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

std::expected<std::optional<int>, ProcessTreeError> Keeper::try_wait() {
  if (!status_) (void)receive(milliseconds(0));
  if (status_) return status_;
  // A keeper gone without a status was killed; the command may run on, out of reach.
  if (!channel_) return std::unexpected(io_error("检查执行进程状态失败", ECHILD));
  return std::optional<int>();
}

std::optional<int> Keeper::end_signal() const {
  if (!status_ || !WIFSIGNALED(*status_)) return std::nullopt;
  return WTERMSIG(*status_);
}

TerminationReport Keeper::end(milliseconds grace) {
  if (!running()) return TerminationReport{};
  if (channel_) (void)write_all(channel_.get(), "E " + std::to_string(grace.count()) + "\n");
  const auto deadline = KeeperClock::now() + grace + milliseconds(1000) + kKeeperEndSlack;
  while (channel_ && KeeperClock::now() < deadline) (void)receive(kKeeperLook);
  // A keeper that does not finish is killed; what it kept is then handed to this process.
  if (channel_) (void)keeper_.kill();
  const auto status = keeper_.wait();
  channel_.reset();
  TerminationReport report = std::move(report_);
  report_ = TerminationReport{};
  if (!mark_.empty() && (!status || !WIFEXITED(*status))) {
    // Its command and its orphans went to this process, or to whoever takes in orphans here.
    const Sweep sweep = end_until_none(
        [this] { return marked([this](const std::string& mark) { return mark == mark_; }); },
        reap_ended_adopted_children, grace);
    report.signalled_pids.insert(report.signalled_pids.end(), sweep.signalled.begin(),
                                 sweep.signalled.end());
    report.forced = report.forced || sweep.forced;
  }
  return report;
}

void end_left_by_gone_keepers(milliseconds grace) {
  std::map<std::string, bool> gone;  // each mark judged once
  const auto pick = [&gone](const std::string& mark) {
    const auto [at, fresh] = gone.try_emplace(mark, false);
    if (fresh) {
      const std::size_t dot = mark.find('.');
      const auto keeper = text_forms::parse_digits<std::uint32_t>(mark.substr(0, dot));
      const auto started = dot == std::string::npos
                               ? std::nullopt
                               : text_forms::parse_digits<std::uint64_t>(mark.substr(dot + 1));
      // A mark that names no keeper is not judged. A keeper still runs while its pid names a
      // process with its start time, of whatever program: another installation's keepers are
      // not this program, and their trees are theirs to end.
      at->second = keeper && started && *keeper <= static_cast<std::uint32_t>(INT32_MAX) &&
                   program_process::start_time_of(static_cast<pid_t>(*keeper)) != *started;
    }
    return at->second;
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
  if (!words) return 2;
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
  const std::string mark = mark_of(::getpid());
  if (!mark.empty()) ::setenv(kKeeperMark, mark.c_str(), 1);
  ChildCommand command;
  command.program = words->front();
  command.arguments.assign(words->begin() + 1, words->end());
  command.stdin_mode = command.stdout_mode = command.stderr_mode = Stdio::kInherit;
  command.new_process_group = true;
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
      const auto carrying = marked([&mark](const std::string& seen) { return seen == mark; });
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
