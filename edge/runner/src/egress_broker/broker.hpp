#pragma once

#include <netinet/in.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "egress_broker/authorization.hpp"
#include "egress_broker/broker_state.hpp"
#include "egress_broker/failure_log.hpp"
#include "process/development_database.hpp"
#include "sandbox/model_egress_authorization.hpp"

// A run's loopback model egress broker: the agent gets its address, a per-run key and a proof;
// the task token stays here.
namespace dravon::egress_broker {

// What the agent is given.
struct ModelEgressEnvironment {
  std::string base_url;  // "http://127.0.0.1:{port}/{nonce}{gateway_path}"
  std::string api_key;   // "dvbk_" + 64 hex digits
  std::string proof;     // 64 hex digits
  std::optional<std::string> development_context;
  std::optional<std::string> auto_approval_grant;
  std::optional<std::string> development_context_proof;
  sockaddr_in address{};
};

class ModelEgressBroker {
 public:
  // Validates the authorisation, binds 127.0.0.1:0, derives the agent's credentials and
  // starts serving.
  [[nodiscard]] static std::expected<ModelEgressBroker, ModelEgressStartError> start(
      ModelEgressAuthorization authorization);
  // The same with other waiting limits (upstream, and the agent's whole request); for tests,
  // which cannot wait minutes nor depend on how fast the machine is.
  [[nodiscard]] static std::expected<ModelEgressBroker, ModelEgressStartError>
  start_with_limits_for_tests(ModelEgressAuthorization authorization,
                              const egress_transport::Limits& limits,
                              std::chrono::milliseconds request_read_limit = kRequestReadLimit);

  ModelEgressBroker(ModelEgressBroker&&) noexcept = default;
  ModelEgressBroker& operator=(ModelEgressBroker&& other) noexcept;
  ModelEgressBroker(const ModelEgressBroker&) = delete;
  ModelEgressBroker& operator=(const ModelEgressBroker&) = delete;
  // Stops serving: returns within about 2 s; connections still busy end on their own.
  ~ModelEgressBroker();

  [[nodiscard]] const ModelEgressEnvironment& environment() const { return environment_; }

  // Lets one upstream write with this approved digest through.
  [[nodiscard]] std::expected<void, std::string> allow_e10_write(std::string digest);
  [[nodiscard]] bool has_database_host() const;
  // The host serves the development-database route; a second host is refused and ended.
  [[nodiscard]] std::expected<void, std::string> attach_database_host(
      development_database::DevelopmentDatabaseHost host);
  // Tells an attached host that the agent has ended; the host stays attached.
  [[nodiscard]] std::expected<void, std::string> database_process_stopped();

 private:
  ModelEgressBroker(ModelEgressEnvironment environment, std::shared_ptr<BrokerState> state,
                    std::thread accept_thread);
  void stop();

  ModelEgressEnvironment environment_;
  std::shared_ptr<BrokerState> state_;
  std::thread accept_thread_;
};

}  // namespace dravon::egress_broker
