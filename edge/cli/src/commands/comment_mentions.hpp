#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/generated/comment_records.hpp"

namespace dravon::http {

// The mentions of a comment body, each written "[@label](mention://kind/id)": distinct
// (type, target) pairs in ascending order. Any "mention://" that is not part of a well-formed
// mention fails the whole body with CLI_COMMENT_MENTION_INVALID.
[[nodiscard]] std::expected<
    std::vector<dravon_contracts_client::CollaborationV1_CollaborationMention>, std::string>
extract_comment_mentions(std::string_view body);

}  // namespace dravon::http
