#include "base/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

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
  if (::fchmodat(parent, name, kFolderMode, 0) != 0) return std::unexpected(errno);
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
  if ((mode & 077) == 0) return {};
  if (::chmod(path.c_str(), mode & ~mode_t{077}) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace dravon::private_dir
