/*
 * Checks the endpoint rule through tables that pair an input with its expected answer. The tests
 * cover which texts are acceptable endpoints, which of those send plain HTTP to a remote host, and
 * which host names are valid on their own. The tests share no state and can run in any order.
 */
#include "net/endpoint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dravon::endpoint {
namespace {

// The flag is the expected answer of whichever function a test calls; the plain HTTP test uses it
// for "unencrypted and remote", not for acceptance.
struct Case {
  std::string endpoint;
  bool accepted;
};

// The trace names the endpoint in a failure message, and EXPECT lets the remaining cases run after
// one fails.
void expect_all(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(valid_control_plane_endpoint(c.endpoint), c.accepted);
  }
}

// A single trailing slash is allowed, and the host may be in upper case. The port may carry a plus
// sign or leading zeros, and 65535 is the highest accepted.
TEST(EndpointRule, AcceptsBareOrigins) {
  expect_all({
      {"http://localhost", true},
      {"http://localhost:8080", true},
      {"http://localhost/", true},
      {"http://localhost:8080/", true},
      {"http://127.0.0.1:3000", true},
      {"http://[::1]:3000", true},
      {"http://[::1]", true},
      {"https://localhost", true},
      {"https://127.0.0.1", true},
      {"https://api.example.com", true},
      {"https://api.example.com:8443", true},
      {"http://api.example.com", true},
      {"http://api.example.com:80/", true},
      {"https://10.1.2.3", true},
      {"https://0.0.0.0", true},
      {"http://localhost:+8080", true},
      {"http://localhost:0080", true},
      {"http://localhost:65535", true},
      {"https://API.Example.COM", true},
      {"http://LOCALHOST", true},
      {"http://[localhost]:9", true},
      {"https://[localhost]", true},
  });
}

TEST(EndpointRule, RefusesEverythingElse) {
  // One character over the 63 that a label may have.
  const std::string label64(64, 'a');
  std::string host254;
  while (host254.size() < 254) host254 += "abcdefghi.";
  // The loop adds ten characters at a time and stops at 260, so the cut leaves exactly 254, one
  // over the limit. Each label has at most nine characters, so only the total length can cause the
  // refusal.
  host254.resize(254);
  // A trailing dot is refused for its own sake and would hide the length check. With this
  // ten-character block the last character is 'd', so the replacement matters only if the block or
  // the length changes.
  if (host254.back() == '.') host254.back() = 'x';
  expect_all({
      {"", false},
      {"http://", false},
      {"http:///", false},
      {"https://api.example.com/v1", false},
      {"https://api.example.com/v1/", false},
      {"https://api.example.com//", false},
      {"https://api.example.com?x=1", false},
      {"https://api.example.com#frag", false},
      {"https://user@api.example.com", false},
      {"https://user:pw@api.example.com", false},
      {"https://api.example.com\\", false},
      {"https://api.example .com", false},
      {"https://api.example.com ", false},
      {"https://api.example.com\t", false},
      {"https://api.example.com\xC2\xA0", false},
      {"https://api.example.com\xE3\x80\x80", false},
      {"https://api.example.com\x7F", false},
      {"https://api.example.com\xC2\x85", false},
      {"https://api.example.com\xFF", false},
      {"HTTPS://api.example.com", false},
      {"Http://localhost", false},
      {"ftp://api.example.com", false},
      {"api.example.com", false},
      {"http://localhost:0", false},
      {"http://localhost:65536", false},
      {"http://localhost:99999999999999999999", false},
      {"http://localhost:", false},
      {"http://localhost:+", false},
      {"http://localhost:-1", false},
      {"http://localhost:80a", false},
      {"http://a:1:2", false},
      {"http://::1", false},
      {"https://[::1]", false},
      {"https://[::1]:443", false},
      {"http://[::1]x", false},
      {"http://[::1", false},
      {"http://0.0.0.0", false},
      {"http://0.0.0.0:80", false},
      {"http://127.0.0.2", false},
      {"https://127.0.0.2", false},
      {"http://127.1", false},
      {"http://localhost.localdomain", false},
      {"https://localhost.example", false},
      {"https://api_x.example.com", false},
      {"https://api..example.com", false},
      {"https://" + label64 + ".com", false},
      {"https://-api.example.com", false},
      {"https://api-.example.com", false},
      {"https://api.example.com.", false},
      {"https://" + host254, false},
  });
}

// The answer is true only for an endpoint that is acceptable, uses http and has a non-loopback
// host. An unacceptable endpoint gives false, so false alone does not mean that traffic is
// encrypted.
TEST(EndpointRule, PlainHttpToARemoteHostIsUnencrypted) {
  const std::vector<Case> cases = {
      {"http://api.example.com", true},
      {"http://api.example.com:8080/", true},
      {"http://runner", true},
      {"http://localhost:8080", false},
      {"http://127.0.0.1", false},
      {"http://[::1]:3000/", false},
      {"https://api.example.com", false},
      {"http://api.example.com/path", false},  // not an acceptable endpoint at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(unencrypted_remote_endpoint(c.endpoint), c.accepted);
  }
}

TEST(EndpointRule, HostNameLimits) {
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253, the longest
  // valid name.
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(host253.size(), 253u);
  struct HostCase {
    std::string host;
    bool valid;
  };
  // Adding one 'b' to host253 makes its last label 62 long, still within the label limit, so that
  // case fails on total length alone. A bare "::1" is not a valid host name here, although the
  // endpoint rule accepts it in brackets over http.
  const HostCase cases[] = {
      {"a", true},     {label63, true},        {std::string(64, 'a'), false},
      {host253, true}, {host253 + "b", false}, {"", false},
      {"a.", false},   {".a", false},          {"1.2.3.4", true},
      {"a-b.c", true}, {"a_b", false},         {"::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(valid_host(c.host), c.valid);
  }
}

}  // namespace
}  // namespace dravon::endpoint
