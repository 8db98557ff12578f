// What becomes of a workspace once its run is over, and what a starting worker removes of what an
// earlier one left: real folders, modes, links and processes.
#include "sandbox/workspace_removal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/child_process.hpp"
#include "base/os/os.hpp"
#include "base/program_process.hpp"
#include "base/text_forms.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/private_mounts.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::sandbox::removal_tests {
namespace {

namespace fs = std::filesystem;
using dravon::testing::read_file;
using dravon::testing::TestMount;
using dravon::testing::tree_snapshot;
using dravon::testing::write_file;

constexpr const char* kAttempt = "01936f4e-8a2b-7c3d-9e4f-5a6b7c8d9e0f";
constexpr uid_t kNobody = 65534;

// What an agent leaves in its workspace: plain, read-only and hidden files, folders it made
// read-only or closed to everyone, and links out of the tree (which must never be followed).
void fill_workspace(const fs::path& fence, const fs::path& outside) {
  const fs::path work = fence / "repo" / "app";
  write_file(work / "notes.md", "笔记");
  write_file(work / ".git" / "objects" / "ab" / "cdef", "blob", fs::perms(0444));
  write_file(work / "readonly" / "kept.txt", "x", fs::perms(0444));
  fs::permissions(work / "readonly", fs::perms(0555));
  write_file(work / "sealed" / "inner" / "deep.txt", "y");
  fs::permissions(work / "sealed" / "inner", fs::perms(0));
  fs::permissions(work / "sealed", fs::perms(0));
  fs::create_symlink(outside / "precious.txt", work / "link-to-file");
  fs::create_directory_symlink(outside, work / "link-to-folder");
}

void write_mark(const fs::path& attempt, const std::string& name, const std::string& text) {
  write_file(attempt / name, text, fs::perms(0600));
}

// Everything under `path`, read as its owner would be refused nothing (for comparisons).
std::vector<std::string> names_under(const fs::path& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class WorkspaceRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(temp_.path());
    root_ = base_ / "workspaces";
    outside_ = base_ / "outside";
    dravon::testing::make_folders(root_);
    write_file(outside_ / "precious.txt", "must stay");
    write_file(root_ / ".usage-outbox" / "t" / "r" / "u.json", "{}");
    write_file(root_ / ".message-spill" / "m.7", "spilled");
  }

  [[nodiscard]] fs::path attempt_dir() const { return root_ / kAttempt; }

  // A workspace of `fence` as a run leaves it, with its run mark.
  void make_fence(std::uint64_t fence) const {
    fill_workspace(attempt_dir() / std::to_string(fence), outside_);
    write_mark(attempt_dir(), std::to_string(fence) + ".run", "mark");
  }

  void expect_outside_untouched() const {
    EXPECT_EQ(read_file(outside_ / "precious.txt"), "must stay");
    EXPECT_EQ(read_file(root_ / ".usage-outbox" / "t" / "r" / "u.json"), "{}");
    EXPECT_EQ(read_file(root_ / ".message-spill" / "m.7"), "spilled");
  }

  dravon::test::TempDir temp_;
  fs::path base_;
  fs::path root_;
  fs::path outside_;
};

// The run of fence 7 ends; fence 5 of the same attempt holds a wait persisted earlier, fence 3
// left only its run mark (its worker was killed, or its release unanswered), and fence 9 is the
// workspace of a newer lease that still runs.
TEST_F(WorkspaceRemovalTest, WhatEachEndOfARunKeeps) {
  struct Case {
    const char* name;
    RunEnd end;
    bool with_others;
    std::vector<std::string> left;  // in the attempt folder; empty: the folder is gone
  };
  const std::vector<Case> cases = {
      {"reported: its own workspace and the older wait go",
       RunEnd::kReported,
       true,
       {"9", "9.run"}},
      {"released: only its own workspace goes, the wait may still be restored",
       RunEnd::kReleased,
       true,
       {"5", "5.run", "5.wait", "9", "9.run"}},
      {"a wait persisted: its own stays, marked, and supersedes the older one",
       RunEnd::kWaitPersisted,
       true,
       {"7", "7.run", "7.wait", "9", "9.run"}},
      {"its release unanswered: its workspace goes, its run mark stays for a later worker",
       RunEnd::kReleaseUnanswered,
       true,
       {"5", "5.run", "5.wait", "7.run", "9", "9.run"}},
      {"reported alone: the attempt folder goes too", RunEnd::kReported, false, {}},
      {"released alone: the attempt folder goes too", RunEnd::kReleased, false, {}},
      {"its release unanswered alone", RunEnd::kReleaseUnanswered, false, {"7.run"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_fence(7);
    if (c.with_others) {
      make_fence(5);
      write_mark(attempt_dir(), "5.wait", "");
      write_mark(attempt_dir(), "3.run", "mark");
      make_fence(9);
    }
    std::vector<std::string> lines;

    const auto failures = remove_finished_workspace(
        root_, kAttempt, 7, c.end, [&lines](std::string_view line) { lines.emplace_back(line); });

    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(lines.empty());
    if (c.left.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(attempt_dir())));
    } else {
      EXPECT_EQ(names_under(attempt_dir()), c.left);
    }
    if (c.end == RunEnd::kWaitPersisted) {
      EXPECT_EQ(read_file(attempt_dir() / "7" / "repo" / "app" / "notes.md"), "笔记");
    }
    expect_outside_untouched();
    dravon::test::remove_tree(attempt_dir());
  }
}

// Nothing that is not the run's own folder below the root is removed, and nothing of that is a
// failure worth a line.
TEST_F(WorkspaceRemovalTest, LeavesAloneWhatIsNotTheRunsOwn) {
  struct Case {
    const char* name;
    std::string attempt_id;
    std::function<void()> setup;
    std::function<void()> check;
  };
  const fs::path planted = outside_ / "planted";
  std::vector<Case> cases = {
      {"no attempt folder", kAttempt, [] {}, [] {}},
      {"the attempt folder is a link out of the root", kAttempt,
       [&] {
         fill_workspace(planted / "7", outside_);
         fs::create_directory_symlink(planted, attempt_dir());
       },
       [&] {
         EXPECT_EQ(read_file(planted / "7" / "repo" / "app" / "notes.md"), "笔记");
         EXPECT_TRUE(fs::is_symlink(attempt_dir()));
       }},
      {"the fence is a link out of the root", kAttempt,
       [&] {
         fill_workspace(planted / "7", outside_);
         fs::create_directories(attempt_dir());
         fs::create_directory_symlink(planted / "7", attempt_dir() / "7");
       },
       [&] {
         EXPECT_EQ(read_file(planted / "7" / "repo" / "app" / "notes.md"), "笔记");
         EXPECT_FALSE(fs::exists(fs::symlink_status(attempt_dir())));
       }},
      {"an attempt id that climbs out", "../outside", [] {},
       [&] { EXPECT_EQ(read_file(outside_ / "precious.txt"), "must stay"); }},
  };
  if (::geteuid() == 0) {
    // In a root shared by several accounts (mode 1777), another account made it.
    cases.push_back(
        {"another account's attempt folder", kAttempt,
         [&] {
           fill_workspace(attempt_dir() / "7", outside_);
           ASSERT_EQ(::chown(attempt_dir().c_str(), kNobody, kNobody), 0);
         },
         [&] { EXPECT_EQ(read_file(attempt_dir() / "7" / "repo" / "app" / "notes.md"), "笔记"); }});
  } else {
    std::printf("[ skipped  ] another account's attempt folder: only root can give one away\n");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    std::vector<std::string> lines;

    const auto failures =
        remove_finished_workspace(root_, c.attempt_id, 7, RunEnd::kReported,
                                  [&lines](std::string_view line) { lines.emplace_back(line); });

    c.check();
    expect_outside_untouched();
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(lines.empty());
    std::error_code ec;
    fs::remove(attempt_dir(), ec);
    dravon::test::remove_tree(attempt_dir());
    dravon::test::remove_tree(planted);
  }
}

// A run's account removes what its agent locked (read-only files, folders closed to everyone,
// the attempt folder itself made read-only), giving its own folders their access back; what
// belongs to another account stays and costs one line naming the workspace. Root may do anything,
// so as root the removal runs in a child that dropped to another account owning the tree.
TEST_F(WorkspaceRemovalTest, TheRunsAccountRemovesWhatItsAgentLocked) {
  make_fence(7);
  make_fence(8);
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    // Something of root's inside fence 8 that the run's account cannot remove.
    write_file(attempt_dir() / "8" / "repo" / "app" / "roots" / "file", "root's");
    fs::permissions(base_, fs::perms(0755));
    for (const fs::path& top : {root_, attempt_dir()}) {
      ASSERT_EQ(::chown(top.c_str(), kNobody, kNobody), 0);
    }
    for (const fs::path& fence : {attempt_dir() / "7", attempt_dir() / "8", attempt_dir() / "7.run",
                                  attempt_dir() / "8.run"}) {
      ASSERT_EQ(::lchown(fence.c_str(), kNobody, kNobody), 0);
      if (!fs::is_directory(fs::symlink_status(fence))) continue;
      for (auto it = fs::recursive_directory_iterator(fence);
           it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == "roots") {
          it.disable_recursion_pending();
          continue;
        }
        ASSERT_EQ(::lchown(it->path().c_str(), kNobody, kNobody), 0) << it->path();
      }
    }
  }
  fs::permissions(attempt_dir(), fs::perms(0500));
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_ends[0]);
    if (as_root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(90);
    std::string out;
    const auto sink = [&out](std::string_view line) { out += std::string(line) + "\n"; };
    const auto seven = remove_finished_workspace(root_, kAttempt, 7, RunEnd::kReleased, sink);
    const auto eight = remove_finished_workspace(root_, kAttempt, 8, RunEnd::kReported, sink);
    out += "7:" + std::to_string(seven.size()) + " 8:" + std::to_string(eight.size()) + "\n";
    (void)!::write(pipe_ends[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_FALSE(fs::exists(attempt_dir() / "7"));
  expect_outside_untouched();
  if (!as_root) {
    EXPECT_EQ(out, "7:0 8:0\n");
    EXPECT_FALSE(fs::exists(attempt_dir()));
    return;
  }
  // One line, naming the workspace that kept something.
  EXPECT_TRUE(out.ends_with("7:0 8:1\n")) << out;
  const std::string line = out.substr(0, out.find('\n'));
  EXPECT_NE(line.find(R"("code":"WORKSPACE_CLEANUP_INCOMPLETE")"), std::string::npos) << line;
  EXPECT_NE(line.find((attempt_dir() / "8").string() + "："), std::string::npos) << line;
  EXPECT_EQ(read_file(attempt_dir() / "8" / "repo" / "app" / "roots" / "file"), "root's");
  EXPECT_TRUE(fs::exists(attempt_dir() / "8.run"));  // the next start tries again
}

// A starting worker judges run marks: only a workspace a gone worker of this installation and pid
// namespace left, holding no wait, in an attempt folder of this account alone, goes, its run mark
// kept and told; a run mark whose folder went long ago goes too, untold.
TEST_F(WorkspaceRemovalTest, AStartingWorkerRemovesOnlyWhatAGoneWorkerOfItsInstallationLeft) {
  const fs::path state = fs::temp_directory_path();  // the same for every test of the process
  ASSERT_TRUE(configure_workspace_installation(state.string()).has_value());
  struct stat state_info {};
  ASSERT_EQ(::stat(state.c_str(), &state_info), 0);
  struct stat other_info {};
  ASSERT_EQ(::stat("/", &other_info), 0);
  const std::uint64_t pid_namespace = os::own_pid_namespace().value();
  // A worker that ran and is gone.
  ChildCommand sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.arguments = {"600"};
  auto gone = ChildProcess::spawn(sleeper);
  ASSERT_TRUE(gone.has_value());
  const pid_t gone_pid = gone->pid();
  const std::uint64_t gone_start = program_process::start_time_of(gone_pid).value();
  ASSERT_TRUE(gone->kill().has_value());
  ASSERT_TRUE(gone->wait().has_value());
  const auto mark = [&](pid_t pid, std::uint64_t start, std::uint64_t ns, const struct stat& in) {
    return std::to_string(pid) + "." + std::to_string(start) + "." + std::to_string(ns) + "." +
           std::to_string(in.st_dev) + "." + std::to_string(in.st_ino);
  };
  const std::string left = mark(gone_pid, gone_start, pid_namespace, state_info);
  const std::string live = mark(::getpid(), program_process::start_time_of(::getpid()).value(),
                                pid_namespace, state_info);

  struct Case {
    std::string folder;  // in the root
    std::string mark;    // of fence 4; none when empty
    std::function<void(const fs::path&)> also;
    bool removed = false;  // all but its run mark; with it, when its folder went long ago
  };
  const auto nothing_else = [](const fs::path&) {};
  // Its folder gone `age` ago, its run mark left.
  const auto folder_gone = [](std::chrono::hours age) {
    return [age](const fs::path& attempt) {
      dravon::test::remove_tree(attempt / "4");
      const auto then = fs::file_time_type::clock::now() - age;
      fs::last_write_time(attempt / "4.run", then);
    };
  };
  std::vector<Case> cases = {
      {"0190a5b0-0000-7000-8000-0000000000a1", left, nothing_else, true},
      {"0190a5b0-0000-7000-8000-0000000000a2", left,
       [](const fs::path& attempt) { write_mark(attempt, "4.wait", ""); }, false},
      {"0190a5b0-0000-7000-8000-0000000000a3", live, nothing_else, false},
      {"0190a5b0-0000-7000-8000-0000000000a4",
       mark(gone_pid, gone_start, pid_namespace, other_info), nothing_else, false},
      {"0190a5b0-0000-7000-8000-0000000000a5",
       mark(gone_pid, gone_start, pid_namespace + 1, state_info), nothing_else, false},
      // An earlier version's folder, without a mark: never judged.
      {"0190a5b0-0000-7000-8000-0000000000a6", "", nothing_else, false},
      {"0190a5b0-0000-7000-8000-0000000000a7", left,
       [](const fs::path& attempt) { fs::permissions(attempt, fs::perms(0777)); }, false},
      {".usage-outbox", left, nothing_else, false},
      {"0190a5b0-0000-7000-8000-0000000000a8", "",
       [&](const fs::path& attempt) {
         write_file(base_ / "elsewhere.run", left);
         fs::create_symlink(base_ / "elsewhere.run", attempt / "4.run");
       },
       false},
      {"0190a5b0-0000-7000-8000-0000000000a9", "4.4.4", nothing_else, false},
      {"0190a5b0-0000-7000-8000-0000000000d1", left, folder_gone(std::chrono::hours(23)), true},
      {"0190a5b0-0000-7000-8000-0000000000d2", left, folder_gone(kLeftRunMarkLife), true},
  };
  if (::geteuid() == 0) {
    cases.push_back(
        {"0190a5b0-0000-7000-8000-0000000000b1", left,
         [](const fs::path& attempt) { ASSERT_EQ(::chown(attempt.c_str(), kNobody, kNobody), 0); },
         false});
  }
  for (const Case& c : cases) {
    const fs::path attempt = root_ / c.folder;
    fill_workspace(attempt / "4", outside_);
    if (!c.mark.empty()) write_mark(attempt, "4.run", c.mark);
    c.also(attempt);
  }
  // In one attempt folder, one fence a gone worker left and one it handed to the platform.
  const fs::path mixed = root_ / "0190a5b0-0000-7000-8000-0000000000c1";
  for (const std::string fence : {"4", "6"}) {
    fill_workspace(mixed / fence, outside_);
    write_mark(mixed, fence + ".run", left);
  }
  write_mark(mixed, "6.wait", "");
  std::vector<std::string> lines;
  std::set<std::string> told;

  const auto failures = remove_left_workspaces(
      root_, [&lines](std::string_view line) { lines.emplace_back(line); },
      [&told](std::string_view attempt, std::uint64_t fence) {
        told.insert(std::string(attempt) + ":" + std::to_string(fence));
      });

  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(lines.empty());
  // Every run a gone worker of the installation left, a wait's too: its lease is not run again.
  EXPECT_EQ(told,
            (std::set<std::string>{
                "0190a5b0-0000-7000-8000-0000000000a1:4", "0190a5b0-0000-7000-8000-0000000000a2:4",
                "0190a5b0-0000-7000-8000-0000000000c1:4", "0190a5b0-0000-7000-8000-0000000000c1:6",
                "0190a5b0-0000-7000-8000-0000000000d1:4"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    if (!c.removed) {
      EXPECT_EQ(read_file(root_ / c.folder / "4" / "repo" / "app" / "notes.md"), "笔记");
    } else if (told.contains(c.folder + ":4")) {
      EXPECT_EQ(names_under(root_ / c.folder), std::vector<std::string>{"4.run"});
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / c.folder)));
    }
  }
  EXPECT_EQ(names_under(mixed), (std::vector<std::string>{"4.run", "6", "6.run", "6.wait"}));
  expect_outside_untouched();
}

// What another mount holds, as an agent leaves it mounted: files, folders its owner may only read
// or not even enter, and a deeper tree.
void fill_mounted(const fs::path& folder) {
  write_file(folder / "f1", "outside");
  write_file(folder / "locked" / "in" / "k", "key", fs::perms(0400));
  fs::permissions(folder / "locked", fs::perms(0500));
  write_file(folder / "ro" / "r", "read only", fs::perms(0444));
  fs::permissions(folder / "ro", fs::perms(0));
}

// A run mark of a worker of this installation and pid namespace that is gone; none (and a failure)
// when it cannot be made.
std::optional<std::string> gone_worker_mark() {
  const fs::path state = fs::temp_directory_path();  // as every test of the process configures it
  if (!configure_workspace_installation(state.string())) return std::nullopt;
  struct stat state_info {};
  const auto pid_namespace = os::own_pid_namespace();
  if (::stat(state.c_str(), &state_info) != 0 || !pid_namespace) return std::nullopt;
  ChildCommand sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.arguments = {"600"};
  auto gone = ChildProcess::spawn(sleeper);
  if (!gone) return std::nullopt;
  const pid_t pid = gone->pid();
  const auto started = program_process::start_time_of(pid);
  if (!gone->kill() || !gone->wait() || !started) return std::nullopt;
  return std::to_string(pid) + "." + std::to_string(*started) + "." +
         std::to_string(*pid_namespace) + "." + std::to_string(state_info.st_dev) + "." +
         std::to_string(state_info.st_ino);
}

// A mount a run left in its workspace (a bind mount of a folder of the same file system, a tmpfs,
// a file mounted over one of the workspace's) is never crossed when the workspace goes: nothing
// on it is removed or changed in content, mode or owner; what else the workspace held goes; the
// folders above the mount stay, one line names it, and the workspace's marks go so that no later
// start goes to it again.
TEST_F(WorkspaceRemovalTest, NothingOnAMountLeftInAWorkspaceIsRemovedOrChanged) {
  if (const auto why = dravon::testing::enter_private_mount_namespace()) {
    GTEST_SKIP() << "mounts cannot be made here: " << *why;
  }
  const fs::path fence = attempt_dir() / "7";
  const fs::path work = fence / "repo" / "app";
  const fs::path bound = base_ / "bound";  // the outside folder, on the same file system
  struct Case {
    const char* name;
    fs::path mount_point;
    bool tmpfs = false;
    std::function<void()> after;  // once mounted
  };
  const std::vector<Case> cases = {
      {"a folder bind-mounted deep in the workspace", work / "mnt", false, {}},
      {"a tmpfs in a folder the agent then closed to everyone", work / "closed" / "tmp", true,
       [&] { fs::permissions(work / "closed", fs::perms(0)); }},
      {"a file bind-mounted over one of the workspace", work / "notes-mounted.md", false, {}},
      {"the workspace folder itself", fence, false, {}},
      {"the attempt folder itself", attempt_dir(), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_fence(7);
    fill_mounted(bound);
    const bool file = c.mount_point.filename() == "notes-mounted.md";
    fs::path source = bound;
    if (file) {
      source = bound / "f1";
      write_file(c.mount_point, "the workspace's own");
    } else {
      fs::create_directories(c.mount_point);
    }
    std::optional<TestMount> mount;
    {
      auto made =
          c.tmpfs ? TestMount::tmpfs(c.mount_point) : TestMount::bind(source, c.mount_point);
      ASSERT_TRUE(made.has_value()) << made.error();
      mount.emplace(std::move(*made));
    }
    if (c.tmpfs) fill_mounted(c.mount_point);
    if (c.after) c.after();
    const auto outside_before = tree_snapshot(bound);
    const auto mounted_before = tree_snapshot(c.mount_point);
    std::vector<std::string> lines;

    const auto failures =
        remove_finished_workspace(root_, kAttempt, 7, RunEnd::kReported,
                                  [&lines](std::string_view line) { lines.emplace_back(line); });

    EXPECT_EQ(tree_snapshot(bound), outside_before);
    EXPECT_EQ(tree_snapshot(c.mount_point), mounted_before);
    EXPECT_EQ(read_file(file ? c.mount_point : bound / "f1"), "outside");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].mount_point, c.mount_point);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("code":"WORKSPACE_CLEANUP_INCOMPLETE")"), std::string::npos);
    EXPECT_NE(lines[0].find(c.mount_point.string() + " 是挂载点，运行器不跨越挂载点"),
              std::string::npos)
        << lines[0];
    EXPECT_TRUE(fs::exists(c.mount_point));
    if (c.mount_point != attempt_dir()) {
      EXPECT_FALSE(fs::exists(attempt_dir() / "7.run"));
    }
    if (c.mount_point.string().starts_with(work.string() + "/")) {
      // The rest of the workspace is gone.
      EXPECT_FALSE(fs::exists(work / "notes.md"));
      EXPECT_FALSE(fs::exists(work / "sealed"));
    }
    expect_outside_untouched();

    mount.reset();
    dravon::test::remove_tree(attempt_dir());
    dravon::test::remove_tree(bound);
  }
}

// A starting worker's sweep never crosses a mount that a gone worker's run left either, and a
// workspace kept for one is not gone through again at the next start: a file put into the outside
// folder meanwhile stays.
TEST_F(WorkspaceRemovalTest, AStartingWorkerNeverCrossesAMountALeftWorkspaceHolds) {
  if (const auto why = dravon::testing::enter_private_mount_namespace()) {
    GTEST_SKIP() << "mounts cannot be made here: " << *why;
  }
  const auto left = gone_worker_mark();
  ASSERT_TRUE(left.has_value());
  const fs::path bound = base_ / "bound";
  fill_mounted(bound);
  const fs::path work = attempt_dir() / "4" / "repo" / "app";
  fill_workspace(attempt_dir() / "4", outside_);
  write_mark(attempt_dir(), "4.run", *left);
  fs::create_directories(work / "mnt");
  auto mount = TestMount::bind(bound, work / "mnt");
  ASSERT_TRUE(mount.has_value()) << mount.error();
  const auto outside_before = tree_snapshot(bound);
  std::vector<std::string> lines;
  const auto sink = [&lines](std::string_view line) { lines.emplace_back(line); };

  const auto failures = remove_left_workspaces(root_, sink);

  EXPECT_EQ(tree_snapshot(bound), outside_before);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].mount_point, work / "mnt");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find((work / "mnt").string() + " 是挂载点"), std::string::npos) << lines[0];
  EXPECT_FALSE(fs::exists(work / "notes.md"));
  EXPECT_FALSE(fs::exists(attempt_dir() / "4.run"));

  write_file(bound / "late", "put there after the first start");
  const auto late_before = tree_snapshot(bound);
  lines.clear();
  EXPECT_TRUE(remove_left_workspaces(root_, sink).empty());
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(tree_snapshot(bound), late_before);
  expect_outside_untouched();
}

// In a workspaces root that is not the runner's own (another account's, or one others may rename
// in), no run's end and no start removes anything, and no wait is marked: what lies there may
// have been swapped for another run's workspace. A run whose workspace was made before the root
// turned unsafe says so in one line naming the folder and the refusal; a run that made none says
// nothing. Its marks stay, so the first start once the root is mended removes it (its run mark
// kept for a while, as any a gone worker left).
TEST_F(WorkspaceRemovalTest, NothingIsRemovedOrMarkedInARootNotTheRunnersOwn) {
  const auto left = gone_worker_mark();
  ASSERT_TRUE(left.has_value());
  for (const dravon::testing::FolderOwnership& c :
       dravon::testing::roots_others_could_rename_in()) {
    SCOPED_TRACE(c.name);
    make_fence(7);
    write_mark(attempt_dir(), "7.run", *left);  // also what a start would take as a gone run's
    ASSERT_TRUE(dravon::testing::give_ownership(root_, c));
    const auto before = tree_snapshot(root_);
    std::vector<std::string> lines;
    const auto sink = [&lines](std::string_view line) { lines.emplace_back(line); };

    EXPECT_TRUE(remove_finished_workspace(root_, kAttempt, 8, RunEnd::kReported, sink).empty());
    EXPECT_TRUE(
        remove_finished_workspace(root_, kAttempt, 7, RunEnd::kWaitPersisted, sink).empty());
    EXPECT_TRUE(lines.empty());
    const auto failures = remove_finished_workspace(root_, kAttempt, 7, RunEnd::kReported, sink);
    EXPECT_TRUE(remove_left_workspaces(root_, sink).empty());
    EXPECT_FALSE(mark_persisted_wait(root_, kAttempt, 7).has_value());

    EXPECT_EQ(tree_snapshot(root_), before);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].folder, attempt_dir() / "7");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("code":"WORKSPACE_CLEANUP_INCOMPLETE")"), std::string::npos);
    EXPECT_NE(lines[0].find(R"("level":"WARN")"), std::string::npos);
    const std::string why = "未能清除已结束执行的工作区：" + (attempt_dir() / "7").string() +
                            "：工作区根目录 " + root_.string() + " 已存在且";
    EXPECT_NE(lines[0].find(why), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("权限 " + dravon::testing::octal_mode(c.mode)), std::string::npos)
        << lines[0];

    ASSERT_EQ(::chown(root_.c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
    EXPECT_TRUE(remove_left_workspaces(root_, sink).empty());
    EXPECT_EQ(names_under(attempt_dir()), std::vector<std::string>{"7.run"});
    EXPECT_EQ(lines.size(), 1u);
    dravon::test::remove_tree(attempt_dir());
  }
}

// A workspace kept by several mounts names each of them, at the end of its run and in a starting
// worker's sweep alike: removing it by hand after unmounting only the one named must not be what
// the line leads to.
TEST_F(WorkspaceRemovalTest, AKeptWorkspaceNamesEveryMountItHolds) {
  if (const auto why = dravon::testing::enter_private_mount_namespace()) {
    GTEST_SKIP() << "mounts cannot be made here: " << *why;
  }
  const auto left = gone_worker_mark();
  ASSERT_TRUE(left.has_value());
  struct Case {
    const char* name;
    std::function<std::vector<RemovalFailure>(const RemovalLineSink&)> remove;
  };
  const std::vector<Case> cases = {
      {"the end of its run",
       [&](const RemovalLineSink& sink) {
         return remove_finished_workspace(root_, kAttempt, 7, RunEnd::kReported, sink);
       }},
      {"a starting worker's sweep after its worker was killed",
       [&](const RemovalLineSink& sink) { return remove_left_workspaces(root_, sink); }},
  };
  const fs::path work = attempt_dir() / "7" / "repo" / "app";
  const fs::path bound = base_ / "bound";  // the same file system as the workspace
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_fence(7);
    write_mark(attempt_dir(), "7.run", *left);
    fill_mounted(bound);
    const fs::path same = work / "mnt_same";
    const fs::path other = work / "deeper" / "mnt_other";
    fs::create_directories(same);
    fs::create_directories(other);
    std::optional<TestMount> same_mount;
    std::optional<TestMount> other_mount;
    {
      auto bind = TestMount::bind(bound, same);
      ASSERT_TRUE(bind.has_value()) << bind.error();
      same_mount.emplace(std::move(*bind));
      auto tmpfs = TestMount::tmpfs(other);
      ASSERT_TRUE(tmpfs.has_value()) << tmpfs.error();
      other_mount.emplace(std::move(*tmpfs));
    }
    fill_mounted(other);
    const auto bound_before = tree_snapshot(bound);
    const auto other_before = tree_snapshot(other);
    std::vector<std::string> lines;

    const auto failures = c.remove([&lines](std::string_view line) { lines.emplace_back(line); });

    EXPECT_EQ(tree_snapshot(bound), bound_before);
    EXPECT_EQ(tree_snapshot(other), other_before);
    ASSERT_EQ(failures.size(), 1u);
    std::vector<fs::path> named{failures[0].mount_point};
    named.insert(named.end(), failures[0].further_mount_points.begin(),
                 failures[0].further_mount_points.end());
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, (std::vector<fs::path>{other, same}));
    ASSERT_EQ(lines.size(), 1u);
    for (const fs::path& point : {same, other}) {
      EXPECT_NE(lines[0].find(point.string()), std::string::npos) << point << lines[0];
    }
    EXPECT_NE(lines[0].find(" 是挂载点，运行器不跨越挂载点"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("它们和它们的上级目录保留"), std::string::npos) << lines[0];
    EXPECT_FALSE(fs::exists(work / "notes.md"));
    EXPECT_FALSE(fs::exists(attempt_dir() / "7.run"));
    expect_outside_untouched();

    other_mount.reset();
    same_mount.reset();
    std::error_code ec;
    fs::remove_all(attempt_dir(), ec);
    fs::remove_all(bound, ec);
  }
}

// The line names as many mount points as fit; past that it says how many there are and how to
// list the others, so that none is missed when the folder is removed by hand.
TEST(KeptWorkspaceLine, NamesTheMountPointsAsFarAsTheyFitAndCountsTheRest) {
  const fs::path folder = "/var/dravon/workspaces/a/7";
  const auto points_of = [&](std::size_t count, std::size_t name_length) {
    std::vector<fs::path> points;
    for (std::size_t i = 0; i < count; ++i) {
      std::string name = "mnt-" + std::to_string(i) + "-";
      name.resize(name_length, 'x');
      points.push_back(folder / "work" / name);
    }
    return points;
  };
  struct Case {
    const char* name;
    std::vector<fs::path> points;
    bool all_named;
  };
  const std::vector<Case> cases = {
      {"two short ones", points_of(2, 12), true},
      {"many", points_of(300, 40), false},
      {"one longer than a line holds", points_of(1, 3000), true},
      {"a long one first, then short ones",
       [&] {
         auto points = points_of(3, 12);
         points[0] = points_of(1, 3000)[0];
         return points;
       }(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemovalFailure failure{folder, EBUSY, c.points[0], {c.points.begin() + 1, c.points.end()}, {}};

    const std::string line =
        removal_failure_line(kAttempt, "未能清除已结束执行的工作区：", failure);

    std::size_t named = 0;
    for (const fs::path& point : c.points) {
      // Named ones come first, in order: none is skipped for a later one.
      if (line.find(point.string() + "、") != std::string::npos ||
          line.find(point.string() + " ") != std::string::npos) {
        ++named;
      }
    }
    EXPECT_GE(named, 1u) << line;
    EXPECT_LT(line.size(), c.points[0].string().size() + 2048) << line;
    if (c.all_named) {
      EXPECT_EQ(named, c.points.size()) << line;
      EXPECT_NE(line.find(" 是挂载点，运行器不跨越挂载点"), std::string::npos) << line;
    } else {
      EXPECT_LT(named, c.points.size()) << line;
      EXPECT_NE(line.find(" 等 " + std::to_string(c.points.size()) + " 个挂载点（其余 " +
                          std::to_string(c.points.size() - named) + " 个可用 mount | grep -F " +
                          text_forms::shell_word(folder.string() + "/") + " 列出）"),
                std::string::npos)
          << line;
    }
  }
}

}  // namespace
}  // namespace dravon::sandbox::removal_tests
