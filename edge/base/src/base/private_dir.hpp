#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Takes from an existing folder every permission of others, and of its group unless that group is
// its owner's alone (one left open by an earlier version); named entries of its ACL lose theirs
// too. A missing folder is left missing.
[[nodiscard]] std::expected<void, int> narrow(const std::filesystem::path& path);

// How a group stands to the account that owns a folder.
enum class GroupStanding : std::uint8_t {
  kOwnersAlone,  // every entry the system has for it lists no other account, and no other account
                 // has it as its primary group: the private group many systems give each account
  kShared,       // another account belongs to it
  kSubordinate,  // another account's subordinate gid range (/etc/subgid) holds it: that account
                 // may take it in a user namespace of its own (newgidmap)
  kJoinable,     // no other account is listed, but any may take it: a group password is set, or a
                 // login's grant (pam_group's group.conf) gives it to every account or to a pattern
  kUnlisted,     // the account or group database cannot be listed whole (a directory service):
                 // another account could belong to it unseen
  kUnknown,      // it has no entry, the owner has none, or the owner does not belong to it
};

// Why a source of the account and group databases cannot be taken at its word.
enum class Doubt {
  kUnread,      // it could not be read: the system's error says why
  kElsewhere,   // it sends the databases to a source that is not listed here (a module, a service)
  kNumberForm,  // a number in it is written in a form the system's tools may read otherwise
  kUnclear,     // it is not read with certainty as the system reads it
};

// A source of the account and group databases that could not be read or trusted: its path,
// whether it is a folder, and why; the system's error where it could not be read, and where one
// line of it is at fault, that line (its number from 1, its text and the account it names, if
// any).
struct DoubtedSource {
  std::string path;
  bool folder = false;
  int error = 0;
  Doubt doubt = Doubt::kUnread;
  std::size_t line_number = 0;
  std::string line = {};
  std::string account = {};
  bool operator==(const DoubtedSource&) const = default;
};

// What the account and group databases say of a group: the accounts its entries list (every
// entry of its gid, as two groups may share one), those whose primary group it is, whether the
// databases could be listed whole, whether accounts no list names may take it (a group password,
// a login's grant to more than one account), the accounts other than the one asked about whose
// subordinate gid range holds it (as /etc/subgid names them), and the first source that could not
// be read or trusted, where one could not.
struct GroupFacts {
  std::vector<std::string> members;
  std::vector<uid_t> primary_of;
  bool listed_whole = true;
  bool open_to_others = false;
  std::vector<std::string> subordinate_to = {};
  std::optional<DoubtedSource> doubted = {};
};

// How the group stands to `owner` (`owner_name`, empty when the account has no name).
[[nodiscard]] GroupStanding group_standing(const GroupFacts& group, uid_t owner,
                                           std::string_view owner_name);

// How a group stands, with what names the cause: the accounts whose range holds it
// (kSubordinate) and the source that could not be read or trusted (kUnlisted, where one is
// known).
struct GroupJudgement {
  GroupStanding standing = GroupStanding::kUnknown;
  std::vector<std::string> subordinate_to;
  std::optional<DoubtedSource> doubted;
};

// The same, asked of the system; kUnknown when the gid has no entry.
[[nodiscard]] GroupJudgement group_judgement_of(gid_t group, uid_t owner);
[[nodiscard]] GroupStanding group_standing_of(gid_t group, uid_t owner);
// Whether it is kOwnersAlone.
[[nodiscard]] bool private_group_of(gid_t group, uid_t owner);

// An entry of a folder's ACL that lets an account or group other than its owner write into it.
struct AclWriter {
  bool group = false;  // a group rather than an account
  std::uint32_t id = 0;
  GroupStanding standing = GroupStanding::kShared;  // of a group
};

// Who besides its owner may write into a folder, by every means the system grants.
struct OtherWriters {
  bool others = false;  // every account, by the mode's bits
  bool group = false;   // its group, and that group is not its owner's alone
  // How its group stands to the owner when that group may write (with an ACL, its group entry
  // under the mask: the mode's group bits then show the mask).
  GroupStanding group_standing = GroupStanding::kOwnersAlone;
  // What names that standing's cause (see GroupJudgement).
  std::vector<std::string> group_subordinate_to;
  std::optional<DoubtedSource> group_doubted;
  std::vector<AclWriter> acl;  // named entries of its access ACL that may write
  // Named entries of its access ACL that grant anything at all, the owner's own left out.
  bool acl_named = false;

  [[nodiscard]] bool any() const { return others || group || !acl.empty(); }
};

// Who besides the owner may write into the folder `info` describes, opened as `fd` or named by
// `path` (a link followed or not): the mode's bits, its group (unless its owner's alone) and the
// named entries of its access ACL. Where the file system keeps no ACL the mode's bits decide.
[[nodiscard]] OtherWriters other_writers(int fd, const struct stat& info);
[[nodiscard]] OtherWriters other_writers_at(const std::filesystem::path& path,
                                            const struct stat& info, bool follow);

// Whether a folder on the way to the runner's own may hold them: it belongs to root or to this
// process's effective account and nobody else may write into it, or only with the sticky bit set
// (a folder every account shares, where none may rename what another put there).
[[nodiscard]] bool safe_to_pass(const struct stat& info, const OtherWriters& writers);
// Whether it is safe_to_pass whoever else may write into it: root's or this process's effective
// account's, with the sticky bit. Nothing more need be asked of such a folder.
[[nodiscard]] bool passes_as_shared(const struct stat& info);

// A folder another account could change, and what it is to the runner.
struct FolderFault {
  std::filesystem::path path;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;       // its permission bits
  bool above = false;    // a folder above the one used rather than that one
  bool foreign = false;  // its owner is not an account it may belong to
  OtherWriters writers;  // who else may write into it
  // It must be the account's own: neither root's ownership nor the sticky bit makes it safe.
  bool owned = false;
};

// Every folder the system passes through to reach `path` (made absolute from the working folder),
// up to the last that exists: links are followed as the system follows them, and the folders
// holding those links count too; `path` itself does not. Those that are not safe_to_pass, in the
// order met, each once.
[[nodiscard]] std::vector<FolderFault> faults_above(const std::filesystem::path& path);

// A folder the runner's account keeps its own state in (links followed): nothing when it is
// missing or is that account's own that nobody else may write (only_owner_writes).
[[nodiscard]] std::vector<FolderFault> own_folder_faults(const std::filesystem::path& path);

// A root the runner keeps its work in, or a folder it shares with others (links followed): nothing
// when it is missing or safe_to_pass.
[[nodiscard]] std::vector<FolderFault> root_folder_faults(const std::filesystem::path& path);

// Why the temporary folder is not used.
struct TemporaryFolderError {
  std::filesystem::path path;  // the folder named
  // The system's error when the name leads to no folder (ENOTDIR where something else stands);
  // 0 when it is a folder.
  int error = 0;
  // It, when it is a folder, and every folder on the way to it that is not safe_to_pass: a
  // missing one could be made by whoever may write where it would be.
  std::vector<FolderFault> faults;
};

// The temporary folder ($TMPDIR, else /tmp) when it is a folder, and it and every folder above it
// are safe_to_pass. An empty variable counts as unset, as most programs take it.
[[nodiscard]] std::expected<std::filesystem::path, TemporaryFolderError> temporary_folder();

// What the error says, each reason one clause joined by "；": the folder that is no folder with
// the system's error ("临时目录 … 无法使用：…"), then "拒绝使用" and each folder at fault.
[[nodiscard]] std::string describe(const TemporaryFolderError& error);

// Permission bits as "0755".
[[nodiscard]] std::string mode_text(mode_t mode);

// One clause naming the folder (`what` says what it is for, "配置目录"), its owner, group and mode,
// who else could change it and how, and the command that mends it: every path in it quoted for the
// shell, never one that takes write from a folder with the sticky bit (it is shared on purpose).
// Where no command can mend it, and `setting` names the variable that puts the folder elsewhere
// ("TMPDIR"), the clause offers a folder of the account's own instead.
[[nodiscard]] std::string describe_fault(const FolderFault& fault, std::string_view what,
                                         std::string_view setting = {});

// Folders at fault on the way to one folder the runner uses: what a refusal calls that folder
// ("临时目录") and the variable that puts it elsewhere (empty when none does).
struct FaultsOfUse {
  std::vector<FolderFault> faults;
  std::string_view what;
  std::string_view setting;
};

// Every folder at fault as describe_fault names it, each once, joined by "；". Where `/` belongs to
// an account outside this user namespace no setting can avoid it, and none is offered.
[[nodiscard]] std::string describe_faults(const std::vector<FaultsOfUse>& uses);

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
  gid_t group = 0;             // its group (all but kSystem)
  mode_t mode = 0;             // its permission bits (all but kSystem)
  OtherWriters writers;        // who else may write into it (kWritableByOthers)
};

// Opens a root the runner keeps its work in (a link the user made in its place is followed). It is
// used only when it is safe_to_pass: it belongs to this process's effective account or to root,
// and no other account can rename or remove what is in it. Any other is refused (kOtherAccount,
// kWritableByOthers) and left as it is. With `create`, a missing root is made with its missing
// parents, each exactly kFolderMode.
[[nodiscard]] std::expected<UniqueFd, OwnFolderError> open_own_root(
    const std::filesystem::path& root, bool create);

// Opens `root`/`relative`: the root as open_own_root does, then one folder at a time below it,
// never following a link there. With `create`, missing folders are made, exactly kFolderMode.
// Every folder below the root, made now or there already, must belong to this process's effective
// account and be writable by nobody else (only_owner_writes); one that is not is refused and left
// as it is, never used or changed. The descriptor is of the last folder (of the root when
// `relative` is empty).
[[nodiscard]] std::expected<UniqueFd, OwnFolderError> open_own(
    const std::filesystem::path& root, const std::filesystem::path& relative, bool create);
// The same from an open folder, `base` naming it in errors.
[[nodiscard]] std::expected<UniqueFd, OwnFolderError> open_own_at(
    int base_fd, const std::filesystem::path& base, const std::filesystem::path& relative,
    bool create);

// Whether `path` is a folder, or one that create() could make: the system's error and the path it
// concerns otherwise (always kSystem). A name that leads to something other than a folder is
// ENOTDIR; where it is missing, the nearest folder that exists must let this process make one in
// it, which is asked of the system without making anything.
[[nodiscard]] std::expected<void, OwnFolderError> makeable_folder(
    const std::filesystem::path& path);

// Whether the error is a refusal (kLink, kOtherAccount, kWritableByOthers) rather than a failure.
[[nodiscard]] inline bool refused(const OwnFolderError& error) {
  return error.refusal != Refusal::kSystem;
}

// One sentence naming the folder (`what` says what it is for, "工作区目录") and why it was not
// used: its owner (account name and uid) and mode, or the system's error.
[[nodiscard]] std::string describe(const OwnFolderError& error, std::string_view what);

// The account's name, when the system names it.
[[nodiscard]] std::optional<std::string> account_name(uid_t uid);

// The group's name, when the system names it.
[[nodiscard]] std::optional<std::string> group_name(gid_t gid);

// "name（uid）", or the number alone for an account the system does not name.
[[nodiscard]] std::string account_label(uid_t uid);

// The account as a command names it (chown): its name as one word of the shell, or its number
// where it has no name or one no command can hold.
[[nodiscard]] std::string account_word(uid_t uid);

}  // namespace dravon::private_dir
