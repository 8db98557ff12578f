#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "execution/lease_keepalive.hpp"

namespace dravon::execution_loop {

// Lines written by the code under test, from any thread.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  DiagnosticSink sink() {
    return [this](std::string_view line) {
      const std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> copy() {
    const std::lock_guard lock(mutex);
    return lines;
  }
  // How many lines carry `text`.
  std::size_t count(std::string_view text) {
    const std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

}  // namespace dravon::execution_loop
