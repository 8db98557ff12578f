// antigravity_log_bench <dir>: antigravity::session_from_log over a 100 MiB log against
// `grep -c conversation=` on the same file (target: at most 2 times), and the peak resident memory
// of a process that only reads the log (target: under 16 MiB).
//   antigravity_log_bench --read <file>   the reading process itself: prints the id it found
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "providers/agents/antigravity.hpp"
#include "testing/bench_timing.hpp"

namespace {

namespace fs = std::filesystem;
using dravon::providers::antigravity::session_from_log;
using dravon::testing::best_seconds;

constexpr std::size_t kLogBytes = 100U << 20U;

// Log lines in the agent's manner, a conversation id every thousand lines, written a MiB at a
// time.
void write_log(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string buffer;
  std::size_t written = 0;
  for (std::size_t line = 0; written < kLogBytes; ++line) {
    char text[256];
    const int n =
        line % 1000 == 999
            ? std::snprintf(text, sizeof text,
                            "2026-12-12T13:43:41.650Z INFO session: conversation=%08zx-1a2b-4c3d-"
                            "8e9f-a0b1c2d3e4f5 resumed\n",
                            line)
            : std::snprintf(text, sizeof text,
                            "2026-12-12T13:43:41.650Z DEBUG agent: step %zu read src/module_%zu.rs "
                            "(%zu bytes) 读取完成\n",
                            line, line % 97, line * 31 % 65536);
    buffer.append(text, static_cast<std::size_t>(n));
    if (buffer.size() >= (1U << 20U)) {
      out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      written += buffer.size();
      buffer.clear();
    }
  }
}

// Runs this program in reading mode and answers its peak resident memory in KiB.
long read_in_child(const fs::path& log) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/proc/self/exe", "antigravity_log_bench", "--read", log.c_str(), nullptr);
    std::_Exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(child, &status, 0, &usage);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--read") {
    const auto id = session_from_log(argv[2]);
    std::printf("found %s\n", id ? id->c_str() : "(none)");
    return id ? 0 : 1;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: antigravity_log_bench <dir>\n");
    return 2;
  }
  const fs::path log = fs::path(argv[1]) / "agy.log";
  write_log(log);
  std::size_t found = 0;
  const double ours = best_seconds(5, [&] { found += session_from_log(log).has_value(); });
  // Into a file: with its output on /dev/null grep stops at the first match.
  const std::string grep = "grep -c conversation= '" + log.string() + "' >'" +
                           (log.parent_path() / "count").string() + "'";
  int grep_status = 0;
  const double baseline = best_seconds(5, [&] { grep_status |= std::system(grep.c_str()); });
  const long peak_kib = read_in_child(log);
  const double ratio = ours / baseline;
  const double mib = static_cast<double>(fs::file_size(log)) / (1U << 20U);
  std::printf("session_from_log: %.0f MiB in %.1f ms; grep -c %.1f ms (%zu found, grep %d)\n", mib,
              ours * 1e3, baseline * 1e3, found, grep_status);
  std::printf("session_from_log / grep ratio %.3f (target <= 2.00)\n", ratio);
  std::printf("reading process peak RSS %.1f MiB (target < 16)\n", peak_kib / 1024.0);
  return ratio <= 2.0 && peak_kib > 0 && peak_kib < 16 * 1024 && grep_status == 0 ? 0 : 1;
}
