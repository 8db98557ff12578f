#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravon::base64 {

enum class Alphabet { kStandard, kUrlSafe };
enum class Padding {
  kRequired,   // length a multiple of 4, '=' padding as needed
  kForbidden,  // no '=' at all
  kOptional,   // either form, but padding, when present, must be complete
};

// kRequired and kOptional write the '=' padding, kForbidden leaves it out.
[[nodiscard]] std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::kStandard,
                                 Padding padding = Padding::kRequired);

// Strict decoding: only the alphabet's characters, padding as demanded, and the unused
// trailing bits of the last character must be zero (one encoding per byte string).
[[nodiscard]] std::optional<std::string> decode(std::string_view text, Alphabet alphabet,
                                                Padding padding);

}  // namespace dravon::base64
