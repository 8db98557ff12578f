#pragma once

#include <expected>
#include <string_view>

namespace dravon {

// Writes every byte, retrying after interruptions and short writes; the errno of a failure.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view bytes);

}  // namespace dravon
