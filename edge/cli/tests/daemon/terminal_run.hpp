#pragma once

// The built program with its standard error on a pseudo-terminal, and what of its text would act
// on a terminal rather than be shown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "testing/patience.hpp"
#include "testing/process_checks.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::self_host::test {

// The pointers `execve` takes: each text's, then a null one. The texts must outlive them.
inline std::vector<char*> exec_pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct TerminalRun {
  std::string terminal;  // all the program wrote to standard error
  std::string stdout_text;
  int exit_code = -1;
  bool finished = false;  // false: killed at the limit
};

// Runs the built program with standard error on a pseudo-terminal in raw mode (line feeds stay
// as written), standard output on a pipe and no standard input. `seen` is given the terminal's
// text after each read; once `end_when` answers true for it, the program is sent SIGTERM.
inline TerminalRun run_with_terminal_stderr(
    const std::vector<std::string>& args, const std::vector<std::string>& env,
    const std::function<void(const std::string&)>& seen,
    const std::function<bool(const std::string&)>& end_when = {}) {
  TerminalRun run;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(master, 0);
  if (master < 0) return run;
  EXPECT_EQ(::grantpt(master), 0);
  EXPECT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(slave, 0);
  termios mode{};
  EXPECT_EQ(::tcgetattr(slave, &mode), 0);
  ::cfmakeraw(&mode);
  EXPECT_EQ(::tcsetattr(slave, TCSANOW, &mode), 0);
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);

  std::vector<std::string> argv_text = {dravon::testing::dravon_program_path()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  const std::vector<char*> argv = exec_pointers(argv_text);
  std::vector<std::string> env_text = env;
  const std::vector<char*> envp = exec_pointers(env_text);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int nothing = ::open("/dev/null", O_RDONLY);
    ::dup2(nothing, 0);
    ::dup2(out[1], 1);
    ::dup2(slave, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(out[1]);

  // Until both the terminal (EIO once no one holds its other side) and the pipe are done.
  const auto limit = std::chrono::steady_clock::now() + dravon::testing::kPatience;
  pollfd fds[2] = {{master, POLLIN, 0}, {out[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.terminal, &run.stdout_text};
  int open_ends = 2;
  bool ended = false;
  while (open_ends > 0 && std::chrono::steady_clock::now() < limit) {
    if (::poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        fds[i].fd = -1;
        --open_ends;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
      if (i != 0) continue;
      seen(run.terminal);
      if (!ended && end_when && end_when(run.terminal)) ended = ::kill(pid, SIGTERM) == 0;
    }
  }
  if (open_ends > 0) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.finished = open_ends == 0;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::close(master);
  ::close(out[0]);
  return run;
}

// A program run as a person runs it in a terminal window: the leader of a session whose
// controlling terminal, a pseudo-terminal in its usual (cooked) mode, holds its three standard
// streams; its group is the terminal's foreground group. Keys typed there (Ctrl-C, Ctrl-\) signal
// that group, and closing the terminal's other side is closing the window: the system then hangs
// up the session. What the program writes there is kept (the last 64 KiB), so it never waits on a
// full terminal.
class TerminalSession {
 public:
  TerminalSession(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& working_directory = "") {
    master_ = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) return;
    const char* name = ::ptsname(master_.get());
    if (name == nullptr) return;
    // All the child needs is made before the fork: only async-signal-safe calls follow it.
    const std::string terminal = name;
    std::vector<std::string> argv_text = argv;
    const std::vector<char*> args = exec_pointers(argv_text);
    std::vector<std::string> env_text = env;
    const std::vector<char*> envp = exec_pointers(env_text);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setsid() < 0) ::_exit(126);
      const int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
      if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(126);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(slave, fd);
      if (!working_directory.empty() && ::chdir(working_directory.c_str()) != 0) ::_exit(126);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ < 0) return;
    reader_ = std::jthread([this, fd = master_.get()](const std::stop_token& stop) {
      char buffer[4096];
      while (!stop.stop_requested()) {
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        const std::lock_guard lock(mutex_);
        shown_.append(buffer, static_cast<std::size_t>(n));
        constexpr std::size_t kKept = 65536;
        if (shown_.size() > kKept) shown_.erase(0, shown_.size() - kKept);
      }
    });
  }
  ~TerminalSession() {
    close_terminal();
    if (pid_ > 0 && !status_) {
      (void)::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, nullptr, 0);
    }
  }
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // The session's leader, whose pid is also the id of the session and of its group.
  [[nodiscard]] pid_t pid() const { return pid_; }

  // What the terminal has shown so far.
  [[nodiscard]] std::string shown() const {
    const std::lock_guard lock(mutex_);
    return shown_;
  }

  // Typed on the terminal's keyboard.
  bool type(std::string_view keys) const {
    return master_ &&
           ::write(master_.get(), keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  }

  void close_terminal() {
    if (reader_.joinable()) {
      reader_.request_stop();
      reader_.join();
    }
    master_.reset();
  }

  // The leader's wait status once it has ended; nothing if it has not within the patience.
  std::optional<int> await_end() {
    (void)dravon::testing::eventually([&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      return status_.has_value();
    });
    return status_;
  }

 private:
  UniqueFd master_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::string shown_;
  std::jthread reader_;
};

// A bidirectional control: it reorders what a terminal shows around it.
inline bool bidirectional_control(char32_t c) {
  return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Each byte of the text that a terminal would act on rather than show, as "at <offset>: 0x<hex>":
// a control character other than line feed (C0, DEL, and C1 written in UTF-8), a bidirectional
// control, and a byte that is not part of valid UTF-8 (a terminal that does not read UTF-8 takes
// 0x80-0x9f as C1 controls).
inline std::vector<std::string> terminal_controls(std::string_view text) {
  std::vector<std::string> found;
  const auto note = [&](std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; ++at) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(text[at]));
      found.push_back("at " + std::to_string(at) + ": " + hex);
    }
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = utf8::decode_at(text, pos);
    if (!c) {
      pos = start + 1;
      note(start, pos);
    } else if ((*c != U'\n' && (*c < 0x20 || (*c >= 0x7f && *c <= 0x9f))) ||
               bidirectional_control(*c)) {
      note(start, pos);
    }
  }
  return found;
}

}  // namespace dravon::self_host::test
