/*
 * Forks a child that runs the given function, joined to the test by one pipe each way. The test
 * reads the child's lines through a buffer, can stop and resume it with signals, and ends it by
 * closing the pipe the child reads. `child_` is positive only while there is a process still to be
 * reaped, and the other methods rely on that.
 */
#include "testing/held_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "testing/patience.hpp"

namespace dravon::testing {

HeldServer::HeldServer(const std::function<int(int to_test, int from_test)>& serve) {
  int to_test[2];
  int from_test[2];
  // With no pipes there is no fork: `child_` stays -1, and hold(), go_on() and finish() report
  // failure.
  if (::pipe2(to_test, O_CLOEXEC) != 0) return;
  if (::pipe2(from_test, O_CLOEXEC) != 0) {
    ::close(to_test[0]);
    ::close(to_test[1]);
    return;
  }
  from_child_.reset(to_test[0]);
  to_child_.reset(from_test[1]);
  // Closed in the test when the constructor returns; a copy left open here would keep read_line()
  // from seeing the child's end.
  UniqueFd child_writes(to_test[1]);
  UniqueFd child_reads(from_test[0]);
  child_ = ::fork();
  if (child_ == 0) {
    // The child drops the test's ends; its own copy of `to_child_` would otherwise keep
    // `from_test` from ever ending.
    from_child_.reset();
    to_child_.reset();
    // Exits without running the test process's exit handlers, which belong to the test.
    ::_exit(serve(child_writes.get(), child_reads.get()));
  }
}

HeldServer::~HeldServer() {
  if (child_ <= 0) return;
  ::kill(child_, SIGKILL);
  ::waitpid(child_, nullptr, 0);
}

std::optional<std::string> HeldServer::read_line() {
  // One deadline covers the whole call, however many pieces the line arrives in.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{from_child_.get(), POLLIN, 0};
    if (!from_child_ || left.count() <= 0 ||
        ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char buffer[4096];
    const ssize_t n = ::read(from_child_.get(), buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool HeldServer::hold() {
  if (child_ <= 0 || ::kill(child_, SIGSTOP) != 0) return false;
  int status = 0;
  // SIGSTOP takes effect some time after kill returns; WUNTRACED makes waitpid report the stop as
  // well as an exit.
  if (::waitpid(child_, &status, WUNTRACED) != child_) return false;
  if (WIFSTOPPED(status)) return true;
  child_ = -1;  // it had ended, and is reaped now
  return false;
}

bool HeldServer::go_on() { return child_ > 0 && ::kill(child_, SIGCONT) == 0; }

std::optional<std::vector<std::string>> HeldServer::finish() {
  if (child_ <= 0) return std::nullopt;
  // Must come before the reading: a child waiting for `from_test` to end would otherwise never
  // close its own end.
  to_child_.reset();
  std::vector<std::string> lines;
  while (auto line = read_line()) lines.push_back(std::move(*line));
  // The child has closed its end: it is ending, or it is stuck and the destructor kills it.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(child_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    ::usleep(10'000);
  }
  if (reaped != child_) return std::nullopt;
  // Already reaped, so the destructor must not signal a number the system may have given to
  // another process.
  child_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return lines;
}

}  // namespace dravon::testing
