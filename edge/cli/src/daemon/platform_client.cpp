#include "daemon/platform_client.hpp"

namespace dravon::self_host {

using dravon_contracts_client::ControlPlaneV1Client;

Result<ControlPlaneV1Client> client(std::string_view endpoint) {
  auto transport = ControlPlaneV1Client::Transport::with_timeout(endpoint, 30, 10485760);
  if (!transport) {
    return std::unexpected(CliError::validation("CLI_ENDPOINT_DENIED", "服务地址不符合安全策略"));
  }
  return ControlPlaneV1Client(std::move(*transport));
}

CliError request_failed() {
  return CliError::validation("CLI_HTTP_REQUEST_FAILED", "无法连接 Dravon 服务");
}

CliError problem_rejected(const dravon_contracts_client::DravonProblem& problem) {
  return CliError{problem.code, "服务端拒绝了请求", 1};
}

Result<dravon_contracts_client::UuidV7> uuid(std::string_view text) {
  auto id = dravon_contracts_client::UuidV7::create(text);
  if (!id) {
    return std::unexpected(CliError::validation("CLI_UUID_INVALID", "服务端返回的标识无效"));
  }
  return std::move(*id);
}

}  // namespace dravon::self_host
