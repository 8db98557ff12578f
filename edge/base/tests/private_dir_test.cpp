#include "base/private_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon {
namespace {

namespace fs = std::filesystem;
using testing::permission_bits;
using testing::ScopedUmask;

class PrivateDirTest : public test::ScratchDirTest {};

TEST_F(PrivateDirTest, CreatedFoldersAreOwnerOnlyWhateverTheUmask) {
  // 022 is the usual umask; 0277 would also take the owner's write and search bits.
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    const fs::path base = root_ / std::to_string(mask);
    const ScopedUmask umask(mask);
    ASSERT_TRUE(private_dir::create(base / "a/b/c/"));
    for (const fs::path& folder : {base, base / "a", base / "a/b", base / "a/b/c"}) {
      EXPECT_EQ(permission_bits(folder), 0700u) << folder;
    }
    const UniqueFd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(private_dir::create_at(parent.get(), "one"));
    EXPECT_EQ(permission_bits(base / "one"), 0700u);
    EXPECT_EQ(private_dir::create_at(parent.get(), "one").error(), EEXIST);
  }
}

TEST_F(PrivateDirTest, FoldersThatExistKeepTheirModeAndAFileInTheWayFails) {
  const ScopedUmask umask(022);
  fs::create_directory(root_ / "named");
  fs::permissions(root_ / "named", fs::perms(0755));
  ASSERT_TRUE(private_dir::create(root_ / "named/attempt/1"));
  EXPECT_EQ(permission_bits(root_ / "named"), 0755u);
  EXPECT_EQ(permission_bits(root_ / "named/attempt"), 0700u);
  EXPECT_EQ(permission_bits(root_ / "named/attempt/1"), 0700u);
  ASSERT_TRUE(private_dir::create(root_ / "named"));  // all there: nothing to do
  EXPECT_EQ(permission_bits(root_ / "named"), 0755u);

  testing::write_file(root_ / "file", "x");
  EXPECT_EQ(private_dir::create(root_ / "file/sub").error(), ENOTDIR);
  EXPECT_EQ(private_dir::create(root_ / "file").error(), ENOTDIR);
  EXPECT_EQ(private_dir::create("").error(), ENOENT);
}

TEST_F(PrivateDirTest, NarrowingTakesOnlyTheGroupAndOthersPermissions) {
  struct Case {
    mode_t before;
    mode_t after;
  };
  for (const Case c : {Case{0755, 0700}, Case{0777, 0700}, Case{0750, 0700}, Case{0700, 0700},
                       Case{0500, 0500}, Case{01777, 01700}}) {
    SCOPED_TRACE(c.before);
    const fs::path folder = root_ / ("state-" + std::to_string(c.before));
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.before), 0);
    ASSERT_TRUE(private_dir::narrow(folder));
    EXPECT_EQ(permission_bits(folder), c.after);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);  // so that the scratch folder can go
  }
  EXPECT_TRUE(private_dir::narrow(root_ / "missing"));
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  testing::write_file(root_ / "plain", "x", fs::perms(0644));
  EXPECT_EQ(private_dir::narrow(root_ / "plain").error(), ENOTDIR);
  EXPECT_EQ(permission_bits(root_ / "plain"), 0644u);
}

// In a root that every account may write into (1777, as a shared workspaces root may be), a
// folder below it is used only when it is the runner's own and nobody else may write it; whatever
// else stands there is refused, named with its owner, and left exactly as it was.
TEST_F(PrivateDirTest, BelowASharedRootOnlyTheRunnersOwnFoldersAreUsed) {
  constexpr uid_t kOtherAccount = 65534;
  const uid_t own = ::geteuid();
  const testing::ScopedUmask umask(022);
  const fs::path shared = root_ / "shared";
  const fs::path elsewhere = root_ / "elsewhere";
  using Arrange = std::function<void()>;
  const auto folder = [&](const char* relative, fs::perms mode, uid_t owner) -> Arrange {
    return [=] {
      fs::create_directories(shared / relative);
      fs::permissions(shared / relative, mode);
      ASSERT_EQ(::lchown((shared / relative).c_str(), owner, owner), 0);
    };
  };
  const auto link = [&](uid_t owner) -> Arrange {
    return [=] {
      fs::create_directory_symlink(elsewhere, shared / "a");
      ASSERT_EQ(::lchown((shared / "a").c_str(), owner, owner), 0);
    };
  };
  struct Case {
    const char* name;
    Arrange arrange;
    std::optional<private_dir::Refusal> refusal;  // none: used
    fs::path refused;                             // relative to the shared root
    uid_t owner = 0;
    const char* said = "";
  };
  using private_dir::Refusal;
  std::vector<Case> cases = {
      {"nothing there yet", [] {}, std::nullopt, "", own, ""},
      {"the runner's own, private", folder("a/b", fs::perms::owner_all, own), std::nullopt, "", own,
       ""},
      {"the runner's own, others may read", folder("a", fs::perms(0755), own), std::nullopt, "",
       own, ""},
      {"the runner's own, others may write", folder("a", fs::perms::all, own),
       Refusal::kWritableByOthers, "a", own, "其他账户可以写入"},
      {"the runner's own, its group may write the inner one", folder("a/b", fs::perms(0770), own),
       Refusal::kWritableByOthers, "a/b", own, "权限 0770"},
      {"a link to a folder of the runner's own", link(own), Refusal::kLink, "a", own, "符号链接"},
      {"a file in the way", [&] { testing::write_file(shared / "a", "x", fs::perms(0600)); },
       Refusal::kSystem, "a", 0, "无法使用"},
  };
  if (own == 0) {
    cases.push_back({"another account's folder", folder("a", fs::perms::all, kOtherAccount),
                     Refusal::kOtherAccount, "a", kOtherAccount, "不是运行器的账户"});
    cases.push_back({"another account's private folder inside the runner's own",
                     folder("a/b", fs::perms::owner_all, kOtherAccount), Refusal::kOtherAccount,
                     "a/b", kOtherAccount, "已存在且属于账户"});
    cases.push_back({"another account's link", link(kOtherAccount), Refusal::kLink, "a",
                     kOtherAccount, "符号链接"});
    cases.push_back({"another account's file",
                     [&] {
                       testing::write_file(shared / "a", "x", fs::perms(0666));
                       ASSERT_EQ(::chown((shared / "a").c_str(), kOtherAccount, 0), 0);
                     },
                     Refusal::kOtherAccount, "a", kOtherAccount, "已存在且属于账户"});
  } else {
    std::printf("[ skipped  ] another account's folders: only root can give one away\n");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::fresh_shared_root(shared, elsewhere);
    c.arrange();
    struct stat before {};
    const bool was_there = ::lstat((shared / c.refused).c_str(), &before) == 0;

    // The root itself may be reached through a link the user made.
    const fs::path root_link = root_ / "root-link";
    fs::remove(root_link);
    fs::create_directory_symlink(shared, root_link);
    auto opened = private_dir::open_own(root_link, "a/b", true);

    if (!c.refusal) {
      ASSERT_TRUE(opened.has_value()) << private_dir::describe(opened.error(), "目录");
      struct stat info {};
      ASSERT_EQ(::fstat(opened->get(), &info), 0);
      struct stat made {};
      ASSERT_EQ(::lstat((shared / "a/b").c_str(), &made), 0);
      EXPECT_EQ(info.st_ino, made.st_ino);
      EXPECT_EQ(info.st_uid, own);
      EXPECT_EQ(info.st_mode & (S_IWGRP | S_IWOTH), 0u);
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    const private_dir::OwnFolderError& error = opened.error();
    EXPECT_EQ(error.refusal, *c.refusal);
    EXPECT_EQ(error.path, root_link / c.refused);
    const std::string text = private_dir::describe(error, "目录");
    EXPECT_NE(text.find((root_link / c.refused).string() + " "), std::string::npos) << text;
    EXPECT_NE(text.find(c.said), std::string::npos) << text;
    if (private_dir::refused(error)) {
      EXPECT_EQ(error.owner, c.owner);
      EXPECT_NE(text.find("（" + std::to_string(c.owner) + "）"), std::string::npos) << text;
    }
    // Left as it was: same thing, same mode and owner, nothing made in it or where a link leads.
    struct stat after {};
    ASSERT_TRUE(was_there);
    ASSERT_EQ(::lstat((shared / c.refused).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (S_ISDIR(after.st_mode)) {
      EXPECT_FALSE(fs::exists(shared / c.refused / "b"));
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(permission_bits(elsewhere), 0755u);
  }
}

// A folder of another account that the runner's account may not even open is still refused as
// that account's, not as a failure to open it.
TEST_F(PrivateDirTest, AFolderClosedToTheRunnerIsRefusedAsAnotherAccounts) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the runner's account is played by uid 65534";
  }
  const fs::path shared = root_ / "shared";
  fs::permissions(root_, fs::perms(0755));
  fs::create_directories(shared / "a");
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(shared / "a", fs::perms::owner_all);  // root's alone
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    const auto opened = private_dir::open_own(shared, "a/b", true);
    if (opened) ::_exit(91);
    if (opened.error().refusal != private_dir::Refusal::kOtherAccount) ::_exit(92);
    ::_exit(opened.error().owner == 0 ? 0 : 93);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(shared / "a/b"));
}

}  // namespace
}  // namespace dravon
