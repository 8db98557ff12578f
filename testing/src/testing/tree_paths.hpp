#pragma once

#include <filesystem>
#include <string_view>

// Where the tests find the checkout's files and what this build made. Only tree_paths.cpp is
// compiled with the two roots, so every other unit is the same in any checkout and the compiler
// cache serves a clone at another path from what an earlier clone built.
namespace dravon::testing {

// A file or folder of the checkout, e.g. "edge/cli/tests/daemon/golden".
[[nodiscard]] std::filesystem::path source_tree_path(std::string_view relative);

// The built `dravon` program, absolute.
[[nodiscard]] const char* dravon_program_path();

// The folder the fake programs are built into, absolute.
[[nodiscard]] const char* fakes_dir();

}  // namespace dravon::testing
