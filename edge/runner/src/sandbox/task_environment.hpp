#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Forms of the values handed to agents in their task and model environment.
namespace dravon::sandbox {

inline constexpr std::string_view kDvAgentProviderKind = "DvAgent";
inline constexpr std::string_view kDvAgentProvider = "dravon-workspace";

inline constexpr std::uint64_t kMinContextWindowTokens = 1000;
inline constexpr std::uint64_t kMaxContextWindowTokens = 10000000;
inline constexpr std::uint64_t kMinAutoCompactThresholdPercent = 50;
inline constexpr std::uint64_t kMaxAutoCompactThresholdPercent = 95;

// The five-character task-token prefix followed by 64 lower-case hex digits.
[[nodiscard]] bool valid_task_token(std::string_view token);
// A lower-case UUID text (dashes at 8, 13, 18, 23; no version or variant check).
[[nodiscard]] bool valid_context_id(std::string_view id);
// 1 to 40 bytes of 'A'-'Z', '0'-'9' and '_'.
[[nodiscard]] bool valid_model_provider(std::string_view provider);
[[nodiscard]] bool valid_model_id(std::string_view model);
[[nodiscard]] bool valid_model_profile_for_provider(std::string_view provider,
                                                    std::string_view profile);
// Empty, or one of the known effort levels.
[[nodiscard]] bool valid_reasoning_effort(std::string_view effort);

// The endpoint without trailing slashes, then the workspace's gateway path for the provider.
[[nodiscard]] std::string model_gateway_url(std::string_view endpoint, std::string_view tenant_id,
                                            std::string_view workspace_id,
                                            std::string_view model_provider);

}  // namespace dravon::sandbox
