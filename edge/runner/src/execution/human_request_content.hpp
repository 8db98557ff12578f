#pragma once

// What a person is asked when an agent cannot go on alone: whether a person can help at all,
// whether the request is a question or a call to act, and the question form the platform shows.
// Pure text functions; the event pump posts and polls the requests.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace dravon::execution_loop {

inline constexpr std::string_view kHumanRequestSchema = "dravon.execution.human-request.v1";
inline constexpr std::size_t kHumanRequestPromptChars = 1900;
inline constexpr std::size_t kHumanRequestPayloadChars = 8000;

// The prompt and the question form (compact JSON, keys in ascending byte order) of a request.
struct HumanRequestContent {
  std::string prompt;
  std::string payload;
  friend bool operator==(const HumanRequestContent&, const HumanRequestContent&) = default;
};

struct BlockedPlatformFailure {
  std::string_view code;
  std::string_view message;
  friend bool operator==(const BlockedPlatformFailure&, const BlockedPlatformFailure&) = default;
};

// A block that no person can lift (security policy, credential scope, platform
// authentication), read from a blocked answer.
[[nodiscard]] std::optional<BlockedPlatformFailure> blocked_platform_failure(std::string_view text);

struct BlockedHumanRequest {
  bool intervention = false;
  HumanRequestContent content;
  friend bool operator==(const BlockedHumanRequest&, const BlockedHumanRequest&) = default;
};

// The request made of a blocked answer. A pending tool form wins and is taken (left empty).
[[nodiscard]] BlockedHumanRequest blocked_human_request_content(
    std::string_view text, std::optional<HumanRequestContent>& pending_tool_form);

// The first question form found in the text (the whole text, a fenced JSON block, the first
// balanced object), normalised; nothing when none yields a question within the size limit.
[[nodiscard]] std::optional<HumanRequestContent> structured_human_request_payload(
    std::string_view text, std::string_view fallback_prompt);

// One question of a form in the platform's schema; `position` names it when it has no usable id.
[[nodiscard]] std::optional<json::Json> normalize_human_request_question(
    const json::Json& value, std::string_view fallback_prompt, std::size_t position);

// The form of a "request_user_input" tool call; nothing for any other tool.
[[nodiscard]] std::optional<HumanRequestContent> tool_human_request_content(
    std::string_view tool_name, std::string_view tool_input);

// The one-question form asking `question` (trimmed, clipped) with free text only.
[[nodiscard]] std::string default_human_request_form(std::string_view question);

}  // namespace dravon::execution_loop
