#pragma once

// A contract client talking to a loopback test server, and the summary of a call's result
// that the operation tables compare.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "contracts/generated/control_plane_v1_client.hpp"
#include "testing/http_test_server.hpp"
#include "testing/proxy_environment.hpp"

namespace dravon_contracts_client::testing {

using dravon::testing::HeaderFields;
using dravon::testing::HttpTestServer;
using dravon::testing::RecordedRequest;
using dravon::testing::ScriptedResponse;

// "success:<record as value>", "success:" for none, "problem:<code>" or "failure:<text>".
template <class T>
std::string summary(const CallResult<T>& result) {
  if (!result) return "failure:" + result.error();
  if (const auto* problem = result->problem()) return "problem:" + problem->code;
  if constexpr (std::is_same_v<T, NoRecord>) {
    return "success:";
  } else {
    return "success:" + serialize(*result->success()).dump();
  }
}

// The headers that the client and the transport choose, in wire order (the HTTP library's
// own Host, Content-Length and the like left out).
inline HeaderFields contract_headers(const RecordedRequest& request) {
  HeaderFields out;
  for (const auto& [name, value] : request.headers) {
    for (const char* ours : {"If-Match-Version", "Authorization", "X-Dravon-Runner-Secret",
                             "Content-Type", "Accept", "X-Dravon-Contract-Version"}) {
      if (name == ours) out.emplace_back(name, value);
    }
  }
  return out;
}

// Headers that follow the operation's own ones on every request.
inline void add_transport_headers(HeaderFields& headers) {
  headers.emplace_back("Accept", "application/json");
  headers.emplace_back("X-Dravon-Contract-Version", "1");
}

// One operation, called the same way against every scripted answer.
struct OperationCase {
  const char* name;
  std::function<std::string(const ControlPlaneV1Client&)> call;
  std::string request_line;
  HeaderFields headers;               // the operation's own, in order
  std::optional<std::string> body;    // sent body
  std::optional<std::string> answer;  // a valid 2xx body; none for record-less operations
  std::uint16_t success_status = 200;
};

inline const char kProblemBody[] =
    R"({"type":"about:blank","title":"Not found","status":404,"detail":null,)"
    R"("code":"RESOURCE_NOT_FOUND","retryable":false,"traceId":"trace-1","details":{"k":[1]}})";

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dravon::testing::clear_proxy_environment();
    server_ = std::make_unique<HttpTestServer>();
    auto transport =
        ControlPlaneV1Client::Transport::with_timeout(server_->base_url(), 5, 10 * 1024 * 1024);
    ASSERT_TRUE(transport.has_value());
    client_.emplace(std::move(*transport));
  }

  // The one request recorded since the last call.
  RecordedRequest last_request() {
    EXPECT_TRUE(server_->wait_for_requests(seen_ + 1));
    auto requests = server_->requests();
    seen_ = requests.size();
    return requests.back();
  }

  // Sends each case four times: a valid answer, a problem, an HTML success and an HTML error.
  void check_operations(const std::vector<OperationCase>& cases) {
    HttpTestServer& server = *server_;
    const ControlPlaneV1Client& client = *client_;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      HeaderFields expected_headers = c.headers;
      if (c.body) expected_headers.emplace_back("Content-Type", "application/json");
      add_transport_headers(expected_headers);

      server.enqueue(c.answer ? ScriptedResponse::json(c.success_status, *c.answer)
                              : ScriptedResponse::no_content());
      const std::string success = c.call(client);
      const RecordedRequest request = last_request();
      EXPECT_EQ(request.request_line, c.request_line);
      EXPECT_EQ(contract_headers(request), expected_headers);
      EXPECT_EQ(request.body, c.body.value_or(""));
      EXPECT_EQ(success,
                "success:" + (c.answer ? nlohmann::json::parse(*c.answer).dump() : std::string()));

      server.enqueue(ScriptedResponse::json(404, kProblemBody));
      EXPECT_EQ(c.call(client), "problem:RESOURCE_NOT_FOUND");
      (void)last_request();

      server.enqueue(ScriptedResponse::text(200, "<html></html>", "text/html"));
      EXPECT_EQ(c.call(client),
                c.answer ? "failure:成功响应无效: expected value at line 1 column 1" : "success:");
      (void)last_request();

      server.enqueue(ScriptedResponse::text(502, "<html></html>", "text/html"));
      EXPECT_EQ(c.call(client), "failure:Problem 响应无效: expected value at line 1 column 1");
      (void)last_request();
    }
  }

  std::unique_ptr<HttpTestServer> server_;
  std::optional<ControlPlaneV1Client> client_;
  std::size_t seen_ = 0;
};

}  // namespace dravon_contracts_client::testing
