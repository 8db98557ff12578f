#pragma once

#include <string>
#include <string_view>

namespace dravon::capability_manifest {

// Lenient hex-pair decoding: two characters per byte, a trailing odd character dropped, a pair
// that is not a base-16 number (a leading '+' allowed, as in "+a") becoming a zero byte.
[[nodiscard]] std::string hex_bytes(std::string_view text);

}  // namespace dravon::capability_manifest
