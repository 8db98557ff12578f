// Restore of a human-wait checkpoint: the tree an earlier run of the same attempt left in its
// workspace is copied into the new one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fd_io.hpp"
#include "base/result.hpp"
#include "sandbox/paths.hpp"
#include "sandbox/workspace.hpp"

namespace dravon::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxCheckpointEntries = 20000;
constexpr std::uint64_t kMaxCheckpointBytes = 1073741824;  // 1 GiB

struct CopyBudget {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;

  // Counts one entry; false once either cap is passed.
  bool take(std::uint64_t size) {
    ++entries;
    bytes = size > std::numeric_limits<std::uint64_t>::max() - bytes
                ? std::numeric_limits<std::uint64_t>::max()
                : bytes + size;
    return entries <= kMaxCheckpointEntries && bytes <= kMaxCheckpointBytes;
  }
};

SandboxError open_error(int error) {
  return error == ELOOP ? SandboxError::kPathEscape : SandboxError::kWorkspaceIo;
}

std::expected<UniqueFd, SandboxError> open_beneath(int base_fd, const fs::path& relative,
                                                   bool create) {
  auto fd = paths::open_directory_beneath(base_fd, relative, create);
  if (!fd) return std::unexpected(open_error(fd.error()));
  return std::move(*fd);
}

// Copies one regular file that was counted with `expected`'s size. The source is opened
// without following a link and must still be that file; the destination must not exist yet.
std::expected<void, SandboxError> copy_regular_file(int source_dir, int destination_dir,
                                                    const char* name, const struct stat& expected) {
  UniqueFd source(::openat(source_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!source) return std::unexpected(open_error(errno));
  struct stat st {};
  if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != expected.st_dev ||
      st.st_ino != expected.st_ino) {
    return std::unexpected(SandboxError::kWorkspaceIo);
  }
  UniqueFd destination(
      ::openat(destination_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!destination) {
    if (errno == EEXIST) return {};  // what the new workspace already holds is kept
    return std::unexpected(SandboxError::kWorkspaceIo);
  }
  // Never copy more than was counted against the caps.
  auto remaining = static_cast<std::uint64_t>(expected.st_size);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(source.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SandboxError::kWorkspaceIo);
    }
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > remaining)
      return std::unexpected(SandboxError::kWorkspaceIo);
    remaining -= static_cast<std::uint64_t>(n);
    if (!write_all(destination.get(), std::string_view(buffer, static_cast<std::size_t>(n)))) {
      return std::unexpected(SandboxError::kWorkspaceIo);
    }
  }
  if (::fchmod(destination.get(), st.st_mode & 0777) != 0) {
    return std::unexpected(SandboxError::kWorkspaceIo);
  }
  return {};
}

// Copies the entries of one source directory, pushing its subdirectories onto `pending`.
std::expected<void, SandboxError> copy_directory_entries(int source_dir, int destination_dir,
                                                         const fs::path& relative,
                                                         CopyBudget& budget,
                                                         std::vector<fs::path>& pending) {
  const int listing_fd = ::fcntl(source_dir, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return std::unexpected(SandboxError::kWorkspaceIo);
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return std::unexpected(SandboxError::kWorkspaceIo);
  }
  struct Closer {
    DIR* dir;
    ~Closer() { ::closedir(dir); }
  } closer{listing};
  ::rewinddir(listing);

  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(SandboxError::kWorkspaceIo);
      return {};
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(source_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(SandboxError::kWorkspaceIo);
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(SandboxError::kPathEscape);
    if (!budget.take(static_cast<std::uint64_t>(st.st_size))) {
      return std::unexpected(SandboxError::kWorkspaceIo);
    }
    if (S_ISREG(st.st_mode)) {
      DRAVON_TRY_VOID(copy_regular_file(source_dir, destination_dir, name.c_str(), st));
    } else if (S_ISDIR(st.st_mode)) {
      DRAVON_TRY_VOID(open_beneath(destination_dir, name, /*create=*/true));
      pending.push_back(relative / name);
    }
    // Sockets, devices and pipes are not part of a checkpoint.
  }
}

}  // namespace

std::expected<void, SandboxError> PreparedWorkspace::restore_human_checkpoint(
    std::uint64_t source_fencing_token) const {
  if (source_fencing_token == 0 || source_fencing_token >= lease_fencing_token) {
    return std::unexpected(SandboxError::kBindingMismatch);
  }
  const fs::path attempt_directory = sandbox_root / attempt_id;
  const auto workspace_relative =
      paths::strip_components(path, attempt_directory / std::to_string(lease_fencing_token));
  if (!workspace_relative) return std::unexpected(SandboxError::kPathEscape);
  const fs::path source =
      attempt_directory / std::to_string(source_fencing_token) / *workspace_relative;
  const auto source_relative = paths::strip_components(source, sandbox_root);
  if (!source_relative) return std::unexpected(SandboxError::kPathEscape);
  DRAVON_TRY_VOID(reject_symlink_components(sandbox_root, *source_relative));
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return std::unexpected(SandboxError::kWorkspaceIo);

  // Both trees are opened from the root through descriptors without following links, so a
  // link planted after the checks above cannot redirect the copy.
  auto root_fd = paths::open_directory(sandbox_root);
  if (!root_fd) return std::unexpected(SandboxError::kWorkspaceIo);
  const UniqueFd source_root = DRAVON_TRY(open_beneath(root_fd->get(), *source_relative, false));
  const auto destination_relative = paths::strip_components(path, sandbox_root);
  if (!destination_relative) return std::unexpected(SandboxError::kPathEscape);
  const UniqueFd destination_root =
      DRAVON_TRY(open_beneath(root_fd->get(), *destination_relative, false));

  CopyBudget budget;
  std::vector<fs::path> pending{fs::path()};
  while (!pending.empty()) {
    const fs::path relative = std::move(pending.back());
    pending.pop_back();
    const UniqueFd source_dir = DRAVON_TRY(open_beneath(source_root.get(), relative, false));
    const UniqueFd destination_dir =
        DRAVON_TRY(open_beneath(destination_root.get(), relative, false));
    DRAVON_TRY_VOID(
        copy_directory_entries(source_dir.get(), destination_dir.get(), relative, budget, pending));
  }
  return {};
}

}  // namespace dravon::sandbox
