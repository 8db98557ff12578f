#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "egress_broker/request_types.hpp"

// What the bodies of six routes may hold before they leave the machine. Four pass the body on
// byte for byte and so refuse a member name repeated at any depth (a reader that keeps the
// first value would see something other than what was checked); the two that relay their own
// normal form keep the last value, as the normal form shows.
namespace dravon::egress_broker {

[[nodiscard]] std::expected<std::string, LocalRequestError> validated_work_message_body(
    std::string body);
[[nodiscard]] std::expected<std::string, LocalRequestError> normalized_task_comment_body(
    std::string body);
[[nodiscard]] std::expected<std::string, LocalRequestError> validated_knowledge_query_body(
    std::string_view operation, std::string body);
[[nodiscard]] std::expected<std::string, LocalRequestError> validated_task_scheduling_body(
    std::string body);
[[nodiscard]] std::expected<std::string, LocalRequestError> validated_visual_generation_body(
    std::string_view operation, std::string body);
[[nodiscard]] std::expected<std::string, LocalRequestError>
normalized_task_direct_report_delegation_body(std::string body);

// P[nD][T[nH][nM][n[.n]S]], 3 to 40 printable ASCII bytes, at least one component.
[[nodiscard]] bool valid_iso_duration(std::string_view text);
// At most `limit` bytes of UTF-8, not blank, no control character but tab, LF and CR.
[[nodiscard]] bool valid_delegation_text(std::string_view text, std::size_t limit);

}  // namespace dravon::egress_broker
