#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "process/development_database.hpp"
#include "providers/adapter_error.hpp"
#include "providers/agent_environment.hpp"
#include "providers/provider_kind.hpp"
#include "sandbox/model_egress_authorization.hpp"
#include "sandbox/workspace.hpp"

// The per-run model egress broker of a managed DV-agent run, as the provider framework sees it.
// The broker itself lives beside the framework; the daemon installs the starter that makes one.
namespace dravon::providers::adapter {

class ModelEgressBroker {
 public:
  // Dropping the broker stops it.
  virtual ~ModelEgressBroker() = default;

  // The base URL, key and proof the agent is given, with the optional development context and
  // auto-approval grant.
  [[nodiscard]] virtual BrokerEnvironment environment() const = 0;
  [[nodiscard]] virtual bool has_database_host() = 0;
  // On failure the host is released.
  [[nodiscard]] virtual std::expected<void, std::string> attach_database_host(
      development_database::DevelopmentDatabaseHost host) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> database_process_stopped() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> allow_e10_write(
      std::string_view digest) = 0;
};

enum class BrokerStartError {
  kInvalidAuthorization,  // "模型出口代理授权上下文无效"
  kBind,                  // "无法绑定本机模型出口代理"
  kStart,                 // "无法启动本机模型出口代理"
};

[[nodiscard]] std::string_view broker_start_message(BrokerStartError error);

using ModelEgressBrokerStarter =
    std::function<std::expected<std::unique_ptr<ModelEgressBroker>, BrokerStartError>(
        const egress_broker::ModelEgressAuthorization&)>;

// Installs, once per process, what starts brokers; a second call is refused.
[[nodiscard]] std::expected<void, std::string> configure_model_egress_broker_starter(
    ModelEgressBrokerStarter starter);

// No broker (null) unless this is a managed DV-agent run with full access; otherwise the started
// broker, with the development database host attached when the context asks for one. `runner`
// is the runner's environment (for the Node and runtime paths of the host).
[[nodiscard]] std::expected<std::unique_ptr<ModelEgressBroker>, AdapterError>
prepare_managed_dv_agent_broker(const sandbox::PreparedWorkspace& workspace, ProviderKind kind,
                                const EnvironmentList& runner);

}  // namespace dravon::providers::adapter
