#pragma once

#include <chrono>
#include <expected>
#include <string_view>

namespace dravon {

// Writes every byte, retrying after interruptions and short writes; the errno of a failure.
// A pipe whose reader is gone yields EPIPE, never SIGPIPE.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view bytes);

// As write_all on a non-blocking descriptor, waiting for room until `deadline`; ETIMEDOUT once
// it has passed with bytes still unwritten.
[[nodiscard]] std::expected<void, int> write_all_until(
    int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

}  // namespace dravon
