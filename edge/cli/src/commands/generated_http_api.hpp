#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/generated/control_plane_v1_client.hpp"
#include "net/http_client_transport.hpp"
#include "pipeline/runtime.hpp"

// The command line's platform port: maps family-action pairs to operations of the platform's
// contract over one HTTP transport.
namespace dravon::http {

class GeneratedHttpApi final : public runtime::ApiPort {
 public:
  // Builds the transport for the endpoint (30 s, 10 MiB); a construction failure is the
  // transport's code text, unchanged.
  [[nodiscard]] static std::expected<GeneratedHttpApi, std::string> create(
      std::string_view endpoint);
  // Over a transport built elsewhere (other time-outs, for tests of failures).
  [[nodiscard]] static GeneratedHttpApi over(http_client_transport::HttpClientTransport transport);

  // Picks the pair's handler; a pair outside the table fails with CLI_OPERATION_UNAVAILABLE
  // before anything of the request is looked at.
  [[nodiscard]] std::expected<cli::ApiResponse, std::string> execute(
      const runtime::ApiRequest& request, const std::optional<std::string>& credential) override;
  // CLI_OPERATION_UNAVAILABLE for a pair outside the table.
  [[nodiscard]] std::optional<std::string> refusal(std::string_view family,
                                                   std::string_view action) const override;

  // The contract client, over a copy of the transport (one agent, one connection pool).
  [[nodiscard]] const dravon_contracts_client::ControlPlaneV1Client& client() const {
    return client_;
  }
  // The transport for uploads and downloads.
  [[nodiscard]] const http_client_transport::HttpClientTransport& transport() const {
    return transport_;
  }

 private:
  explicit GeneratedHttpApi(http_client_transport::HttpClientTransport transport)
      : client_(transport), transport_(std::move(transport)) {}

  dravon_contracts_client::ControlPlaneV1Client client_;
  http_client_transport::HttpClientTransport transport_;
};

// The factory the pipeline is given: `create`, as a port.
[[nodiscard]] std::expected<std::unique_ptr<runtime::ApiPort>, std::string> make_generated_http_api(
    std::string_view endpoint);

}  // namespace dravon::http
