#pragma once

#include <cstdint>
#include <string>

namespace dravon::cli {

// The result of every ordinary command path. The entry prints each non-empty text followed
// by a newline (standard output first) and ends with `exit` when it is not 0.
struct CommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit = 0;

  friend bool operator==(const CommandOutput&, const CommandOutput&) = default;
};

}  // namespace dravon::cli
