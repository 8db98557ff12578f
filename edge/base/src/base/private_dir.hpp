#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>

// Folders that hold one account's state and work: what the program creates there is its owner's
// alone, whatever the umask, since home folders are often open to every account of the machine.
namespace dravon::private_dir {

inline constexpr mode_t kFolderMode = 0700;
inline constexpr mode_t kFileMode = 0600;

// Creates the path's missing folders, each with exactly kFolderMode; folders that already exist
// keep the mode their owner gave them. The error is an errno (ENOTDIR: a component is no folder).
[[nodiscard]] std::expected<void, int> create(const std::filesystem::path& path);

// Creates one folder `name` in the open folder `parent`, with exactly kFolderMode. The error is an
// errno, EEXIST when something is already there.
[[nodiscard]] std::expected<void, int> create_at(int parent, const char* name);

// Takes from an existing folder every permission of its group and of others (one left open by
// an earlier version); a missing folder is left missing.
[[nodiscard]] std::expected<void, int> narrow(const std::filesystem::path& path);

}  // namespace dravon::private_dir
