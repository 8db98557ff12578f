/*
 * Holds the reading rules that the agents' line decoders call with an already parsed JSON line.
 * The two stream functions pick a tool's name and text through first_string and compact_marked,
 * build an event with the adapter, and pass it through one, which turns a single event or error
 * into the list form that decoders return. Nothing is kept between calls, so a line is read on its
 * own.
 */
#include "providers/agents/decoding_rules.hpp"

#include <utility>

#include "base/json_access.hpp"
#include "providers/agents/compaction.hpp"

namespace dravon::providers::decoding_rules {

Events one(std::expected<adapter::ProviderEvent, adapter::AdapterError> event) {
  if (!event) return std::unexpected(std::move(event.error()));
  return std::vector<adapter::ProviderEvent>{std::move(*event)};
}

std::expected<adapter::ProviderEvent, adapter::AdapterError> failure(std::string code,
                                                                     std::string_view message) {
  return adapter::failed(std::move(code),
                         adapter::truncate_utf8_bytes(message, adapter::kMaxMetadataBytes));
}

std::string with_call_id(const std::optional<std::string>& id, std::string input) {
  if (!id) return input;
  return "callId=" + *id + "\n" + input;
}

std::string compact_marked(const json::Json& value) {
  return compaction::compact(
      value, compaction::Style{2000, compaction::Marker::kEllipsis, compaction::Strings::kBare});
}

std::optional<std::string> first_string(const json::Json& object,
                                        std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    const std::string* text = json::string_at(object, name);
    if (text == nullptr) continue;
    // An empty string ends the search: {"tool_name":"","toolName":"grep"} gives nothing, so the
    // caller's default name is used, not "grep".
    if (text->empty()) return std::nullopt;
    return *text;
  }
  return std::nullopt;
}

std::uint64_t first_count(const json::Json& object, std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    // A zero is a found count and stops the search; {"input_tokens":"12","inputTokens":7} gives 7,
    // because the string is passed over.
    if (const auto count = json::u64_at(object, name)) return *count;
  }
  return 0;
}

Events stream_tool_use(const json::Json& line, std::string_view unnamed_tool) {
  std::string tool =
      first_string(line, {"tool_name", "toolName"}).value_or(std::string(unnamed_tool));
  const json::Json* parameters = json::member_at(line, "parameters");
  // Without parameters the text is empty, yet a call id still goes in front: id "7" gives
  // "callId=7" and a line feed.
  std::string input = parameters != nullptr ? compact_marked(*parameters) : std::string();
  return one(adapter::tool_call(
      std::move(tool), with_call_id(first_string(line, {"tool_id", "toolId"}), std::move(input))));
}

Events stream_tool_result(const json::Json& line, std::string_view unnamed_tool) {
  // The call id can stand in for the name here, so a result that names only its call is still told
  // apart.
  std::string tool = first_string(line, {"tool_name", "toolName", "tool_id", "toolId"})
                         .value_or(std::string(unnamed_tool));
  const json::Json* output = json::member_at(line, "output");
  return one(adapter::tool_result(std::move(tool),
                                  output != nullptr ? compact_marked(*output) : std::string()));
}

}  // namespace dravon::providers::decoding_rules
