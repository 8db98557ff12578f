/*
 * Finds file operations, file paths and network targets in a tool's name and input, and offers
 * small text and JSON lookups. The JSON collectors walk a value recursively and add to a set owned
 * by the caller, so results of several calls can be merged and repeats collapse. Operation
 * inference combines such a walk with term matches on the name and the raw input. Network targets
 * from JSON strings and from plain text end up in the same scanner, which cuts each address down
 * to scheme and host part.
 */
#include "execution/action_targets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8.hpp"
#include "providers/text_rules.hpp"

namespace dravon::execution_loop {
namespace {

using providers::adapter::contains;
using providers::adapter::contains_any;

using json::Json;

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [text](std::string_view prefix) { return text.starts_with(prefix); });
}

// ASCII lower case without "-" and "_".
std::string normalized_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (const char c : key) {
    if (c == '-' || c == '_') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// Matches the whole word and expects lower case: "update" gives "modify", and a word outside the
// table gives nothing, so a "type" of "text" is ignored.
std::optional<std::string_view> operation_of(std::string_view value) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kWords = {{
      {"add", "create"},
      {"create", "create"},
      {"created", "create"},
      {"edit", "modify"},
      {"update", "modify"},
      {"modify", "modify"},
      {"modified", "modify"},
      {"read", "read"},
      {"delete", "delete"},
      {"remove", "delete"},
      {"deleted", "delete"},
  }};
  for (const auto& [word, operation] : kWords) {
    if (value == word) return operation;
  }
  return std::nullopt;
}

bool is_path_key(std::string_view key) {
  return key == "path" || key == "file" || key == "filepath" || key == "filename" ||
         key == "targetpath";
}

// The path walk does not enter members with these keys. They carry file or patch text, where a
// nested "path" is data rather than a file the tool touches.
bool is_content_key(std::string_view key) {
  static constexpr std::array<std::string_view, 13> kKeys = {
      "css",     "diff",    "text",    "code",    "html",       "patch",      "source",
      "content", "replace", "oldtext", "newtext", "javascript", "replacement"};
  return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
}

// Works on code points, not bytes, so white space outside ASCII ends an address as well.
bool ends_url_candidate(char32_t c) {
  return utf8::is_white_space(c) || c == U'"' || c == U'\'' || c == U')' || c == U',' ||
         c == U';' || c == U']' || c == U'`';
}

// Occurrences of one scheme prefix come in ascending order, so the two forward scans (to the
// candidate's end and to the first cut-off character) each cross the text once.
void collect_scheme_targets(std::string_view text, std::string_view prefix, TextSet& targets) {
  std::size_t end_scan = 0;  // every terminator before this position has been passed
  std::size_t end_found = std::string_view::npos;
  std::size_t cut_scan = 0;
  std::size_t cut_found = std::string_view::npos;
  std::size_t search = 0;
  while (true) {
    const std::size_t start = text.find(prefix, search);
    if (start == std::string_view::npos) return;
    search = start + prefix.size();

    // The first terminator after the occurrence's first character.
    if (end_found == std::string_view::npos || end_found <= start) {
      std::size_t pos = std::max(end_scan, start + 1);
      end_found = text.size();
      while (pos < text.size()) {
        std::size_t next = pos;
        const auto c = utf8::decode_at(text, next);
        // A byte that does not decode is stepped over as part of the address, so malformed UTF-8
        // neither ends the candidate nor stalls the loop.
        if (!c) {
          ++pos;
          continue;
        }
        if (ends_url_candidate(*c)) {
          end_found = pos;
          break;
        }
        pos = next;
      }
      end_scan = pos;
    }
    const std::size_t end = end_found;
    // The limit applies to the whole candidate up to its terminator, before path and query are cut
    // off. One that is too long adds nothing, and the search goes on.
    if (end - start > kMaxUrlCandidateBytes) continue;

    const std::size_t host_start = start + prefix.size();
    // The cut-off search starts behind the prefix, since the slashes of "://" would otherwise end
    // every target at once.
    if (cut_found == std::string_view::npos || cut_found < host_start) {
      const std::size_t from = std::max(cut_scan, host_start);
      cut_found = text.find_first_of("#/?", from);
      if (cut_found == std::string_view::npos) cut_found = text.size();
      cut_scan = cut_found;
    }
    const std::size_t target_end = std::min(cut_found, end);
    targets.emplace(text.substr(start, target_end - start));
  }
}

}  // namespace

std::vector<std::string> inferred_file_operations(std::string_view name, std::string_view input) {
  const auto parsed = json::parse(input);
  // The pointer refers into the local parse result, which lives until the call has returned its
  // own copies.
  return inferred_file_operations(name, input, parsed ? &*parsed : nullptr);
}

std::vector<std::string> inferred_file_operations(std::string_view name, std::string_view input,
                                                  const json::Json* parsed) {
  TextSet ops;
  const std::string lower_name = utf8::ascii_lower(name);
  const std::string lower_input = utf8::ascii_lower(input);
  const std::string_view start = utf8::trim_start(lower_input);
  // The operations do not exclude each other; each source below can add one. For the input "cat a
  // > b" under the name "bash", the leading "cat " adds "read" and the " >" adds "modify".
  if (parsed != nullptr) collect_json_operations(*parsed, ops);

  // The quoted kind and type patterns also catch JSON that did not parse as a whole, for example
  // behind a heading line, but only with no space or one space after the colon.
  if (contains_any(lower_name, {"delete", "remove", "unlink"}) ||
      contains_any(lower_input, {R"("kind":"delete")", R"("kind": "delete")", R"("type":"delete")",
                                 R"("type": "delete")"}) ||
      starts_with_any(start, {"rm ", "rmdir "})) {
    ops.emplace("delete");
  }
  if (contains_any(lower_name, {"create", "new_file"}) ||
      contains_any(lower_input, {R"("kind":"add")", R"("kind": "add")", R"("type":"create")",
                                 R"("type": "create")"}) ||
      starts_with_any(start, {"touch ", "mkdir ", "cp "})) {
    ops.emplace("create");
  }
  if (contains_any(lower_name, {"write", "edit", "patch", "replace", "file_change"}) ||
      contains_any(lower_input, {R"("kind":"update")", R"("kind": "update")", R"("type":"modify")",
                                 R"("type": "modify")", " >"}) ||
      start.starts_with("mv ")) {
    ops.emplace("modify");
  }
  if (contains_any(lower_name, {"read", "view", "open_file", "grep", "glob", "search_file"}) ||
      starts_with_any(start, {"cat ", "head ", "tail ", "less ", "grep ", "sed "})) {
    ops.emplace("read");
  }
  return {ops.begin(), ops.end()};
}

void collect_json_operations(const Json& value, TextSet& operations) {
  if (value.is_array()) {
    for (const Json& element : value) collect_json_operations(element, operations);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    const std::string normalized = normalized_key(key);
    // The value is lower-cased before the lookup, so {"changes":[{"kind":"Update"}]} adds
    // "modify". Nested members are visited whether or not the key matched.
    if ((normalized == "kind" || normalized == "type" || normalized == "operation") &&
        member.is_string()) {
      if (const auto operation =
              operation_of(utf8::ascii_lower(member.get_ref<const std::string&>())))
        operations.emplace(*operation);
    }
    collect_json_operations(member, operations);
  }
}

void collect_json_paths(const Json& value, TextSet& paths) {
  if (value.is_array()) {
    for (const Json& element : value) collect_json_paths(element, paths);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    const std::string normalized = normalized_key(key);
    if (is_path_key(normalized)) {
      if (member.is_string()) {
        const auto& path = member.get_ref<const std::string&>();
        // An empty path or one above the byte limit is dropped whole; it is never shortened, since
        // a cut path would name a different file.
        if (!path.empty() && path.size() <= kMaxJsonPathBytes) paths.insert(path);
      }
      continue;
    }
    if (is_content_key(normalized)) continue;
    collect_json_paths(member, paths);
  }
}

void collect_json_network_targets(const Json& value, TextSet& targets) {
  if (value.is_string()) {
    collect_text_network_targets(value.get_ref<const std::string&>(), targets);
  } else if (value.is_array() || value.is_object()) {
    // Iterating an object yields its member values, so an address used as a key is not collected.
    for (const Json& member : value) collect_json_network_targets(member, targets);
  }
}

void collect_text_network_targets(std::string_view text, TextSet& targets) {
  // Neither prefix occurs inside the other, because of the "s" before the colon, so the two passes
  // never report the same occurrence twice.
  collect_scheme_targets(text, "https://", targets);
  collect_scheme_targets(text, "http://", targets);
}

bool contains_term_near_after(std::string_view text, std::span<const std::string_view> anchors,
                              std::span<const std::string_view> targets) {
  for (const std::string_view anchor : anchors) {
    // An empty anchor would be found at the same position again and again, and the loop below
    // would not end.
    if (anchor.empty()) continue;
    std::size_t pos = text.find(anchor);
    while (pos != std::string_view::npos) {
      // The window begins at the anchor itself and is measured in characters, so a target counts
      // when it lies within the anchor or after it, but not before it.
      const std::string_view window = utf8::truncate_chars(text.substr(pos), kProximityWindowChars);
      for (const std::string_view target : targets) {
        if (contains(window, target)) return true;
      }
      pos = text.find(anchor, pos + anchor.size());
    }
  }
  return false;
}

std::optional<std::string> json_string_field(const Json& object,
                                             std::span<const std::string_view> keys,
                                             std::size_t limit) {
  if (!object.is_object()) return std::nullopt;
  // The order of the keys is the order of preference. A missing, non-string or blank value passes
  // the turn to the next key: with keys "title" and "name", {"title":" ","name":" x "} gives "x".
  for (const std::string_view key : keys) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) continue;
    const std::string_view trimmed = utf8::trim(found->get_ref<const std::string&>());
    if (!trimmed.empty()) return utf8::clip(trimmed, limit);
  }
  return std::nullopt;
}

void add_json_object_candidate(TextSet& seen, std::vector<std::string>& candidates,
                               std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  // Only the outer braces are checked, so a candidate may still fail to parse.
  if (trimmed.empty() || !trimmed.starts_with('{') || !trimmed.ends_with('}')) return;
  // The set removes repeats and the vector keeps the order of first appearance. Texts that differ
  // only in surrounding white space count as one.
  if (seen.emplace(trimmed).second) candidates.emplace_back(trimmed);
}

}  // namespace dravon::execution_loop
