#include "base/digest.hpp"

#ifdef __APPLE__
#include <CommonCrypto/CommonDigest.h>
#include <CommonCrypto/CommonHMAC.h>
#include <string.h>

#include <algorithm>
#include <limits>
#else
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/shared_library.hpp"
#endif

#include "base/hex.hpp"
#include "base/os/system_libraries.hpp"

namespace dravon::digest {

#ifdef __APPLE__

// macOS has no libcrypto of its own for programs: the digests come from CommonCrypto, which is
// part of the C library.
static_assert(os::kSystemLibraries.crypto.empty());

struct StreamingSha256::Impl {
  CC_SHA256_CTX ctx{};
  Impl() { CC_SHA256_Init(&ctx); }
};

void StreamingSha256::update(std::string_view bytes) {
  // CommonCrypto takes 32-bit lengths.
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), std::numeric_limits<CC_LONG>::max());
    CC_SHA256_Update(&impl_->ctx, bytes.data(), static_cast<CC_LONG>(n));
    bytes.remove_prefix(n);
  }
}

std::string StreamingSha256::finish() {
  unsigned char out[CC_SHA256_DIGEST_LENGTH];
  CC_SHA256_Final(out, &impl_->ctx);
  CC_SHA256_Init(&impl_->ctx);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char out[CC_SHA256_DIGEST_LENGTH];
  static const char kNothing = 0;
  CCHmac(kCCHmacAlgSHA256, key.empty() ? &kNothing : key.data(), key.size(),
         message.empty() ? &kNothing : message.data(), message.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return timingsafe_bcmp(a.data(), b.data(), a.size()) == 0;
}

void cleanse(std::span<char> bytes) {
  // Stores through a volatile pointer are never left out as dead.
  volatile char* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

#else

namespace {

static_assert(!os::kSystemLibraries.crypto.empty());

// The libcrypto functions the digests call. libcrypto is loaded on first use, not linked:
// linked into the executable, its pointer tables were relocated at the start of every command,
// and the daemon carried a second copy beside the one that libcurl loads. Loaded by name, it is
// the same library libcurl uses, mapped once.
struct Functions {
  decltype(&EVP_MD_CTX_new) md_ctx_new;
  decltype(&EVP_MD_CTX_free) md_ctx_free;
  decltype(&EVP_DigestInit_ex) digest_init;
  decltype(&EVP_DigestUpdate) digest_update;
  decltype(&EVP_DigestFinal_ex) digest_final;
  decltype(&EVP_sha256) sha256;
  decltype(&HMAC) hmac;
  decltype(&CRYPTO_memcmp) memcmp;
  decltype(&OPENSSL_cleanse) cleanse;
};

using shared_library::resolve;

bool load_into(Functions& f) {
  void* library = dlopen(std::string(os::kSystemLibraries.crypto).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  return resolve(library, "EVP_MD_CTX_new", f.md_ctx_new) &&
         resolve(library, "EVP_MD_CTX_free", f.md_ctx_free) &&
         resolve(library, "EVP_DigestInit_ex", f.digest_init) &&
         resolve(library, "EVP_DigestUpdate", f.digest_update) &&
         resolve(library, "EVP_DigestFinal_ex", f.digest_final) &&
         resolve(library, "EVP_sha256", f.sha256) && resolve(library, "HMAC", f.hmac) &&
         resolve(library, "CRYPTO_memcmp", f.memcmp) &&
         resolve(library, "OPENSSL_cleanse", f.cleanse);
}

// A digest cannot be given up on: without libcrypto (a dependency of the package, as it is of
// libcurl) the program cannot do what was asked, so it says so and stops.
const Functions& crypto() {
  static Functions functions{};
  static std::once_flag once;
  std::call_once(once, [] {
    if (!load_into(functions)) {
      const std::string_view name = os::kSystemLibraries.crypto;
      std::fprintf(stderr, "dravon: cannot load %.*s\n", static_cast<int>(name.size()),
                   name.data());
      std::abort();
    }
  });
  return functions;
}

}  // namespace

struct StreamingSha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() : ctx(crypto().md_ctx_new()) {
    if (ctx == nullptr || crypto().digest_init(ctx, crypto().sha256(), nullptr) != 1) std::abort();
  }
  ~Impl() { crypto().md_ctx_free(ctx); }
};

void StreamingSha256::update(std::string_view bytes) {
  if (!bytes.empty() && crypto().digest_update(impl_->ctx, bytes.data(), bytes.size()) != 1) {
    std::abort();
  }
}

std::string StreamingSha256::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (crypto().digest_final(impl_->ctx, out, &len) != 1 ||
      crypto().digest_init(impl_->ctx, crypto().sha256(), nullptr) != 1) {
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  const auto* key_data = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  const auto* msg_data =
      message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  if (crypto().hmac(crypto().sha256(), key_data, static_cast<int>(key.size()), msg_data,
                    message.size(), out, &len) == nullptr) {
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return crypto().memcmp(a.data(), b.data(), a.size()) == 0;
}

void cleanse(std::span<char> bytes) {
  if (!bytes.empty()) crypto().cleanse(bytes.data(), bytes.size());
}

#endif

StreamingSha256::StreamingSha256() : impl_(std::make_unique<Impl>()) {}
StreamingSha256::~StreamingSha256() = default;
StreamingSha256::StreamingSha256(StreamingSha256&&) noexcept = default;
StreamingSha256& StreamingSha256::operator=(StreamingSha256&&) noexcept = default;

std::string StreamingSha256::finish_hex() { return hex::encode(finish()); }

std::string sha256(std::string_view bytes) {
  StreamingSha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) { return hex::encode(sha256(bytes)); }

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  return hex::encode(hmac_sha256(key, message));
}

}  // namespace dravon::digest
