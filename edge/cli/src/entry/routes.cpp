/*
 * Connects the entry to the components that carry out commands. The functions returning
 * CommandOutput pass the component's result through unchanged; only the local agent's outcome is
 * reshaped, so that the entry need not know that component's types.
 */
#include "entry/routes.hpp"

#include "agent_runtime/launch.hpp"
#include "commands/generated_http_api.hpp"
#include "daemon/daemon_commands.hpp"
#include "daemon/device_config.hpp"
#include "daemon/device_setup.hpp"
#include "pipeline/runtime.hpp"
#include "self_update/update.hpp"

namespace dravon::cli {

// Flattens an expected holding a variant into one three-way variant: error first, then text, then
// exit status.
LocalAgentOutcome route_to_local_agent(const Invocation& invocation) {
  auto outcome = local_agent::execute(invocation);
  if (!outcome) return outcome.error();
  if (auto* text = std::get_if<local_agent::Text>(&*outcome)) return std::move(text->text);
  return ExitStatus{std::get<local_agent::Exit>(*outcome).code};
}

CommandOutput route_to_setup_self_host(const Invocation& invocation) {
  return self_host::setup_result(invocation);
}

CommandOutput route_to_daemon(const Invocation& invocation) {
  return self_host::daemon_result(invocation);
}

CommandOutput route_to_update(const Invocation& invocation) {
  return update::update_result(invocation, self_host::configured_app_url);
}

CommandOutput route_to_pipeline(const Invocation& invocation) {
  // The factory is passed uncalled because the endpoint it needs is read from the environment
  // inside run_generated_http.
  return runtime::run_generated_http(invocation, http::make_generated_http_api);
}

}  // namespace dravon::cli
