/*
 * Lets tests watch real processes through /proc and stage the death of a runner to see its process
 * group end. Raw /proc text comes from one helper that turns failure into an empty string, and the
 * parsers turn that into default or empty results. Waiting goes through one polling function,
 * which the larger scenarios combine with those parsers. The runner scenario depends on its order:
 * become subreaper, spawn, read the ids, see the group complete, kill, then reap while probing.
 */
#include "testing/process_checks.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/child_process.hpp"
#include "base/os/os.hpp"
#include "base/unique_fd.hpp"
#include "testing/fake_programs.hpp"

namespace dravon::testing {

// The condition is tested before the clock, so even a zero limit gives it one try. The final pause
// is cut to the time left, which allows one more test at the deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (condition()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

namespace {

// Reads a file under /proc/PID; empty when the process is gone, even half-way through the read
// (a stream would throw on that).
std::string read_proc_file(pid_t pid, const char* file) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
  dravon::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A failed read discards what was gathered, so callers never parse half of a file.
    if (n < 0) return {};
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

// For "42 (my prog) S 7 42 ..." the text after the last parenthesis is " S 7 42 ...", giving state
// S, parent 7 and group 42. An unreadable file has no parenthesis and leaves the defaults.
ProcStat proc_stat(pid_t pid) {
  const std::string text = read_proc_file(pid, "stat");
  ProcStat stat;
  // The command name sits in parentheses and may hold spaces; the fields follow the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return stat;
  std::istringstream fields(text.substr(close + 1));
  fields >> stat.state >> stat.parent >> stat.group;
  return stat;
}

// A missing status counts as dead, just as a zombie does.
bool process_is_dead(pid_t pid) {
  const auto status = os::process_status(pid);
  return !status || status->zombie;
}

std::optional<ChildProcess> process_holding_open(const std::string& file) {
  struct stat info {};
  // Device and inode identify the file whatever path leads to it; they are compared with the
  // child's descriptors below.
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  ChildCommand command;
  command.program = "/bin/sh";
  // The shell's descriptor 3 stays open across the exec into `sleep`.
  command.arguments = {"-c", "exec 3<\"$0\"; exec sleep 600", file};
  auto child = ChildProcess::spawn(command);
  if (!child) return std::nullopt;
  const pid_t pid = child->pid();
  // Spawning returns before the shell has done its two execs, so both facts are awaited: the
  // program is already `sleep`, and the file is open in it. Returning earlier could hand out a
  // process that is still the shell.
  if (!eventually([&] {
        const auto program = os::executable_path_of(pid);
        return program && program->ends_with("/sleep") &&
               os::holds_open_file(pid, info.st_dev, info.st_ino).value_or(false);
      })) {
    return std::nullopt;
  }
  return std::move(*child);
}

std::vector<OpenDescriptor> open_descriptors(pid_t pid) {
  namespace fs = std::filesystem;
  std::vector<OpenDescriptor> result;
  std::error_code ec;
  // With the error code overload, a process that is gone gives an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    OpenDescriptor open;
    open.fd = std::stoi(entry.path().filename().string());
    // A descriptor closed between the listing and this call stays in the result with an empty
    // target.
    open.target = fs::read_symlink(entry.path(), ec).string();
    result.push_back(open);
  }
  // Directory order is unspecified; sorting by number makes results comparable.
  std::sort(result.begin(), result.end(),
            [](const OpenDescriptor& a, const OpenDescriptor& b) { return a.fd < b.fd; });
  return result;
}

std::vector<std::string> proc_entries(pid_t pid, const char* file) {
  const std::string text = read_proc_file(pid, file);
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    // "a\0\0b\0" yields "a", "" and "b": an empty entry between two NULs is kept, while the final
    // NUL adds none. Text without a final NUL is taken to its end.
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    entries.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return entries;
}

namespace {

// Scans the whole of /proc, because members need not be children of the caller. A process that
// vanishes during the scan reads as group -1 and so matches no real group. Zombies are left out,
// as they no longer run.
std::size_t members_of_group(pid_t group) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const ProcStat stat = proc_stat(std::stoi(name));
    if (stat.group == group && stat.state != 'Z') ++count;
  }
  return count;
}

// Reaps the adopted orphans (the watchdog and the guarded group's members) and nothing else, so
// a runner deliberately left unreaped stays a zombie; remembers the watchdog's status.
void reap_orphans(pid_t watchdog, pid_t group, int& watchdog_status) {
  int status = 0;
  // The status is collected once: after the watchdog is reaped its pid may be reused, so a stored
  // status stops further waits on it.
  if (watchdog_status == -1 && ::waitpid(watchdog, &status, WNOHANG) == watchdog) {
    watchdog_status = status;
  }
  while (::waitpid(-group, &status, WNOHANG) > 0) {
  }
}

}  // namespace

RunnerDeath kill_runner_and_await_group(const std::string& watchdog_executable,
                                        const std::string& script, std::size_t group_size,
                                        RunnerReaping reaping) {
  RunnerDeath outcome;
  // Must precede the spawn's aftermath: once the runner dies, its orphaned descendants are
  // reparented here rather than to init, and only a parent can reap them with waitpid. The setting
  // stays on for the calling process.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    outcome.failure = "cannot become a child subreaper";
    return outcome;
  }
  ChildCommand command;
  command.program = fake_program_path("process_tree_helper");
  command.arguments = {"runner", watchdog_executable, "/bin/sh", "-c", script};
  command.stdout_mode = Stdio::kPipe;
  auto runner = ChildProcess::spawn(command);
  if (!runner) {
    outcome.failure = "cannot start the runner helper";
    return outcome;
  }
  UniqueFd out = runner->take_stdout();
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
  // The helper's first line holds the group id and then the watchdog's pid, such as "4321 4330".
  std::istringstream ids(line);
  pid_t watchdog = -1;
  ids >> outcome.group >> watchdog;
  // An empty line leaves both at -1. Values up to 1 are refused because a negated id is passed to
  // waitpid later: with group 1 that would be -1, which means any child.
  if (outcome.group <= 1 || watchdog <= 1) {
    outcome.failure = "the runner helper reported no tree: " + line;
    return outcome;
  }
  if (!eventually([&] { return members_of_group(outcome.group) == group_size; }) ||
      process_is_dead(watchdog)) {
    outcome.failure = "the guarded group or its watchdog did not come up";
    return outcome;
  }

  // Taken before the signal, so the measured time includes delivering it and, where asked for,
  // reaping the runner.
  const auto killed_at = std::chrono::steady_clock::now();
  if (!signal_process(runner->pid(), SIGKILL)) {
    outcome.failure = "cannot kill the runner helper";
    return outcome;
  }
  if (reaping == RunnerReaping::kReapAtOnce && !runner->wait()) {
    outcome.failure = "cannot reap the runner helper";
    return outcome;
  }
  // Waits for the zombie state, so that the group is observed while the runner's pid is still
  // occupied.
  if (reaping == RunnerReaping::kLeaveUnreaped &&
      !eventually([&] { return proc_stat(runner->pid()).state == 'Z'; })) {
    outcome.failure = "the killed runner helper did not become a zombie";
    return outcome;
  }
  int watchdog_status = -1;
  outcome.group_gone = eventually([&] {
    // Dead members stay in their process group until reaped, so reaping comes before each probe.
    reap_orphans(watchdog, outcome.group, watchdog_status);
    return !process_group_exists(outcome.group);
  });
  outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - killed_at);
  (void)eventually([&] {
    // The watchdog may outlive the group, so its status gets a wait of its own, after the elapsed
    // time is fixed.
    reap_orphans(watchdog, outcome.group, watchdog_status);
    return watchdog_status != -1;
  });
  if (watchdog_status != -1) outcome.watchdog_exit = exit_code_of(watchdog_status);
  return outcome;
}

}  // namespace dravon::testing
