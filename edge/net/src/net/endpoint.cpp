/*
 * Decides from the text alone, with no name lookup, whether a URL may serve as the control plane's
 * endpoint and whether it would carry plain HTTP to another machine. The endpoint is split into
 * scheme, host and port, and each is checked by a small helper. The second question is answered
 * only for endpoints that pass the first check, which lets it split the text more simply. No state
 * is kept.
 */
#include "net/endpoint.hpp"

#include <cstdint>
#include <optional>

#include "base/text_forms.hpp"
#include "base/utf8.hpp"

namespace dravon::endpoint {
namespace {

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Optional '+', then one or more digits; the value must be 1..65535 (leading zeros allowed).
bool valid_port(std::string_view text) {
  const auto value = text_forms::parse_decimal<std::uint16_t>(text);
  return value && *value >= 1;
}

// No whitespace, no control character; text that is not UTF-8 is refused as well.
bool free_of_space_and_controls(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::optional<char32_t> c = utf8::decode_at(text, pos);
    if (!c || utf8::is_white_space(*c) || utf8::is_control(*c)) return false;
  }
  return true;
}

}  // namespace

// Walks the dot-separated labels within the DNS length limits. An empty label fails, so "a..b" and
// the trailing dot of "example.com." are refused.
bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_host_char(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool valid_control_plane_endpoint(std::string_view endpoint) {
  if (endpoint.empty()) return false;
  if (endpoint.find_first_of("#?@\\") != std::string_view::npos) return false;
  if (!free_of_space_and_controls(endpoint)) return false;

  const std::size_t separator = endpoint.find("://");
  if (separator == std::string_view::npos) return false;
  const std::string_view scheme = endpoint.substr(0, separator);
  std::string_view rest = endpoint.substr(separator + 3);
  if (endpoint.back() == '/' && !rest.empty()) rest.remove_suffix(1);
  if (rest.empty() || rest.find('/') != std::string_view::npos) return false;

  std::string_view host;
  std::optional<std::string_view> port;
  if (rest.front() == '[') {
    // For "[::1]:8080" close is 4, host is "::1" and port is "8080".
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) {
      host = rest;
    } else {
      // A second colon outside brackets would leave the split between host and port ambiguous.
      if (rest.find(':', colon + 1) != std::string_view::npos) return false;
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
  }
  // "host:" gives a port that is present but empty, which is refused; without the colon there is
  // no port to check.
  if (port && !valid_port(*port)) return false;

  const bool loopback = text_forms::is_loopback_host(host);
  if (!loopback) {
    // Refuses names that merely begin like a loopback address, such as "localhost.example.com",
    // under either scheme.
    if (host.size() >= 4 && host.starts_with("127.")) return false;
    if (host.size() > 9 && host.starts_with("localhost.")) return false;
  }

  if (scheme == "https") return valid_host(host);
  if (scheme == "http") {
    // Returns before valid_host, which would refuse the colons of an IPv6 address.
    if (loopback) return true;
    if (host == "0.0.0.0") return false;
    return valid_host(host);
  }
  return false;
}

bool unencrypted_remote_endpoint(std::string_view endpoint) {
  constexpr std::string_view kPlain = "http://";
  if (!valid_control_plane_endpoint(endpoint) || !endpoint.starts_with(kPlain)) return false;
  std::string_view rest = endpoint.substr(kPlain.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  // The closing bracket is known to exist here, since the endpoint has already passed validation.
  const std::string_view host =
      rest.starts_with('[') ? rest.substr(1, rest.find(']') - 1) : rest.substr(0, rest.find(':'));
  return !text_forms::is_loopback_host(host);
}

}  // namespace dravon::endpoint
