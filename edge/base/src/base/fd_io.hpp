#pragma once

#include <expected>
#include <string_view>

namespace dravon {

// Writes every byte, retrying after interruptions and short writes; the errno of a failure.
// A pipe whose reader is gone yields EPIPE, never SIGPIPE.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view bytes);

}  // namespace dravon
