#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "providers/agents/event_printers.hpp"
#include "providers/events.hpp"
#include "providers/shared_adapter.hpp"
#include "testing/agent_fixtures.hpp"

// Tables of output lines and what one provider's decoder makes of them.
namespace dravon::providers::adapter::decoder_cases {

// The names the tables use, for tests outside this namespace.
using adapter::Completed;
using adapter::Failed;
using adapter::Ignored;
using adapter::Output;
using adapter::ProviderEvent;
using adapter::ProviderKind;
using adapter::Started;
using adapter::ToolCall;
using adapter::ToolResult;
using adapter::TurnEnded;
using adapter::Usage;

using Decoded = std::expected<std::vector<ProviderEvent>, AdapterError>;

inline std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct Case {
  std::string name;
  std::string line;
  Decoded expected;
};

inline Decoded events(std::initializer_list<ProviderEvent> list) {
  return std::vector<ProviderEvent>(list);
}
inline Decoded nothing() { return std::vector<ProviderEvent>{}; }
inline Decoded invalid(std::string message) {
  return std::unexpected(AdapterError::invalid_output(std::move(message)));
}

inline void expect_decoded(LineDecoderFunction decode, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(c.line);
    expect_events(decode(c.line), c.expected);
  }
}

// The events of every line of a recorded output file (relative to the recordings' folder), or
// the first line's error.
inline Decoded decode_recording(LineDecoderFunction decode, std::string_view file) {
  std::ifstream in(dravon::testing::agent_fixture_path(file), std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_FALSE(lines.empty()) << file;
  std::vector<ProviderEvent> all;
  for (const std::string& line : lines) {
    auto events = decode(line);
    if (!events) return std::unexpected(std::move(events.error()));
    all.insert(all.end(), events->begin(), events->end());
  }
  return all;
}

// The approval the framework's builder makes, so tests need not restate its classification.
inline ProviderEvent approval_event(std::string action, std::string target,
                                    std::optional<std::uint64_t> id) {
  auto event = id ? approval_with_id(std::move(action), std::move(target), *id)
                  : approval(std::move(action), std::move(target));
  return *event;
}

}  // namespace dravon::providers::adapter::decoder_cases
