/*
 * Replaces a file's content by way of a temporary sibling that is renamed over it. `write` runs
 * the whole sequence: `create` opens the sibling, the content goes to its descriptor, and `commit`
 * flushes, closes and renames. A non-empty `temporary_` means a file is still there to remove, so
 * `discard` can run from any state. Failures carry the step that broke and its errno.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/code_table.hpp"
#include "base/fd_io.hpp"
#include "base/os/os.hpp"

namespace dravon::atomic_file {
namespace fs = std::filesystem;

namespace {

using StepRow = code_table::Row<Step>;
constexpr StepRow kSteps[] = {
    {Step::kCreate, "create", ""},
    {Step::kWrite, "write", ""},
    {Step::kFlush, "flush", ""},
    {Step::kRename, "rename", ""},
    {Step::kFlushDirectory, "flush directory", ""},
};
static_assert(code_table::covers_in_order(kSteps, &StepRow::value, Step::kFlushDirectory));

std::unexpected<Error> fail(Step step, int err) { return std::unexpected(Error{step, err}); }

// A bare name such as "a.txt" has an empty parent path, which cannot be opened as a directory, so
// it becomes ".".
fs::path directory_of(const fs::path& destination) {
  fs::path directory = destination.parent_path();
  return directory.empty() ? fs::path(".") : directory;
}

}  // namespace

std::string Error::description() const {
  return std::string(code_table::row(kSteps, step).code) + ": " + std::strerror(err);
}

std::expected<void, int> flush_directory(const fs::path& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return os::durable_flush(fd.get());
}

PendingFile::PendingFile(UniqueFd fd, fs::path temporary, fs::path destination)
    : fd_(std::move(fd)), temporary_(std::move(temporary)), destination_(std::move(destination)) {}

// The exchange leaves the source's name surely empty, which a plain move does not promise;
// otherwise its destructor could unlink the file now owned here.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      temporary_(std::exchange(other.temporary_, {})),
      destination_(std::move(other.destination_)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::move(other.fd_);
    temporary_ = std::exchange(other.temporary_, {});
    destination_ = std::move(other.destination_);
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

// Repeatable: the second call finds no descriptor and an empty name.
void PendingFile::discard() {
  fd_.reset();
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

std::expected<PendingFile, Error> PendingFile::create(const fs::path& destination, mode_t mode) {
  // A hidden name in the same directory, so the rename never crosses file systems. The stem is
  // shortened so the whole name fits wherever the destination's own name fits.
  constexpr std::size_t kNameMax = 255;
  constexpr std::string_view kSuffix = ".XXXXXX";
  std::string stem = destination.filename().string();
  // The dot and the 7-character suffix leave 247 characters, so a 250-character name is cut to
  // 247.
  if (stem.size() + 1 + kSuffix.size() > kNameMax) stem.resize(kNameMax - 1 - kSuffix.size());
  const std::string pattern =
      (directory_of(destination) / ("." + stem + std::string(kSuffix))).string();
  // mkostemp writes the chosen name over the X's, so it needs a mutable, null-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return fail(Step::kCreate, errno);
  PendingFile pending(std::move(fd), fs::path(name.data()), destination);
  // mkostemp already gives 0600, so only another mode needs the call; fchmod, unlike a mode given
  // at open, ignores the umask.
  if ((mode & 07777) != 0600 && ::fchmod(pending.fd(), mode & 07777) != 0) {
    return fail(Step::kCreate, errno);
  }
  return pending;
}

std::expected<void, Error> PendingFile::commit(Durability durability) {
  if (!fd_) return fail(Step::kFlush, EBADF);
  const bool flushed_to_disk = durability == Durability::kFlushed;
  if (auto flushed = flushed_to_disk ? os::durable_flush(fd_.get()) : std::expected<void, int>();
      !flushed) {
    // Saved first, because the close and unlink in `discard` may overwrite errno.
    const int err = flushed.error();
    discard();
    return fail(Step::kFlush, err);
  }
  // Released before closing, so a failed close is never repeated on a number that may have been
  // reused.
  if (::close(fd_.release()) != 0) {
    const int err = errno;
    discard();
    return fail(Step::kFlush, err);
  }
  if (::rename(temporary_.c_str(), destination_.c_str()) != 0) {
    const int err = errno;
    discard();
    return fail(Step::kRename, err);
  }
  // The temporary name is gone now. A directory flush that fails below therefore reports an error
  // with the new content already in place.
  temporary_.clear();
  if (!flushed_to_disk) return {};
  if (auto flushed = flush_directory(directory_of(destination_)); !flushed) {
    return fail(Step::kFlushDirectory, flushed.error());
  }
  return {};
}

std::expected<void, Error> write(const fs::path& destination, std::string_view content, mode_t mode,
                                 Durability durability) {
  auto pending = PendingFile::create(destination, mode);
  if (!pending) return std::unexpected(pending.error());
  // Returning here destroys `pending`, which removes the partial file and leaves the destination
  // untouched.
  if (auto written = write_all(pending->fd(), content); !written) {
    return fail(Step::kWrite, written.error());
  }
  return pending->commit(durability);
}

}  // namespace dravon::atomic_file
