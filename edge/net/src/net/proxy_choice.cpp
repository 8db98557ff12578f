/*
 * Splits a base URL into scheme and host, and picks a request's proxy from environment variables
 * read through a lookup the caller supplies. Taking the lookup as a parameter lets tests pass a
 * fixed set of values.
 */
#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "net/http_client_transport.hpp"
#include "net/transport_prelude.hpp"

namespace dravon::http_client_transport {

using internal::scheme_and_host;
namespace internal {

// Scheme and host of a base URL that passed the endpoint rule.
std::pair<std::string_view, std::string_view> scheme_and_host(std::string_view base_url) {
  const auto sep = base_url.find("://");
  if (sep == std::string_view::npos) return {};
  const std::string_view scheme = base_url.substr(0, sep);
  std::string_view rest = base_url.substr(sep + 3);
  // An IPv6 host contains colons, so it ends at the bracket, not at the first ':'. For
  // "[::1]:3000" close is 4, and the three characters "::1" are returned.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    return {scheme, rest.substr(1, close == std::string_view::npos ? rest.size() : close - 1)};
  }
  return {scheme, rest.substr(0, rest.find(':'))};
}

}  // namespace internal

ProxyChoice choose_proxy(std::string_view scheme, std::string_view host,
                         const std::function<std::optional<std::string>(const char*)>& getenv) {
  ProxyChoice choice;
  // Loopback hosts get an empty choice before any variable is read.
  if (text_forms::is_loopback_host(host)) return choice;
  const auto first_set = [&](std::initializer_list<const char*> names) -> std::string {
    for (const char* name : names) {
      auto value = getenv(name);
      // An unset, empty or non-UTF-8 value counts as absent, so the next name is tried.
      if (value && !value->empty() && utf8::is_valid(*value)) return *value;
    }
    return {};
  };
  if (scheme == "https") {
    choice.proxy = first_set({"https_proxy", "HTTPS_PROXY"});
  } else {
    choice.proxy = first_set({"http_proxy", "HTTP_PROXY"});
  }
  if (choice.proxy.empty()) choice.proxy = first_set({"all_proxy", "ALL_PROXY"});
  if (!choice.proxy.empty()) choice.no_proxy = first_set({"no_proxy", "NO_PROXY"});
  return choice;
}

}  // namespace dravon::http_client_transport
