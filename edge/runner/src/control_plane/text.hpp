#pragma once

// Texts the runner sends to the control plane: the cut to a limit in characters, the kind of an
// approval and the question put to a person.

#include <cstddef>
#include <string>
#include <string_view>

namespace dravon::control_plane {

// The first `max_chars` Unicode scalar values of the text; no trimming, no ellipsis.
[[nodiscard]] std::string truncate(std::string_view text, std::size_t max_chars);

// "file_change", "command_execution", "network", "publish", "production" or "tool".
[[nodiscard]] std::string_view approval_action_kind(std::string_view provider_action);

[[nodiscard]] std::string normalize_human_request_prompt(std::string_view prompt);

// The agent's payload when it is one JSON value of 1 to 8000 characters (sent as written),
// otherwise a one-question form built from the normalised prompt.
[[nodiscard]] std::string normalize_human_request_payload(std::string_view payload,
                                                          std::string_view prompt);

// Whether a text may stand as one piece of a request path: non-empty, not "." or "..", valid
// UTF-8, and without anything that would end the piece or change the route ('/', '?', '#', '%',
// white space, control characters).
[[nodiscard]] bool valid_path_piece(std::string_view piece);

}  // namespace dravon::control_plane
