#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

// Timing for the benchmarks under bench/.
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

}  // namespace dravon::testing
