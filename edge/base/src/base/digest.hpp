#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace dravon::digest {

// Incremental SHA-256: OpenSSL's EVP interface (libcrypto, loaded on first use), on macOS the
// system's CommonCrypto.
class StreamingSha256 {
 public:
  StreamingSha256();
  ~StreamingSha256();
  StreamingSha256(StreamingSha256&&) noexcept;
  StreamingSha256& operator=(StreamingSha256&&) noexcept;
  StreamingSha256(const StreamingSha256&) = delete;
  StreamingSha256& operator=(const StreamingSha256&) = delete;

  void update(std::string_view bytes);
  // The 32-byte digest; the object starts over afterwards.
  [[nodiscard]] std::string finish();
  [[nodiscard]] std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Raw 32-byte digest.
[[nodiscard]] std::string sha256(std::string_view bytes);
// Lower-case hex digest.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// Raw 32-byte HMAC-SHA256.
[[nodiscard]] std::string hmac_sha256(std::string_view key, std::string_view message);
[[nodiscard]] std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Constant-time comparison; false when the lengths differ.
[[nodiscard]] bool constant_time_equals(std::string_view a, std::string_view b);

// Overwrites the bytes with zeros in a way the compiler cannot leave out.
void cleanse(std::span<char> bytes);

}  // namespace dravon::digest
