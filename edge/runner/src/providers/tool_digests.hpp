#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "providers/adapter_error.hpp"

// Each claim offers the agents it found trusted, with the digest of each executable's bytes. The
// trust checks run on every claim; the digest (a whole read of files of up to 512 MiB, every two
// seconds while claims come back empty) is reused while the file seems to hold the bytes it was
// read from. The run itself re-reads and compares the bytes before it starts an agent, and a
// mismatch found there drops the file's digest, so the next claim reads the file again.
namespace dravon::providers::adapter {

struct ToolDigest {
  std::string digest;
  bool reused = false;  // taken from an earlier read of the same, unchanged file
};

// The snapshot digest of the open executable `fd`, as `stream_digest` computes it. An earlier
// digest is reused while the file's device, inode, size, modification time and change time are
// all as they were; writing to a file, truncating it, or replacing it changes at least one of
// them. A digest is kept only when the file had not changed for two seconds before it was read
// and did not change while it was read, so that a write in the same tick of a coarse file-system
// clock cannot leave the times as they were. `now` is the wall clock the file times are compared
// with.
[[nodiscard]] std::expected<ToolDigest, AdapterError> tool_digest(
    int fd, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Drops the digest kept for the open file `fd`: its bytes were found to differ from it. Some
// changes leave every time as it was (a write through a shared mapping whose page was already
// dirty; some network file systems).
void forget_tool_digest(int fd);

}  // namespace dravon::providers::adapter
