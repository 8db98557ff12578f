#pragma once

// Where the messages of a run wait once more of them wait than its memory holds (the platform is
// away while the agent writes on): a private file of the run, written at its end and read back
// from its front, so that the order of the messages is kept. The file is the runner's own, not
// the agent's, and is removed once everything in it has been read back, and when the run ends.
// Its folder lies below the workspaces root, which several accounts may share: it is used only
// when it is the runner's own and no other account can write into it, and the file is reached and
// removed through the folder's descriptor alone. When the spill cannot be had or written (the
// folder refused, the disk full, the file at the process's size limit) it stops for the rest of
// the run, says why once, and what comes after waits in memory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "control_plane/records.hpp"

namespace dravon::execution_loop {

// The spill of one attempt's run in the runner's state beside its workspaces (`root`): a folder
// the agent is not given, one file per attempt and fencing token, whose name also carries the
// mark of the runner process that writes it (see process_tree::own_process_mark), so that a
// runner of the same installation that starts later can tell what a dead runner left.
[[nodiscard]] std::filesystem::path message_spill_path(const std::filesystem::path& root,
                                                       std::string_view attempt_id,
                                                       std::uint64_t fencing_token);

// Removes from the spill folder below `root` the files that runs of a runner of this installation
// and pid namespace left when that runner died (its mark names a process that no longer runs):
// nothing else runs them, and they would stay for good. The files of a live runner, of another
// installation or namespace, and those whose name carries no mark are left. The number removed;
// a folder that is not the runner's own is refused, described.
[[nodiscard]] std::expected<std::size_t, std::string> remove_spills_of_gone_runners(
    const std::filesystem::path& root);

class MessageSpill {
 public:
  // Told once, when the spill stops taking messages, why.
  using StopNote = std::function<void(std::string_view)>;

  MessageSpill() = default;
  // A spill in `path`, `<root>/<folder>/<name>` (mode 0600), whose folder is created below the
  // root (mode 0700) when first written.
  explicit MessageSpill(std::filesystem::path path, StopNote stopped = {})
      : path_(std::move(path)), stop_note_(std::move(stopped)) {}
  ~MessageSpill();
  MessageSpill(const MessageSpill&) = delete;
  MessageSpill& operator=(const MessageSpill&) = delete;
  MessageSpill(MessageSpill&& other) noexcept;
  MessageSpill& operator=(MessageSpill&& other) noexcept;

  // Writes the messages after those already waiting; false, with nothing written, when the file
  // cannot be had or written (the caller keeps them). A failure stops the spill for good: later
  // calls write nothing and return false at once, while what it holds can still be taken.
  [[nodiscard]] bool append(std::span<const control_plane::ExecutionMessage> messages);
  // The oldest waiting message, taken out; none when none waits, or when the file can no longer be
  // read (what it held is then lost, as a vanished state folder loses any state).
  [[nodiscard]] std::optional<control_plane::ExecutionMessage> take();

  [[nodiscard]] std::size_t count() const { return count_; }
  [[nodiscard]] bool empty() const { return count_ == 0; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Whether it takes no more messages: it stopped, or it was given no path.
  [[nodiscard]] bool stopped() const { return stopped_ || path_.empty(); }

 private:
  void remove();
  // Stops the spill, saying why once.
  void stop(const std::string& why);
  bool open_file();

  std::filesystem::path path_;
  StopNote stop_note_;
  bool stopped_ = false;
  UniqueFd folder_;
  UniqueFd file_;
  std::uint64_t written_ = 0;  // the end of the file
  std::uint64_t read_ = 0;     // where the oldest waiting message begins
  std::size_t count_ = 0;
};

}  // namespace dravon::execution_loop
