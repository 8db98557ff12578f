// What touching memory again after a pause costs on this host, and a way to take that cost out of
// an idle program's figures.
//   cold_memory_bench pages
//     the processor time of touching 150 pages of a mapped file, and 300 anonymous pages, again
//     after pauses of 0.15, 1, 3 and 5 s: the median of five rounds, per page. Memory the host
//     leaves in place costs a fraction of a microsecond per page after any pause; a host that
//     takes back a guest's untouched memory charges tens of microseconds per page, to whichever
//     thread touches it, with no page fault the guest can see.
//   cold_memory_bench warm <pid>
//     until the process is gone, reads every page it has resident each 0.5 s through
//     /proc/<pid>/mem, so that the host does not take its memory back. The process's own
//     processor time then leaves out that host's cost; the reads are this process's time, and
//     pages not yet resident stay so. Needs leave to read the process's memory (the same user
//     with kernel.yama.ptrace_scope 0, or root).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "testing/bench_timing.hpp"

namespace {

using namespace std::chrono_literals;
using dravon::UniqueFd;
using dravon::testing::thread_cpu_seconds;
constexpr long kPage = 4096;

// Where the touched bytes go, so that the reads are not left out.
volatile long sink = 0;

// Median microseconds per page of touching `pages` pages of `memory` again after each pause.
void report(const char* what, volatile const char* memory, long pages) {
  std::printf("%s, %ld pages, median per page:", what, pages);
  for (const auto pause : {150ms, 1000ms, 3000ms, 5000ms}) {
    std::vector<double> costs;
    for (int round = 0; round < 5; ++round) {
      std::this_thread::sleep_for(pause);
      const double before = thread_cpu_seconds();
      for (long i = 0; i < pages; ++i) sink = sink + memory[i * kPage];
      costs.push_back((thread_cpu_seconds() - before) * 1e6 / static_cast<double>(pages));
    }
    std::printf("  %.2f us after %.2f s", dravon::testing::median(costs),
                std::chrono::duration<double>(pause).count());
    std::fflush(stdout);
  }
  std::printf("\n");
}

int pages() {
  constexpr long kFilePages = 150;
  constexpr long kAnonPages = 300;
  const UniqueFd exe(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  const off_t size = ::lseek(exe.get(), 0, SEEK_END);
  if (!exe || size < kFilePages * kPage) return 2;
  void* file = ::mmap(nullptr, kFilePages * kPage, PROT_READ, MAP_PRIVATE, exe.get(), 0);
  void* anon = ::mmap(nullptr, kAnonPages * kPage, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (file == MAP_FAILED || anon == MAP_FAILED) return 2;
  std::memset(anon, 1, kAnonPages * kPage);
  report("a mapped file", static_cast<const char*>(file), kFilePages);
  report("anonymous memory", static_cast<const char*>(anon), kAnonPages);
  return 0;
}

struct Range {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
};

// The readable mappings of a process, the kernel's own pages left out.
std::vector<Range> readable_ranges(const std::string& pid) {
  std::vector<Range> ranges;
  std::ifstream maps("/proc/" + pid + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string span;
    std::string perms;
    fields >> span >> perms;
    if (perms.empty() || perms[0] != 'r' || line.find("[vvar") != std::string::npos ||
        line.find("[vsyscall]") != std::string::npos) {
      continue;
    }
    const auto dash = span.find('-');
    ranges.push_back({std::stoull(span.substr(0, dash), nullptr, 16),
                      std::stoull(span.substr(dash + 1), nullptr, 16)});
  }
  return ranges;
}

// One pass: one byte of each resident page, the pages found by the process's page map.
bool warm_once(const std::string& pid) {
  const UniqueFd memory(::open(("/proc/" + pid + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  const UniqueFd pagemap(::open(("/proc/" + pid + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC));
  if (!memory || !pagemap) return false;
  std::vector<std::uint64_t> entries;
  for (const Range& range : readable_ranges(pid)) {
    const std::size_t count = (range.end - range.start) / kPage;
    entries.resize(count);
    const auto bytes = static_cast<ssize_t>(count * sizeof(std::uint64_t));
    if (::pread(pagemap.get(), entries.data(), bytes,
                static_cast<off_t>(range.start / kPage * sizeof(std::uint64_t))) != bytes) {
      continue;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if ((entries[i] >> 63) == 0) continue;  // not resident
      char byte = 0;
      (void)::pread(memory.get(), &byte, 1, static_cast<off_t>(range.start + i * kPage));
    }
  }
  return true;
}

int warm(const std::string& pid) {
  if (!warm_once(pid)) {
    std::fprintf(stderr, "cold_memory_bench: cannot read the memory of process %s: %s\n",
                 pid.c_str(), std::strerror(errno));
    return 2;
  }
  while (warm_once(pid)) std::this_thread::sleep_for(500ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "pages") return pages();
  if (mode == "warm" && argc > 2) return warm(argv[2]);
  std::fprintf(stderr, "usage: cold_memory_bench pages | warm <pid>\n");
  return 2;
}
