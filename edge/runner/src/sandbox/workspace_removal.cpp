#include "sandbox/workspace_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "base/fd_io.hpp"
#include "base/installation_mark.hpp"
#include "base/json.hpp"
#include "base/log_time.hpp"
#include "base/os/os.hpp"
#include "base/private_dir.hpp"
#include "base/program_process.hpp"
#include "base/text_forms.hpp"
#include "base/unique_fd.hpp"
#include "sandbox/paths.hpp"
#include "sandbox/workspace.hpp"

namespace dravon::sandbox {

namespace fs = std::filesystem;

namespace {

// A run mark is written only with every part known; one with a 0 in it is no worker's.
std::optional<installation_mark::ProcessMark> parse_run_mark(std::string_view text) {
  return installation_mark::parse_mark(text, installation_mark::ZeroParts::kRefused);
}

struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

FolderIdentity folder_identity(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Whether the entry `name` of `parent` is still the folder open as `folder`.
bool still_there(int parent, const std::string& name, int folder) {
  struct stat entry {};
  struct stat opened {};
  return ::fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(folder, &opened) == 0 && folder_identity(entry) == folder_identity(opened);
}

// The names in an open folder, "." and ".." left out; empty when it cannot be listed.
std::vector<std::string> folder_entries(int fd) {
  std::vector<std::string> names;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  ::rewinddir(dir);
  for (const dirent* entry = ::readdir(dir); entry != nullptr; entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

bool entry_exists(int parent, const std::string& name) {
  struct stat st {};
  return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The fence a mark's name gives ("<digits><suffix>"), or none.
std::optional<std::uint64_t> marked_fence(std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix)) return std::nullopt;
  return text_forms::parse_digits<std::uint64_t>(name.substr(0, name.size() - suffix.size()));
}

std::string mark_name(std::uint64_t fence, std::string_view suffix) {
  return std::to_string(fence) + std::string(suffix);
}

// The attempt folder `name` of the root, open, when it is a folder of this account; with
// `private_only`, also only when no other account can write into it. None when it is missing, a
// link, something else or another's; an error only when one of ours could not be opened.
std::expected<std::optional<UniqueFd>, int> open_attempt_folder(int root_fd,
                                                                const std::string& name,
                                                                bool private_only) {
  struct stat st {};
  if (::fstatat(root_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(errno);
  }
  const auto ours = [private_only](const struct stat& seen) {
    return S_ISDIR(seen.st_mode) && seen.st_uid == ::geteuid() &&
           (!private_only || (seen.st_mode & (S_IWGRP | S_IWOTH)) == 0);
  };
  if (!ours(st)) return std::nullopt;
  auto folder = paths::open_directory_for_removal(root_fd, name);
  if (!folder) {
    if (folder.error() == ENOENT || folder.error() == ELOOP || folder.error() == ENOTDIR) {
      return std::nullopt;
    }
    return std::unexpected(folder.error());
  }
  struct stat opened {};
  if (::fstat(folder->get(), &opened) != 0) return std::unexpected(errno);
  if (folder_identity(opened) != folder_identity(st) || !ours(opened)) return std::nullopt;
  return std::optional<UniqueFd>(std::move(*folder));
}

// Whether a removal keeps the run mark of the folder it removes.
enum class RunMark : std::uint8_t { kRemoved, kKept };

// The run mark last: a removal cut short leaves it for the next start to judge. A run mark kept
// counts its life from now, as its folder goes.
int remove_marks(int attempt_fd, std::uint64_t fence, RunMark run_mark = RunMark::kRemoved) {
  if (::unlinkat(attempt_fd, mark_name(fence, kWaitMarkSuffix).c_str(), 0) != 0 &&
      errno != ENOENT) {
    return errno;
  }
  const std::string run = mark_name(fence, kRunMarkSuffix);
  if (run_mark == RunMark::kKept) {
    (void)::utimensat(attempt_fd, run.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    return 0;
  }
  if (::unlinkat(attempt_fd, run.c_str(), 0) != 0 && errno != ENOENT) return errno;
  return 0;
}

// Removes the workspace folder of `fence` from its open attempt folder, then its marks (its run
// mark kept when asked). The marks stay with what could not be removed, so that a later start
// tries again, unless a mount kept it: no start is to go there again. Nothing kept: no error. The
// mount points are relative to the attempt folder.
paths::KeptEntries remove_fence_folder(int attempt_fd, std::uint64_t fence,
                                       RunMark run_mark = RunMark::kRemoved) {
  const std::string name = std::to_string(fence);
  const auto kept = [](int error) { return paths::KeptEntries{error, {}}; };
  // A mount kept the folder: it stays without marks.
  const auto kept_by_mount = [&](paths::KeptEntries what) {
    (void)remove_marks(attempt_fd, fence);
    return what;
  };
  struct stat entry {};
  if (::fstatat(attempt_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
    // The attempt folder is this account's own: its entries may be removed again.
    (void)paths::restore_owner_access(attempt_fd);
    if (!S_ISDIR(entry.st_mode)) {
      // Put there in the folder's place (a link, never followed): the entry itself goes.
      if (::unlinkat(attempt_fd, name.c_str(), 0) != 0 && errno != ENOENT) return kept(errno);
      return kept(remove_marks(attempt_fd, fence, run_mark));
    }
    auto folder = paths::open_directory_for_removal(attempt_fd, name);
    if (!folder) {
      if (folder.error() == EBUSY) return kept_by_mount({EBUSY, {fs::path(name)}});
      return kept(folder.error());
    }
    if (auto emptied = paths::remove_contents_beneath(folder->get()); !emptied) {
      paths::KeptEntries what = std::move(emptied.error());
      if (what.mount_points.empty()) return what;
      for (fs::path& point : what.mount_points) point = name / point;
      return kept_by_mount(std::move(what));
    }
    // Removed by name only while the name is still the folder that was emptied.
    if (!still_there(attempt_fd, name, folder->get())) return kept(EXDEV);
    if (::unlinkat(attempt_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return kept(errno);
    }
  } else if (errno != ENOENT) {
    return kept(errno);
  }
  return kept(remove_marks(attempt_fd, fence, run_mark));
}

// Whether the attempt folder holds only the run mark of `fence`, its folder and wait gone.
bool bare_run_mark(int attempt_fd, std::uint64_t fence) {
  return entry_exists(attempt_fd, mark_name(fence, kRunMarkSuffix)) &&
         !entry_exists(attempt_fd, std::to_string(fence)) &&
         !entry_exists(attempt_fd, mark_name(fence, kWaitMarkSuffix));
}

// Whether the run mark of `fence`, its folder gone, has outlived kLeftRunMarkLife.
bool run_mark_outlived(int attempt_fd, std::uint64_t fence) {
  struct stat st {};
  if (::fstatat(attempt_fd, mark_name(fence, kRunMarkSuffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
      0) {
    return false;
  }
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return std::chrono::system_clock::now() - changed >= kLeftRunMarkLife;
}

// The run marks older leases of the attempt left without a folder: once a later lease's run has
// ended, the platform hands none of them back.
void remove_bare_run_marks_below(int attempt_fd, std::uint64_t fence) {
  for (const std::string& name : folder_entries(attempt_fd)) {
    const auto older = marked_fence(name, kRunMarkSuffix);
    if (older && *older < fence && bare_run_mark(attempt_fd, *older)) {
      (void)::unlinkat(attempt_fd, name.c_str(), 0);
    }
  }
}

// The failure of a fence folder of the attempt folder `attempt_path` (where `kept` is relative to).
RemovalFailure fence_failure(const fs::path& attempt_path, std::uint64_t fence,
                             const paths::KeptEntries& kept) {
  RemovalFailure failure = removal_failure(attempt_path, kept);
  failure.folder = attempt_path / std::to_string(fence);
  return failure;
}

// The attempt folder goes once nothing is left in it (a folder with anything in it stays).
void remove_if_empty(int root_fd, const std::string& name, int attempt_fd) {
  if (still_there(root_fd, name, attempt_fd)) (void)::unlinkat(root_fd, name.c_str(), AT_REMOVEDIR);
}

void write_removal_line(const RemovalLineSink& lines, std::string_view attempt_id,
                        std::string_view what, const RemovalFailure& failure) {
  const std::string text = removal_failure_line(attempt_id, what, failure);
  if (lines) {
    lines(text);
  } else {
    (void)write_all(STDERR_FILENO, text + "\n");
  }
}

// How much of a line the named mount points may take; the first is named whatever its length.
constexpr std::size_t kMountPointsTextLimit = 1024;

constexpr std::string_view kFinishedRemovalFailed = "未能清除已结束执行的工作区：";
constexpr std::string_view kLeftRemovalFailed = "未能清除此前运行遗留的工作区：";

// The scope a starting worker judges run marks in; none when the installation or the pid
// namespace is not known, and then no mark is judged.
std::optional<installation_mark::MarkScope> own_sweep_scope() {
  auto scope = installation_mark::own_scope();
  if (scope && scope->pid_namespace == 0) return std::nullopt;
  return scope;
}

// Whether the run mark `name` of the attempt folder names this scope and a worker that no
// longer runs: its workspace is then no live run's.
bool left_by_gone_worker(int attempt_fd, const std::string& name,
                         const installation_mark::MarkScope& scope) {
  UniqueFd file(::openat(attempt_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return false;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  char buffer[128];
  const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
  if (n <= 0) return false;
  const auto mark = parse_run_mark(std::string_view(buffer, static_cast<std::size_t>(n)));
  return mark && installation_mark::names_gone_process(*mark, scope);
}

// Whether the workspace of `fence` is seen in the attempt folder of this account at
// `attempt_path`, looked at by path, links not followed: only to say that it stays.
bool run_folder_seen(const fs::path& attempt_path, std::uint64_t fence) {
  struct stat st {};
  return ::lstat(attempt_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() &&
         ::lstat((attempt_path / std::to_string(fence)).c_str(), &st) == 0;
}

}  // namespace

RemovalFailure removal_failure(fs::path folder, const paths::KeptEntries& kept) {
  RemovalFailure failure{std::move(folder), kept.error, {}, {}, {}};
  for (const fs::path& point : kept.mount_points) {
    if (failure.mount_point.empty()) {
      failure.mount_point = failure.folder / point;
    } else {
      failure.further_mount_points.push_back(failure.folder / point);
    }
  }
  return failure;
}

std::string mount_points_phrase(const fs::path& folder, const std::vector<fs::path>& points) {
  std::string named;
  std::size_t shown = 0;
  for (const fs::path& point : points) {
    const std::string text = text_forms::shown_text(point.string());
    // The first is always named, however long.
    if (shown > 0 && named.size() + text.size() > kMountPointsTextLimit) break;
    if (shown > 0) named += "、";
    named += text;
    ++shown;
  }
  if (shown == points.size()) return named + " 是挂载点";
  return named + " 等 " + std::to_string(points.size()) + " 个挂载点（其余 " +
         std::to_string(points.size() - shown) + " 个可用 mount | grep -F " +
         text_forms::shell_word(folder.string() + "/") + " 列出）";
}

std::string removal_failure_line(std::string_view attempt_id, std::string_view what,
                                 const RemovalFailure& failure) {
  std::string why;
  if (!failure.refusal.empty()) {
    why = failure.refusal + "；运行器不在其中删除任何东西：它保留，该目录改正后由下次启动清除";
  } else if (failure.mount_point.empty()) {
    why = std::error_code(failure.error, std::generic_category()).message();
  } else {
    std::vector<fs::path> points{failure.mount_point};
    points.insert(points.end(), failure.further_mount_points.begin(),
                  failure.further_mount_points.end());
    why = mount_points_phrase(failure.folder, points) +
          "，运行器不跨越挂载点：其下的内容没有删除也没有改动，" +
          (points.size() == 1 ? "它和它的上级目录保留" : "它们和它们的上级目录保留");
  }
  const nlohmann::json line = {
      {"attemptId", attempt_id},
      {"code", "WORKSPACE_CLEANUP_INCOMPLETE"},
      {"component", "dravon-runner"},
      {"level", "WARN"},
      {"message", std::string(what) + text_forms::shown_text(failure.folder.string()) + "：" + why},
      {"timestamp", log_time::beijing_timestamp()}};
  return json::dump_log_line(line);
}

std::expected<void, int> configure_workspace_installation(const std::string& state_folder) {
  return installation_mark::configure(state_folder);
}

std::expected<void, int> write_run_mark(int attempt_fd, std::string_view fence) {
  const auto installation = installation_mark::configured();
  if (!installation) return {};
  const auto started = program_process::start_time_of(::getpid());
  const auto pid_namespace = os::own_pid_namespace();
  if (!started || !pid_namespace) return std::unexpected(ESRCH);
  const std::string text =
      installation_mark::mark_text({::getpid(), *started, *pid_namespace, *installation});
  const std::string name = std::string(fence) + std::string(kRunMarkSuffix);
  UniqueFd file(::openat(attempt_fd, name.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(errno);
  return write_all(file.get(), text);
}

std::expected<void, int> mark_persisted_wait(const fs::path& root, std::string_view attempt_id,
                                             std::uint64_t fence) {
  if (!normalize_identifier(attempt_id)) return std::unexpected(EINVAL);
  auto root_fd = private_dir::open_own_root(root, false);
  if (!root_fd) {
    return std::unexpected(private_dir::refused(root_fd.error()) ? EPERM : root_fd.error().error);
  }
  auto attempt = open_attempt_folder(root_fd->get(), std::string(attempt_id), false);
  if (!attempt) return std::unexpected(attempt.error());
  if (!*attempt) return std::unexpected(ENOENT);
  UniqueFd file(::openat((*attempt)->get(), mark_name(fence, kWaitMarkSuffix).c_str(),
                         O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(errno);
  return {};
}

std::vector<RemovalFailure> remove_finished_workspace(const fs::path& root,
                                                      std::string_view attempt_id,
                                                      std::uint64_t fence, RunEnd end,
                                                      const RemovalLineSink& lines) {
  std::vector<RemovalFailure> failures;
  if (!normalize_identifier(attempt_id)) return failures;
  const std::string attempt_name(attempt_id);
  const fs::path attempt_path = root / attempt_name;
  const auto fail = [&](RemovalFailure failure) {
    failures.push_back(std::move(failure));
    write_removal_line(lines, attempt_id, kFinishedRemovalFailed, failures.back());
  };
  auto root_fd = private_dir::open_own_root(root, false);
  if (!root_fd) {
    // No root, no workspace. A root refused now may have been the runner's own when the run
    // began (it turned unsafe meanwhile): the run's workspace, if it is there, stays untouched
    // with its marks, and its line says why.
    if (root_fd.error().error != ENOENT && end != RunEnd::kWaitPersisted &&
        run_folder_seen(attempt_path, fence)) {
      RemovalFailure failure;
      failure.folder = attempt_path / std::to_string(fence);
      failure.error = root_fd.error().error;
      failure.refusal = private_dir::describe(root_fd.error(), kWorkspacesRootWhat);
      fail(std::move(failure));
    }
    return failures;
  }
  auto attempt = open_attempt_folder(root_fd->get(), attempt_name, false);
  if (!attempt) {
    failures.push_back({attempt_path, attempt.error(), {}, {}, {}});
    if (attempt.error() == EBUSY) failures.back().mount_point = attempt_path;
    write_removal_line(lines, attempt_id, kFinishedRemovalFailed, failures.back());
    return failures;
  }
  if (!*attempt) return failures;
  const int attempt_fd = (*attempt)->get();

  if (end == RunEnd::kWaitPersisted) {
    // Marked before the wait was offered; again here in case that failed.
    UniqueFd wait(::openat(attempt_fd, mark_name(fence, kWaitMarkSuffix).c_str(),
                           O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  } else if (auto kept = remove_fence_folder(
                 attempt_fd, fence,
                 end == RunEnd::kReleaseUnanswered ? RunMark::kKept : RunMark::kRemoved);
             kept.error != 0) {
    fail(fence_failure(attempt_path, fence, std::move(kept)));
  }
  remove_bare_run_marks_below(attempt_fd, fence);
  if (end == RunEnd::kReported || end == RunEnd::kWaitPersisted) {
    // A reported end closes the attempt, and a newer wait holds all an older one held (restored
    // into it, or superseded): the older waits are no lease's to restore any more.
    std::vector<std::uint64_t> older_waits;
    for (const std::string& name : folder_entries(attempt_fd)) {
      const auto waiting = marked_fence(name, kWaitMarkSuffix);
      if (waiting && *waiting < fence) older_waits.push_back(*waiting);
    }
    std::sort(older_waits.begin(), older_waits.end());
    for (const std::uint64_t older : older_waits) {
      if (auto kept = remove_fence_folder(attempt_fd, older); kept.error != 0) {
        fail(fence_failure(attempt_path, older, std::move(kept)));
      }
    }
  }
  remove_if_empty(root_fd->get(), attempt_name, attempt_fd);
  return failures;
}

std::vector<RemovalFailure> remove_left_workspaces(const fs::path& root,
                                                   const RemovalLineSink& lines,
                                                   const LeftRunSink& left_runs) {
  std::vector<RemovalFailure> failures;
  const auto scope = own_sweep_scope();
  if (!scope) return failures;
  auto root_fd = private_dir::open_own_root(root, false);
  if (!root_fd) return failures;
  for (const std::string& attempt_name : folder_entries(root_fd->get())) {
    // Dot-names (the usage outbox, the message spill) are never attempts.
    if (attempt_name.starts_with('.') || !normalize_identifier(attempt_name)) continue;
    const fs::path attempt_path = root / attempt_name;
    auto attempt = open_attempt_folder(root_fd->get(), attempt_name, true);
    if (!attempt || !*attempt) continue;
    const int attempt_fd = (*attempt)->get();
    std::vector<std::uint64_t> left;
    bool outlived = false;
    for (const std::string& name : folder_entries(attempt_fd)) {
      const auto fence = marked_fence(name, kRunMarkSuffix);
      if (!fence || !left_by_gone_worker(attempt_fd, name, *scope)) continue;
      // A mark whose folder went earlier keeps its age: it is told, not touched.
      const bool bare = bare_run_mark(attempt_fd, *fence);
      if (bare && run_mark_outlived(attempt_fd, *fence)) {
        outlived = ::unlinkat(attempt_fd, name.c_str(), 0) == 0 || outlived;
        continue;
      }
      if (left_runs) left_runs(attempt_name, *fence);
      if (!bare && !entry_exists(attempt_fd, mark_name(*fence, kWaitMarkSuffix))) {
        left.push_back(*fence);
      }
    }
    std::sort(left.begin(), left.end());
    for (const std::uint64_t fence : left) {
      if (auto kept = remove_fence_folder(attempt_fd, fence, RunMark::kKept); kept.error != 0) {
        failures.push_back(fence_failure(attempt_path, fence, std::move(kept)));
        write_removal_line(lines, attempt_name, kLeftRemovalFailed, failures.back());
      }
    }
    // An attempt folder nothing was removed from is left as it is: one just made for a run of
    // another worker may not hold its mark yet.
    if (outlived) remove_if_empty(root_fd->get(), attempt_name, attempt_fd);
  }
  return failures;
}

}  // namespace dravon::sandbox
