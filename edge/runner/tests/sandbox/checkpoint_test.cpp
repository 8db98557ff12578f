#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/unique_fd.hpp"
#include "sandbox/fixture.hpp"
#include "sandbox/workspace.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/private_mounts.hpp"

namespace dravon::sandbox {
namespace {

using dravon::testing::HasError;

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view content, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, static_cast<fs::perms>(mode));
}

using dravon::testing::read_file;

constexpr std::uint64_t kSourceFence = 4;
constexpr std::uint64_t kLeaseFence = 9;

// The restore only reads the record's root, attempt, path and lease fence; the directories are
// laid out the way preparation makes them: root/attempt/fence/relative.
struct Layout {
  explicit Layout(const fs::path& temp) : root(fs::canonical(temp)) {
    workspace.sandbox_root = root;
    workspace.attempt_id = fixture::kAttemptId;
    workspace.fencing_token = kLeaseFence;
    workspace.lease_fencing_token = kLeaseFence;
    workspace.path = fence_dir(kLeaseFence) / "repo" / "app";
    workspace.canonical_path = workspace.path;
    fs::create_directories(workspace.path);
    fs::create_directories(source());
  }

  [[nodiscard]] fs::path fence_dir(std::uint64_t fence) const {
    return root / fixture::kAttemptId / std::to_string(fence);
  }
  [[nodiscard]] fs::path source() const { return fence_dir(kSourceFence) / "repo" / "app"; }

  fs::path root;
  PreparedWorkspace workspace;
};

class CheckpointTest : public ::testing::Test {
 protected:
  fixture::TempDir temp_;
  Layout layout_{temp_.path()};
  const fs::path& root_ = layout_.root;
  PreparedWorkspace& workspace_ = layout_.workspace;
  [[nodiscard]] fs::path source() const { return layout_.source(); }
};

TEST_F(CheckpointTest, CopiesTheTreeAndKeepsWhatTheNewWorkspaceHolds) {
  write_file(source() / "notes.md", "from the checkpoint");
  write_file(source() / "src" / "main.c", "int main(void) { return 0; }\n", 0640);
  write_file(source() / "src" / "deep" / "data.bin", std::string("\0\1\2\3", 4));
  fs::create_directories(source() / "empty");
  ASSERT_EQ(::mkfifo((source() / "pipe").c_str(), 0600), 0);
  write_file(workspace_.path / "notes.md", "already here");

  ASSERT_TRUE(workspace_.restore_human_checkpoint(kSourceFence));

  EXPECT_EQ(read_file(workspace_.path / "notes.md"), "already here");
  EXPECT_EQ(read_file(workspace_.path / "src" / "main.c"), "int main(void) { return 0; }\n");
  EXPECT_EQ(fs::status(workspace_.path / "src" / "main.c").permissions(),
            static_cast<fs::perms>(0640));
  EXPECT_EQ(read_file(workspace_.path / "src" / "deep" / "data.bin"), std::string("\0\1\2\3", 4));
  EXPECT_TRUE(fs::is_directory(workspace_.path / "empty"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(workspace_.path / "pipe")));
}

// Each link of the checkpoint is made again as a link with the same target text, wherever it
// leads; nothing is read or written through one, so what lies outside stays as it was and no copy
// of it enters the workspace. A link already at the name in the new workspace is kept.
TEST_F(CheckpointTest, LinksAreMadeAgainWithoutBeingFollowed) {
  const fs::path outside = root_ / "outside";
  write_file(outside / "secret.txt", "OUTSIDE-DATA");
  write_file(source() / "docs" / "guide.md", "the guide");
  const std::vector<std::pair<fs::path, fs::path>> links = {
      {"to-file", source() / "docs" / "guide.md"},   // a file inside, by its absolute path
      {"to-folder", source() / "docs"},              // a folder inside
      {"deep/into-folder", "../docs/guide.md"},      // relative, into a folder
      {"node_modules/.bin/tool", "../tool/cli.js"},  // relative, dangling
      {"to-outside-file", outside / "secret.txt"},   // outside the workspaces
      {"to-outside-folder", outside},                // a folder outside
      {"to-root", "/"},                              // the whole file system
      {"dangling", "no/such/file"},                  // nowhere
      {"kept", "from-the-checkpoint"},               // the new workspace has its own
  };
  for (const auto& [name, target] : links) {
    fs::create_directories((source() / name).parent_path());
    fs::create_symlink(target, source() / name);
  }
  fs::create_symlink("already-here", workspace_.path / "kept");
  const auto before = dravon::testing::tree_snapshot(outside);

  ASSERT_TRUE(workspace_.restore_human_checkpoint(kSourceFence));

  for (const auto& [name, target] : links) {
    SCOPED_TRACE(name.string());
    const fs::path made = workspace_.path / name;
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(made)));
    EXPECT_EQ(fs::read_symlink(made), name == "kept" ? fs::path("already-here") : target);
  }
  EXPECT_EQ(read_file(workspace_.path / "docs" / "guide.md"), "the guide");
  EXPECT_EQ(dravon::testing::tree_snapshot(outside), before);
  // Walked without following a link: the workspace holds no copy of what lies outside.
  for (const auto& entry : fs::recursive_directory_iterator(workspace_.path)) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    EXPECT_NE(read_file(entry.path()), "OUTSIDE-DATA") << entry.path();
  }
}

TEST_F(CheckpointTest, SourceFenceMustBeAnEarlierLease) {
  for (std::uint64_t fence : {std::uint64_t{0}, kLeaseFence, kLeaseFence + 1}) {
    SCOPED_TRACE(fence);
    const auto result = workspace_.restore_human_checkpoint(fence);
    ASSERT_THAT(result, HasError(SandboxError::kBindingMismatch));
  }
}

TEST(CheckpointRestoreTest, RefusedInputs) {
  struct Case {
    const char* name;
    std::function<void(Layout&)> arrange;
    SandboxError expected;
  };
  const std::vector<Case> cases = {
      {"missing source directory", [](Layout& l) { fs::remove_all(l.fence_dir(kSourceFence)); },
       SandboxError::kWorkspaceIo},
      {"source is a file",
       [](Layout& l) {
         fs::remove_all(l.source());
         write_file(l.source(), "x");
       },
       SandboxError::kWorkspaceIo},
      {"fence directory of the source is a link",
       [](Layout& l) {
         fs::create_directories(l.root / "elsewhere" / "repo" / "app");
         fs::remove_all(l.fence_dir(kSourceFence));
         fs::create_directory_symlink(l.root / "elsewhere", l.fence_dir(kSourceFence));
       },
       SandboxError::kPathEscape},
      {"destination directory inside the workspace is a link",
       [](Layout& l) {
         fs::create_directories(l.root / "outside");
         fs::create_directory_symlink(l.root / "outside", l.workspace.path / "out");
         write_file(l.source() / "out" / "f", "x");
       },
       SandboxError::kPathEscape},
      {"workspace path not under its lease fence",
       [](Layout& l) { l.workspace.path = l.root / "other" / "app"; }, SandboxError::kPathEscape},
      {"checkpoint larger than 1 GiB",
       [](Layout& l) {
         // Sparse: counted by its reported size, never written.
         write_file(l.source() / "big", "");
         fs::resize_file(l.source() / "big", 1073741825);
       },
       SandboxError::kWorkspaceIo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::TempDir temp;
    Layout layout(temp.path());
    c.arrange(layout);
    const auto result = layout.workspace.restore_human_checkpoint(kSourceFence);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_FALSE(fs::exists(layout.root / "outside" / "f"));
  }
}

TEST_F(CheckpointTest, EntryCapIsTwentyThousand) {
  // Pipes count as entries but are never copied, which keeps this quick.
  const dravon::UniqueFd dir(::open(source().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  for (int i = 0; i < 19999; ++i) {
    ASSERT_EQ(::mkfifoat(dir.get(), std::to_string(i).c_str(), 0600), 0);
  }
  write_file(source() / "last", "20000th entry");
  ASSERT_TRUE(workspace_.restore_human_checkpoint(kSourceFence));
  EXPECT_EQ(read_file(workspace_.path / "last"), "20000th entry");

  // A link counts as one entry.
  ASSERT_EQ(::symlinkat("last", dir.get(), "one-too-many"), 0);
  const auto result = workspace_.restore_human_checkpoint(kSourceFence);
  ASSERT_THAT(result, HasError(SandboxError::kWorkspaceIo));
}

// An unreadable checkpoint file fails the copy. Root reads everything, so as root the restore
// runs in a child that has dropped to uid 65534, over a tree owned by that user.
TEST_F(CheckpointTest, UnreadableCheckpointFileIsWorkspaceIo) {
  write_file(source() / "readable", "ok");
  write_file(source() / "locked", "no", 0000);
  if (::geteuid() != 0) {
    const auto result = workspace_.restore_human_checkpoint(kSourceFence);
    ASSERT_THAT(result, HasError(SandboxError::kWorkspaceIo));
    return;
  }
  fs::permissions(temp_.path(), static_cast<fs::perms>(0755));
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chown(root_.c_str(), 65534, 65534), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    const auto result = workspace_.restore_human_checkpoint(kSourceFence);
    if (result) ::_exit(91);
    ::_exit(result.error() == SandboxError::kWorkspaceIo ? 0 : 92);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A checkpoint holding mounts an agent left (a folder from outside the root bound into it, a file
// system of its own, a file bound over one of its own, or a mount over the whole checkpoint
// folder) is restored without them: nothing on another mount is copied, the rest is, and each
// mount point left out is named, for the run's log.
TEST(CheckpointMountsTest, NothingOnAMountInTheCheckpointIsCopied) {
  if (const auto why = dravon::testing::enter_private_mount_namespace()) {
    GTEST_SKIP() << "mounts cannot be made here: " << *why;
  }
  struct Case {
    const char* name;
    // Where the mount goes, given the layout; a tmpfs or a bind mount of `outside` (or of its
    // file when the target is a file).
    std::function<fs::path(const Layout&)> mount_point;
    bool tmpfs = false;
    bool rest_copied = true;  // false: the whole checkpoint lies beyond the mount
  };
  const std::vector<Case> cases = {
      {"a folder from outside bound deep into the checkpoint",
       [](const Layout& l) { return l.source() / "deep" / "mnt"; }},
      {"a file system of its own", [](const Layout& l) { return l.source() / "scratch"; }, true},
      {"a file from outside bound over one of the checkpoint's",
       [](const Layout& l) { return l.source() / "notes.md"; }},
      {"a mount over the checkpoint's fence folder",
       [](const Layout& l) { return l.fence_dir(kSourceFence); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::TempDir temp;
    Layout layout(temp.path());
    const fs::path outside = layout.root / "outside";
    write_file(outside / "secret.txt", "OUTSIDE-DATA");
    write_file(outside / "repo" / "app" / "secret.txt", "OUTSIDE-DATA");
    write_file(layout.source() / "kept.txt", "the checkpoint's own");
    write_file(layout.source() / "deep" / "also.txt", "the checkpoint's own too");
    const fs::path point = c.mount_point(layout);
    const bool file = point.filename() == "notes.md";
    if (file) {
      write_file(point, "the checkpoint's notes");
    } else {
      fs::create_directories(point);
    }
    auto made =
        c.tmpfs ? dravon::testing::TestMount::tmpfs(point)
                : dravon::testing::TestMount::bind(file ? outside / "secret.txt" : outside, point);
    ASSERT_TRUE(made.has_value()) << made.error();
    const dravon::testing::TestMount mount = std::move(*made);
    if (c.tmpfs) write_file(point / "secret.txt", "OUTSIDE-DATA");

    const auto restored = layout.workspace.restore_human_checkpoint(kSourceFence);

    ASSERT_TRUE(restored.has_value()) << static_cast<int>(restored.error());
    EXPECT_EQ(restored->source, layout.source());
    EXPECT_EQ(restored->left_out_mount_points, std::vector<fs::path>{point});
    for (const auto& entry : fs::recursive_directory_iterator(layout.workspace.path)) {
      if (entry.is_regular_file()) {
        EXPECT_NE(read_file(entry.path()), "OUTSIDE-DATA") << entry.path();
      }
    }
    const fs::path restored_point = layout.workspace.path / fs::relative(point, layout.source());
    if (c.rest_copied) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(restored_point)));
      EXPECT_EQ(read_file(layout.workspace.path / "kept.txt"), "the checkpoint's own");
      EXPECT_EQ(read_file(layout.workspace.path / "deep" / "also.txt"), "the checkpoint's own too");
    } else {
      EXPECT_TRUE(fs::is_empty(layout.workspace.path));
    }
    EXPECT_EQ(read_file(outside / "secret.txt"), "OUTSIDE-DATA");

    const std::string line = checkpoint_restore_line(fixture::kAttemptId, *restored);
    EXPECT_NE(line.find(R"("code":"WORKSPACE_RESTORE_INCOMPLETE")"), std::string::npos) << line;
    EXPECT_NE(line.find(point.string() + " 是挂载点，运行器不跨越挂载点"), std::string::npos)
        << line;
  }
}

}  // namespace
}  // namespace dravon::sandbox
