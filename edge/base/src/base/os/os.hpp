#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What differs between macOS and Linux, behind one interface.
namespace dravon::os {

// Absolute path of the running executable. Once an update has replaced the file at that path,
// the path (now naming the new program) all the same, as on macOS.
[[nodiscard]] std::expected<std::string, int> own_executable_path();

// Absolute path of the executable of another process.
[[nodiscard]] std::expected<std::string, int> executable_path_of(pid_t pid);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Credentials of the process at the other end of a connected Unix-domain socket.
[[nodiscard]] std::expected<PeerCredentials, int> peer_credentials(int socket_fd);

// The account owning the other end of a connected loopback TCP socket: the socket whose own
// address is this one's peer. Linux asks the kernel's socket table for that one socket
// (sock_diag, tens of microseconds; reading /proc/net/tcp whole takes milliseconds with a few
// hundred sockets open). ENOENT when the table lists no such socket with an owner: it is gone, or
// no process holds it any more (a closed peer's remnant, in any closing state). macOS tells no
// owner (ENOTSUP): its socket list carries one, but only in a private structure layout.
[[nodiscard]] std::expected<uid_t, int> tcp_peer_owner(int socket_fd);

// What the system says about a running (or not yet reaped) process.
struct ProcessStatus {
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  // When the process started, in a unit that is only compared for equality: a reused pid gets a
  // different value (Linux: clock ticks since boot; macOS: microseconds since the epoch).
  std::uint64_t start_time = 0;
  // Exited, every thread of it, and waiting for its parent to reap it.
  bool zombie = false;
  // On its way out, a zombie included. From the moment a process begins to exit, an orphan of
  // its descendants passes it by for the next reaper up, though it may take a while yet (its
  // memory freed, its files closed) to become a zombie.
  bool exiting = false;
  // Stopped by a signal (SIGSTOP and the like) until it is continued.
  bool stopped = false;
};

// ESRCH when no such process exists.
[[nodiscard]] std::expected<ProcessStatus, int> process_status(pid_t pid);
// The present on the clock of `ProcessStatus::start_time`, so that a moment can be set against when
// a process started: a process whose start time is earlier than it had started by then (Linux's
// clock ticks are 10 ms long, so one that started within the same tick cannot be told).
[[nodiscard]] std::uint64_t process_clock_now();

// The account a process runs as: its real and its effective user.
struct ProcessAccount {
  uid_t real = 0;
  uid_t effective = 0;
};
[[nodiscard]] std::expected<ProcessAccount, int> process_account(pid_t pid);

// The pid namespace a process is in, as a number equal for every process of that namespace
// (Linux: the namespace's inode; macOS has a single one, 1). The process listings show the pids
// of the system's own /proc; `own_pid_namespace` fails (EXDEV) when that /proc belongs to another
// pid namespace than this process, whose numbers then name other processes than its own do.
[[nodiscard]] std::expected<std::uint64_t, int> pid_namespace_of(pid_t pid);
[[nodiscard]] std::expected<std::uint64_t, int> own_pid_namespace();

// Whether a process holds a descriptor of the file with this device and inode open. ESRCH once it
// is gone; a refusal (EACCES, EPERM) for a process whose descriptors this one may not see.
[[nodiscard]] std::expected<bool, int> holds_open_file(pid_t pid, dev_t device, ino_t inode);

// The direct children of a process, in no particular order.
[[nodiscard]] std::expected<std::vector<pid_t>, int> child_processes(pid_t pid);

// Every process the system lists now, in no particular order.
[[nodiscard]] std::expected<std::vector<pid_t>, int> all_processes();

// The value of the environment variable `name` that a process was started with (what it set
// later is not seen); ENOENT when it had none, ESRCH once it is gone, and a refusal (EACCES,
// EPERM) for another account's process.
[[nodiscard]] std::expected<std::string, int> started_environment_value(pid_t pid,
                                                                        std::string_view name);

// Makes this process the reaper of orphans among its descendants, so they stay its descendants
// (Linux only; elsewhere orphans go to init and ENOTSUP is returned).
[[nodiscard]] std::expected<void, int> adopt_orphaned_descendants();

// A number for the mount a file lies on: the same for everything on one mount and different for
// each mount, two mounts of one file system (a bind mount) included. Linux gives the mount's id
// (statx, else the descriptor's /proc fdinfo); macOS, where every mount has a device number of its
// own, that number.
[[nodiscard]] std::expected<std::uint64_t, int> mount_id(int fd);
// The same for the entry `name` of the open folder `folder`, without following a link: for a mount
// point, the mount on it (what the entry leads to).
[[nodiscard]] std::expected<std::uint64_t, int> mount_id_at(int folder, const char* name);

// What a file's access-control list grants beyond its mode's bits, as far as the system applies it.
struct AclEntry {
  enum class Kind : std::uint8_t { kUser, kGroup };
  Kind kind = Kind::kUser;
  std::uint32_t id = 0;
  bool write = false;  // it may write (add, remove or rename entries of a folder)
};
struct AccessAcl {
  // What the owning group may write by the list (Linux: its entry under the mask, which the mode's
  // group bits then show in place of the group's own); nothing when the mode's bits tell.
  std::optional<bool> owning_group_writes;
  // The entries naming an account or a group that grant anything in effect (Linux: under the
  // mask), the owner's own included.
  std::vector<AclEntry> named;
};
// The file's access ACL (a link is followed or not); nothing when it has none beyond its mode, or
// its file system keeps none or it cannot be read: the mode's bits then decide. A default ACL
// grants nothing on the folder itself and is not read.
[[nodiscard]] std::optional<AccessAcl> access_acl(int fd);
[[nodiscard]] std::optional<AccessAcl> access_acl_at(const std::string& path, bool follow);
// Takes every named entry of the file's ACL out of effect: on Linux chmod does it by clearing the
// mask (the mode's group bits), so there is nothing to do here; macOS removes its extended ACL.
[[nodiscard]] std::expected<void, int> clear_named_acl(const std::string& path);

// Whether the account (or group) is one this process's user namespace does not map: an owner
// outside it, which the system shows as the overflow id (65534). Always false on macOS and in the
// initial namespace.
[[nodiscard]] bool outside_user_namespace(uid_t uid);
[[nodiscard]] bool group_outside_user_namespace(gid_t gid);

// Flushes file data to stable storage (F_FULLFSYNC on macOS).
[[nodiscard]] std::expected<void, int> durable_flush(int fd);

}  // namespace dravon::os
