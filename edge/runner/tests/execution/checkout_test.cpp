// The repository checkout with real git: a local bare repository reached through an https URL
// that git's own configuration rewrites to the file, and stand-in gits for the failures.
#include "execution/checkout.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/unique_fd.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::execution_loop {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Each test gets its own folder under the scratch root, held open as a descriptor. The checkout is
// given only that descriptor, so the path kept beside it serves the test's own preparation and
// checks.
class Checkout : public dravon::test::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    workspace_ = root_ / "workspace";
    fs::create_directories(workspace_);
    workspace_fd_ = UniqueFd(::open(workspace_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  std::string fake_git(const std::string& body) {
    const fs::path git = root_ / "bin/git";
    testing::write_file(git, "#!/bin/sh\n" + body + "\n", fs::perms(0755));
    return git.string();
  }
  fs::path workspace_;
  UniqueFd workspace_fd_;
};

TEST_F(Checkout, ClonesOneCommitThroughTheHttpsAddress) {
  const fs::path source = root_ / "source";
  // Two commits are needed: with only one, a full clone would also count one commit and the depth
  // would go untested. The identity is passed with -c so that the commits do not depend on the
  // machine's git configuration.
  const std::string setup =
      "set -e; git init -q '" + source.string() + "'; cd '" + source.string() +
      "'; git -c user.name=t -c user.email=t@e commit -q --allow-empty -m one; "
      "git -c user.name=t -c user.email=t@e commit -q --allow-empty -m two; "
      "git clone -q --bare . '" +
      (root_ / "bare.git").string() + "'";
  ASSERT_EQ(std::system(setup.c_str()), 0);
  ::setenv("GIT_CONFIG_COUNT", "2", 1);
  ::setenv("GIT_CONFIG_KEY_0",
           ("url.file://" + (root_ / "bare.git").string() + ".insteadOf").c_str(), 1);
  ::setenv("GIT_CONFIG_VALUE_0", "https://git.example.com/team/repo.git", 1);
  ::setenv("GIT_CONFIG_KEY_1", "protocol.file.allow", 1);
  ::setenv("GIT_CONFIG_VALUE_1", "always", 1);
  const auto done = checkout_repository("git", "https://git.example.com/team/repo.git",
                                        workspace_fd_.get(), seconds(60));
  ASSERT_TRUE(done.has_value()) << done.error();
  const std::string count =
      "test \"$(git -C '" + workspace_.string() + "' rev-list --count HEAD)\" = 1";
  EXPECT_EQ(std::system(count.c_str()), 0);
}

TEST_F(Checkout, NothingRunsWhenThereIsNothingToDo) {
  // Were this git started by any call below, it would leave the file "ran", so the single check at
  // the end covers them all.
  const std::string git = fake_git("touch '" + (root_ / "ran").string() + "'");
  EXPECT_TRUE(checkout_repository(git, "", workspace_fd_.get(), seconds(5)).has_value());
  // An address starting with a dash could be taken by git as an option, and --upload-pack names a
  // program to run.
  EXPECT_EQ(
      checkout_repository(git, "--upload-pack=touch /tmp/owned", workspace_fd_.get(), seconds(5))
          .error(),
      "仓库地址无效，拒绝检出");
  // A .git folder, even an empty one, marks the workspace as checked out already, so the stray
  // file beside it does no harm.
  fs::create_directory(workspace_ / ".git");
  testing::write_file(workspace_ / "stray", "x");
  EXPECT_TRUE(
      checkout_repository(git, "https://h/r.git", workspace_fd_.get(), seconds(5)).has_value());
  // A .git that is a plain file, the form git uses for linked worktrees, counts as a checkout too.
  fs::remove(workspace_ / ".git");
  testing::write_file(workspace_ / ".git", "gitdir: elsewhere");
  EXPECT_TRUE(
      checkout_repository(git, "https://h/r.git", workspace_fd_.get(), seconds(5)).has_value());
  // Now only the stray file is left: content without .git is an error rather than something to
  // clone over.
  fs::remove(workspace_ / ".git");
  EXPECT_EQ(checkout_repository(git, "https://h/r.git", workspace_fd_.get(), seconds(5)).error(),
            "工作区已有内容但不是 git 检出，拒绝覆盖");
  EXPECT_FALSE(fs::exists(root_ / "ran"));
}

TEST_F(Checkout, FailuresNameWhatHappened) {
  // Longer than the 500 characters the message keeps. The two leading spaces are trimmed before
  // the cut, so 500 letters remain, followed by the ellipsis.
  const std::string long_error(600, 'e');
  struct Case {
    const char* name;
    std::string git;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"exit 128 with a long error", fake_git("printf '  " + long_error + "  ' >&2; exit 128"),
       "仓库检出失败：" + std::string(500, 'e') + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        checkout_repository(c.git, "https://h/r.git", workspace_fd_.get(), seconds(5)).error(),
        c.expected);
  }
  // Records each argument with a bar after it, then the folder it was started in, and fails with
  // one byte that is not valid UTF-8.
  const std::string args =
      fake_git("printf '%s|' \"$@\" > '" + (root_ / "args").string() + "'; pwd >> '" +
               (root_ / "args").string() + "'; printf '\\377' >&2; exit 1");
  // The byte 0xFF comes back as U+FFFD, which is EF BF BD in UTF-8, so the message stays valid
  // text.
  EXPECT_EQ(checkout_repository(args, "https://h/r.git", workspace_fd_.get(), seconds(5)).error(),
            "仓库检出失败：\xEF\xBF\xBD");
  // The clone goes into "." with the workspace as current folder, and "--" ends the options ahead
  // of the address.
  EXPECT_EQ(testing::read_file(root_ / "args"),
            "clone|--depth|1|--|https://h/r.git|.|" + workspace_.string() + "\n");
  EXPECT_EQ(checkout_repository((root_ / "missing-git").string(), "https://h/r.git",
                                workspace_fd_.get(), seconds(5))
                .error(),
            "无法启动 git 进程");
  // The variable is written before the sleep, so a non-empty file proves the script ran. With exec
  // the sleep takes over the shell's process instead of becoming a child of it.
  const std::string prompt = fake_git("printf '%s' \"$GIT_TERMINAL_PROMPT\" > '" +
                                      (root_ / "prompt").string() + "'; exec sleep 30");
  // A busy machine may not start the script within a short limit: the limit doubles until the
  // script was seen to run.
  for (std::chrono::milliseconds limit(300);; limit *= 2) {
    // Drops what an earlier round wrote, so that the check below speaks for this round alone.
    std::filesystem::remove(root_ / "prompt");
    EXPECT_EQ(checkout_repository(prompt, "https://h/r.git", workspace_fd_.get(), limit).error(),
              "仓库检出超时");
    if (!testing::read_file(root_ / "prompt").empty() || limit > seconds(20)) break;
  }
  // With 0 git fails instead of asking for credentials on a terminal, where nobody would answer.
  EXPECT_EQ(testing::read_file(root_ / "prompt"), "0");
}

}  // namespace
}  // namespace dravon::execution_loop
