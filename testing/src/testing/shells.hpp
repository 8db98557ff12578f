#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process_harness.hpp"

// The shells a person may paste a command into: Debian's /bin/sh (dash), bash, zsh, busybox's sh
// and mksh, each as installed here.
namespace dravon::testing {

struct Shell {
  std::string name;                // "busybox sh"
  std::string executable;          // its path
  std::vector<std::string> leads;  // arguments before "-c" ("sh" for busybox)
};

// Each shell installed here; each that is not is named once on standard output as skipped.
[[nodiscard]] const std::vector<Shell>& installed_shells();

// The two locales a pasted command must read the same in.
inline constexpr std::string_view kShellLocales[] = {"C", "C.UTF-8"};

// Runs `command` as `shell -c command` in `folder` with the locale given, the system's PATH and
// HOME set to that folder (so no start-up file of the account is read).
[[nodiscard]] ProcessResult run_in_shell(const Shell& shell, const std::string& command,
                                         const std::filesystem::path& folder,
                                         std::string_view locale);

// Whether a file named `name` lies anywhere below `top`: what a name made to run a command leaves
// once a pasted command has run it.
[[nodiscard]] bool file_named_below(const std::filesystem::path& top, std::string_view name);

}  // namespace dravon::testing
