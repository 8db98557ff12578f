#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// Sets the process's peak resident size (VmHWM) back to what it holds now, so that a later peak
// tells what came after; false when the system does not allow it.
inline bool reset_peak_resident() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
  clear_refs.flush();
  return static_cast<bool>(clear_refs);
}

// The reading of a processor-time clock in seconds; 0 when it cannot be read.
inline double cpu_clock_seconds(clockid_t clock) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The calling thread's processor time, in seconds.
inline double thread_cpu_seconds() { return cpu_clock_seconds(CLOCK_THREAD_CPUTIME_ID); }

// What a thread that only sleeps was charged: in all, and for its dearest single wake.
struct SleepCost {
  double cpu_seconds = 0;
  double dearest_wake_seconds = 0;
};

// Sleeps `total` in steps of `period` and gives the processor time this thread spent doing so:
// what a program that only wakes at that rate costs on this machine, the floor under an idle
// program's share (a virtual machine charges each wake far more than bare hardware does).
inline SleepCost sleeping_cost(std::chrono::nanoseconds period, std::chrono::nanoseconds total) {
  SleepCost cost;
  const double before = thread_cpu_seconds();
  double last = before;
  const auto end = std::chrono::steady_clock::now() + total;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(period);
    const double now = thread_cpu_seconds();
    cost.dearest_wake_seconds = std::max(cost.dearest_wake_seconds, now - last);
    last = now;
  }
  cost.cpu_seconds = last - before;
  return cost;
}

// One window of an idle program's life: its length, the program's processor time in it, and what
// this thread spent sleeping through it at the program's own pace.
struct IdleWindow {
  double seconds = 0;
  double program_cpu = 0;
  double reference_cpu = 0;
  double reference_dearest_wake = 0;
};

// `count` consecutive windows of `length`, each slept in steps of `pace` as the reference, with
// `program_cpu` read around each. Measured window by window because a virtual machine can charge
// a thread milliseconds for one wake, a thread that does nothing else as much as a busy one (the
// reference's dearest wake shows it): the middle window shows the program's cost, the spread the
// host's.
inline std::vector<IdleWindow> idle_windows(const std::function<double()>& program_cpu,
                                            std::chrono::nanoseconds pace,
                                            std::chrono::nanoseconds length, int count) {
  std::vector<IdleWindow> windows;
  for (int i = 0; i < count; ++i) {
    IdleWindow window;
    const double before = program_cpu();
    const auto start = std::chrono::steady_clock::now();
    const SleepCost reference = sleeping_cost(pace, length);
    window.reference_cpu = reference.cpu_seconds;
    window.reference_dearest_wake = reference.dearest_wake_seconds;
    window.program_cpu = program_cpu() - before;
    window.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    windows.push_back(window);
  }
  return windows;
}

// The middle of `values` (the upper middle of an even count); 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace dravon::testing
