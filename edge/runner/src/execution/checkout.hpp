#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// The shallow clone of the manifest's repository into a fresh attempt workspace.
namespace dravon::execution_loop {

// Clones `repository` with `git` into the empty `workspace`, within `time_left`; a workspace
// that already holds `.git` is left alone, one holding anything else is refused.
[[nodiscard]] std::expected<void, std::string> checkout_repository(
    std::string_view git, std::string_view repository, const std::filesystem::path& workspace,
    std::chrono::milliseconds time_left);

}  // namespace dravon::execution_loop
