/*
 * Appends length-prefixed fields to one growing string and hashes it whole, so field order changes
 * the digest.
 */
#include "base/proof_text.hpp"

#include "base/digest.hpp"

namespace dravon::proof_text {

void push_field(std::string& text, std::string_view name, std::string_view value) {
  text.append(name);
  text.push_back('=');
  // Bytes, not characters: `id` with a UTF-8 `é` gives `id=2:é`.
  text.append(std::to_string(value.size()));
  text.push_back(':');
  text.append(value);
  text.push_back('\n');
}

// Text stays unchanged, so more fields may follow.
std::string CanonicalText::sha256_hex() const { return digest::sha256_hex(text_); }

std::string CanonicalText::hmac_hex(std::string_view key) const {
  return digest::hmac_sha256_hex(key, text_);
}

}  // namespace dravon::proof_text
