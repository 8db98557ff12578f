#pragma once

#include <string_view>

// Which platform addresses the program may talk to: a bare origin only (scheme, host,
// optional port, at most one trailing '/'), HTTPS to a DNS host name, or HTTP to a
// loopback host or a DNS host name. Pure text checks; nothing is resolved.
namespace dravon::endpoint {

[[nodiscard]] bool valid_control_plane_endpoint(std::string_view endpoint);

// An acceptable endpoint reached over plain HTTP at a host that is not loopback: whatever is
// sent to it crosses the network unencrypted.
[[nodiscard]] bool unencrypted_remote_endpoint(std::string_view endpoint);

// A DNS host name: 1 to 253 bytes of dot-separated labels, each 1 to 63 ASCII letters,
// digits or '-', neither starting nor ending with '-'.
[[nodiscard]] bool valid_host(std::string_view host);

}  // namespace dravon::endpoint
