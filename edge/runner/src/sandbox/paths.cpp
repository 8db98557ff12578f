#include "sandbox/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "base/os/os.hpp"
#include "base/private_dir.hpp"

namespace dravon::sandbox::paths {

namespace {

// A trailing separator yields an empty element, which names nothing.
bool is_empty_component(const std::filesystem::path& component) { return component.empty(); }

}  // namespace

std::optional<std::filesystem::path> strip_components(const std::filesystem::path& path,
                                                      const std::filesystem::path& prefix) {
  auto it = path.begin();
  for (const auto& want : prefix) {
    if (is_empty_component(want)) continue;
    while (it != path.end() && is_empty_component(*it)) ++it;
    if (it == path.end() || *it != want) return std::nullopt;
    ++it;
  }
  std::filesystem::path rest;
  for (; it != path.end(); ++it) {
    if (!is_empty_component(*it)) rest /= *it;
  }
  return rest;
}

bool starts_with_components(const std::filesystem::path& path,
                            const std::filesystem::path& prefix) {
  return strip_components(path, prefix).has_value();
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto rest = strip_components(a, b);
  return rest && rest->empty();
}

std::expected<UniqueFd, int> open_directory(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return fd;
}

std::expected<UniqueFd, int> open_directory_beneath(int base_fd,
                                                    const std::filesystem::path& relative,
                                                    bool create) {
  UniqueFd current(::fcntl(base_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(errno);
  for (const auto& component : relative) {
    if (is_empty_component(component) || component == ".") continue;
    // Only plain names: the walk must stay below `base_fd`.
    if (component == ".." || component.has_root_directory()) return std::unexpected(EINVAL);
    const char* name = component.c_str();
    if (create) {
      if (auto made = private_dir::create_at(current.get(), name);
          !made && made.error() != EEXIST) {
        return std::unexpected(made.error());
      }
    }
    UniqueFd next(::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // Some systems report a link refused by O_NOFOLLOW|O_DIRECTORY as ENOTDIR; a link is
      // always ELOOP here so callers can tell it from a file in the way.
      const int error = errno;
      struct stat st {};
      if (error == ENOTDIR && ::fstatat(current.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return std::unexpected(ELOOP);
      }
      return std::unexpected(error);
    }
    current = std::move(next);
  }
  return current;
}

namespace {

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

std::expected<Identity, int> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return Identity{st.st_dev, st.st_ino};
}

// The names in an open directory, "." and ".." left out.
std::expected<std::vector<std::string>, int> list_names(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    ::close(copy);
    return std::unexpected(error);
  }
  ::rewinddir(dir);  // the copy shares its offset with earlier listings
  std::vector<std::string> names;
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (error != 0) return std::unexpected(error);
  return names;
}

// One directory on the way down: what it is, its name in its parent and what is left in it.
struct Level {
  Identity identity;
  std::string name;
  std::vector<std::string> pending;
};

}  // namespace

bool restore_owner_access(int directory_fd) {
  struct stat st {};
  if (::fstat(directory_fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & S_IRWXU) == S_IRWXU) {
    return false;
  }
  return ::fchmod(directory_fd, (st.st_mode & 07777) | S_IRWXU) == 0;
}

namespace {

// open_directory_for_removal with the mount of `parent` known (`parent_mount`).
std::expected<UniqueFd, int> open_for_removal_on(int parent, const std::string& name,
                                                 std::uint64_t parent_mount) {
  // A mount point is looked at by name first, so that nothing on its mount is even opened; the
  // folder opened is checked again below, in case one was mounted there between the two.
  const auto entry_mount = os::mount_id_at(parent, name.c_str());
  if (!entry_mount) return std::unexpected(entry_mount.error());
  if (*entry_mount != parent_mount) return std::unexpected(EBUSY);
  const auto open_it = [&] {
    return UniqueFd(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  };
  UniqueFd directory = open_it();
  if (!directory && errno == EACCES) {
    // A folder its owner may not list: changed by name, but never through a link (the change is
    // refused for one).
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid() &&
        ::fchmodat(parent, name.c_str(), (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) ==
            0) {
      directory = open_it();
    } else {
      errno = EACCES;
    }
  }
  if (!directory) return std::unexpected(errno);
  const auto mount = os::mount_id(directory.get());
  if (!mount) return std::unexpected(mount.error());
  if (*mount != parent_mount) return std::unexpected(EBUSY);
  (void)restore_owner_access(directory.get());
  return directory;
}

}  // namespace

std::expected<UniqueFd, int> open_directory_for_removal(int parent, const std::string& name) {
  const auto parent_mount = os::mount_id(parent);
  if (!parent_mount) return std::unexpected(parent_mount.error());
  return open_for_removal_on(parent, name, *parent_mount);
}

std::expected<void, KeptEntries> remove_contents_beneath(int directory_fd) {
  const auto failed = [](int error) { return std::unexpected(KeptEntries{error, {}}); };
  UniqueFd current(::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) return failed(errno);
  // Everything removed lies on this mount; what another mount holds is not the tree's.
  const auto mount = os::mount_id(current.get());
  if (!mount) return failed(mount.error());
  (void)restore_owner_access(current.get());
  auto top_identity = identity_of(current.get());
  if (!top_identity) return failed(top_identity.error());
  auto top_names = list_names(current.get());
  if (!top_names) return failed(top_names.error());
  std::vector<Level> levels;
  levels.push_back(Level{*top_identity, {}, std::move(*top_names)});
  KeptEntries kept;
  const auto note = [&](int error) {
    if (kept.error == 0) kept.error = error;
  };
  // A mount point met at `name` in the current folder: left as it is, and named.
  const auto note_mount_point = [&](const std::string& name) {
    note(EBUSY);
    std::filesystem::path& point = kept.mount_points.emplace_back();
    for (std::size_t i = 1; i < levels.size(); ++i) point /= levels[i].name;
    point /= name;
  };

  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.pending.empty()) {
      if (levels.size() == 1) break;
      // Back up through "..", which must be the directory this one was entered from; a tree
      // moved meanwhile is left alone rather than followed.
      UniqueFd parent(
          ::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!parent) return failed(errno);
      auto parent_identity = identity_of(parent.get());
      if (!parent_identity) return failed(parent_identity.error());
      if (*parent_identity != levels[levels.size() - 2].identity) return failed(EXDEV);
      const std::string name = std::move(level.name);
      levels.pop_back();
      current = std::move(parent);
      if (::unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        note(errno);
      }
      continue;
    }
    const std::string name = std::move(level.pending.back());
    level.pending.pop_back();
    struct stat st {};
    if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) note(errno);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(current.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        const int error = errno;
        // A file mounted over one of the tree's (a bind mount) cannot be unlinked: the system
        // refuses it as busy, and nothing of it changed.
        const auto entry_mount = os::mount_id_at(current.get(), name.c_str());
        if (error == EBUSY && entry_mount && *entry_mount != *mount) {
          note_mount_point(name);
        } else {
          note(error);
        }
      }
      continue;
    }
    auto opened = open_for_removal_on(current.get(), name, *mount);
    if (!opened) {
      if (opened.error() == EBUSY) {
        note_mount_point(name);
      } else {
        note(
            opened.error());  // swapped for a link or a file since it was looked at: never followed
      }
      continue;
    }
    UniqueFd child = std::move(*opened);
    auto child_identity = identity_of(child.get());
    if (!child_identity) {
      note(child_identity.error());
      continue;
    }
    auto names = list_names(child.get());
    if (!names) {
      note(names.error());
      continue;
    }
    levels.push_back(Level{*child_identity, name, std::move(*names)});
    current = std::move(child);
  }
  if (kept.error != 0) return std::unexpected(std::move(kept));
  return {};
}

}  // namespace dravon::sandbox::paths
