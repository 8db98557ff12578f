#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

// Scanners that read, out of a tool's name and input, which files it touches and how, and which
// network hosts it addresses; plus small text helpers of the execution loop. None of them fails.
namespace dravon::execution_loop {

// Texts in ascending byte order without duplicates.
using TextSet = std::set<std::string>;

inline constexpr std::size_t kMaxJsonPathBytes = 4096;
inline constexpr std::size_t kMaxUrlCandidateBytes = 4096;
inline constexpr std::size_t kProximityWindowChars = 48;

// "create", "delete", "modify", "read" as far as the name and input suggest, in that order.
[[nodiscard]] std::vector<std::string> inferred_file_operations(std::string_view name,
                                                                std::string_view input);
// As above, with the input already read as JSON (null when it is not JSON).
[[nodiscard]] std::vector<std::string> inferred_file_operations(std::string_view name,
                                                                std::string_view input,
                                                                const json::Json* parsed);

// Operation names carried by "kind", "type" and "operation" members at any depth.
void collect_json_operations(const json::Json& value, TextSet& operations);
// Path values under path-like keys at any depth, skipping members that hold file contents.
void collect_json_paths(const json::Json& value, TextSet& paths);
// Network targets found in every string of the value (keys are not scanned).
void collect_json_network_targets(const json::Json& value, TextSet& targets);
// "https://host" and "http://host" targets (scheme kept, path, query and fragment cut off).
void collect_text_network_targets(std::string_view text, TextSet& targets);

// Whether some target term lies within the 48 characters that begin at an anchor occurrence.
[[nodiscard]] bool contains_term_near_after(std::string_view text,
                                            std::span<const std::string_view> anchors,
                                            std::span<const std::string_view> targets);

// The first of `keys` whose member is a non-blank string: that string trimmed and clipped.
[[nodiscard]] std::optional<std::string> json_string_field(const json::Json& object,
                                                           std::span<const std::string_view> keys,
                                                           std::size_t limit);

// Appends the trimmed text to `candidates` when it looks like one JSON object and was not seen.
void add_json_object_candidate(TextSet& seen, std::vector<std::string>& candidates,
                               std::string_view text);

}  // namespace dravon::execution_loop
