/*
 * Builds the platform port on an HTTP client transport that uses the command-line limits for
 * timeout and response cap.
 */
#include "pipeline/generated_http_api.hpp"

namespace dravon::http {

std::expected<GeneratedHttpApi, std::string> GeneratedHttpApi::create(std::string_view endpoint) {
  namespace transport = http_client_transport;
  // A transport that cannot be built is reported as its code text rather than as a CliError;
  // run_generated_http adds the message and exit code.
  auto built = transport::HttpClientTransport::with_timeout(
      endpoint, static_cast<std::uint64_t>(transport::limits::kCommandLine.timeout.count()),
      transport::limits::kCommandLine.cap);
  if (!built) return std::unexpected(std::string(transport::code(built.error())));
  return GeneratedHttpApi(std::move(*built));
}

std::expected<cli::ApiResponse, std::string> GeneratedHttpApi::execute(
    const runtime::ApiRequest&, const std::optional<std::string>&) {
  // No family-action pair reaches the platform yet.
  return std::unexpected(std::string("CLI_OPERATION_UNAVAILABLE"));
}

}  // namespace dravon::http
