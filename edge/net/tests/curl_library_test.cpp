#include "net/curl_library.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace dravon::curl_library
