#include "sandbox/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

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
    if (create && ::mkdirat(current.get(), name, 0777) != 0 && errno != EEXIST) {
      return std::unexpected(errno);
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

}  // namespace dravon::sandbox::paths
