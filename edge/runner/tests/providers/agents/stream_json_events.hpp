/*
 * Turns decoded provider events into short text, so that a failed assertion shows what came back.
 * The overload for a list calls the one for a single event and joins the results in order.
 */
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "providers/events.hpp"

// A readable form of decoded events for assertion messages.
namespace dravon::providers::adapter {

inline std::string describe(const ProviderEvent& event) {
  using json::Json;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Started>) return "Started(" + e.session_id + ")";
        if constexpr (std::is_same_v<T, Output>) return "Output(" + e.text + ")";
        if constexpr (std::is_same_v<T, ToolCall>)
          return "ToolCall(" + e.tool + ", " + e.input + ")";
        if constexpr (std::is_same_v<T, ToolResult>) {
          return "ToolResult(" + e.tool + ", " + e.output + ")";
        }
        if constexpr (std::is_same_v<T, Usage>) {
          // A usage without a model prints "-" in its place. Model m1 with counts 3, 4, 5, 6 and
          // no cost gives "Usage(m1, 3, 4, 5, 6, 0)".
          return "Usage(" + e.model.value_or("-") + ", " + std::to_string(e.input_tokens) + ", " +
                 std::to_string(e.output_tokens) + ", " + std::to_string(e.cache_read_tokens) +
                 ", " + std::to_string(e.cache_write_tokens) + ", " +
                 std::to_string(e.cost_micros) + ")";
        }
        if constexpr (std::is_same_v<T, Approval>) {
          return "Approval(" + (e.request_id ? std::to_string(*e.request_id) : "-") + ", " +
                 e.action + ", " + e.target + ")";
        }
        if constexpr (std::is_same_v<T, Completed>) return "Completed";
        if constexpr (std::is_same_v<T, Failed>) return "Failed(" + e.code + ", " + e.message + ")";
        // An event type not tested above ends here, so a new one still compiles but prints without
        // its fields.
        return "other event";
      },
      event);
}

inline std::string describe(const std::vector<ProviderEvent>& events) {
  std::string out = "[";
  for (const ProviderEvent& event : events) {
    // The opening bracket alone makes the size 1, so the separator is skipped before the first
    // event only.
    if (out.size() > 1) out += "; ";
    out += describe(event);
  }
  return out + "]";
}

}  // namespace dravon::providers::adapter
