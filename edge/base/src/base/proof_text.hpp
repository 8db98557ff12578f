#pragma once

#include <string>
#include <string_view>

// The canonical text that proofs and snapshot digests are computed over: one header line
// (see proof_headers.hpp), then per field `name=<byte length>:<value>\n`. The length prefix
// delimits the value, so values need no escaping and may hold line feeds.
namespace dravon::proof_text {

// Appends one field line to `text`.
void push_field(std::string& text, std::string_view name, std::string_view value);

class CanonicalText {
 public:
  // `header` is the whole header line, its line feed included.
  explicit CanonicalText(std::string_view header) : text_(header) {}

  CanonicalText& field(std::string_view name, std::string_view value) {
    push_field(text_, name, value);
    return *this;
  }

  [[nodiscard]] const std::string& text() const { return text_; }
  // Lower-case hex SHA-256 of the text.
  [[nodiscard]] std::string sha256_hex() const;
  // Lower-case hex HMAC-SHA256 of the text under `key`.
  [[nodiscard]] std::string hmac_hex(std::string_view key) const;

 private:
  std::string text_;
};

}  // namespace dravon::proof_text
