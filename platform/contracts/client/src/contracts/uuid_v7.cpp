#include "contracts/uuid_v7.hpp"

namespace dravon_contracts_client {

std::expected<UuidV7, std::string> UuidV7::create(std::string_view text) {
  const auto invalid = [] { return std::unexpected(std::string("UUIDv7 格式无效")); };
  if (text.size() != 36) return invalid();
  std::string lower(text);
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char& c = lower[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return invalid();
      continue;
    }
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return invalid();
  }
  if (lower[14] != '7') return invalid();
  const char variant = lower[19];
  if (variant != '8' && variant != '9' && variant != 'a' && variant != 'b') return invalid();
  return UuidV7(std::move(lower));
}

}  // namespace dravon_contracts_client
