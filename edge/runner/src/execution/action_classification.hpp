#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_plane/records.hpp"
#include "providers/running_provider.hpp"

// What the agent does, turned into the actions the runtime guardrail judges: one list per tool
// call, tool result or approval request, in the order they are to be authorised.
namespace dravon::execution_loop {

using control_plane::RuntimeGuardrailAction;

// "shell", "business-integrations" or "code-analysis".
[[nodiscard]] std::string_view tool_category(std::string_view name);

[[nodiscard]] RuntimeGuardrailAction runtime_tool_execution_action(std::string_view name,
                                                                   std::string_view input);

// `file_paths` absent: the paths come from the input; present (even empty): exactly those.
[[nodiscard]] std::vector<RuntimeGuardrailAction> runtime_tool_actions(
    std::string_view name, std::string_view input,
    const std::optional<std::vector<std::string>>& file_paths,
    const providers::adapter::RunningProvider& run);

// The outside content a tool result brings back into the agent: always two actions.
[[nodiscard]] std::vector<RuntimeGuardrailAction> runtime_result_actions(std::string_view name,
                                                                         std::string_view output);

[[nodiscard]] std::vector<RuntimeGuardrailAction> runtime_approval_actions(
    std::string_view action, std::string_view target, const std::vector<std::string>& file_paths,
    const providers::adapter::RunningProvider& run);

// An approval without file paths whose action name suggests more than reading.
[[nodiscard]] bool requires_workspace_scope_review(std::string_view action,
                                                   const std::vector<std::string>& file_paths);

// "__dravon_system_skill__/<skill>/SKILL.md" for a file of the installed agent runtime's
// packaged system skills; looked up afresh on every call.
[[nodiscard]] std::optional<std::string> packaged_system_skill_resource_from_runtime(
    std::string_view path);

}  // namespace dravon::execution_loop
