/*
 * Decides whether a run gets a model egress broker and, if so, starts one through a process-wide
 * starter installed beforehand. Preparation goes from the run's profile to its authorization, then
 * to an optional database host, and last to the broker, which takes over that host. The starter is
 * the only state shared between runs, and a mutex guards it. A run that needs no broker succeeds
 * with null, so callers must tell that apart from an error.
 */
#include "providers/model_broker.hpp"

#include <mutex>

#include "base/json.hpp"

namespace dravon::providers::adapter {

namespace {

struct StarterSlot {
  std::mutex mutex;
  ModelEgressBrokerStarter starter;
};

// Made once and never destroyed: runs on other threads may still start brokers at exit.
StarterSlot& starter_slot() {
  static StarterSlot* const slot = new StarterSlot();
  return *slot;
}

}  // namespace

std::string_view broker_start_message(BrokerStartError error) {
  switch (error) {
    case BrokerStartError::kInvalidAuthorization:
      return "模型出口代理授权上下文无效";
    case BrokerStartError::kBind:
      return "无法绑定本机模型出口代理";
    case BrokerStartError::kStart:
      // Shares the general message below, which also covers a value outside the enumerators.
      break;
  }
  return "无法启动本机模型出口代理";
}

std::expected<void, std::string> configure_model_egress_broker_starter(
    ModelEgressBrokerStarter starter) {
  StarterSlot& slot = starter_slot();
  std::lock_guard lock(slot.mutex);
  // An empty function counts as not configured, so installing one does not block a later call.
  if (slot.starter) return std::unexpected(std::string("模型出口代理启动器已配置"));
  slot.starter = std::move(starter);
  return {};
}

std::expected<std::unique_ptr<ModelEgressBroker>, AdapterError> prepare_managed_dv_agent_broker(
    const sandbox::PreparedWorkspace& workspace, ProviderKind kind, const EnvironmentList& runner) {
  if (kind != ProviderKind::kDvAgent || !workspace.managed_execution) return nullptr;
  const sandbox::FullAccessProfile* profile = workspace.managed_execution->full_access_profile();
  if (profile == nullptr) return nullptr;
  if (profile->local_capability_mode != "FULL_ACCESS") {
    return std::unexpected(AdapterError::invalid_request("V2 本地能力授权模式必须为 FULL_ACCESS"));
  }
  const auto authorization = workspace.model_egress_authorization();
  if (!authorization) {
    return std::unexpected(AdapterError::invalid_request("V2 模型出口授权与冻结执行规格不一致"));
  }
  std::optional<development_database::DevelopmentDatabaseHost> host;
  if (authorization->development_context) {
    // A context that does not parse, or is not an object, is treated like one without a database:
    // the run goes on with no host. Only the key's presence counts, so {"database": null} still
    // starts one.
    const auto context = json::parse(*authorization->development_context);
    if (context && context->is_object() && context->contains("database")) {
      const auto node = variable_value(runner, "DRAVON_AGENTIC_NODE_PATH");
      if (!node) {
        return std::unexpected(AdapterError::invalid_config("开发数据库宿主需要已验证的独立 Node"));
      }
      const auto runtime = variable_value(runner, "DRAVON_AGENTIC_CLI_PATH");
      if (!runtime) {
        return std::unexpected(AdapterError::invalid_config("开发数据库宿主需要已验证的 Runtime"));
      }
      auto started = development_database::DevelopmentDatabaseHost::start(
          *authorization->development_context, workspace.path, *node, *runtime);
      if (!started) return std::unexpected(AdapterError::execution(started.error()));
      host = std::move(*started);
    }
  }
  // Copied under the lock and called after it is released, so a slow start in one run does not
  // hold up others.
  ModelEgressBrokerStarter starter;
  {
    StarterSlot& slot = starter_slot();
    std::lock_guard lock(slot.mutex);
    starter = slot.starter;
  }
  if (!starter) {
    return std::unexpected(
        AdapterError::execution(std::string(broker_start_message(BrokerStartError::kStart))));
  }
  auto broker = starter(*authorization);
  if (!broker) {
    return std::unexpected(
        AdapterError::execution(std::string(broker_start_message(broker.error()))));
  }
  if (host) {
    // On failure the early return destroys the broker just started, which stops it.
    if (auto attached = (*broker)->attach_database_host(std::move(*host)); !attached) {
      return std::unexpected(AdapterError::execution(attached.error()));
    }
  }
  return std::move(*broker);
}

}  // namespace dravon::providers::adapter
