/*
 * Registers with the provider framework a callback that starts an egress broker from an
 * authorization and hands it back behind the framework's own interface. StartedBroker owns the
 * running broker and forwards calls to it, while start_error turns the broker's start failures
 * into the framework's. The framework therefore deals only in adapter types.
 */
#include "daemon/model_broker_starter.hpp"

#include <memory>

#include "egress_broker/broker.hpp"
#include "providers/model_broker.hpp"

namespace dravon::self_host {
namespace {

namespace adapter = providers::adapter;

// The framework's view of one running broker; dropping it stops the broker.
class StartedBroker final : public adapter::ModelEgressBroker {
 public:
  // Takes the broker by value and moves it in, so the wrapper becomes its sole holder.
  explicit StartedBroker(egress_broker::ModelEgressBroker broker) : broker_(std::move(broker)) {}

  [[nodiscard]] adapter::BrokerEnvironment environment() const override {
    const auto& given = broker_.environment();
    // The values go in by position, so their order must follow BrokerEnvironment; swapping two of
    // the same type would still compile.
    return adapter::BrokerEnvironment{given.base_url,
                                      given.api_key,
                                      given.proof,
                                      given.development_context,
                                      given.development_context_proof,
                                      given.auto_approval_grant};
  }
  [[nodiscard]] bool has_database_host() override { return broker_.has_database_host(); }
  [[nodiscard]] std::expected<void, std::string> attach_database_host(
      development_database::DevelopmentDatabaseHost host) override {
    return broker_.attach_database_host(std::move(host));
  }
  [[nodiscard]] std::expected<void, std::string> database_process_stopped() override {
    return broker_.database_process_stopped();
  }
  [[nodiscard]] std::expected<void, std::string> allow_e10_write(std::string_view digest) override {
    return broker_.allow_e10_write(std::string(digest));
  }

 private:
  egress_broker::ModelEgressBroker broker_;
};

adapter::BrokerStartError start_error(egress_broker::ModelEgressStartError error) {
  switch (error) {
    case egress_broker::ModelEgressStartError::kInvalidAuthorization:
      return adapter::BrokerStartError::kInvalidAuthorization;
    case egress_broker::ModelEgressStartError::kBind:
      return adapter::BrokerStartError::kBind;
    // Shares the return below the switch, which also catches a value outside the enumerators.
    // Without a default label, compilers can warn when an enumerator is added.
    case egress_broker::ModelEgressStartError::kStart:
      break;
  }
  return adapter::BrokerStartError::kStart;
}

}  // namespace

void install_model_broker_starter() {
  (void)adapter::configure_model_egress_broker_starter(
      [](const egress_broker::ModelEgressAuthorization& authorization)
          -> std::expected<std::unique_ptr<adapter::ModelEgressBroker>, adapter::BrokerStartError> {
        auto broker = egress_broker::ModelEgressBroker::start(authorization);
        if (!broker) return std::unexpected(start_error(broker.error()));
        // Moves the broker out of the local result into the heap wrapper, whose unique_ptr passes
        // ownership to the framework.
        return std::make_unique<StartedBroker>(std::move(*broker));
      });
}

}  // namespace dravon::self_host
