#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace dravon {

// Writes every byte, retrying after interruptions and short writes; the errno of a failure.
// A pipe whose reader is gone yields EPIPE, never SIGPIPE.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view bytes);

// As write_all on a non-blocking descriptor, waiting for room until `deadline`; ETIMEDOUT once
// it has passed with bytes still unwritten.
[[nodiscard]] std::expected<void, int> write_all_until(
    int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

enum class Links { kFollow, kRefuse };

// The whole file, read in chunks; EFBIG when it holds more than `max_bytes`, the errno of any
// other failure (ELOOP for a link when links are refused).
[[nodiscard]] std::expected<std::string, int> read_file(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes,
                                                        Links links = Links::kRefuse);

}  // namespace dravon
