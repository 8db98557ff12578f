#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent_runtime/discovery.hpp"
#include "base/child_process.hpp"
#include "core/action_rules.hpp"
#include "core/grammar.hpp"

// The local `agent` actions: report on the runtime, verify it, or start it with the checked
// argument vector.
namespace dravon::local_agent {

struct Text {
  std::string text;
};
struct Exit {
  std::int32_t code = 0;
};
using LocalActionOutcome = std::variant<Text, Exit>;

// What each local action takes. The actions refuse what they do not take themselves, with codes
// of their own.
[[nodiscard]] std::vector<cli::ActionRule> local_action_rules();

[[nodiscard]] Result<LocalActionOutcome> execute(const cli::Invocation& invocation);

[[nodiscard]] Result<bool> boolean_option_enabled(const std::map<std::string, std::string>& options,
                                                  std::string_view name);
[[nodiscard]] Result<void> validate_config_arguments(const cli::Invocation& invocation);
[[nodiscard]] std::string render_runtime_information(bool json, std::string_view action,
                                                     const LocalAgentRuntime& runtime);
[[nodiscard]] std::string render_runtime_verification(bool json, const LocalAgentRuntime& runtime);

// How the runtime is started: the entry itself, or Node.js with the entry as first argument. The
// desktop's credentials meant for this program alone are not passed on.
[[nodiscard]] ChildCommand command(const LocalAgentRuntime& runtime);

}  // namespace dravon::local_agent
