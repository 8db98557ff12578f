#include "base/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <set>
#include <system_error>

#include "base/os/os.hpp"

namespace dravon::private_dir {

namespace fs = std::filesystem;

std::expected<void, int> create(const fs::path& path) {
  if (path.empty()) return std::unexpected(ENOENT);
  fs::path current;
  for (const fs::path& component : path) {
    if (component.empty()) continue;  // a final separator
    current /= component;
    if (::mkdir(current.c_str(), kFolderMode) == 0) {
      // The umask may have taken bits from the owner too: the mode is set as it is meant.
      if (::chmod(current.c_str(), kFolderMode) != 0) return std::unexpected(errno);
      continue;
    }
    const int error = errno;
    // A folder that exists may answer EACCES or EROFS rather than EEXIST where its parent is
    // not ours to write.
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return std::unexpected(ENOTDIR);
      continue;
    }
    return std::unexpected(error);
  }
  return {};
}

std::expected<void, int> create_at(int parent, const char* name) {
  if (::mkdirat(parent, name, kFolderMode) != 0) return std::unexpected(errno);
  // The mode is set through a descriptor: a link put in the folder's place since is not followed.
  const UniqueFd made(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made) return std::unexpected(errno);
  if (::fchmod(made.get(), kFolderMode) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> narrow(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno);
  }
  if (!S_ISDIR(info.st_mode)) return std::unexpected(ENOTDIR);
  const mode_t mode = info.st_mode & 07777;
  const OtherWriters writers = other_writers_at(path, info, true);
  // A group of the owner alone is the owner: what it may do is left as the owner chose. Named
  // entries of an ACL are not: the mode's group bits are then its mask, and clearing them takes
  // every named entry out of effect.
  const bool group_kept =
      (mode & 070) != 0 && !writers.acl_named && private_group_of(info.st_gid, info.st_uid);
  const mode_t taken = group_kept ? mode_t{007} : mode_t{077};
  if (writers.acl_named) {
    if (auto cleared = os::clear_named_acl(path.string()); !cleared) {
      return std::unexpected(cleared.error());
    }
  }
  if ((mode & taken) == 0) return {};
  if (::chmod(path.c_str(), mode & ~taken) != 0) return std::unexpected(errno);
  return {};
}

namespace {

FolderFault fault_of(fs::path path, const struct stat& info, bool above, bool foreign,
                     OtherWriters writers) {
  return FolderFault{
      std::move(path), info.st_uid, info.st_gid,       static_cast<mode_t>(info.st_mode & 07777),
      above,           foreign,     std::move(writers)};
}

}  // namespace

std::vector<FolderFault> faults_above(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error || path.empty()) return {};
  std::vector<FolderFault> faults;
  std::set<fs::path> judged;
  // A folder is judged once the walk looks into it: what it holds leads on to the path.
  const auto judge = [&](const fs::path& folder) {
    if (!judged.insert(folder).second) return;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || passes_as_shared(info)) return;
    OtherWriters writers = other_writers_at(folder, info, false);
    if (safe_to_pass(info, writers)) return;
    const uid_t own = ::geteuid();
    faults.push_back(
        fault_of(folder, info, true, info.st_uid != own && info.st_uid != 0, std::move(writers)));
  };
  const fs::path components = absolute.relative_path();
  std::deque<fs::path> pending(components.begin(), components.end());
  fs::path reached = absolute.root_path();
  int links = 0;
  while (!pending.empty()) {
    const fs::path name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      reached = reached.parent_path();  // `reached` holds no link: its parent is the real one
      continue;
    }
    judge(reached);
    const fs::path next = reached / name;
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) break;  // what is missing the runner makes its own
    if (S_ISLNK(info.st_mode)) {
      if (++links > 40) break;  // a loop: the system refuses the path as well
      const fs::path target = fs::read_symlink(next, error);
      if (error) break;
      if (target.is_absolute()) reached = target.root_path();
      const fs::path rest = target.relative_path();
      pending.insert(pending.begin(), rest.begin(), rest.end());
      continue;
    }
    if (!S_ISDIR(info.st_mode)) break;
    reached = next;
  }
  return faults;
}

std::vector<FolderFault> own_folder_faults(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  const bool foreign = info.st_uid != ::geteuid();
  OtherWriters writers = other_writers_at(path, info, true);
  if (!foreign && !writers.any()) return {};
  FolderFault fault = fault_of(path, info, false, foreign, std::move(writers));
  fault.owned = true;
  return {std::move(fault)};
}

std::vector<FolderFault> root_folder_faults(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  if (passes_as_shared(info)) return {};
  OtherWriters writers = other_writers_at(path, info, true);
  if (safe_to_pass(info, writers)) return {};
  const uid_t own = ::geteuid();
  return {fault_of(path, info, false, info.st_uid != own && info.st_uid != 0, std::move(writers))};
}

namespace {

// The name the system's temporary-folder lookup gives: the first of these that is set and not
// empty.
fs::path temporary_folder_name() {
  for (const char* variable : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return "/tmp";
}

}  // namespace

std::expected<fs::path, TemporaryFolderError> temporary_folder() {
  fs::path named = temporary_folder_name();
  std::vector<FolderFault> faults = faults_above(named);
  TemporaryFolderError failure{std::move(named), 0, std::move(faults)};
  struct stat info {};
  if (::stat(failure.path.c_str(), &info) != 0) {
    failure.error = errno;
  } else if (!S_ISDIR(info.st_mode)) {
    failure.error = ENOTDIR;
  } else {
    for (FolderFault& fault : root_folder_faults(failure.path)) {
      failure.faults.push_back(std::move(fault));
    }
  }
  if (failure.error == 0 && failure.faults.empty()) return std::move(failure.path);
  return std::unexpected(std::move(failure));
}

std::string describe(const TemporaryFolderError& error) {
  constexpr std::string_view kWhat = "临时目录";
  std::string text;
  if (error.error != 0) {
    text = describe(OwnFolderError{Refusal::kSystem, error.error, error.path, 0, 0, 0, {}}, kWhat);
  }
  const std::string listed = describe_faults({{error.faults, kWhat, "TMPDIR"}});
  if (!listed.empty()) text += (text.empty() ? "拒绝使用" : "；拒绝使用") + listed;
  return text;
}

namespace {

std::unexpected<OwnFolderError> own_folder_failure(int error, fs::path path) {
  return std::unexpected(OwnFolderError{Refusal::kSystem, error, std::move(path), 0, 0, 0, {}});
}

std::unexpected<OwnFolderError> own_folder_refusal(Refusal refusal, fs::path path,
                                                   const struct stat& info,
                                                   OtherWriters writers = {}) {
  return std::unexpected(OwnFolderError{refusal, 0, std::move(path), info.st_uid, info.st_gid,
                                        static_cast<mode_t>(info.st_mode & 07777),
                                        std::move(writers)});
}

}  // namespace

std::expected<UniqueFd, OwnFolderError> open_own_at(int base_fd, const fs::path& base,
                                                    const fs::path& relative, bool create) {
  UniqueFd current(::fcntl(base_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) return own_folder_failure(errno, base);
  const uid_t own = ::geteuid();
  fs::path reached = base;
  for (const fs::path& component : relative) {
    if (component.empty() || component == ".") continue;
    reached /= component;
    // Only plain names: the walk stays below the base.
    if (component == ".." || component.has_root_directory()) {
      return own_folder_failure(EINVAL, reached);
    }
    const char* name = component.c_str();
    bool made = false;
    int make_error = 0;
    if (create) {
      if (::mkdirat(current.get(), name, kFolderMode) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        make_error =
            errno;  // a folder that is there may answer EACCES where the parent is not ours
      }
    }
    UniqueFd next(::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!next) {
      const int open_error = errno;
      // What stands there says more than the error: a link, or what another account made (which
      // may not even be open to the runner).
      if (::fstatat(current.get(), name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) return own_folder_refusal(Refusal::kLink, reached, info);
        if (info.st_uid != own) return own_folder_refusal(Refusal::kOtherAccount, reached, info);
      }
      return own_folder_failure(make_error != 0 && open_error == ENOENT ? make_error : open_error,
                                reached);
    }
    if (::fstat(next.get(), &info) != 0) return own_folder_failure(errno, reached);
    if (info.st_uid != own) return own_folder_refusal(Refusal::kOtherAccount, reached, info);
    if (made) {
      // The umask may have taken bits from the owner too; set through the descriptor, so that
      // nothing put in its place since is changed.
      if (::fchmod(next.get(), kFolderMode) != 0) return own_folder_failure(errno, reached);
    } else if (OtherWriters writers = other_writers(next.get(), info); writers.any()) {
      return own_folder_refusal(Refusal::kWritableByOthers, reached, info, std::move(writers));
    }
    current = std::move(next);
  }
  return current;
}

std::expected<UniqueFd, OwnFolderError> open_own_root(const fs::path& root, bool create) {
  const auto open_root = [&] {
    return UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  };
  UniqueFd root_fd = open_root();
  if (!root_fd && errno == ENOENT && create) {
    if (auto made = private_dir::create(root); !made) return own_folder_failure(made.error(), root);
    root_fd = open_root();
  }
  if (!root_fd) return own_folder_failure(errno, root);
  // Judged on what was opened: whatever the path names by now, this folder is the one used.
  struct stat info {};
  if (::fstat(root_fd.get(), &info) != 0) return own_folder_failure(errno, root);
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    return own_folder_refusal(Refusal::kOtherAccount, root, info);
  }
  // Whoever may write into a folder without its sticky bit may rename what another put there.
  if (passes_as_shared(info)) return root_fd;
  if (OtherWriters writers = other_writers(root_fd.get(), info); !safe_to_pass(info, writers)) {
    return own_folder_refusal(Refusal::kWritableByOthers, root, info, std::move(writers));
  }
  return root_fd;
}

std::expected<void, OwnFolderError> makeable_folder(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return own_folder_failure(ENOTDIR, path);
    return {};
  }
  if (errno != ENOENT) return own_folder_failure(errno, path);
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) return own_folder_failure(error.value(), path);
  // The name led the system as far as a missing entry: the nearest folder on it that exists is
  // where the first one would be made.
  for (fs::path parent = absolute.parent_path();; parent = parent.parent_path()) {
    if (::stat(parent.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return own_folder_failure(ENOTDIR, parent);
      if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return own_folder_failure(errno, parent);
      }
      return {};
    }
    if (errno != ENOENT || parent == parent.parent_path()) return own_folder_failure(errno, parent);
  }
}

std::expected<UniqueFd, OwnFolderError> open_own(const fs::path& root, const fs::path& relative,
                                                 bool create) {
  auto root_fd = open_own_root(root, create);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  return open_own_at(root_fd->get(), root, relative, create);
}

}  // namespace dravon::private_dir
