// The texts that name a folder at fault: the command each names, pasted as it is into any shell a
// person may use, mends that folder and nothing else, whatever the folder's name holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/private_dir.hpp"
#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/process_harness.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/shells.hpp"

namespace dravon {
namespace {

namespace fs = std::filesystem;
using private_dir::Doubt;
using private_dir::FolderFault;
using private_dir::GroupStanding;

class FolderTextTest : public test::ScratchDirTest {};

// An account and a group no test makes anything for: only root can give a folder to them.
constexpr uid_t kStranger = 3061;
constexpr uid_t kNobody = 65534;

// Names a person may give a folder, or another account one of its own, that a shell would split,
// cut or run, that a terminal would show as something else, or that a message's white-space
// collapsing or credential masking would change: a space and ';', line feeds (one at the end),
// bytes that are not UTF-8, a control byte before a quote, quotes and substitutions, runs of spaces
// and other white space, bidirectional controls, what reads as a secret's name.
const char* const kHostileNames[] = {
    "my dir; touch PWNED; token=b bearer c",
    "line\ntouch PWNED\n",
    "bad\xff\xfe $(touch PWNED)",
    "it's `touch PWNED` \"x\"",
    "\x01'; touch PWNED #",
    "my  projects\u3000\u00a0\u2028\u202eevil\u2066x\u2069\u200f",
};

// How the folder is judged: as one of the account's own, as a root it keeps work in (or its
// temporary folder), or as a folder on the way to another.
enum class Judged { kOwn, kRoot, kAbove };

std::vector<FolderFault> faults_as(const fs::path& folder, Judged judged) {
  switch (judged) {
    case Judged::kOwn:
      return private_dir::own_folder_faults(folder);
    case Judged::kRoot:
      return private_dir::root_folder_faults(folder);
    case Judged::kAbove:
      break;
  }
  return private_dir::faults_above(folder / "inner");
}

// The command after `lead` in the text, up to what follows it in prose.
std::string command_after(const std::string& text, const std::string& lead) {
  const std::size_t start = text.find(lead);
  if (start == std::string::npos) return "";
  std::string command = text.substr(start + lead.size());
  for (const char* end : {"（若", "，或", "）"}) {
    command = command.substr(0, command.find(end));
  }
  return command;
}

// The text as a message shows it: every run of white space one space.
std::string collapsed(const std::string& text) {
  std::string joined;
  for (const std::string_view word : utf8::split_white_space(text)) {
    joined += (joined.empty() ? "" : " ") + std::string(word);
  }
  return joined;
}

// Each kind of folder at fault, under each hostile name: the text shows the name escaped on one
// line, says who else may write, and the command it names, taken from the text as a message shows
// it and run by a shell in a folder of its own, makes the folder pass its judgement, never runs
// what the name holds, and leaves a folder shared on purpose shared. The shells and locales take
// turns, so that each name meets every shell across the kinds.
TEST_F(FolderTextTest, TheCommandEachRefusalNamesMendsTheFolderAndNothingElse) {
  const std::optional<std::string> nogroup = private_dir::group_name(kNobody);
  const std::string nogroup_label = nogroup ? *nogroup + "（65534）" : std::string("65534");
  struct Case {
    const char* name;
    Judged judged;
    bool needs_root;
    // Gives the folder its owner, group, mode and ACL: empty, or why this system cannot.
    std::function<std::string(const fs::path&)> make;
    std::vector<std::string> said;
    std::string command_lead = "可运行 ";
    mode_t mode_after = 0;  // what the folder's mode is then; 0: not looked at
  };
  const auto mode = [](mode_t bits, uid_t owner = ::geteuid(), gid_t group = ::getegid()) {
    return [=](const fs::path& folder) -> std::string {
      if (::chown(folder.c_str(), owner, group) != 0) return "chown refused";
      if (::chmod(folder.c_str(), bits) != 0) return "chmod refused";
      return "";
    };
  };
  const auto shared_group = [&](mode_t bits) {
    return [=](const fs::path& folder) -> std::string {
      if (private_dir::group_standing_of(kNobody, ::geteuid()) != GroupStanding::kShared) {
        return "group 65534 is no other account's primary group here";
      }
      return mode(bits, ::geteuid(), kNobody)(folder);
    };
  };
  const auto with_acl = [](const fs::path& folder) {
    if (::chmod(folder.c_str(), 0755) != 0) return std::string("chmod refused");
    return testing::set_acl({"-m", "u:65534:rwx", folder.string()});
  };
  const std::string acl_said = "ACL 条目 user:" + private_dir::account_label(kNobody) + " 可以写入";
  const std::vector<Case> cases = {
      {"the account's own, every account may write",
       Judged::kOwn,
       false,
       mode(0777),
       {"所有账户都可以写入", "chmod go-w "},
       "可运行 ",
       0755},
      {"on the way, every account may write",
       Judged::kAbove,
       false,
       mode(0777),
       {"的上级目录 ", "所有账户都可以写入"},
       "可运行 ",
       0755},
      {"on the way, every account may write, kept shared",
       Judged::kAbove,
       false,
       mode(0777),
       {"chmod +t "},
       "改为运行 ",
       01777},
      {"the account's own, an ACL entry for another account",
       Judged::kOwn,
       false,
       with_acl,
       {acl_said, "其中组的位是 ACL 的掩码", "setfacl -x u:65534 "}},
      {"on the way, an ACL entry for another account",
       Judged::kAbove,
       false,
       with_acl,
       {acl_said, "setfacl -x u:65534 "}},
      {"the account's own, a group with other members",
       Judged::kOwn,
       true,
       shared_group(0770),
       {"组 " + nogroup_label + " 可以写入，该组还有其他成员", "chmod g-w "},
       "可运行 ",
       0750},
      {"on the way, a group with other members, kept shared",
       Judged::kAbove,
       true,
       shared_group(02775),
       {"组 " + nogroup_label + " 可以写入，该组还有其他成员"},
       "改为运行 ",
       03775},
      {"another account's with the sticky bit, as a temporary folder",
       Judged::kRoot,
       true,
       mode(01777, kStranger, kStranger),
       {"属于账户 3061", "chown root "},
       "可运行 ",
       01777},
      {"another account's with the sticky bit, on the way",
       Judged::kAbove,
       true,
       mode(01777, kStranger, kStranger),
       {"chown root "},
       "可运行 ",
       01777},
      {"another account's, as one of the account's own",
       Judged::kOwn,
       true,
       mode(0700, kStranger, kStranger),
       {"不是运行器的账户 ", "chown root "},
       "可运行 ",
       0700},
      {"another account's, every account may write, on the way",
       Judged::kAbove,
       true,
       mode(0777, kStranger, kStranger),
       {"chown root ", " && chmod go-w "},
       "可运行 ",
       0755},
  };
  const bool root = ::geteuid() == 0;
  if (!root) std::printf("[ skipped  ] other accounts' folders: only root can give one away\n");
  const std::vector<testing::Shell>& shells = testing::installed_shells();
  ASSERT_FALSE(shells.empty());
  int round = 0;
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    for (const char* name : kHostileNames) {
      SCOPED_TRACE(std::string(c.name) + " / " + text_forms::shown_text(name));
      const fs::path base = root_ / std::to_string(++round);
      const fs::path folder = base / name;
      const fs::path shell_folder = base / "shell";
      fs::create_directories(folder);
      fs::create_directories(shell_folder);
      if (const std::string why = c.make(folder); !why.empty()) {
        std::printf("[ skipped  ] %s: %s\n", c.name, why.c_str());
        break;
      }
      const std::vector<FolderFault> faults = faults_as(folder, c.judged);
      ASSERT_EQ(faults.size(), 1u);
      EXPECT_EQ(faults[0].path, folder);
      const std::string text = collapsed(private_dir::describe_fault(
          faults[0], "某目录", c.judged == Judged::kOwn ? "DRAVON_CONFIG_DIR" : "TMPDIR"));
      EXPECT_TRUE(utf8::is_valid(text)) << text;
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
      EXPECT_NE(text.find(text_forms::shown_text(folder.string())), std::string::npos) << text;
      for (const std::string& said : c.said) EXPECT_NE(text.find(said), std::string::npos) << text;
      if ((faults[0].mode & S_ISVTX) != 0) {
        EXPECT_EQ(text.find("-w "), std::string::npos) << text;
      }
      const std::string command = command_after(text, c.command_lead);
      ASSERT_FALSE(command.empty()) << text;
      const std::size_t turn = static_cast<std::size_t>(round) % shells.size();
      const testing::Shell& shell = shells[turn];
      const std::string_view locale =
          testing::kShellLocales[(static_cast<std::size_t>(round) / shells.size()) % 2];
      SCOPED_TRACE(shell.name + " in " + std::string(locale));
      const testing::ProcessResult ran =
          testing::run_in_shell(shell, command, shell_folder, locale);
      EXPECT_EQ(ran.exit_code, 0) << command << "\n" << ran.stderr_text;
      EXPECT_TRUE(faults_as(folder, c.judged).empty()) << command;
      EXPECT_FALSE(testing::file_named_below(root_, "PWNED")) << command;
      if (c.mode_after != 0) {
        EXPECT_EQ(testing::permission_bits(folder), c.mode_after) << command;
      }
    }
  }
}

// A folder shared on purpose is never closed to others, nor taken from its owner, where that would
// not make it the account's own: the text says to use a folder of the account's own instead.
TEST_F(FolderTextTest, ASharedFolderAsOneOfTheAccountsOwnIsNeverClosed) {
  const fs::path shared = root_ / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::vector<FolderFault> faults = private_dir::own_folder_faults(shared);
  ASSERT_EQ(faults.size(), 1u);
  const std::string text = private_dir::describe_fault(faults[0], "配置目录", "DRAVON_CONFIG_DIR");
  EXPECT_NE(
      text.find("它设有粘滞位，是多个账户共用的目录，请把 DRAVON_CONFIG_DIR 设为该账户自己的目录"),
      std::string::npos)
      << text;
  for (const char* command : {"chmod", "chown", "可运行"}) {
    EXPECT_EQ(text.find(command), std::string::npos) << text;
  }
}

// How the folder's group stands to its owner is said as it is; the runner's account is named once
// among those a folder on the way may belong to.
TEST_F(FolderTextTest, TheGroupAndTheAccountsAllowedAreNamedAsTheyStand) {
  FolderFault fault;
  fault.path = root_ / "g";
  fault.owner = ::geteuid();
  fault.group = ::getegid();
  fault.mode = 0770;
  fault.writers.group = true;
  const std::optional<std::string> name = private_dir::group_name(::getegid());
  const std::string group = "组 " + (name ? *name + "（" : "") + std::to_string(::getegid()) +
                            (name ? "）" : "") + " 可以写入";
  struct Standing {
    GroupStanding standing;
    std::string said;
    std::vector<std::string> subordinate_to = {};
    std::optional<private_dir::DoubtedSource> doubted = {};
  };
  const std::string sudo = ::geteuid() == 0 ? "" : "sudo ";
  const Standing standings[] = {
      {GroupStanding::kShared, group + "，该组还有其他成员"},
      {GroupStanding::kSubordinate,
       group + "，账户 acctb、1002 在 /etc/subgid 中的从属组范围包含该组，可凭 newgidmap "
               "在自己的用户命名空间中取得它",
       {"acctb", "1002"}},
      {GroupStanding::kJoinable,
       group + "，其他账户可以凭组密码或登录时的组授予（group.conf）加入该组"},
      {GroupStanding::kUnlisted,
       group + "，而此处的账户和组数据库无法完整列出，不能确认该组只有属主一个成员"},
      {GroupStanding::kUnlisted,
       group + "，而 /etc/security/group.conf 无法读取（Permission denied；可运行 " + sudo +
           "chmod a+r /etc/security/group.conf 让运行器读取它），不能确认该组只有属主一个成员",
       {},
       private_dir::DoubtedSource{"/etc/security/group.conf", false, EACCES}},
      {GroupStanding::kUnlisted,
       group + "，而 /run/userdb 无法读取（Permission denied；可运行 " + sudo +
           "chmod a+rx /run/userdb 让运行器读取它），不能确认该组只有属主一个成员",
       {},
       private_dir::DoubtedSource{"/run/userdb", true, EACCES}},
      {GroupStanding::kUnlisted,
       group + "，而 /etc/subgid 无法读取（Input/output error），不能确认该组只有属主一个成员",
       {},
       private_dir::DoubtedSource{"/etc/subgid", false, EIO}},
      {GroupStanding::kUnlisted,
       group + "，而 /etc/nsswitch.conf 第 12 行“subid: sss”让系统从此处无法完整列出的来源取得"
               "账户、组或从属 ID 范围，不能确认该组只有属主一个成员",
       {},
       private_dir::DoubtedSource{"/etc/nsswitch.conf", false, 0, Doubt::kElsewhere, 12,
                                  "subid: sss"}},
      {GroupStanding::kUnlisted,
       group + "，而 /etc/subgid 第 2 行（账户 cloudsdk）“cloudsdk:01001:1”中的数字不是普通的十进制"
               "写法，系统工具可能读成另一个范围，不能确认该组只有属主一个成员",
       {},
       private_dir::DoubtedSource{"/etc/subgid", false, 0, Doubt::kNumberForm, 2,
                                  "cloudsdk:01001:1", "cloudsdk"}},
      {GroupStanding::kUnlisted,
       group + "，而 /etc/subgid 第 1 行“a:1:2\\x00”无法确定地按系统的读法读取，"
               "不能确认该组只有属主一个成员",
       {},
       private_dir::DoubtedSource{"/etc/subgid", false, 0, Doubt::kUnclear, 1,
                                  std::string("a:1:2\0", 6)}},
      {GroupStanding::kUnlisted,
       group + "，而 /run/systemd/userdb/io.systemd.Home 是此处无法完整列出的来源，"
               "不能确认该组只有属主一个成员",
       {},
       private_dir::DoubtedSource{"/run/systemd/userdb/io.systemd.Home", false, 0,
                                  Doubt::kElsewhere}},
      {GroupStanding::kUnknown, group + "，它不是属主的组"},
  };
  for (const Standing& s : standings) {
    SCOPED_TRACE(s.said);
    fault.writers.group_standing = s.standing;
    fault.writers.group_subordinate_to = s.subordinate_to;
    fault.writers.group_doubted = s.doubted;
    const std::string text = private_dir::describe_fault(fault, "配置目录");
    EXPECT_NE(text.find(s.said), std::string::npos) << text;
    EXPECT_NE(text.find("可运行 chmod g-w " + fault.path.string()), std::string::npos) << text;
  }

  FolderFault theirs;
  theirs.path = root_ / "theirs";
  theirs.owner = kStranger;
  theirs.mode = 0755;
  theirs.above = true;
  theirs.foreign = true;
  const std::string text = private_dir::describe_fault(theirs, "配置目录");
  const std::string allowed = ::geteuid() == 0 ? "不是 root（"
                                               : "不是 root 或运行器的账户 " +
                                                     private_dir::account_label(::geteuid()) + "（";
  EXPECT_NE(text.find(allowed), std::string::npos) << text;
  EXPECT_EQ(text.find("或 root"), std::string::npos) << text;
}

}  // namespace
}  // namespace dravon
