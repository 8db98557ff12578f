#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Output recorded once from real agents, kept under testing/fixtures/agents/<agent>/.
namespace dravon::testing {

// The path of a recorded file, e.g. "opencode/models.stdout".
[[nodiscard]] std::filesystem::path agent_fixture_path(std::string_view relative);

// The whole recorded file; empty when it cannot be read.
[[nodiscard]] std::string read_agent_fixture(std::string_view relative);

}  // namespace dravon::testing
