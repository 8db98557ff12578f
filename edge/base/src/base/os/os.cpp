#include "base/os/os.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#ifndef __APPLE__
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/prctl.h>

#include "base/unique_fd.hpp"
#endif

#ifdef __APPLE__
#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/sysctl.h>
#include <sys/ucred.h>
#endif

namespace dravon::os {

namespace {

#ifndef __APPLE__
std::expected<std::string, int> read_link(const std::string& path) {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < buf.size()) {
      return std::string(buf.data(), static_cast<std::size_t>(n));
    }
    buf.resize(buf.size() * 2);
  }
}

// A small /proc file read whole.
std::expected<std::string, int> read_proc_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno == ENOENT ? ESRCH : errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno == ESRCH ? ESRCH : errno);
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// Whitespace-separated numbers, as /proc's children files hold them.
void append_pids(std::string_view text, std::vector<pid_t>& out) {
  while (!text.empty()) {
    const std::size_t start = text.find_first_not_of(" \n");
    if (start == std::string_view::npos) return;
    text.remove_prefix(start);
    const std::size_t end = std::min(text.find_first_of(" \n"), text.size());
    pid_t pid = 0;
    if (parse_number(text.substr(0, end), pid) && pid > 0) out.push_back(pid);
    text.remove_prefix(end);
  }
}

// Every process whose parent is `parent`, by reading each /proc/PID/stat: for kernels without
// the per-task children files.
std::expected<std::vector<pid_t>, int> children_by_scan(pid_t parent) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::unexpected(errno);
  std::vector<pid_t> children;
  while (const dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    if (!parse_number(std::string_view(entry->d_name), pid) || pid <= 0) continue;
    const auto status = process_status(pid);
    if (status && status->parent == parent) children.push_back(pid);
  }
  ::closedir(dir);
  return children;
}
#endif

#ifdef __APPLE__
// A libproc listing of pids (`list(buffer, bytes)` answers how many it wrote), its buffer grown
// until the answer fits with room to spare.
template <typename List>
std::expected<std::vector<pid_t>, int> grown_listing(std::size_t first, int failure, List list) {
  std::vector<pid_t> pids(first);
  for (;;) {
    const int count = list(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    if (count < 0) return std::unexpected(errno != 0 ? errno : failure);
    if (static_cast<std::size_t>(count) < pids.size()) {
      pids.resize(static_cast<std::size_t>(count));
      return pids;
    }
    pids.resize(pids.size() * 2);
  }
}
#endif

}  // namespace

std::uint64_t process_clock_now() {
#ifdef __APPLE__
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_usec);
#else
  // The kernel counts a process's start in clock ticks of the boot-time clock.
  struct timespec now {};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * ticks +
         static_cast<std::uint64_t>(now.tv_nsec) * ticks / 1000000000u;
#endif
}

std::expected<ProcessStatus, int> process_status(pid_t pid) {
  if (pid <= 0) return std::unexpected(EINVAL);
#ifdef __APPLE__
  struct proc_bsdinfo info {};
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) {
    return std::unexpected(errno != 0 ? errno : ESRCH);
  }
  ProcessStatus status;
  status.parent = static_cast<pid_t>(info.pbi_ppid);
  status.group = static_cast<pid_t>(info.pbi_pgid);
  status.session = ::getsid(pid);
  status.start_time = static_cast<std::uint64_t>(info.pbi_start_tvsec) * 1000000u +
                      static_cast<std::uint64_t>(info.pbi_start_tvusec);
  status.zombie = info.pbi_status == SZOMB;
  // Orphans are never handed past a process here, so its last moments need no telling apart.
  status.exiting = status.zombie;
  status.stopped = info.pbi_status == SSTOP;
  return status;
#else
  const auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::unexpected(text.error());
  // The command name in parentheses may hold spaces and parentheses of its own; the fields
  // after the last ')' start with the state (field 3).
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::unexpected(EINVAL);
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  while (fields.size() < 20) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  ProcessStatus status;
  unsigned int flags = 0;
  if (fields.size() < 20 || !parse_number(fields[1], status.parent) ||
      !parse_number(fields[2], status.group) || !parse_number(fields[3], status.session) ||
      !parse_number(fields[6], flags) || !parse_number(fields[19], status.start_time)) {
    return std::unexpected(EINVAL);
  }
  // A process whose first thread has ended reads as a zombie while its other threads run on,
  // still holding its files and locks: it has exited only once no other thread is left.
  unsigned int threads = 0;
  if (!parse_number(fields[17], threads)) return std::unexpected(EINVAL);
  status.zombie = (fields[0] == "Z" || fields[0] == "X") && threads <= 1;
  // The kernel's PF_EXITING, set as the exit begins; the state letter changes only at its end.
  constexpr unsigned int kExitingFlag = 0x4;
  status.exiting = status.zombie || (flags & kExitingFlag) != 0;
  // "t" is a stop under a debugger, which is not counted.
  status.stopped = fields[0] == "T";
  return status;
#endif
}

std::expected<ProcessAccount, int> process_account(pid_t pid) {
  if (pid <= 0) return std::unexpected(EINVAL);
#ifdef __APPLE__
  struct proc_bsdinfo info {};
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) {
    return std::unexpected(errno != 0 ? errno : ESRCH);
  }
  return ProcessAccount{static_cast<uid_t>(info.pbi_ruid), static_cast<uid_t>(info.pbi_uid)};
#else
  const auto text = read_proc_file("/proc/" + std::to_string(pid) + "/status");
  if (!text) return std::unexpected(text.error());
  // "Uid:" then the real, effective, saved and file-system users.
  constexpr std::string_view kUidLine = "\nUid:";
  const std::size_t at = text->find(kUidLine);
  if (at == std::string::npos) return std::unexpected(EINVAL);
  std::string_view rest = std::string_view(*text).substr(at + kUidLine.size());
  uid_t users[2] = {};
  for (uid_t& user : users) {
    const std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::unexpected(EINVAL);
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \t\n"), rest.size());
    if (!parse_number(rest.substr(0, end), user)) return std::unexpected(EINVAL);
    rest.remove_prefix(end);
  }
  return ProcessAccount{users[0], users[1]};
#endif
}

std::expected<std::uint64_t, int> pid_namespace_of(pid_t pid) {
  if (pid <= 0) return std::unexpected(EINVAL);
#ifdef __APPLE__
  const auto status = process_status(pid);
  if (!status) return std::unexpected(status.error());
  return 1;
#else
  struct stat info {};
  if (::stat(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), &info) != 0) {
    return std::unexpected(errno == ENOENT ? ESRCH : errno);
  }
  return static_cast<std::uint64_t>(info.st_ino);
#endif
}

std::expected<std::uint64_t, int> own_pid_namespace() {
#ifdef __APPLE__
  return 1;
#else
  // /proc shows pids as the namespace it was mounted for sees them; only where that is this
  // process's own does /proc/self name this process by its own pid.
  const auto self = read_link("/proc/self");
  if (!self || *self != std::to_string(::getpid())) return std::unexpected(EXDEV);
  return pid_namespace_of(::getpid());
#endif
}

std::expected<bool, int> holds_open_file(pid_t pid, dev_t device, ino_t inode) {
  if (pid <= 0) return std::unexpected(EINVAL);
#ifdef __APPLE__
  const int bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (bytes <= 0) return std::unexpected(errno != 0 ? errno : ESRCH);
  // Room for descriptors opened between the two calls; more than that are not looked at.
  std::vector<proc_fdinfo> descriptors(static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo) + 32);
  const int listed = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, descriptors.data(),
                                    static_cast<int>(descriptors.size() * sizeof(proc_fdinfo)));
  if (listed <= 0) return std::unexpected(errno != 0 ? errno : ESRCH);
  descriptors.resize(static_cast<std::size_t>(listed) / sizeof(proc_fdinfo));
  for (const proc_fdinfo& descriptor : descriptors) {
    if (descriptor.proc_fdtype != PROX_FDTYPE_VNODE) continue;
    vnode_fdinfo info{};
    if (::proc_pidfdinfo(pid, descriptor.proc_fd, PROC_PIDFDVNODEINFO, &info, sizeof info) !=
        sizeof info) {
      continue;  // closed meanwhile
    }
    if (static_cast<dev_t>(info.pvi.vi_stat.vst_dev) == device &&
        static_cast<ino_t>(info.pvi.vi_stat.vst_ino) == inode) {
      return true;
    }
  }
  return false;
#else
  const std::string descriptors = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(descriptors.c_str());
  if (dir == nullptr) return std::unexpected(errno == ENOENT ? ESRCH : errno);
  bool held = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // Each entry leads to what the descriptor holds, wherever its path now leads.
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, 0) != 0) continue;  // closed meanwhile
    if (info.st_dev == device && info.st_ino == inode) {
      held = true;
      break;
    }
  }
  ::closedir(dir);
  return held;
#endif
}

std::expected<std::vector<pid_t>, int> child_processes(pid_t pid) {
  if (pid <= 0) return std::unexpected(EINVAL);
#ifdef __APPLE__
  return grown_listing(64, ESRCH, [pid](pid_t* buffer, int bytes) {
    return ::proc_listchildpids(pid, buffer, bytes);
  });
#else
  // Each thread lists the children it forked (and the orphans handed to it).
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return std::unexpected(errno == ENOENT ? ESRCH : errno);
  std::vector<pid_t> children;
  bool listed = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const auto text = read_proc_file(tasks + "/" + entry->d_name + "/children");
    if (!text) continue;  // the thread ended meanwhile, or the kernel keeps no such file
    listed = true;
    append_pids(*text, children);
  }
  ::closedir(dir);
  if (!listed) return children_by_scan(pid);
  return children;
#endif
}

std::expected<std::vector<pid_t>, int> all_processes() {
#ifdef __APPLE__
  return grown_listing(1024, EIO,
                       [](pid_t* buffer, int bytes) { return ::proc_listallpids(buffer, bytes); });
#else
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::unexpected(errno);
  std::vector<pid_t> pids;
  while (const dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    if (parse_number(std::string_view(entry->d_name), pid) && pid > 0) pids.push_back(pid);
  }
  ::closedir(dir);
  return pids;
#endif
}

std::expected<std::string, int> started_environment_value(pid_t pid, std::string_view name) {
  if (pid <= 0) return std::unexpected(EINVAL);
#ifdef __APPLE__
  // The argument area: the argument count, the executable's path, padding, the arguments, then
  // the environment, each entry ending in a zero byte.
  int request[3] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
  int most = 0;
  std::size_t size = sizeof most;
  int maxargs[2] = {CTL_KERN, KERN_ARGMAX};
  if (::sysctl(maxargs, 2, &most, &size, nullptr, 0) != 0) return std::unexpected(errno);
  std::string area(static_cast<std::size_t>(most), '\0');
  size = area.size();
  if (::sysctl(request, 3, area.data(), &size, nullptr, 0) != 0) return std::unexpected(errno);
  area.resize(size);
  int argc = 0;
  if (area.size() < sizeof argc) return std::unexpected(EINVAL);
  std::memcpy(&argc, area.data(), sizeof argc);
  std::size_t at = area.find('\0', sizeof argc);  // the end of the executable's path
  if (at == std::string::npos) return std::unexpected(ENOENT);
  at = area.find_first_not_of('\0', at);
  for (int skipped = 0; skipped < argc && at != std::string::npos; ++skipped) {
    at = area.find('\0', at);
    if (at != std::string::npos) ++at;
  }
  const std::string_view entries =
      at == std::string::npos ? std::string_view() : std::string_view(area).substr(at);
#else
  const auto text = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
  if (!text) return std::unexpected(text.error());
  const std::string_view entries = *text;
#endif
  std::size_t start = 0;
  while (start < entries.size()) {
    std::size_t end = entries.find('\0', start);
    if (end == std::string_view::npos) end = entries.size();
    const std::string_view entry = entries.substr(start, end - start);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    start = end + 1;
  }
  return std::unexpected(ENOENT);
}

std::expected<void, int> adopt_orphaned_descendants() {
#ifdef __APPLE__
  return std::unexpected(ENOTSUP);
#else
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return std::unexpected(errno);
  return {};
#endif
}

std::expected<std::string, int> own_executable_path() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::unexpected(ENAMETOOLONG);
  char resolved[PATH_MAX];
  if (::realpath(buf.data(), resolved) == nullptr) return std::unexpected(errno);
  return std::string(resolved);
#else
  auto path = read_link("/proc/self/exe");
  // The kernel marks a file that was replaced or removed since the start; the name it was started
  // under is what the caller wants (a worker starting while an update lands would otherwise find
  // no program to start its helpers from).
  constexpr std::string_view kDeleted = " (deleted)";
  if (path && path->ends_with(kDeleted) && ::access(path->c_str(), F_OK) != 0) {
    path->resize(path->size() - kDeleted.size());
  }
  return path;
#endif
}

std::expected<std::string, int> executable_path_of(pid_t pid) {
  if (pid <= 0) return std::unexpected(EINVAL);
#ifdef __APPLE__
  char buf[PROC_PIDPATHINFO_MAXSIZE];
  const int n = proc_pidpath(pid, buf, sizeof buf);
  if (n <= 0) return std::unexpected(errno != 0 ? errno : ESRCH);
  return std::string(buf, static_cast<std::size_t>(n));
#else
  return read_link("/proc/" + std::to_string(pid) + "/exe");
#endif
}

std::expected<PeerCredentials, int> peer_credentials(int socket_fd) {
  PeerCredentials out;
#ifdef __APPLE__
  struct xucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(errno);
  }
  pid_t pid = 0;
  len = sizeof pid;
  if (::getsockopt(socket_fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &len) != 0) {
    return std::unexpected(errno);
  }
  out.pid = pid;
  out.uid = cred.cr_uid;
  out.gid = cred.cr_ngroups > 0 ? cred.cr_groups[0] : 0;
#else
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(errno);
  }
  out.pid = cred.pid;
  out.uid = cred.uid;
  out.gid = cred.gid;
#endif
  return out;
}

#ifndef __APPLE__
namespace {

// The socket table's key of a connection from `from` to `to`, of either address family.
template <typename Address, typename Host>
void set_socket_ends(inet_diag_sockid& id, const Address& from, const Address& to,
                     in_port_t Address::*port, Host Address::*host) {
  id.idiag_sport = from.*port;
  id.idiag_dport = to.*port;
  std::memcpy(id.idiag_src, &(from.*host), sizeof(Host));
  std::memcpy(id.idiag_dst, &(to.*host), sizeof(Host));
}

}  // namespace
#endif

std::expected<uid_t, int> tcp_peer_owner(int socket_fd) {
#ifdef __APPLE__
  (void)socket_fd;
  return std::unexpected(ENOTSUP);
#else
  sockaddr_storage own{};
  sockaddr_storage peer{};
  socklen_t own_length = sizeof own;
  socklen_t peer_length = sizeof peer;
  if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&own), &own_length) != 0 ||
      ::getpeername(socket_fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
    return std::unexpected(errno);
  }
  if (own.ss_family != peer.ss_family || (own.ss_family != AF_INET && own.ss_family != AF_INET6)) {
    return std::unexpected(EAFNOSUPPORT);
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = 1;
  query.request.sdiag_family = static_cast<std::uint8_t>(own.ss_family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  // The peer's socket: its source is our peer, its destination us.
  inet_diag_sockid& id = query.request.id;
  if (own.ss_family == AF_INET) {
    set_socket_ends(id, reinterpret_cast<const sockaddr_in&>(peer),
                    reinterpret_cast<const sockaddr_in&>(own), &sockaddr_in::sin_port,
                    &sockaddr_in::sin_addr);
  } else {
    set_socket_ends(id, reinterpret_cast<const sockaddr_in6&>(peer),
                    reinterpret_cast<const sockaddr_in6&>(own), &sockaddr_in6::sin6_port,
                    &sockaddr_in6::sin6_addr);
  }
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  UniqueFd table(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!table) return std::unexpected(errno);
  if (::send(table.get(), &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query)) {
    return std::unexpected(errno);
  }
  // The kernel answers a single-socket query before the send returns.
  alignas(nlmsghdr) char answer[1024];
  const ssize_t n = ::recv(table.get(), answer, sizeof answer, MSG_DONTWAIT);
  if (n < 0) return std::unexpected(errno);
  const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
  if (!NLMSG_OK(reply, static_cast<std::size_t>(n))) return std::unexpected(EPROTO);
  if (reply->nlmsg_type == NLMSG_ERROR) {
    const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
    return std::unexpected(failure->error < 0 ? -failure->error : EPROTO);
  }
  if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::unexpected(EPROTO);
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
  // A socket no process holds any more has no owner, whatever state the table reports it in: a
  // closed peer's time-wait remnant (under its sub-state, FIN_WAIT2 for one), or an orphan still
  // closing. The table gives such a socket no inode and, for the remnants, uid 0.
  if (found->idiag_inode == 0) return std::unexpected(ENOENT);
  return static_cast<uid_t>(found->idiag_uid);
#endif
}

#ifndef __APPLE__
namespace {

// The "mnt_id:" line of a descriptor's /proc fdinfo, for kernels whose statx does not give it.
std::expected<std::uint64_t, int> fdinfo_mount_id(int fd) {
  const auto text = read_proc_file("/proc/self/fdinfo/" + std::to_string(fd));
  if (!text) return std::unexpected(text.error() == ESRCH ? ENOENT : text.error());
  constexpr std::string_view kKey = "mnt_id:";
  for (std::size_t at = 0; at < text->size();) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + at, end - at);
    if (line.starts_with(kKey)) {
      line.remove_prefix(kKey.size());
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      std::uint64_t id = 0;
      if (parse_number(line, id)) return id;
      break;
    }
    at = end + 1;
  }
  return std::unexpected(ENOTSUP);
}

// statx's mount id of `name` in `folder` (of `folder` itself with AT_EMPTY_PATH); ENOTSUP where the
// kernel does not give one, or a filter refuses the call (EPERM, which statx itself never gives).
std::expected<std::uint64_t, int> statx_mount_id(int folder, const char* name, int flags) {
  struct statx info {};
  if (::statx(folder, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID, &info) !=
      0) {
    return std::unexpected(errno == ENOSYS || errno == EPERM ? ENOTSUP : errno);
  }
  if ((info.stx_mask & STATX_MNT_ID) == 0) return std::unexpected(ENOTSUP);
  return info.stx_mnt_id;
}

}  // namespace
#endif

std::expected<std::uint64_t, int> mount_id(int fd) {
#ifdef __APPLE__
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno);
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(info.st_dev));
#else
  auto id = statx_mount_id(fd, "", AT_EMPTY_PATH);
  if (!id && id.error() == ENOTSUP) return fdinfo_mount_id(fd);
  return id;
#endif
}

std::expected<std::uint64_t, int> mount_id_at(int folder, const char* name) {
#ifdef __APPLE__
  struct stat info {};
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(info.st_dev));
#else
  auto id = statx_mount_id(folder, name, 0);
  if (!id && id.error() == ENOTSUP) {
    // A path descriptor opens nothing on the mount: no device is reached, no time changed.
    const UniqueFd entry(::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) return std::unexpected(errno);
    return fdinfo_mount_id(entry.get());
  }
  return id;
#endif
}

std::expected<void, int> durable_flush(int fd) {
#ifdef __APPLE__
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  if (::fsync(fd) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace dravon::os
