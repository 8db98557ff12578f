#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "providers/agents/acp_script.hpp"

// Kiro CLI, driven over ACP in its interactive mode; it is never given a model.
namespace dravon::providers::kiro_cli {

inline constexpr acp_script::Agent kAgent{"kiro_error", "session/load", acp_script::Cwd::kCurrent};

[[nodiscard]] std::vector<std::string> start(std::string_view model, std::string_view execution_id);
[[nodiscard]] std::vector<std::string> resume(std::string_view model, std::string_view session_id);
inline constexpr auto* start_input = &acp_script::start_input<kAgent>;
inline constexpr auto* resume_input = &acp_script::resume_input<kAgent>;
inline constexpr auto* decode = &acp_script::decode<kAgent>;
inline constexpr auto* decode_message = &acp_script::decode_message<kAgent>;

}  // namespace dravon::providers::kiro_cli
