#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Files kept under testing/fixtures in the source tree.
namespace dravon::testing {

// Absolute path of testing/fixtures/<relative>.
[[nodiscard]] std::filesystem::path fixture_path(std::string_view relative);

// The lines of a fixture file, without their line feeds.
[[nodiscard]] std::vector<std::string> fixture_lines(std::string_view relative);

}  // namespace dravon::testing
