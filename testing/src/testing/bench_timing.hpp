#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

// Timing and memory readings for the benchmarks under bench/.
namespace dravon::testing {

// The best of `runs` runs of `work`, in seconds.
inline double best_seconds(int runs, const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// One field of a process's /proc status in KiB ("VmRSS:", "VmHWM:"); 0 when it is absent.
inline long status_kib(std::string_view field, const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return 0;
}

// Sleeps `total` in steps of `period` and gives the processor time this thread spent doing so:
// what a program that only wakes at that rate costs on this machine, the floor under an idle
// program's share (a virtual machine charges each wake far more than bare hardware does).
inline double sleeping_cpu_seconds(std::chrono::nanoseconds period,
                                   std::chrono::nanoseconds total) {
  const auto thread_cpu = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  const double before = thread_cpu();
  const auto end = std::chrono::steady_clock::now() + total;
  while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(period);
  return thread_cpu() - before;
}

}  // namespace dravon::testing
