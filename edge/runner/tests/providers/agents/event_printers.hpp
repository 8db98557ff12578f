/*
 * Turns provider events into readable text and compares two decoding results, printing both when
 * they differ. The describe overloads build on each other: a result that holds events goes to the
 * list form, the list form puts each event on its own line, and a single event is visited by
 * EventText. Tests call expect_events, which streams both descriptions into the assertion.
 */
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "providers/events.hpp"
#include "providers/printers.hpp"

// Events as readable text for assertion messages. (A PrintTo here would lose to the printer
// that other test files of the binary instantiate for the same event types.)
namespace dravon::providers::adapter {

struct EventText {
  std::string operator()(const Started& e) const { return "Started " + e.session_id; }
  std::string operator()(const Ignored&) const { return "Ignored"; }
  std::string operator()(const Output& e) const { return "Output " + e.text; }
  std::string operator()(const ToolCall& e) const { return "ToolCall " + e.tool + " / " + e.input; }
  std::string operator()(const ToolResult& e) const {
    return "ToolResult " + e.tool + " / " + e.output;
  }
  std::string operator()(const Usage& e) const {
    // An absent model prints as (none) and an empty one as nothing, so Usage with no model and
    // Usage with model "" can be told apart in a failure message.
    return "Usage " + e.model.value_or("(none)") + " " + std::to_string(e.input_tokens) + " " +
           std::to_string(e.output_tokens) + " " + std::to_string(e.cache_read_tokens) + " " +
           std::to_string(e.cache_write_tokens) + " " + std::to_string(e.cost_micros);
  }
  std::string operator()(const Approval& e) const {
    return "Approval " + (e.request_id ? std::to_string(*e.request_id) : "(no id)") + " " +
           e.action + " / " + e.target;
  }
  std::string operator()(const Completed&) const { return "Completed"; }
  std::string operator()(const Failed& e) const { return "Failed " + e.code + " / " + e.message; }
  std::string operator()(const TurnEnded& e) const {
    return "TurnEnded " + (e.failure ? (*this)(*e.failure) : std::string("well"));
  }
  // Catches the event types without an overload above, since std::visit needs a callable for each
  // alternative. A non-template overload wins over it when both match exactly.
  template <typename Other>
  std::string operator()(const Other&) const {
    return "(other event)";
  }
};

inline std::string describe(const ProviderEvent& event) { return std::visit(EventText{}, event); }

inline std::string describe(const std::vector<ProviderEvent>& events) {
  std::string text = "[";
  for (const ProviderEvent& event : events) text += "\n  " + describe(event);
  return text + "\n]";
}

inline std::string describe(const std::expected<std::vector<ProviderEvent>, AdapterError>& result) {
  return result ? describe(*result) : result.error().text();
}

inline void expect_events(const std::expected<std::vector<ProviderEvent>, AdapterError>& actual,
                          const std::expected<std::vector<ProviderEvent>, AdapterError>& expected) {
  // The whole results are compared, so two equal errors also pass. EXPECT rather than ASSERT lets
  // a caller's loop go on to its next recording after a mismatch.
  EXPECT_TRUE(actual == expected) << "actual: " << describe(actual)
                                  << "\nexpected: " << describe(expected);
}

}  // namespace dravon::providers::adapter
