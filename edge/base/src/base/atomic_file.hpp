#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

// Files that must survive a crash whole: written under a temporary name in the destination's
// directory, flushed, renamed over the destination, and the directory flushed, so a reader sees
// either the old file or the complete new one.
namespace dravon::atomic_file {

// Whether a commit waits for the disk. A record rewritten every few seconds, whose loss in a
// power failure costs nothing, only needs its readers to see it whole: it is renamed into place
// unflushed, sparing the disk (and, on a Mac, a full cache flush) every few seconds.
enum class Durability { kFlushed, kReplacedOnly };

enum class Step { kCreate, kWrite, kFlush, kRename, kFlushDirectory };

struct Error {
  Step step = Step::kCreate;
  int err = 0;  // errno

  // "<step>: <strerror>", e.g. "rename: No such file or directory"
  [[nodiscard]] std::string description() const;
};

// A temporary file beside the destination, created with mkostemp (O_CLOEXEC, owner-only until
// `mode` is applied). Destroyed without `commit`, it removes the temporary file.
class PendingFile {
 public:
  [[nodiscard]] static std::expected<PendingFile, Error> create(
      const std::filesystem::path& destination, mode_t mode = 0600);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // The descriptor to write the content to.
  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] const std::filesystem::path& temporary_path() const { return temporary_; }

  // Flushes the content, closes the file, renames it over the destination and flushes the
  // directory (kReplacedOnly: closes and renames). On failure the temporary file is removed
  // (unless the rename already happened).
  [[nodiscard]] std::expected<void, Error> commit(Durability durability = Durability::kFlushed);

 private:
  PendingFile(UniqueFd fd, std::filesystem::path temporary, std::filesystem::path destination);
  void discard();

  UniqueFd fd_;
  std::filesystem::path temporary_;
  std::filesystem::path destination_;
};

// The whole content at once.
[[nodiscard]] std::expected<void, Error> write(const std::filesystem::path& destination,
                                               std::string_view content, mode_t mode = 0600,
                                               Durability durability = Durability::kFlushed);

// Flushes a directory's entries (a rename or a new name in it) to stable storage.
[[nodiscard]] std::expected<void, int> flush_directory(const std::filesystem::path& directory);

}  // namespace dravon::atomic_file
