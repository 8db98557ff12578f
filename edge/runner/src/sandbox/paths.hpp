#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"

// Path helpers of the sandbox: containment by components and descriptor-relative walks that
// never follow a symbolic link below their starting directory.
namespace dravon::sandbox::paths {

// Whether `path` begins with every component of `prefix` (never a string prefix).
[[nodiscard]] bool starts_with_components(const std::filesystem::path& path,
                                          const std::filesystem::path& prefix);

// Whether both paths have the same components.
[[nodiscard]] bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// `path` with the components of `prefix` removed; none when it does not start with them.
[[nodiscard]] std::optional<std::filesystem::path> strip_components(
    const std::filesystem::path& path, const std::filesystem::path& prefix);

// Opens a directory (following links in `path` itself), close-on-exec.
[[nodiscard]] std::expected<UniqueFd, int> open_directory(const std::filesystem::path& path);

// Opens base/relative one component at a time with O_NOFOLLOW, so a link anywhere below
// `base` fails with ELOOP. With `create`, missing components are made (0777).
[[nodiscard]] std::expected<UniqueFd, int> open_directory_beneath(
    int base_fd, const std::filesystem::path& relative, bool create);

// Gives this account's own open folder its owner's read, write and search permissions back when
// any is missing (an agent may have taken them away from a folder of its run); true when its
// mode was changed. Another account's folder is never changed.
bool restore_owner_access(int directory_fd);

// Opens the folder `name` of `parent` without following a link, to remove what is in it: one of
// this account's own that its owner may not list or enter is given its owner's access back
// first, and every folder opened gets it (restore_owner_access). A mount point (a folder on
// another mount than `parent`, a bind mount of the same file system included) is neither opened
// nor changed: EBUSY.
[[nodiscard]] std::expected<UniqueFd, int> open_directory_for_removal(int parent,
                                                                      const std::string& name);

// What a removal had to leave.
struct KeptEntries {
  int error = 0;  // the first errno that kept an entry
  // Every mount point met, relative to the folder emptied, in the order met; empty when none was.
  // What lies on another mount is never listed, changed or removed: the mount points and their
  // parents stay (mounts below a mount point are not seen).
  std::vector<std::filesystem::path> mount_points;
};

// Removes everything inside the open directory `directory_fd` (the directory itself stays),
// never following a link, never leaving the tree and never crossing into another mount: each
// step up is checked against the identity the directory had on the way down. Folders of this
// account are given their owner's access back on the way (open_directory_for_removal). Holds a
// fixed number of descriptors however deep the tree. What was kept stays.
[[nodiscard]] std::expected<void, KeptEntries> remove_contents_beneath(int directory_fd);

}  // namespace dravon::sandbox::paths
