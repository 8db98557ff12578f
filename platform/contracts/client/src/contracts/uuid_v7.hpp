#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace dravon_contracts_client {

// A canonical UUID text of version 7, kept in lower case. Callers build one for every
// identifier before it reaches an operation.
class UuidV7 {
 public:
  // Accepts 36 bytes: '-' at 8, 13, 18 and 23, hex digits elsewhere (either case), '7' at 14
  // and one of 8, 9, a, b (either case) at 19. Fails with "UUIDv7 格式无效".
  [[nodiscard]] static std::expected<UuidV7, std::string> create(std::string_view text);

  [[nodiscard]] const std::string& str() const { return text_; }

  friend bool operator==(const UuidV7&, const UuidV7&) = default;

 private:
  explicit UuidV7(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace dravon_contracts_client
