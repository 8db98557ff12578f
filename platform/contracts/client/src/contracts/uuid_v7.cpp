/*
 * Builds a UuidV7 only from the canonical text that the shared parser returns; a refusal becomes
 * one fixed message.
 */
#include "contracts/uuid_v7.hpp"

#include "base/text_forms.hpp"

namespace dravon_contracts_client {

std::expected<UuidV7, std::string> UuidV7::create(std::string_view text) {
  auto canonical = dravon::text_forms::canonical_uuid_v7(text);
  if (!canonical) return std::unexpected(std::string("UUIDv7 格式无效"));
  return UuidV7(std::move(*canonical));
}

}  // namespace dravon_contracts_client
