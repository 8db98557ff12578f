#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

// The shallow clone of the manifest's repository into a fresh attempt workspace.
namespace dravon::execution_loop {

// Clones `repository` with `git` into the empty workspace whose descriptor is `workspace`, within
// `time_left`; a workspace that already holds `.git` is left alone, one holding anything else is
// refused. git starts in that very folder, never reached by its path again.
[[nodiscard]] std::expected<void, std::string> checkout_repository(
    std::string_view git, std::string_view repository, int workspace,
    std::chrono::milliseconds time_left);

}  // namespace dravon::execution_loop
