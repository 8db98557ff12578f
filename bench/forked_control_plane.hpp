#pragma once

// A control plane in a child process forked before any thread exists, so that its work and memory
// are not counted with the benchmark's. The benchmark asks it questions through a pipe, a line
// each, and it answers each with a line. Shared by the pump and outage benchmarks.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

namespace bench {

// A line read from the pipe, without its line feed; empty once the pipe has ended.
inline std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// A line written to the pipe; a pipe that cannot be written ends the process.
inline void write_line(int fd, std::string_view line) {
  const std::string bytes = std::string(line) + "\n";
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::_Exit(1);
  }
}

class ForkedControlPlane {
 public:
  // `serve` runs in the child: it writes the control plane's base URL as its first line to
  // `answers`, then answers each line read from `questions` until they end.
  explicit ForkedControlPlane(const std::function<void(int questions, int answers)>& serve) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      serve(to_child[0], from_child[1]);
      std::_Exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    from_child_ = from_child[0];
    url_ = read_line(from_child_);
  }
  ~ForkedControlPlane() {
    ::close(to_child_);
    ::close(from_child_);
    ::waitpid(pid_, nullptr, 0);
  }
  ForkedControlPlane(const ForkedControlPlane&) = delete;
  ForkedControlPlane& operator=(const ForkedControlPlane&) = delete;

  [[nodiscard]] const std::string& url() const { return url_; }

  std::string ask(std::string_view question) {
    write_line(to_child_, question);
    return read_line(from_child_);
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string url_;
};

}  // namespace bench
