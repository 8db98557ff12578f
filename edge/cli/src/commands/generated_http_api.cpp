/*
 * Dispatches a parsed command to its handler through one fixed table of family and action pairs,
 * and builds the transport those handlers call through. A pair outside the table is refused before
 * any handler runs.
 */
#include "commands/generated_http_api.hpp"

#include "commands/attachments.hpp"
#include "commands/platform_operations.hpp"

namespace dravon::http {
namespace {

using Handler = Outcome (*)(const GeneratedHttpApi&, const runtime::ApiRequest&, const Credential&);

// Handlers share one signature, so adding an operation takes a single row.
struct Route {
  std::string_view family;
  std::string_view action;
  Handler handler;
};

// The only pairs that reach the platform; names compared exactly.
constexpr Route kRoutes[] = {
    {"auth", "login", auth_login},
    {"auth", "logout", auth_logout},
    {"user", "show", user_show},
    {"workspace", "list", workspace_list},
    {"workspace", "show", workspace_show},
    {"comment", "create", comment_create},
    {"comment", "delete", comment_delete},
    {"knowledge", "test", knowledge_test},
    {"knowledge", "preview", knowledge_preview},
    {"attachment", "upload", upload_attachment},
    {"attachment", "download", download_attachment},
};

// Returns a pointer into the static table, or null when no row matches both names.
const Route* find_route(std::string_view family, std::string_view action) {
  for (const Route& route : kRoutes) {
    if (family == route.family && action == route.action) return &route;
  }
  return nullptr;
}

}  // namespace

std::expected<GeneratedHttpApi, std::string> GeneratedHttpApi::create(std::string_view endpoint) {
  namespace transport = http_client_transport;
  // These limits suit ordinary commands; attachment downloads pass their own timeout and cap.
  auto built = transport::HttpClientTransport::with_timeout(
      endpoint, static_cast<std::uint64_t>(transport::limits::kCommandLine.timeout.count()),
      transport::limits::kCommandLine.cap);
  if (!built) return std::unexpected(std::string(transport::code(built.error())));
  return GeneratedHttpApi(std::move(*built));
}

// Wraps a transport that is already built, so it has no failure to report.
GeneratedHttpApi GeneratedHttpApi::over(http_client_transport::HttpClientTransport transport) {
  return GeneratedHttpApi(std::move(transport));
}

std::expected<cli::ApiResponse, std::string> GeneratedHttpApi::execute(
    const runtime::ApiRequest& request, const std::optional<std::string>& credential) {
  const Route* route = find_route(request.family, request.action);
  // Must precede the call below, which dereferences the route.
  if (route == nullptr) return fail(AdapterFailure::OperationUnavailable);
  return route->handler(*this, request, credential);
}

// Uses the same lookup as execute(), so the two cannot disagree about which pairs exist. An empty
// result means the pair is available, not that the call will succeed.
std::optional<std::string> GeneratedHttpApi::refusal(std::string_view family,
                                                     std::string_view action) const {
  if (find_route(family, action) != nullptr) return std::nullopt;
  return std::string(code(AdapterFailure::OperationUnavailable));
}

std::expected<std::unique_ptr<runtime::ApiPort>, std::string> make_generated_http_api(
    std::string_view endpoint) {
  auto api = GeneratedHttpApi::create(endpoint);
  // A transport that cannot be built is passed on as its code text, and no object is allocated.
  if (!api) return std::unexpected(std::move(api).error());
  return std::make_unique<GeneratedHttpApi>(std::move(*api));
}

}  // namespace dravon::http
