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
#include <system_error>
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

// A group of the owner alone is the owner: narrowing leaves what it may do, and takes the rest.
TEST_F(PrivateDirTest, NarrowingTakesOthersPermissionsAndThoseOfAGroupNotTheOwnersAlone) {
  struct Case {
    mode_t before;
    mode_t after;          // the folder's group shared with other accounts
    mode_t after_private;  // the folder's group the owner's alone
  };
  struct Group {
    const char* name;
    gid_t gid;
    bool owners_alone;
  };
  std::vector<Group> groups;
  if (private_dir::private_group_of(::getegid(), ::geteuid())) {
    groups.push_back({"the account's private group", ::getegid(), true});
  } else {
    std::printf("[ skipped  ] a private group: this account's group has other members\n");
  }
  if (::geteuid() == 0) {
    groups.push_back({"another account's group", 65534, false});
  } else {
    std::printf("[ skipped  ] another account's group: only root can give a folder one\n");
  }
  for (const Group& group : groups) {
    for (const Case c :
         {Case{0755, 0700, 0750}, Case{0777, 0700, 0770}, Case{0750, 0700, 0750},
          Case{0700, 0700, 0700}, Case{0500, 0500, 0500}, Case{01777, 01700, 01770}}) {
      SCOPED_TRACE(std::string(group.name) + " " + std::to_string(c.before));
      const fs::path folder = root_ / ("state-" + std::to_string(c.before));
      fs::create_directory(folder);
      ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), group.gid), 0);
      ASSERT_EQ(::chmod(folder.c_str(), c.before), 0);
      ASSERT_TRUE(private_dir::narrow(folder));
      EXPECT_EQ(permission_bits(folder), group.owners_alone ? c.after_private : c.after);
      fs::remove(folder);
    }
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
  const auto folder = [&](const char* relative, fs::perms mode, uid_t owner,
                          std::optional<gid_t> group = std::nullopt) -> Arrange {
    return [=] {
      fs::create_directories(shared / relative);
      fs::permissions(shared / relative, mode);
      ASSERT_EQ(
          ::lchown((shared / relative).c_str(), owner, group.value_or(testing::group_of(owner))),
          0);
    };
  };
  const auto link = [&](uid_t owner) -> Arrange {
    return [=] {
      fs::create_directory_symlink(elsewhere, shared / "a");
      ASSERT_EQ(::lchown((shared / "a").c_str(), owner, testing::group_of(owner)), 0);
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
      {"a link to a folder of the runner's own", link(own), Refusal::kLink, "a", own, "符号链接"},
      {"a file in the way", [&] { testing::write_file(shared / "a", "x", fs::perms(0600)); },
       Refusal::kSystem, "a", 0, "无法使用"},
  };
  if (own == 0) {
    cases.push_back({"the runner's own, another account's group may write the inner one",
                     folder("a/b", fs::perms(0770), own, kOtherAccount), Refusal::kWritableByOthers,
                     "a/b", own, "权限 0770"});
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

// A group is one account's alone when that account is in it, by primary group or as a listed
// member (of any entry of its gid), no other account is either way or may take it otherwise (a
// password, a subordinate range of its own), and the databases could be listed whole.
TEST(PrivateGroup, HoldsTheOwnerAndNobodyElse) {
  constexpr uid_t kOwner = 1000;
  using enum private_dir::GroupStanding;
  struct Case {
    const char* name;
    private_dir::GroupFacts group;
    std::string_view owner_name;
    private_dir::GroupStanding standing;
  };
  const Case cases[] = {
      {"the owner's primary group, no member listed", {{}, {kOwner}}, "me", kOwnersAlone},
      {"the owner listed, nobody's primary group", {{"me"}, {}}, "me", kOwnersAlone},
      {"the owner both ways", {{"me", "me"}, {kOwner, kOwner}}, "me", kOwnersAlone},
      {"nobody's, none listed", {{}, {}}, "me", kUnknown},
      {"another account's primary group too", {{}, {kOwner, 1001}}, "me", kShared},
      {"another account listed too", {{"me", "you"}, {kOwner}}, "me", kShared},
      {"another account's alone", {{"you"}, {1001}}, "me", kShared},
      {"an owner with no name, primary group", {{}, {kOwner}}, "", kOwnersAlone},
      {"an owner with no name, someone listed", {{"me"}, {kOwner}}, "", kShared},
      {"the owner's alone, databases not listed whole", {{}, {kOwner}, false}, "me", kUnlisted},
      {"another listed, databases not listed whole", {{"you"}, {kOwner}, false}, "me", kShared},
      {"the owner's alone by every list, others may take it",
       {{"me"}, {kOwner}, true, true},
       "me",
       kJoinable},
      {"another listed, others may take it too", {{"you"}, {kOwner}, true, true}, "me", kShared},
      {"the owner's alone by every list, another's subordinate range holds it",
       {{"me"}, {kOwner}, true, false, {"you"}},
       "me",
       kSubordinate},
      {"not the owner's group, another's range holds it",
       {{}, {}, true, false, {"you"}},
       "me",
       kSubordinate},
      {"another listed, another's range holds it too",
       {{"you"}, {kOwner}, true, false, {"them"}},
       "me",
       kShared},
      {"another's range and a password",
       {{"me"}, {kOwner}, true, true, {"you"}},
       "me",
       kSubordinate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(private_dir::group_standing(c.group, kOwner, c.owner_name), c.standing);
  }
  // A group the system cannot tell of is nobody's alone.
  EXPECT_EQ(private_dir::group_standing_of(static_cast<gid_t>(0x7ffffff0), ::geteuid()), kUnknown);
  // The group of nobody (or another account with it) is not the owner's.
  if (::geteuid() == 0) {
    EXPECT_FALSE(private_dir::private_group_of(65534, 0));
  }
}

// The folders on the way to a path are judged as the system walks them: links followed, the
// folders holding them judged too, the path itself not; a folder others may write is at fault
// unless it has the sticky bit.
TEST_F(PrivateDirTest, FoldersOnTheWayThatOthersCouldChangeAreFound) {
  const ScopedUmask umask(022);
  const fs::path open = root_ / "open";      // 0777: every account may write
  const fs::path shared = root_ / "shared";  // 1777
  const fs::path safe = root_ / "safe";      // 0755
  const fs::path target = safe / "target";   // where links lead
  for (const fs::path& folder : {open / "in/deeper", shared / "in", target / "in"}) {
    fs::create_directories(folder);
  }
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::create_directory_symlink(target, open / "link");
  fs::create_directory_symlink(open / "in", safe / "into-open");
  fs::create_directory_symlink("../target", safe / "relative");
  struct Case {
    const char* name;
    fs::path path;
    std::vector<fs::path> faults;
  };
  const Case cases[] = {
      {"nothing open on the way", target / "in", {}},
      {"the path itself is not judged", open, {}},
      {"below an open folder", open / "in/deeper", {open}},
      {"below a shared folder", shared / "in", {}},
      {"missing below an open folder", open / "missing/more", {open}},
      {"an open folder holding a link on the way", open / "link/in", {open}},
      {"a link leading into an open folder", safe / "into-open/deeper", {open}},
      {"a relative link", safe / "relative/in", {}},
      {"up through a link into an open folder", safe / "into-open/../in", {open}},
      {"a file on the way", open / "in/deeper/file/x", {open}},
  };
  testing::write_file(open / "in/deeper/file", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> found;
    for (const private_dir::FolderFault& fault : private_dir::faults_above(c.path)) {
      found.push_back(fault.path);
      EXPECT_TRUE(fault.above);
      EXPECT_FALSE(fault.foreign);
      EXPECT_EQ(fault.owner, ::geteuid());
      EXPECT_EQ(fault.mode, 0777u);
    }
    EXPECT_EQ(found, c.faults);
  }
  const auto faults = private_dir::faults_above(open / "in");
  ASSERT_EQ(faults.size(), 1u);
  const std::string text = private_dir::describe_fault(faults[0], "配置目录");
  EXPECT_NE(text.find("配置目录的上级目录 " + open.string() + " "), std::string::npos) << text;
  EXPECT_NE(text.find("权限 0777"), std::string::npos) << text;
  EXPECT_NE(text.find(private_dir::account_label(::geteuid())), std::string::npos) << text;
  EXPECT_NE(text.find("可运行 chmod go-w " + open.string()), std::string::npos) << text;

  if (::geteuid() != 0) {
    std::printf("[ skipped  ] folders of another account or group: only root can give one\n");
    return;
  }
  // Another account's folder on the way, one its group may write, and root's.
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  ASSERT_EQ(::chown(open.c_str(), 65534, 65534), 0);
  auto theirs = private_dir::faults_above(open / "in");
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_TRUE(theirs[0].foreign);
  EXPECT_NE(private_dir::describe_fault(theirs[0], "目录").find("chown root " + open.string()),
            std::string::npos);
  ASSERT_EQ(::chown(open.c_str(), 0, 65534), 0);
  EXPECT_TRUE(private_dir::faults_above(open / "in").empty());
  ASSERT_EQ(::chmod(open.c_str(), 0775), 0);
  EXPECT_EQ(private_dir::faults_above(open / "in").size(), 1u);
}

// The temporary folder is used only when no other account may rename in it or above it.
TEST_F(PrivateDirTest, TheTemporaryFolderIsUsedOnlyWhenNoOtherAccountMayRenameInIt) {
  const char* saved = ::getenv("TMPDIR");
  const std::optional<std::string> before =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* name;
    fs::path folder;
    mode_t mode;
    uid_t owner;
    bool used;
  };
  std::vector<Case> cases = {
      {"the account's own, private", root_ / "private", 0700, ::geteuid(), true},
      {"shared with the sticky bit", root_ / "sticky", 01777, ::geteuid(), true},
      {"every account may write", root_ / "open", 0777, ::geteuid(), false},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another account's, private", root_ / "theirs", 0700, 65534, false});
    cases.push_back({"another account's, open", root_ / "theirs-open", 0777, 65534, false});
  } else {
    std::printf("[ skipped  ] another account's folders: only root can give one away\n");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directory(c.folder);
    ASSERT_EQ(::chown(c.folder.c_str(), c.owner, testing::group_of(c.owner)), 0);
    ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
    ::setenv("TMPDIR", c.folder.c_str(), 1);
    const auto found = private_dir::temporary_folder();
    if (c.used) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, c.folder);
      continue;
    }
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().error, 0);
    ASSERT_EQ(found.error().faults.size(), 1u);
    EXPECT_EQ(found.error().faults[0].path, c.folder);
    EXPECT_FALSE(found.error().faults[0].above);
    EXPECT_EQ(found.error().faults[0].owner, c.owner);
  }
  // An empty variable is no name: the next one, or /tmp, is used as the system's lookup would.
  ::setenv("TMPDIR", "", 1);
  const auto unnamed = private_dir::temporary_folder();
  EXPECT_EQ(unnamed ? *unnamed : unnamed.error().path, fs::path("/tmp"));
  before ? ::setenv("TMPDIR", before->c_str(), 1) : ::unsetenv("TMPDIR");
}

// A temporary folder that is missing or no folder is not used, with the system's reason, and the
// folders on the way are judged as for one that exists: whoever may write where it would be made
// could make it first.
TEST_F(PrivateDirTest, ATemporaryFolderThatIsNoFolderIsRefusedAndTheFoldersAboveItJudged) {
  const char* saved = ::getenv("TMPDIR");
  const std::optional<std::string> before =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  fs::create_directory(root_ / "open");
  ASSERT_EQ(::chmod((root_ / "open").c_str(), 0777), 0);
  testing::write_file(root_ / "file", "x");
  fs::create_symlink("loop", root_ / "loop");
  struct Case {
    const char* name;
    fs::path folder;
    int error;
    std::vector<fs::path> faults;
  };
  const Case cases[] = {
      {"missing, below the account's own folder", root_ / "missing", ENOENT, {}},
      {"missing, below a folder every account may write",
       root_ / "open/t",
       ENOENT,
       {root_ / "open"}},
      {"a link loop", root_ / "loop", ELOOP, {}},
      {"a file", root_ / "file", ENOTDIR, {}},
      {"below a file", root_ / "file/t", ENOTDIR, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("TMPDIR", c.folder.c_str(), 1);
    const auto found = private_dir::temporary_folder();
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().path, c.folder);
    EXPECT_EQ(found.error().error, c.error);
    std::vector<fs::path> faults;
    for (const auto& fault : found.error().faults) faults.push_back(fault.path);
    EXPECT_EQ(faults, c.faults);
    const std::string told = private_dir::describe(found.error());
    const std::string why = std::error_code(c.error, std::generic_category()).message();
    EXPECT_TRUE(told.starts_with("临时目录 " + c.folder.string() + " 无法使用：" + why)) << told;
    EXPECT_EQ(told.find("拒绝使用") != std::string::npos, !c.faults.empty()) << told;
  }
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  before ? ::setenv("TMPDIR", before->c_str(), 1) : ::unsetenv("TMPDIR");
}

// A folder that could be made is told from one that could not, without making anything: what
// stands in the way, or the nearest folder where this account may not make one.
TEST_F(PrivateDirTest, WhetherAFolderCouldBeMadeIsToldWithoutMakingIt) {
  const ScopedUmask umask(022);
  fs::create_directories(root_ / "own");
  testing::write_file(root_ / "file", "x");
  fs::create_symlink("loop", root_ / "loop");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(root_ / "closed");
  ASSERT_EQ(::chmod((root_ / "closed").c_str(), 0555), 0);
  struct Case {
    const char* name;
    fs::path path;
    int error;  // 0: could be made, or is a folder already
    fs::path at;
  };
  // Root may make a folder anywhere the file system lets it write, and the judgement says so.
  const bool root = ::geteuid() == 0;
  const Case cases[] = {
      {"a folder already", root_ / "own", 0, {}},
      {"missing below a folder of the account", root_ / "own/a/b", 0, {}},
      {"a file", root_ / "file", ENOTDIR, root_ / "file"},
      {"below a file", root_ / "file/a", ENOTDIR, root_ / "file/a"},
      {"a FIFO", root_ / "fifo", ENOTDIR, root_ / "fifo"},
      {"a link loop", root_ / "loop/a", ELOOP, root_ / "loop/a"},
      {"below a folder the account may not write", root_ / "closed/a/b", root ? 0 : EACCES,
       root_ / "closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto judged = private_dir::makeable_folder(c.path);
    if (c.error == 0) {
      EXPECT_TRUE(judged.has_value()) << judged.error().path << ": " << judged.error().error;
      continue;
    }
    ASSERT_FALSE(judged.has_value());
    EXPECT_EQ(judged.error().refusal, private_dir::Refusal::kSystem);
    EXPECT_EQ(judged.error().error, c.error);
    EXPECT_EQ(judged.error().path, c.at);
  }
  EXPECT_FALSE(fs::exists(root_ / "own/a"));
  EXPECT_FALSE(fs::exists(root_ / "closed/a"));
}

}  // namespace
}  // namespace dravon
