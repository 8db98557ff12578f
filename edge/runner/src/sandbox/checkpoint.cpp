// Restore of a human-wait checkpoint: the tree an earlier run of the same attempt left in its
// workspace is copied into the new one, its symbolic links made again as links.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fd_io.hpp"
#include "base/json.hpp"
#include "base/log_time.hpp"
#include "base/os/os.hpp"
#include "base/result.hpp"
#include "base/text_forms.hpp"
#include "sandbox/paths.hpp"
#include "sandbox/workspace.hpp"
#include "sandbox/workspace_removal.hpp"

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

// Whether the open file or folder lies on the checkpoint's own mount; one mounted in its place
// since it was looked at by name is refused as a way out of the tree.
std::expected<void, SandboxError> on_mount(int fd, std::uint64_t mount) {
  const auto found = os::mount_id(fd);
  if (!found) return std::unexpected(SandboxError::kWorkspaceIo);
  if (*found != mount) return std::unexpected(SandboxError::kPathEscape);
  return {};
}

// Copies one regular file that was counted with `expected`'s size. The source is opened
// without following a link and must still be that file, on the checkpoint's mount; the
// destination must not exist yet.
std::expected<void, SandboxError> copy_regular_file(int source_dir, int destination_dir,
                                                    const char* name, const struct stat& expected,
                                                    std::uint64_t mount) {
  UniqueFd source(::openat(source_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!source) return std::unexpected(open_error(errno));
  DRAVON_TRY_VOID(on_mount(source.get(), mount));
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

// Makes a link in the destination with the same target text as the source's link, which is read
// as text only: nothing it points at is opened, followed or copied, wherever it leads (a folder of
// the workspace, outside it, nowhere). What the new workspace already holds at the name is kept.
std::expected<void, SandboxError> copy_link(int source_dir, int destination_dir, const char* name) {
  char target[PATH_MAX];
  const ssize_t length = ::readlinkat(source_dir, name, target, sizeof target);
  // EINVAL: no longer a link since it was looked at; a target filling the buffer may be cut.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
    return std::unexpected(SandboxError::kWorkspaceIo);
  }
  const std::string text(target, static_cast<std::size_t>(length));
  if (::symlinkat(text.c_str(), destination_dir, name) != 0 && errno != EEXIST) {
    return std::unexpected(SandboxError::kWorkspaceIo);
  }
  return {};
}

// What one copy walks over: the checkpoint's mount, the caps, the folders still to copy and the
// mount points left out (relative to the checkpoint).
struct CopyWalk {
  std::uint64_t mount = 0;
  CopyBudget budget;
  std::vector<fs::path> pending;
  std::vector<fs::path> left_out;
};

// Copies the entries of one source directory, pushing its subdirectories onto the walk's
// pending folders.
std::expected<void, SandboxError> copy_directory_entries(int source_dir, int destination_dir,
                                                         const fs::path& relative, CopyWalk& walk) {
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
    // A mount point is looked at by name only: nothing on another mount is opened or copied.
    const auto entry_mount = os::mount_id_at(source_dir, name.c_str());
    if (!entry_mount) return std::unexpected(SandboxError::kWorkspaceIo);
    if (*entry_mount != walk.mount) {
      walk.left_out.push_back(relative / name);
      continue;
    }
    struct stat st {};
    if (::fstatat(source_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(SandboxError::kWorkspaceIo);
    }
    if (!walk.budget.take(static_cast<std::uint64_t>(st.st_size))) {
      return std::unexpected(SandboxError::kWorkspaceIo);
    }
    if (S_ISLNK(st.st_mode)) {
      DRAVON_TRY_VOID(copy_link(source_dir, destination_dir, name.c_str()));
    } else if (S_ISREG(st.st_mode)) {
      DRAVON_TRY_VOID(copy_regular_file(source_dir, destination_dir, name.c_str(), st, walk.mount));
    } else if (S_ISDIR(st.st_mode)) {
      DRAVON_TRY_VOID(open_beneath(destination_dir, name, /*create=*/true));
      walk.pending.push_back(relative / name);
    }
    // Sockets, devices and pipes are not part of a checkpoint.
  }
}

// Opens the checkpoint folder `relative` of the root one component at a time, never following a
// link; none when a component lies on another mount than the root (`left_out` then names it), as
// the folder of a run whose agent mounted something over its workspace.
std::expected<std::optional<UniqueFd>, SandboxError> open_checkpoint(int root_fd,
                                                                     std::uint64_t root_mount,
                                                                     const fs::path& relative,
                                                                     fs::path& left_out) {
  UniqueFd current = DRAVON_TRY(open_beneath(root_fd, fs::path(), false));
  for (const auto& component : relative) {
    if (component.empty() || component == ".") continue;
    left_out /= component;
    const auto entry_mount = os::mount_id_at(current.get(), component.c_str());
    if (!entry_mount) return std::unexpected(open_error(entry_mount.error()));
    if (*entry_mount != root_mount) return std::optional<UniqueFd>();
    current = DRAVON_TRY(open_beneath(current.get(), component, false));
    DRAVON_TRY_VOID(on_mount(current.get(), root_mount));
  }
  return std::optional<UniqueFd>(std::move(current));
}

}  // namespace

std::string checkpoint_restore_line(std::string_view attempt_id,
                                    const RestoredCheckpoint& restored) {
  const nlohmann::json line = {
      {"attemptId", attempt_id},
      {"code", "WORKSPACE_RESTORE_INCOMPLETE"},
      {"component", "dravon-runner"},
      {"level", "WARN"},
      {"message", "人工等待工作区恢复时略过了 " + text_forms::shown_text(restored.source.string()) +
                      " 中的挂载点：" +
                      mount_points_phrase(restored.source, restored.left_out_mount_points) +
                      "，运行器不跨越挂载点：其下的内容没有复制到新的工作区"},
      {"timestamp", log_time::beijing_timestamp()}};
  return json::dump_log_line(line);
}

std::expected<RestoredCheckpoint, SandboxError> PreparedWorkspace::restore_human_checkpoint(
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
  // Nothing on another mount than the root's is copied: what an agent mounted into its workspace
  // (a folder from outside the root, a file system of its own) is no part of its checkpoint.
  const auto root_mount = os::mount_id(root_fd->get());
  if (!root_mount) return std::unexpected(SandboxError::kWorkspaceIo);
  RestoredCheckpoint restored{source, {}};
  fs::path mounted_component;
  auto opened =
      DRAVON_TRY(open_checkpoint(root_fd->get(), *root_mount, *source_relative, mounted_component));
  if (!opened) {
    restored.left_out_mount_points.push_back(sandbox_root / mounted_component);
    return restored;
  }
  const UniqueFd source_root = std::move(*opened);
  const auto destination_relative = paths::strip_components(path, sandbox_root);
  if (!destination_relative) return std::unexpected(SandboxError::kPathEscape);
  const UniqueFd destination_root =
      DRAVON_TRY(open_beneath(root_fd->get(), *destination_relative, false));

  CopyWalk walk{*root_mount, {}, {fs::path()}, {}};
  while (!walk.pending.empty()) {
    const fs::path relative = std::move(walk.pending.back());
    walk.pending.pop_back();
    const UniqueFd source_dir = DRAVON_TRY(open_beneath(source_root.get(), relative, false));
    DRAVON_TRY_VOID(on_mount(source_dir.get(), walk.mount));
    const UniqueFd destination_dir =
        DRAVON_TRY(open_beneath(destination_root.get(), relative, false));
    DRAVON_TRY_VOID(
        copy_directory_entries(source_dir.get(), destination_dir.get(), relative, walk));
  }
  for (const fs::path& point : walk.left_out) {
    restored.left_out_mount_points.push_back(source / point);
  }
  return restored;
}

}  // namespace dravon::sandbox
