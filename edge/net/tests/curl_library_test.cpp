#include "net/curl_library.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/os/system_libraries.hpp"
#include "net/http_client_transport.hpp"
#include "testing/http_test_server.hpp"
#include "testing/proxy_environment.hpp"

namespace dravon::curl_library {
namespace {

using testing::HttpTestServer;
using testing::ScriptedResponse;

// Whether a shared object whose file name contains `name` is mapped into this process.
bool mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

// libcurl is mapped by the first request, not at start; ICU is part of the program. A start-up
// regression (libcurl or ICU back among the load-time libraries) shows in the first check.
TEST(CurlLibrary, LoadedByTheFirstRequestOnly) {
  if (!std::ifstream("/proc/self/maps")) GTEST_SKIP() << "no /proc/self/maps here";
  EXPECT_FALSE(mapped("libcurl"));
  EXPECT_FALSE(mapped("libicuuc"));
  EXPECT_FALSE(mapped("libicudata"));

  dravon::testing::clear_proxy_environment();
  HttpTestServer server;
  server.enqueue(ScriptedResponse::json(200, R"({"ok":true})"));
  auto transport =
      http_client_transport::HttpClientTransport::with_timeout(server.base_url(), 5, 1024 * 1024);
  ASSERT_TRUE(transport.has_value());
  EXPECT_FALSE(mapped("libcurl")) << "constructing a transport must not load libcurl";
  auto response = transport->execute_with_timeout({"GET", "/v1/ping", {}, std::nullopt});
  ASSERT_TRUE(response.has_value()) << http_client_transport::code(response.error());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_TRUE(mapped("libcurl"));
}

// Threads racing the first load all get the one resolved table.
TEST(CurlLibrary, ConcurrentFirstLoadsShareOneTable) {
  std::vector<const Functions*> seen(8, nullptr);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = load(); });
  }
  for (const Functions* f : seen) {
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f, seen.front());
  }
}

// Nothing reads OpenSSL's error texts, so libcurl's initialisation does not load libcrypto's
// table of them; a TLS exchange still works (the transport's TLS tests).
TEST(CurlLibrary, OpenSslErrorTextsAreNotLoaded) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                           "NO_PROXY", "DRAVON_DESKTOP_BRIDGE_TOKEN"}) {
    ::unsetenv(name);
  }
  HttpTestServer server;
  server.enqueue(ScriptedResponse::json(200, "{}"));
  // Nothing here is about time: the limit only has to outlast a busy machine.
  auto transport =
      http_client_transport::HttpClientTransport::with_timeout(server.base_url(), 120, 1024 * 1024);
  ASSERT_TRUE(transport.has_value());
  const auto answer = transport->execute_with_timeout({"GET", "/v1/ping", {}, std::nullopt});
  ASSERT_TRUE(answer.has_value()) << http_client_transport::code(answer.error());
  const std::string crypto_name(os::kSystemLibraries.crypto);
  void* crypto = crypto_name.empty()
                     ? nullptr
                     : dlopen(crypto_name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (crypto == nullptr) GTEST_SKIP() << "libcurl does not use OpenSSL here";
  const auto library_text =
      reinterpret_cast<const char* (*)(unsigned long)>(dlsym(crypto, "ERR_lib_error_string"));
  ASSERT_NE(library_text, nullptr);
  EXPECT_EQ(library_text(ERR_PACK(ERR_LIB_EVP, 0, 0)), nullptr);
}

// The worker's early load leaves the environment its agents inherit as it found it.
TEST(CurlLibrary, LoadingBeforeThreadsLeavesTheEnvironmentAsItWas) {
  for (const char* before : {static_cast<const char*>(nullptr), "0"}) {
    SCOPED_TRACE(before == nullptr ? "unset" : before);
    if (before == nullptr) {
      ::unsetenv("GNUTLS_NO_IMPLICIT_INIT");
    } else {
      ::setenv("GNUTLS_NO_IMPLICIT_INIT", before, 1);
    }
    load_before_threads();
    EXPECT_NE(load(), nullptr);
    const char* after = std::getenv("GNUTLS_NO_IMPLICIT_INIT");
    if (before == nullptr) {
      EXPECT_EQ(after, nullptr);
    } else {
      ASSERT_NE(after, nullptr);
      EXPECT_STREQ(after, before);
    }
  }
}

}  // namespace
}  // namespace dravon::curl_library
