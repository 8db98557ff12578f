#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>

#include "base/os/os.hpp"
#include "base/private_dir.hpp"
#include "base/text_forms.hpp"

// How a folder at fault, or one refused, is named to the person who can mend it: names as they can
// be read (what cannot be shown as it is escaped), and commands that can be pasted into any POSIX
// shell as they are, each path one word whatever it holds.
namespace dravon::private_dir {

namespace {

using text_forms::shown_text;

// "name（gid）", or the number alone for a group the system does not name.
std::string group_label(gid_t gid) {
  const std::string number = std::to_string(gid);
  if (os::group_outside_user_namespace(gid)) {
    return "本用户命名空间之外的组（显示为 " + number + "）";
  }
  const std::optional<std::string> name = group_name(gid);
  return name ? shown_text(*name) + "（" + number + "）" : number;
}

// An owner: one this user namespace does not map is named as such, not as the account the system
// shows in its place.
std::string owner_label(uid_t uid) {
  if (os::outside_user_namespace(uid)) {
    return "本用户命名空间之外的账户（显示为 " + account_label(uid) + "）";
  }
  return "账户 " + account_label(uid);
}

// An ACL entry as getfacl writes it: "user:name" or "group:name".
std::string acl_entry_label(const AclWriter& entry) {
  const std::optional<std::string> name =
      entry.group ? group_name(entry.id) : account_name(entry.id);
  return std::string(entry.group ? "group:" : "user:") +
         (name ? shown_text(*name) + "（" + std::to_string(entry.id) + "）"
               : std::to_string(entry.id));
}

// The accounts whose subordinate gid range holds the group, and the way in that gives them.
std::string subordinate_text(const std::vector<std::string>& accounts) {
  std::string named;
  for (const std::string& account : accounts) {
    named += (named.empty() ? "" : "、") + shown_text(account);
  }
  return (named.empty() ? "其他账户" : "账户 " + named) +
         " 在 /etc/subgid 中的从属组范围包含该组，可凭 newgidmap 在自己的用户命名空间中取得它";
}

// The first folder on the way to `path` (the root first) that this account cannot pass through,
// where one is: opening that folder is what lets the runner read what lies below it.
std::optional<std::filesystem::path> closed_folder_on_way(const std::filesystem::path& path) {
  std::filesystem::path folder;
  const std::filesystem::path parent = path.parent_path();
  for (const std::filesystem::path& part : parent) {
    folder /= part;
    if (::faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES) {
      return folder;
    }
  }
  return std::nullopt;
}

// What lets the runner read a source the system refused it: opening the first folder on the way it
// cannot pass through, else opening the source itself (a folder is listed as well as passed).
std::optional<std::string> opening_command(const DoubtedSource& source) {
  std::string modes = source.folder ? "a+rx " : "a+r ";
  std::string target = source.path;
  if (const auto closed = closed_folder_on_way(source.path)) {
    modes = "a+x ";
    target = closed->string();
  }
  const std::optional<std::string> word = text_forms::command_word(target);
  if (!word) return std::nullopt;
  return std::string(::geteuid() != 0 ? "sudo " : "") + "chmod " + modes + *word;
}

// The source at fault as a message names it, ready for the words after it: "/etc/subgid 第 3 行
// （账户 a）“a:01:1”", or the path and a space where no one line is at fault.
std::string line_named(const DoubtedSource& source) {
  std::string text = shown_text(source.path);
  if (source.line_number == 0) return text + " ";
  text += " 第 " + std::to_string(source.line_number) + " 行";
  if (!source.account.empty()) text += "（账户 " + shown_text(source.account) + "）";
  return text + "“" + shown_text(source.line) + "”";
}

// Why the databases could not be listed whole, where a source names the cause: that source with
// the system's error, and where the error is a permission the command that lets the runner read
// it; or the source, and the line of it, that could not be trusted.
std::string unlisted_text(const std::optional<DoubtedSource>& doubted) {
  const std::string unsure = "不能确认该组只有属主一个成员";
  if (!doubted) return "而此处的账户和组数据库无法完整列出，" + unsure;
  switch (doubted->doubt) {
    case Doubt::kUnread:
      break;
    case Doubt::kElsewhere:
      if (doubted->line_number == 0) {
        return "而 " + shown_text(doubted->path) + " 是此处无法完整列出的来源，" + unsure;
      }
      return "而 " + line_named(*doubted) +
             "让系统从此处无法完整列出的来源取得账户、组或从属 ID 范围，" + unsure;
    case Doubt::kNumberForm:
      return "而 " + line_named(*doubted) +
             "中的数字不是普通的十进制写法，系统工具可能读成另一个范围，" + unsure;
    case Doubt::kUnclear:
      return "而 " + line_named(*doubted) + "无法确定地按系统的读法读取，" + unsure;
  }
  std::string cause = std::error_code(doubted->error, std::generic_category()).message();
  if (doubted->error == EACCES || doubted->error == EPERM) {
    if (const auto command = opening_command(*doubted)) {
      cause += "；可运行 " + *command + " 让运行器读取它";
    }
  }
  return "而 " + shown_text(doubted->path) + " 无法读取（" + cause + "），" + unsure;
}

// Who besides the owner may write into the folder, and by what means.
std::string writers_text(const OtherWriters& writers, gid_t group) {
  std::string text;
  const auto add = [&](const std::string& clause) { text += (text.empty() ? "" : "，") + clause; };
  if (writers.others) add("所有账户都可以写入");
  if (writers.group) {
    std::string clause = "组 " + group_label(group) + " 可以写入";
    switch (writers.group_standing) {
      case GroupStanding::kShared:
        clause += "，该组还有其他成员";
        break;
      case GroupStanding::kSubordinate:
        clause += "，" + subordinate_text(writers.group_subordinate_to);
        break;
      case GroupStanding::kJoinable:
        clause += "，其他账户可以凭组密码或登录时的组授予（group.conf）加入该组";
        break;
      case GroupStanding::kUnlisted:
        clause += "，" + unlisted_text(writers.group_doubted);
        break;
      case GroupStanding::kUnknown:
        clause += "，它不是属主的组";
        break;
      case GroupStanding::kOwnersAlone:
        break;
    }
    add(clause);
  }
  if (!writers.acl.empty()) {
    std::string entries;
    for (const AclWriter& entry : writers.acl) {
      entries += (entries.empty() ? "" : "、") + acl_entry_label(entry);
    }
    add("ACL 条目 " + entries + " 可以写入");
  }
  return text;
}

// The mode, and that its group bits are an ACL's mask where the folder has one.
std::string mode_facts(mode_t mode, const OtherWriters& writers) {
  std::string text = "权限 " + mode_text(mode);
  if (writers.acl_named) text += "，其中组的位是 ACL 的掩码";
  return text;
}

bool outside_owner(const FolderFault& fault) {
  return fault.foreign && os::outside_user_namespace(fault.owner);
}

std::string joined(const std::vector<std::string>& commands) {
  std::string text;
  for (const std::string& command : commands) text += (text.empty() ? "" : " && ") + command;
  return text;
}

// What mends the folder: commands to run, or where none can, what to do instead. `root_outside`:
// `/` itself is out of reach, so no setting avoids it.
std::string mend_of(const FolderFault& fault, std::string_view setting, bool root_outside) {
  const std::string elsewhere =
      setting.empty() ? "" : "把 " + std::string(setting) + " 设为该账户自己的目录";
  if (outside_owner(fault)) {
    std::string text = "在本用户命名空间内无法更改它";
    if (fault.path == fault.path.root_path()) {
      return text +
             "：任何路径都经过它，请在该命名空间之外运行，或在拥有自己根文件系统的容器中运行";
    }
    if (!root_outside && !elsewhere.empty()) text += "，可" + elsewhere;
    return text;
  }
  const bool sticky = (fault.mode & S_ISVTX) != 0;
  // Shared on purpose (a /tmp): taking write from others would stop every account using it.
  if (sticky && fault.owned) {
    return "它设有粘滞位，是多个账户共用的目录" + (elsewhere.empty() ? "" : "，请" + elsewhere);
  }
  const std::optional<std::string> folder = text_forms::folder_word(fault.path.string());
  if (!folder) return "它的路径无法写进一行命令，请先为它改名";
  const std::string& word = *folder;
  const uid_t own = ::geteuid();
  const std::string sudo = own != 0 && fault.owner != own ? "sudo " : "";
  std::vector<std::string> commands;
  if (fault.foreign) {
    const bool to_root = own == 0 || fault.above || sticky;
    const std::string account = to_root ? "root" : account_word(own);
    commands.push_back(sudo + "chown " + account + " " + word);
  }
  // With the sticky bit, root's or the account's ownership is enough.
  if (sticky) return "可运行 " + joined(commands) + (elsewhere.empty() ? "" : "，或" + elsewhere);
  const std::vector<std::string> owner_commands = commands;
  const OtherWriters& writers = fault.writers;
  // Where every account may write, the group's write goes as well: one command for both.
  if (writers.others || writers.group) {
    commands.push_back(sudo + "chmod " + (writers.others ? "go" : "g") + "-w " + word);
  }
  if (!writers.acl.empty()) {
#ifdef __APPLE__
    commands.push_back(sudo + "chmod -N " + word);
#else
    // chmod g-w clears the ACL's mask, and with it what every named entry may write.
    if (!writers.group && !writers.others) {
      std::string entries;
      for (const AclWriter& entry : writers.acl) {
        entries += std::string(entries.empty() ? "" : ",") + (entry.group ? "g:" : "u:") +
                   std::to_string(entry.id);
      }
      commands.push_back(sudo + "setfacl -x " + entries + " " + word);
    }
#endif
  }
  std::string text = "可运行 " + joined(commands);
  // A folder the runner only passes through may stay open to others, when none of them can rename
  // what another put there.
  if (!fault.owned && writers.any()) {
    std::vector<std::string> shared = owner_commands;
    shared.push_back(sudo + "chmod +t " + word);
    text += "（若它有意供多个账户共用，改为运行 " + joined(shared) + "）";
  }
  return text;
}

std::string fault_text(const FolderFault& fault, std::string_view what, std::string_view setting,
                       bool root_outside) {
  std::string text =
      std::string(what) + (fault.above ? "的上级目录 " : " ") + shown_text(fault.path.string());
  // Where the sticky bit lets others write, only the owner is at fault.
  const bool shared = (fault.mode & S_ISVTX) != 0 && !fault.owned;
  const std::string writers =
      shared ? "它设有粘滞位，是多个账户共用的目录" : writers_text(fault.writers, fault.group);
  const std::string facts = mode_facts(fault.mode, fault.writers);
  if (fault.foreign) {
    const uid_t own = ::geteuid();
    const std::string runner = "运行器的账户 " + account_label(own);
    std::string allowed = runner;
    if (!fault.owned) allowed = own == 0 ? " root" : " root 或" + runner;
    text += " 属于" + owner_label(fault.owner) + "，不是" + allowed +
            (writers.empty() ? "" : "，" + writers) + "（" + facts + "）";
  } else {
    text += " " + writers + "（属于" + owner_label(fault.owner) + "，" + facts + "）";
  }
  return text + "，" + mend_of(fault, setting, root_outside);
}

}  // namespace

std::string account_word(uid_t uid) {
  const std::optional<std::string> name = account_name(uid);
  const std::optional<std::string> word = name ? text_forms::command_word(*name) : std::nullopt;
  return word.value_or(std::to_string(uid));
}

std::string account_label(uid_t uid) {
  const std::string number = std::to_string(uid);
  const std::optional<std::string> name = account_name(uid);
  return name ? shown_text(*name) + "（" + number + "）" : number;
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string describe_fault(const FolderFault& fault, std::string_view what,
                           std::string_view setting) {
  return fault_text(fault, what, setting, false);
}

std::string describe_faults(const std::vector<FaultsOfUse>& uses) {
  bool root_outside = false;
  for (const FaultsOfUse& use : uses) {
    for (const FolderFault& fault : use.faults) {
      root_outside = root_outside || (fault.path == fault.path.root_path() && outside_owner(fault));
    }
  }
  std::set<std::filesystem::path> named;
  std::string listed;
  for (const FaultsOfUse& use : uses) {
    for (const FolderFault& fault : use.faults) {
      if (!named.insert(fault.path).second) continue;
      listed +=
          (listed.empty() ? "" : "；") + fault_text(fault, use.what, use.setting, root_outside);
    }
  }
  return listed;
}

std::string describe(const OwnFolderError& error, std::string_view what) {
  const std::string named = std::string(what) + " " + shown_text(error.path.string());
  const std::string mode = mode_facts(error.mode, error.writers);
  switch (error.refusal) {
    case Refusal::kSystem:
      return named + " 无法使用：" +
             std::error_code(error.error, std::generic_category()).message();
    case Refusal::kLink:
      return named + " 是符号链接（属于" + owner_label(error.owner) + "），运行器不跟随";
    case Refusal::kOtherAccount:
      return named + " 已存在且属于" + owner_label(error.owner) + "，不是运行器的账户 " +
             account_label(::geteuid()) + "，" + mode;
    case Refusal::kWritableByOthers:
      return named + " 已存在且其他账户可以写入：" + writers_text(error.writers, error.group) +
             "（属于" + owner_label(error.owner) + "，" + mode + "）";
  }
  return named;
}

}  // namespace dravon::private_dir
