// Lines per second of the daemon's log writer against write(2) of the same bytes to a file opened
// once with O_APPEND, measured in the same run. Usage: daemon_log_rate DIR [LINES]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/log_time.hpp"
#include "daemon/daemon_log.hpp"

namespace {

// Times the same message twice on the steady clock, first through log_event and then as a
// ready-made line sent straight to write(2). The config directory variable is set before the first
// log_event call, and the raw half appends to a file in its own directory under DIR. Both rates
// and the ratio come from the two elapsed times.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [LINES]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int lines = argc > 2 ? std::atoi(argv[2]) : 20000;
  ::setenv("DRAVON_CONFIG_DIR", (dir / "writer").c_str(), 1);
  const std::string message =
      "执行认领成功：attempt 0190a5b0-0000-7000-8000-000000000001 token=abc";

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < lines; ++i) dravon::self_host::log_event(message);
  const double writer = seconds_since(start);

  // Formatted once, before the clock starts, so the raw loop pays for no timestamp or formatting.
  const std::string line =
      dravon::self_host::log_line("dravon-daemon", message, dravon::log_time::beijing_timestamp());
  std::filesystem::create_directories(dir / "raw");
  const int fd =
      ::open((dir / "raw/daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < lines; ++i) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
  const double raw = seconds_since(start);
  ::close(fd);

  std::printf("runtime_log_event: %.0f lines/s\nwrite(2) O_APPEND:  %.0f lines/s\n", lines / writer,
              lines / raw);
  // Both loops handle the same number of lines, so the elapsed times divide directly: 0.4 s
  // against 0.1 s prints 4.00.
  std::printf("ratio (time per line, writer / write) = %.2f (target <= 4)\n", writer / raw);
  return 0;
}
