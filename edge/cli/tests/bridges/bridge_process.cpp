/*
 * Forks and executes the program with the given stdin, then collects both outputs through one poll
 * loop until both pipes close or the deadline passes. Reading them together keeps the child from
 * blocking on one full pipe while the parent waits on the other. Exit code 127 can mean that exec
 * failed.
 */
#include "bridges/bridge_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::bridges_test {

testing::ProcessResult run_dravon(const StdinSpawn& spawn) {
  testing::ProcessResult result;
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    result.spawn_failed = true;
    return result;
  }
  UniqueFd out_read(out[0]);
  UniqueFd out_write(out[1]);
  UniqueFd err_read(err[0]);
  UniqueFd err_write(err[1]);

  // Built before the fork; argv points into these strings, so they must not change afterwards.
  std::vector<std::string> argv_text{dravon::testing::dravon_program_path()};
  argv_text.insert(argv_text.end(), spawn.args.begin(), spawn.args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    result.spawn_failed = true;
    return result;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(spawn.stdin_fd, 0);
    if (spawn.close_stdout) {
      ::close(1);
    } else {
      ::dup2(out_write.get(), 1);
    }
    ::dup2(err_write.get(), 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // While the parent held the write ends, its reads would not see the end of output.
  out_write.reset();
  err_write.reset();

  const auto deadline = std::chrono::steady_clock::now() + spawn.timeout;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* texts[2] = {&result.stdout_text, &result.stderr_text};
  int open_count = 2;
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The child leads its own process group, so the kill at the deadline also reaches processes it
    // started there.
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so the other stream is still served.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

}  // namespace dravon::bridges_test
