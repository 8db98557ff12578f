#pragma once

// Where the messages of a run wait once more of them wait than its memory holds (the platform is
// away while the agent writes on): a private file of the run, written at its end and read back
// from its front, so that the order of the messages is kept. The file is the runner's own, not
// the agent's, and is removed once everything in it has been read back, and when the run ends.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/unique_fd.hpp"
#include "control_plane/records.hpp"

namespace dravon::execution_loop {

// The spill of one attempt's run in the runner's state beside its workspaces (`root`): a folder
// the agent is not given, one file per attempt and fencing token.
[[nodiscard]] std::filesystem::path message_spill_path(const std::filesystem::path& root,
                                                       std::string_view attempt_id,
                                                       std::uint64_t fencing_token);

class MessageSpill {
 public:
  MessageSpill() = default;
  // A spill in `path` (mode 0600), whose folder is created (mode 0700) when first written.
  explicit MessageSpill(std::filesystem::path path) : path_(std::move(path)) {}
  ~MessageSpill();
  MessageSpill(const MessageSpill&) = delete;
  MessageSpill& operator=(const MessageSpill&) = delete;
  MessageSpill(MessageSpill&& other) noexcept;
  MessageSpill& operator=(MessageSpill&& other) noexcept;

  // Writes the messages after those already waiting; false, with nothing written, when the file
  // cannot be had or written (the caller keeps them).
  [[nodiscard]] bool append(std::span<const control_plane::ExecutionMessage> messages);
  // The oldest waiting message, taken out; none when none waits, or when the file can no longer be
  // read (what it held is then lost, as a vanished state folder loses any state).
  [[nodiscard]] std::optional<control_plane::ExecutionMessage> take();

  [[nodiscard]] std::size_t count() const { return count_; }
  [[nodiscard]] bool empty() const { return count_ == 0; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  void remove();

  std::filesystem::path path_;
  UniqueFd file_;
  std::uint64_t written_ = 0;  // the end of the file
  std::uint64_t read_ = 0;     // where the oldest waiting message begins
  std::size_t count_ = 0;
};

}  // namespace dravon::execution_loop
