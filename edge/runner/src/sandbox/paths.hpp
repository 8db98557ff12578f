#pragma once

#include <expected>
#include <filesystem>
#include <optional>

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

// Removes everything inside the open directory `directory_fd` (the directory itself stays),
// never following a link and never leaving the tree: each step up is checked against the
// identity the directory had on the way down. Holds a fixed number of descriptors however deep
// the tree. On failure, the first errno that kept an entry; what was kept stays.
[[nodiscard]] std::expected<void, int> remove_contents_beneath(int directory_fd);

}  // namespace dravon::sandbox::paths
