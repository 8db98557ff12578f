#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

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

// Why a folder below a root that several accounts may share (mode 1777) is not the runner's to
// use: whatever another account made there first, it could rename or replace under the runner.
enum class Refusal {
  kSystem,            // the folder could not be made or opened: `error`
  kLink,              // a symbolic link stands in its place
  kOtherAccount,      // it belongs to another account
  kWritableByOthers,  // the runner's own, but its group or others may write into it
};

struct OwnFolderError {
  Refusal refusal = Refusal::kSystem;
  int error = 0;               // the errno of kSystem
  std::filesystem::path path;  // the folder refused, or the one that could not be had
  uid_t owner = 0;             // what it belongs to (all but kSystem)
  mode_t mode = 0;             // its permission bits (all but kSystem)
};

// Opens a root the runner keeps its work in (a link the user made in its place is followed). It is
// used only when it belongs to this process's effective account or to root, and no other account
// can rename or remove what is in it: its group and others may not write into it, or only with
// the sticky bit set (as in a folder every account shares). Any other is refused (kOtherAccount,
// kWritableByOthers) and left as it is. With `create`, a missing root is made with its missing
// parents, each exactly kFolderMode.
[[nodiscard]] std::expected<UniqueFd, OwnFolderError> open_own_root(
    const std::filesystem::path& root, bool create);

// Opens `root`/`relative`: the root as open_own_root does, then one folder at a time below it,
// never following a link there. With `create`, missing folders are made, exactly kFolderMode.
// Every folder below the root, made now or there already, must belong to this process's effective
// account and be writable by nobody else; one that is not is refused and left as it is, never used
// or changed. The descriptor is of the last folder (of the root when `relative` is empty).
[[nodiscard]] std::expected<UniqueFd, OwnFolderError> open_own(
    const std::filesystem::path& root, const std::filesystem::path& relative, bool create);
// The same from an open folder, `base` naming it in errors.
[[nodiscard]] std::expected<UniqueFd, OwnFolderError> open_own_at(
    int base_fd, const std::filesystem::path& base, const std::filesystem::path& relative,
    bool create);

// Whether the error is a refusal (kLink, kOtherAccount, kWritableByOthers) rather than a failure.
[[nodiscard]] inline bool refused(const OwnFolderError& error) {
  return error.refusal != Refusal::kSystem;
}

// One sentence naming the folder (`what` says what it is for, "工作区目录") and why it was not
// used: its owner (account name and uid) and mode, or the system's error.
[[nodiscard]] std::string describe(const OwnFolderError& error, std::string_view what);

// "name（uid）", or the number alone for an account the system does not name.
[[nodiscard]] std::string account_label(uid_t uid);

}  // namespace dravon::private_dir
