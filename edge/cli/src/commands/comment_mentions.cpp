/*
 * Pulls the mentions out of a comment body in one pass from left to right, accepting all of them
 * or failing the whole body. Each round finds the text that joins a label to its target, looks
 * backwards for the label and forwards for the target, and resumes after the closing parenthesis.
 * A separate count of the scheme, taken up front, is compared at the end to catch occurrences the
 * loop never reached.
 */
#include "commands/comment_mentions.hpp"

#include <set>
#include <utility>

#include "base/utf8.hpp"
#include "commands/adapter_failure.hpp"
#include "contracts/uuid_v7.hpp"

namespace dravon::http {
namespace {

using dravon_contracts_client::CollaborationV1_CollaborationMention;

constexpr std::string_view kScheme = "mention://";
constexpr std::string_view kOpening = "](mention://";
constexpr std::string_view kLabelStart = "[@";
constexpr std::size_t kMaxLabelBytes = 100;

// Case is folded on input only: "Agent" and "AGENT" both give "AGENT". The views point at
// literals, so they stay valid after `folded` is gone.
std::optional<std::string_view> mention_type(std::string_view kind) {
  const std::string folded = utf8::ascii_lower(kind);
  if (folded == "orchestration") return "ORCHESTRATION";
  if (folded == "squad") return "SQUAD";
  if (folded == "member") return "MEMBER";
  if (folded == "agent") return "AGENT";
  return std::nullopt;
}

// Counts matches that do not overlap. The needle must not be empty, or the search would never
// advance.
std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace

std::expected<std::vector<CollaborationV1_CollaborationMention>, std::string>
extract_comment_mentions(std::string_view body) {
  const auto invalid = [] { return fail(AdapterFailure::CommentMentionInvalid); };
  const std::size_t written = occurrences(body, kScheme);
  std::set<std::pair<std::string, std::string>> found;
  std::size_t parsed = 0;
  std::size_t search = 0;
  for (;;) {
    const std::size_t close = body.find(kOpening, search);
    if (close == std::string_view::npos) break;
    // The nearest "[@" that ends at or before the "]", anywhere earlier in the body.
    if (close < kLabelStart.size()) return invalid();
    const std::size_t open = body.rfind(kLabelStart, close - kLabelStart.size());
    if (open == std::string_view::npos) return invalid();
    const std::string_view label =
        body.substr(open + kLabelStart.size(), close - open - kLabelStart.size());
    // Refusing "]" also stops the backward search from borrowing the "[@" of an earlier, already
    // closed mention.
    if (label.empty() || label.size() > kMaxLabelBytes ||
        label.find_first_of("\r\n]") != std::string_view::npos) {
      return invalid();
    }

    const std::size_t target_start = close + kOpening.size();
    const std::size_t target_end = body.find(')', target_start);
    if (target_end == std::string_view::npos) return invalid();
    const std::string_view target = body.substr(target_start, target_end - target_start);
    const std::size_t slash = target.find('/');
    if (slash == std::string_view::npos) return invalid();
    const std::string_view id_text = target.substr(slash + 1);
    if (id_text.find('/') != std::string_view::npos) return invalid();
    const auto type = mention_type(target.substr(0, slash));
    if (!type) return invalid();
    const auto id = dravon_contracts_client::UuidV7::create(id_text);
    if (!id) return invalid();

    // The set drops repeats but `parsed` counts them: the same mention written twice leaves one
    // entry and a count of 2, which still matches `written`.
    found.emplace(std::string(*type), id->str());
    ++parsed;
    search = target_end + 1;
  }
  if (parsed != written) return invalid();

  std::vector<CollaborationV1_CollaborationMention> mentions;
  mentions.reserve(found.size());
  for (const auto& [type, target_id] : found) {
    mentions.push_back(CollaborationV1_CollaborationMention{type, target_id});
  }
  return mentions;
}

}  // namespace dravon::http
