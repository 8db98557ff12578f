/*
 * Turns hex text into raw bytes without ever failing.
 */
#include "lease/capability_manifest.hpp"

#include "base/hex.hpp"

namespace dravon::capability_manifest {

std::string hex_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    // A plus sign counts as a zero high digit, so "+a" gives 10, while "g1" gives 0.
    const int high = text[i] == '+' ? 0 : hex::digit_value(text[i]);
    const int low = hex::digit_value(text[i + 1]);
    const int value = high >= 0 && low >= 0 ? high * 16 + low : 0;
    out.push_back(static_cast<char>(value));
  }
  return out;
}

}  // namespace dravon::capability_manifest
