#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// The mark a worker leaves on what it owns (its keepers' processes, its workspaces, its spill
// files), so that a later worker of the same installation can tell what a gone one left. Its text
// is "<pid>.<start time>.<pid namespace>.<state folder device>.<state folder inode>": the process,
// the namespace its pid means something in, and the installation, named by the identity of its
// state folder, set once per process.
namespace dravon::installation_mark {

// The identity of an installation's state folder.
struct InstallationFolder {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const InstallationFolder&, const InstallationFolder&) = default;
};

// Sets, once per process, the state folder of the installation whose worker this is. Setting the
// same folder again succeeds; EEXIST when another was set, ENOTDIR when it is no folder.
[[nodiscard]] std::expected<void, int> configure(const std::string& state_folder);

// The installation set, never destroyed once set; nothing before.
[[nodiscard]] std::optional<InstallationFolder> configured();

// A mark as its text carries it.
struct ProcessMark {
  pid_t pid = 0;
  std::uint64_t started = 0;
  std::uint64_t pid_namespace = 0;
  InstallationFolder installation;
};

[[nodiscard]] std::string mark_text(const ProcessMark& mark);

// Whether a mark may hold 0 in a part: where 0 is written for what was not known, a reader may
// take it as a value no scope matches or refuse the mark outright.
enum class ZeroParts { kAccepted, kRefused };

// The mark `text` holds: exactly five parts of digits, a pid of 2 or more within pid_t. None for
// anything else.
[[nodiscard]] std::optional<ProcessMark> parse_mark(std::string_view text, ZeroParts zeros);

// What marks are judged against: this process's pid namespace and installation.
struct MarkScope {
  std::uint64_t pid_namespace = 0;
  InstallationFolder installation;
};

// Nothing when the installation is not configured or this process's pid namespace is not known;
// then no mark is judged.
[[nodiscard]] std::optional<MarkScope> own_scope();

// Whether `mark` names a process of `scope` that no longer runs. Only a mark of this installation
// in this pid namespace is judged: there its pid means what it meant to the process marked. The
// process still runs while its pid names a process with its start time.
[[nodiscard]] bool names_gone_process(const ProcessMark& mark, const MarkScope& scope);

}  // namespace dravon::installation_mark
