#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/private_dir.hpp"
#include "base/unique_fd.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/patience.hpp"
#include "testing/private_mounts.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kAnotherAccount = 65534;

class FolderAccessTest : public test::ScratchDirTest {
 protected:
  // A fresh folder of the account's with `mode`; false (and the test skipped) where ACLs cannot
  // be written here.
  fs::path folder_with_acl(const std::string& name, mode_t mode,
                           const std::vector<std::string>& acl) {
    const fs::path folder = root_ / name;
    fs::create_directory(folder);
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    for (const std::string& entry : acl) {
      if (const std::string why = testing::set_acl({"-m", entry, folder.string()}); !why.empty()) {
        skipped_ = why;
        return folder;
      }
    }
    return folder;
  }

  static private_dir::OtherWriters writers_of(const fs::path& folder) {
    struct stat info {};
    EXPECT_EQ(::stat(folder.c_str(), &info), 0);
    return private_dir::other_writers_at(folder, info, true);
  }

  std::string skipped_;
};

// Another account may write through a named ACL entry whatever the mode's bits show: with an ACL
// they show its mask, which is never the group's own. The owner's own entries, and entries a mask
// takes out of effect, let nobody else in.
TEST_F(FolderAccessTest, NamedAclEntriesThatMayWriteMakeAFolderOthers) {
  const std::string own = std::to_string(::geteuid());
  const std::string another = std::to_string(kAnotherAccount);
  struct Case {
    const char* name;
    std::vector<std::string> acl;
    bool user_writer;   // an account other than the owner may write
    bool group_writer;  // a group not the owner's alone may write
    bool named;         // some named entry grants anything in effect
  };
  const Case cases[] = {
      {"another account may write", {"u:" + another + ":rwx"}, true, false, true},
      {"another group may write", {"g:" + another + ":rwx"}, false, true, true},
      {"the owner's own entry", {"u:" + own + ":rwx"}, false, false, false},
      {"the mask takes write away", {"u:" + another + ":rwx", "m::r-x"}, false, false, true},
      {"the mask takes everything away", {"u:" + another + ":rwx", "m::---"}, false, false, false},
      {"another account may only read", {"u:" + another + ":r-x"}, false, false, true},
      {"only a default ACL", {"d:u:" + another + ":rwx"}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = folder_with_acl(std::to_string(&c - cases), 0700, c.acl);
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    const private_dir::OtherWriters writers = writers_of(folder);
    bool user_writer = false;
    bool group_writer = false;
    for (const private_dir::AclWriter& writer : writers.acl) {
      EXPECT_EQ(writer.id, kAnotherAccount);
      (writer.group ? group_writer : user_writer) = true;
    }
    EXPECT_EQ(user_writer, c.user_writer);
    EXPECT_EQ(group_writer, c.group_writer);
    EXPECT_EQ(writers.acl_named, c.named);
    EXPECT_FALSE(writers.others);
    EXPECT_EQ(writers.any(), c.user_writer || c.group_writer);
    // The same judgement through a descriptor, and in every rule built on it.
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    ASSERT_EQ(::fstat(fd.get(), &info), 0);
    EXPECT_EQ(private_dir::other_writers(fd.get(), info).any(), writers.any());
    EXPECT_EQ(private_dir::own_folder_faults(folder).empty(), !writers.any());
    EXPECT_EQ(private_dir::faults_above(folder / "below").empty(), !writers.any());
    const auto opened = private_dir::open_own(folder, "", false);
    EXPECT_EQ(opened.has_value(), !writers.any());
    if (!opened) {
      EXPECT_EQ(opened.error().refusal, private_dir::Refusal::kWritableByOthers);
      EXPECT_FALSE(opened.error().writers.acl.empty());
    }
  }
}

// The group entry of an ACL, not the mask the mode shows, says what the folder's group may do.
TEST_F(FolderAccessTest, TheGroupEntryNotTheMaskSaysWhatTheGroupMayDo) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: only root can give a folder another account's group";
  }
  const std::string another = std::to_string(kAnotherAccount);
  struct Case {
    const char* name;
    std::vector<std::string> acl;
    bool group_writes;
  };
  const Case cases[] = {
      {"the mask open, the group's entry closed",
       {"u:" + another + ":r-x", "g::---", "m::rwx"},
       false},
      {"the group's entry open under the mask", {"g::rwx", "u:0:rwx"}, true},
      {"the group's entry open, the mask closed", {"g::rwx", "u:0:rwx", "m::r-x"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = folder_with_acl(std::to_string(&c - cases), 0700, c.acl);
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    // A group other accounts belong to: whether it may write decides.
    ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), kAnotherAccount), 0);
    const private_dir::OtherWriters writers = writers_of(folder);
    EXPECT_EQ(writers.group, c.group_writes);
    EXPECT_EQ(writers.any(), c.group_writes);
  }
}

// Narrowing a folder of the runner's own takes every named entry out of effect, as it takes the
// bits of others.
TEST_F(FolderAccessTest, NarrowingTakesNamedAclEntriesOutOfEffect) {
  const fs::path folder =
      folder_with_acl("state", 0750, {"u:" + std::to_string(kAnotherAccount) + ":r-x"});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_TRUE(writers_of(folder).acl_named);
  ASSERT_TRUE(private_dir::narrow(folder));
  EXPECT_FALSE(writers_of(folder).acl_named);
  EXPECT_EQ(testing::permission_bits(folder) & 0077, 0u);
}

// Under a default ACL for another account, what the runner makes is still closed to it: the mode
// it gives its folders sets their mask.
TEST_F(FolderAccessTest, FoldersMadeUnderADefaultAclStayTheRunnersOwn) {
  const fs::path home = folder_with_acl("home", 0755,
                                        {"u:" + std::to_string(kAnotherAccount) + ":x",
                                         "d:u:" + std::to_string(kAnotherAccount) + ":rwx"});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  EXPECT_TRUE(private_dir::own_folder_faults(home).empty());
  ASSERT_TRUE(private_dir::create(home / ".config/dravon"));
  for (const fs::path& made : {home / ".config", home / ".config/dravon"}) {
    SCOPED_TRACE(made);
    EXPECT_FALSE(writers_of(made).any());
    EXPECT_TRUE(private_dir::own_folder_faults(made).empty());
  }
  // One an earlier version left 0775 there carries the default's entry in effect: refused.
  fs::create_directory(home / "left");
  ASSERT_EQ(::chmod((home / "left").c_str(), 0775), 0);
  EXPECT_FALSE(writers_of(home / "left").acl.empty());
  EXPECT_EQ(private_dir::own_folder_faults(home / "left").size(), 1u);
}

// Two groups may share a gid; whoever any entry lists has it, though the lookup by gid returns
// the first entry alone.
TEST_F(FolderAccessTest, EveryEntryOfAGidCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: /etc/group is changed in a mount namespace";
  if (const auto why = testing::enter_private_mount_namespace()) GTEST_SKIP() << *why;
  // Root's group is root's alone on this system, or the test has nothing to show.
  if (!private_dir::private_group_of(0, 0)) GTEST_SKIP() << "root's group has other members here";
  const fs::path folder = root_ / "shared-by-gid";
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
  EXPECT_FALSE(writers_of(folder).any());

  std::ifstream original("/etc/group");
  std::string text((std::istreambuf_iterator<char>(original)), std::istreambuf_iterator<char>());
  const fs::path changed = root_ / "group";
  testing::write_file(changed, text + (text.ends_with('\n') ? "" : "\n") + "mates:x:0:nobody\n",
                      fs::perms(0644));
  auto mounted = testing::TestMount::bind(changed, "/etc/group");
  ASSERT_TRUE(mounted.has_value()) << mounted.error();
  EXPECT_EQ(private_dir::group_standing_of(0, 0), private_dir::GroupStanding::kShared);
  const private_dir::OtherWriters writers = writers_of(folder);
  EXPECT_TRUE(writers.group);
  EXPECT_EQ(writers.group_standing, private_dir::GroupStanding::kShared);
  EXPECT_EQ(private_dir::faults_above(folder / "below").size(), 1u);
}

// The system's own databases as a case changes them, mounted over the real ones in the test's
// mount namespace: an account and its private group, another account, and whatever the case adds
// to a login's sources.
struct GroupSources {
  std::string passwd;
  std::string group;
  std::string gshadow;
  std::string nsswitch = "passwd: files systemd\ngroup: files systemd\n";
  std::vector<std::pair<std::string, std::string>> run_files;       // below a fresh /run
  std::vector<std::pair<std::string, std::string>> security_files;  // in a fresh /etc/security
  fs::perms security_mode = fs::perms(0755);
  // Mounted over /etc/subgid where given; the machine's own ranges could hold the ids below.
  std::optional<std::string> subgid;
};

// Ids no account or group of the machine has: the account, its group, the other account.
constexpr uid_t kSourcesOwner = 3876541;
constexpr gid_t kSourcesGroup = 3876543;
constexpr uid_t kSourcesOther = 3876542;

// An account "runacct" with its private group, and "otheracct" with its own.
GroupSources base_sources() {
  const std::string owner = std::to_string(kSourcesOwner);
  const std::string group = std::to_string(kSourcesGroup);
  const std::string other = std::to_string(kSourcesOther);
  GroupSources sources;
  sources.passwd = testing::read_file("/etc/passwd") + "runacct:x:" + owner + ":" + group +
                   "::/nonexistent:/bin/false\notheracct:x:" + other + ":" + other +
                   "::/nonexistent:/bin/false\n";
  sources.group =
      testing::read_file("/etc/group") + "runacct:x:" + group + ":\notheracct:x:" + other + ":\n";
  sources.gshadow = testing::read_file("/etc/gshadow") + "runacct:!::\n";
  if (fs::exists("/etc/subgid")) sources.subgid = "";
  return sources;
}

// `sources` mounted over the system's, made in `made`; nothing (and the test failed) where one
// cannot be.
std::vector<testing::TestMount> mounted_sources(const GroupSources& sources, const fs::path& made) {
  std::vector<testing::TestMount> mounts;
  std::vector<std::pair<std::string, std::string>> files = {{"passwd", sources.passwd},
                                                            {"group", sources.group},
                                                            {"gshadow", sources.gshadow},
                                                            {"nsswitch.conf", sources.nsswitch}};
  if (sources.subgid) files.emplace_back("subgid", *sources.subgid);
  const auto failed = [&mounts] {
    while (!mounts.empty()) mounts.pop_back();  // the last made goes first
    return std::vector<testing::TestMount>();
  };
  for (const auto& [name, text] : files) {
    testing::write_file(made / name, text, fs::perms(0644));
    auto mounted = testing::TestMount::bind(made / name, fs::path("/etc") / name);
    EXPECT_TRUE(mounted.has_value()) << mounted.error();
    if (!mounted) return failed();
    mounts.push_back(std::move(*mounted));
  }
  auto run = testing::TestMount::tmpfs("/run");
  EXPECT_TRUE(run.has_value()) << run.error();
  if (!run) return failed();
  mounts.push_back(std::move(*run));
  for (const auto& [path, text] : sources.run_files) testing::write_file("/run/" + path, text);
  fs::create_directory(made / "security");
  for (const auto& [path, text] : sources.security_files) {
    testing::write_file(made / "security" / path, text);
  }
  fs::permissions(made / "security", sources.security_mode);
  auto security = testing::TestMount::bind(made / "security", "/etc/security");
  EXPECT_TRUE(security.has_value()) << security.error();
  if (!security) return failed();
  mounts.push_back(std::move(*security));
  return mounts;
}

// How the account's group stands with `sources` mounted over the system's in `made`, and what
// names the cause: the accounts whose ranges hold it, then the source that could not be read or
// trusted ("path:line text (account)").
std::pair<private_dir::GroupStanding, std::string> judged_with(const GroupSources& sources,
                                                               const fs::path& made) {
  std::vector<testing::TestMount> mounts = mounted_sources(sources, made);
  if (mounts.empty()) return {};
  const private_dir::GroupJudgement judged =
      private_dir::group_judgement_of(kSourcesGroup, kSourcesOwner);
  std::string cause;
  for (const std::string& account : judged.subordinate_to) cause += account + " ";
  if (const auto& doubted = judged.doubted) {
    cause += doubted->path;
    if (doubted->line_number != 0) {
      cause += ":" + std::to_string(doubted->line_number) + " " + doubted->line;
    }
    if (!doubted->account.empty()) cause += " (" + doubted->account + ")";
  }
  while (!mounts.empty()) mounts.pop_back();  // the last made goes first
  return {judged.standing, cause};
}

// Why the account databases cannot be laid over here, or nothing once this process has a mount
// namespace of its own to lay them over in.
std::optional<std::string> sources_unmountable() {
  if (::geteuid() != 0) return "needs root: the databases are changed in a mount namespace";
  if (!fs::exists("/etc/gshadow")) return "no /etc/gshadow to mount over";
  if (!fs::is_directory("/etc/security")) return "no /etc/security to mount over";
  return testing::enter_private_mount_namespace();
}

// A group is the account's alone only when no source a login takes its groups from gives it to
// another account: the user database's membership, user and group records, /etc/gshadow's
// members and administrators, an initgroups line of nsswitch.conf and pam_group's grants; and when
// no group password lets whoever knows it take the group.
TEST_F(FolderAccessTest, EverySourceOfALoginsGroupsCounts) {
  if (const auto why = sources_unmountable()) GTEST_SKIP() << *why;
  const std::string group = std::to_string(kSourcesGroup);
  const std::string other = std::to_string(kSourcesOther);
  using enum private_dir::GroupStanding;
  struct Case {
    const char* name;
    std::function<void(GroupSources&)> change;
    private_dir::GroupStanding standing;
    std::string cause = {};  // as judged_with names it
  };
  const auto run_file = [](std::string path, std::string text) {
    return [path, text](GroupSources& sources) { sources.run_files.emplace_back(path, text); };
  };
  const auto group_conf = [](std::string text) {
    return
        [text](GroupSources& sources) { sources.security_files.emplace_back("group.conf", text); };
  };
  // The account's group with `password` in the field of /etc/group or of /etc/gshadow.
  const auto password = [group](std::string field, bool gshadow) {
    return [group, field, gshadow](GroupSources& sources) {
      std::string& text = gshadow ? sources.gshadow : sources.group;
      const std::string entry = gshadow ? "runacct:!:" : "runacct:x:" + group;
      text.replace(text.find(entry), entry.size(),
                   "runacct:" + field + (gshadow ? ":" : ":" + group));
    };
  };
  const std::string hash = "$6$Zb7uQ5Ck$T1cRxWxUpe2K3Lg";
  const Case cases[] = {
      {"nothing added", [](GroupSources&) {}, kOwnersAlone},
      {"the account's own membership record", run_file("userdb/runacct:runacct.membership", "{}"),
       kOwnersAlone},
      {"a membership record", run_file("userdb/otheracct:runacct.membership", "{}"), kShared},
      {"a membership record in the host's folder",
       run_file("host/userdb/otheracct:runacct.membership", "{}"), kShared},
      {"a user record naming the group",
       run_file("userdb/otheracct.user",
                R"({"userName":"otheracct","uid":)" + other + R"(,"memberOf":["runacct"]})"),
       kShared},
      {"a user record naming the group for one machine",
       run_file("userdb/otheracct.user",
                R"({"userName":"otheracct","uid":)" + other +
                    R"(,"perMachine":[{"matchHostname":"x","memberOf":["runacct"]}]})"),
       kShared},
      {"a user record whose own group it is, by its uid",
       run_file("userdb/twin.user", R"({"userName":"twin","uid":)" + group + "}"), kShared},
      {"a group record of the gid listing another account",
       run_file("userdb/mates.group",
                R"({"groupName":"mates","gid":)" + group + R"(,"administrators":["otheracct"]})"),
       kShared},
      {"a record that cannot be read", run_file("userdb/broken.user", "{\"userName\":"), kUnlisted,
       "/run/userdb/broken.user"},
      {"another service of the user database", run_file("systemd/userdb/io.systemd.Home", ""),
       kUnlisted, "/run/systemd/userdb/io.systemd.Home"},
      {"a member in gshadow", [](GroupSources& s) { s.gshadow += "runacct:!::otheracct\n"; },
       kShared},
      {"an administrator in gshadow",
       [](GroupSources& s) { s.gshadow += "runacct:!:otheracct:\n"; }, kShared},
      {"a login's groups from a directory service",
       [](GroupSources& s) { s.nsswitch += "initgroups: files sss\n"; }, kUnlisted,
       "/etc/nsswitch.conf:3 initgroups: files sss"},
      {"a membership record a login reads through initgroups",
       [](GroupSources& s) {
         s.nsswitch = "passwd: files\ngroup: files\ninitgroups: files systemd\n";
         s.run_files.emplace_back("userdb/otheracct:runacct.membership", "{}");
       },
       kShared},
      {"a login's grant to another account",
       group_conf("login;tty*;otheracct;Al0000-2400;audio, runacct\n"), kShared},
      {"a login's grant to every account", group_conf("*;*;*;Wk0900-1800;runacct\n"), kJoinable},
      {"a login's grant to the account alone", group_conf("*;*;runacct;Al0000-2400;runacct\n"),
       kOwnersAlone},
      {"a login's grant of other groups", group_conf("*;*;otheracct;Al0000-2400;audio\n"),
       kOwnersAlone},
      {"a group.conf line not read with certainty",
       group_conf("*;*;otheracct;Al0000-2400;audio|video\n"), kUnlisted,
       "/etc/security/group.conf"},
      {"a group.conf that cannot be read",
       [](GroupSources& s) { s.security_files.emplace_back("group.conf/in-a-folder", ""); },
       kUnlisted, "/etc/security/group.conf"},
      {"subordinate ranges from a module", [](GroupSources& s) { s.nsswitch += "subid: sss\n"; },
       kUnlisted, "/etc/nsswitch.conf:3 subid: sss"},
      {"subordinate ranges from the files", [](GroupSources& s) { s.nsswitch += "subid: files\n"; },
       kOwnersAlone},
      {"a password in gshadow", password(hash, true), kJoinable},
      {"a password in the group file", password(hash, false), kJoinable},
      {"an empty password in gshadow", password("", true), kOwnersAlone},
      {"an empty password in the group file", password("", false), kOwnersAlone},
      {"a locked password in gshadow", password("!" + hash, true), kOwnersAlone},
      {"a locked password in the group file", password("*", false), kOwnersAlone},
      {"a password in a group record of the gid",
       run_file("userdb/mates.group", R"({"groupName":"mates","gid":)" + group +
                                          R"(,"privileged":{"hashedPassword":[")" + hash +
                                          R"("]}})"),
       kJoinable},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupSources sources = base_sources();
    c.change(sources);
    const auto [standing, cause] =
        judged_with(sources, root_ / ("sources-" + std::to_string(++round)));
    EXPECT_EQ(standing, c.standing);
    EXPECT_EQ(cause, c.cause);
  }
}

// A pam_group configuration the runner's account cannot reach because its folder is closed to it
// is named with the command that opens that folder: making the file readable would change nothing.
TEST_F(FolderAccessTest, AClosedFolderOnTheWayToASourceIsTheOneOpened) {
  if (const auto why = sources_unmountable()) GTEST_SKIP() << *why;
  GroupSources sources = base_sources();
  sources.security_files.emplace_back("group.conf", "");
  sources.security_mode = fs::perms(0700);
  std::vector<testing::TestMount> mounts = mounted_sources(sources, root_ / "sources");
  ASSERT_FALSE(mounts.empty());
  // The account itself judges its group, as the runner does; root passes every folder.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kSourcesGroup) != 0 ||
        ::setuid(kSourcesOwner) != 0) {
      ::_exit(90);
    }
    const private_dir::GroupJudgement judged =
        private_dir::group_judgement_of(kSourcesGroup, kSourcesOwner);
    private_dir::FolderFault fault;
    fault.path = "/srv/work";
    fault.owner = kSourcesOwner;
    fault.group = kSourcesGroup;
    fault.mode = 0770;
    fault.writers.group = true;
    fault.writers.group_standing = judged.standing;
    fault.writers.group_doubted = judged.doubted;
    const std::string text = private_dir::describe_fault(fault, "配置目录");
    const bool written =
        ::write(write_end.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 91);
  }
  write_end.reset();
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  while (!mounts.empty()) mounts.pop_back();  // the last made goes first
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(text.find("而 /etc/security/group.conf 无法读取（Permission denied；可运行 sudo chmod "
                      "a+x /etc/security 让运行器读取它）"),
            std::string::npos)
      << text;
}

// Another account whose subordinate gid range holds the group may take it in a user namespace of
// its own (newgidmap), and so write where the group may: such a range is a way into the group,
// whether the line names the account or its uid. The account's own ranges, by any of its names,
// and a range beside the gid are not.
TEST_F(FolderAccessTest, AnotherAccountsSubordinateRangeHoldingTheGroupCounts) {
  if (!fs::exists("/etc/subgid")) GTEST_SKIP() << "no /etc/subgid to mount over";
  if (const auto why = sources_unmountable()) GTEST_SKIP() << *why;
  using enum private_dir::GroupStanding;
  const std::string below = std::to_string(kSourcesGroup - 100) + ":100\n";  // ends just before it
  const std::string above = std::to_string(kSourcesGroup + 1) + ":65536\n";
  const std::string holding = std::to_string(kSourcesGroup - 100) + ":101\n";  // ends at it
  struct Case {
    const char* name;
    std::string subgid;
    std::string passwd_added;
    private_dir::GroupStanding standing;
    std::string cause;
  };
  const Case cases[] = {
      {"no ranges", "", "", kOwnersAlone, ""},
      {"another account's range holding it", "otheracct:" + holding, "", kSubordinate,
       "otheracct "},
      {"another account's range by its uid", std::to_string(kSourcesOther) + ":" + holding, "",
       kSubordinate, std::to_string(kSourcesOther) + " "},
      {"a range starting at it", "otheracct:" + std::to_string(kSourcesGroup) + ":1\n", "",
       kSubordinate, "otheracct "},
      {"ranges beside it", "otheracct:" + below + "otheracct:" + above, "", kOwnersAlone, ""},
      {"the account's own range", "runacct:" + holding, "", kOwnersAlone, ""},
      {"the account's own range by its uid", std::to_string(kSourcesOwner) + ":" + holding, "",
       kOwnersAlone, ""},
      {"the account's own range by another name of its uid", "alias:" + holding,
       "alias:x:" + std::to_string(kSourcesOwner) + ":" + std::to_string(kSourcesGroup) +
           "::/nonexistent:/bin/false\n",
       kOwnersAlone, ""},
      {"a range of a name no account has", "nobody-here:" + holding, "", kOwnersAlone, ""},
      {"ranges of both", "runacct:" + holding + "otheracct:" + holding, "", kSubordinate,
       "otheracct "},
      {"a count of 0 from 0 holds every id", "otheracct:0:0\n", "", kSubordinate, "otheracct "},
      {"a number the tools may read otherwise", "otheracct:1:5\ncloudsdk:01001:1\n", "", kUnlisted,
       "/etc/subgid:2 cloudsdk:01001:1 (cloudsdk)"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupSources sources = base_sources();
    sources.subgid = c.subgid;
    sources.passwd += c.passwd_added;
    const auto [standing, cause] =
        judged_with(sources, root_ / ("sources-" + std::to_string(++round)));
    EXPECT_EQ(standing, c.standing);
    EXPECT_EQ(cause, c.cause);
  }
}

// What the databases say is kept between judgements, and read again once a source changes: a
// member added while the program runs is seen by the next judgement, whether the file is written
// in place (its size as it was, within one tick of the clock) or replaced, and so is a login's
// grant written into pam_group's configuration or taken out of it, and a subordinate range.
TEST_F(FolderAccessTest, AMemberAddedWhileRunningIsSeen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: /etc/group is changed in a mount namespace";
  if (!fs::is_directory("/etc/security")) GTEST_SKIP() << "no /etc/security to mount over";
  if (const auto why = testing::enter_private_mount_namespace()) GTEST_SKIP() << *why;
  const std::string group = std::to_string(kSourcesGroup);
  const std::string original = testing::read_file("/etc/group");
  const std::string alone = original + "runacct:x:" + group + ":\nspare:x:3876544:otheracct\n";
  const std::string shared = original + "runacct:x:" + group + ":otheracct\nspare:x:3876544:\n";
  ASSERT_EQ(alone.size(), shared.size());
  const fs::path passwd = root_ / "passwd";
  testing::write_file(passwd, testing::read_file("/etc/passwd") + "runacct:x:3876541:" + group +
                                  "::/nonexistent:/bin/false\n");
  const fs::path bound = root_ / "group";
  testing::write_file(bound, alone);
  auto accounts = testing::TestMount::bind(passwd, "/etc/passwd");
  ASSERT_TRUE(accounts.has_value()) << accounts.error();
  const fs::path security = root_ / "security";
  fs::create_directory(security);
  auto grants = testing::TestMount::bind(security, "/etc/security");
  ASSERT_TRUE(grants.has_value()) << grants.error();
  // No ranges: the machine's own could hold the group.
  const bool ranges_here = fs::exists("/etc/subgid");
  const fs::path subgid = root_ / "subgid";
  std::optional<testing::TestMount> ranges;
  if (ranges_here) {
    testing::write_file(subgid, "");
    auto mounted = testing::TestMount::bind(subgid, "/etc/subgid");
    ASSERT_TRUE(mounted.has_value()) << mounted.error();
    ranges.emplace(std::move(*mounted));
  }
  std::optional<testing::TestMount> groups;
  {
    auto mounted = testing::TestMount::bind(bound, "/etc/group");
    ASSERT_TRUE(mounted.has_value()) << mounted.error();
    groups.emplace(std::move(*mounted));
  }
  using enum private_dir::GroupStanding;
  ASSERT_EQ(private_dir::group_standing_of(kSourcesGroup, kSourcesOwner), kOwnersAlone);
  // Awaited: where the clock's tick is coarse, the change is seen once that tick is past.
  const auto seen = [&](private_dir::GroupStanding standing) {
    const auto limit = std::chrono::steady_clock::now() + testing::kPatience;
    while (private_dir::group_standing_of(kSourcesGroup, kSourcesOwner) != standing) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  std::ofstream(bound, std::ios::binary | std::ios::in | std::ios::out) << shared;  // in place
  EXPECT_TRUE(seen(kShared));
  // Written again with another size, or another file put in its place (the bind mount then shows
  // the new one): seen by the very next judgement.
  std::ofstream(bound, std::ios::binary | std::ios::trunc) << alone << "spare2:x:3876545:\n";
  EXPECT_EQ(private_dir::group_standing_of(kSourcesGroup, kSourcesOwner), kOwnersAlone);
  testing::write_file(security / "group.conf", "*;*;otheracct;Al0000-2400;runacct\n");
  EXPECT_EQ(private_dir::group_standing_of(kSourcesGroup, kSourcesOwner), kShared);
  fs::remove(security / "group.conf");
  EXPECT_EQ(private_dir::group_standing_of(kSourcesGroup, kSourcesOwner), kOwnersAlone);
  // So is another account's subordinate range given or taken while it runs.
  if (ranges_here) {
    std::ofstream(subgid, std::ios::binary | std::ios::app)
        << kSourcesOther << ":" << kSourcesGroup << ":1\n";
    EXPECT_EQ(private_dir::group_standing_of(kSourcesGroup, kSourcesOwner), kSubordinate);
    std::ofstream(subgid, std::ios::binary | std::ios::trunc) << "";
    EXPECT_EQ(private_dir::group_standing_of(kSourcesGroup, kSourcesOwner), kOwnersAlone);
  }
  groups.reset();
  const fs::path replacement = root_ / "group.new";
  testing::write_file(replacement, shared);
  auto replaced = testing::TestMount::bind(replacement, "/etc/group");
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_EQ(private_dir::group_standing_of(kSourcesGroup, kSourcesOwner), kShared);
}

}  // namespace
}  // namespace dravon
