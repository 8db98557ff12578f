#pragma once

#include <span>
#include <string>

// The process entry: hidden modes, help, parsing and routing. Prints what the chosen component
// yields and returns the process exit code.
namespace dravon::cli {

[[nodiscard]] int run_entry(std::span<const std::string> args);

}  // namespace dravon::cli
