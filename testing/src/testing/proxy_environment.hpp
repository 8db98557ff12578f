#pragma once

#include <stdlib.h>

// Loopback tests must not be steered through a proxy of the machine running them, nor reach a
// desktop bridge of the machine's user.
namespace dravon::testing {

inline void clear_proxy_environment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY", "DRAVON_DESKTOP_BRIDGE_TOKEN"}) {
    ::unsetenv(name);
  }
}

}  // namespace dravon::testing
