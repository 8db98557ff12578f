#include "net/curl_library.hpp"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "base/os/system_libraries.hpp"
#include "base/shared_library.hpp"

namespace dravon::curl_library {

namespace {

using shared_library::resolve;

// Failures are told by their kind, never by libcurl's message, so nothing here reads OpenSSL's
// error texts: libcrypto's table of them, which libcurl's global initialisation would load
// (about 0.6 MB for the life of the process), is declined first, while libcurl has not
// initialised OpenSSL yet (OpenSSL keeps the first choice). Nothing when libcurl does not use
// OpenSSL, nor where the system has no libcrypto to open.
void decline_crypto_error_strings() {
  const std::string_view name = os::kSystemLibraries.crypto;
  if (name.empty()) return;
  void* crypto = dlopen(std::string(name).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (crypto == nullptr) return;
  decltype(&OPENSSL_init_crypto) init = nullptr;
  if (resolve(crypto, "OPENSSL_init_crypto", init)) {
    (void)init(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
  }
}

bool load_into(Functions& f) {
  void* library = dlopen(std::string(os::kSystemLibraries.curl).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  decline_crypto_error_strings();
  const bool ok = resolve(library, "curl_global_init", f.global_init) &&
                  resolve(library, "curl_easy_init", f.easy_init) &&
                  resolve(library, "curl_easy_cleanup", f.easy_cleanup) &&
                  resolve(library, "curl_easy_reset", f.easy_reset) &&
                  resolve(library, "curl_easy_setopt", f.easy_setopt) &&
                  resolve(library, "curl_easy_getinfo", f.easy_getinfo) &&
                  resolve(library, "curl_share_init", f.share_init) &&
                  resolve(library, "curl_share_cleanup", f.share_cleanup) &&
                  resolve(library, "curl_share_setopt", f.share_setopt) &&
                  resolve(library, "curl_slist_append", f.slist_append) &&
                  resolve(library, "curl_slist_free_all", f.slist_free_all) &&
                  resolve(library, "curl_url", f.url) &&
                  resolve(library, "curl_url_cleanup", f.url_cleanup) &&
                  resolve(library, "curl_url_set", f.url_set) &&
                  resolve(library, "curl_multi_init", f.multi_init) &&
                  resolve(library, "curl_multi_cleanup", f.multi_cleanup) &&
                  resolve(library, "curl_multi_add_handle", f.multi_add_handle) &&
                  resolve(library, "curl_multi_remove_handle", f.multi_remove_handle) &&
                  resolve(library, "curl_multi_perform", f.multi_perform) &&
                  resolve(library, "curl_multi_poll", f.multi_poll) &&
                  resolve(library, "curl_multi_info_read", f.multi_info_read) &&
                  resolve(library, "curl_multi_wakeup", f.multi_wakeup);
  // A library missing a function is left mapped: unloading libcurl is not safe once its
  // dependencies have registered their own handlers, and this happens at most once.
  return ok;
}

}  // namespace

const Functions* load() {
  static Functions functions{};
  static bool loaded = false;
  static std::once_flag once;
  std::call_once(once, [] { loaded = load_into(functions); });
  return loaded ? &functions : nullptr;
}

void load_before_threads() {
  static constexpr const char* kSkipImplicitInit = "GNUTLS_NO_IMPLICIT_INIT";
  // A setting of the caller's own is left as it is.
  const bool set_here = std::getenv(kSkipImplicitInit) == nullptr;
  if (set_here) ::setenv(kSkipImplicitInit, "1", 0);
  (void)load();
  if (set_here) ::unsetenv(kSkipImplicitInit);
}

}  // namespace dravon::curl_library
