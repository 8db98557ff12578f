#pragma once

#include <string_view>

#include "contracts/generated/local_skill_records.hpp"
#include "contracts/generated/runner_device_records.hpp"

// The answers to the platform's local-skill requests that arrive with heartbeat replies.
namespace dravon::self_host {

inline constexpr std::size_t kLocalSkillErrorChars = 2000;
inline constexpr std::string_view kUnsupportedLocalSkillRequest = "不支持的本地技能请求类型";

// An error result: no skills, no models, no bundle, the first 2000 characters of the text.
[[nodiscard]] dravon_contracts_client::RuntimeLocalSkillResult local_skill_error(
    std::string_view text);

// The result of one request; every failure is carried in the result's error message.
[[nodiscard]] dravon_contracts_client::RuntimeLocalSkillResult local_skill_result(
    const dravon_contracts_client::RuntimeLocalSkillWorkItem& item);

}  // namespace dravon::self_host
