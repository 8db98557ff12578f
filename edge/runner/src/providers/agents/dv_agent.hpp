#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "providers/agents/acp_script.hpp"

// The platform's own agent, run through this program's "agent acp" action over ACP. It always
// gets the model, and works in the run's workspace.
namespace dravon::providers::dv_agent {

inline constexpr acp_script::Agent kAgent{"dv_agent_error", "session/load",
                                          acp_script::Cwd::kWorkspace};

[[nodiscard]] std::vector<std::string> start(std::string_view model, std::string_view execution_id);
[[nodiscard]] std::vector<std::string> resume(std::string_view model, std::string_view session_id);
inline constexpr auto* start_input = &acp_script::start_input<kAgent>;
inline constexpr auto* resume_input = &acp_script::resume_input<kAgent>;
inline constexpr auto* decode = &acp_script::decode<kAgent>;
inline constexpr auto* decode_message = &acp_script::decode_message<kAgent>;

}  // namespace dravon::providers::dv_agent
