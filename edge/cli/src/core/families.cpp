/*
 * Holds a constant table of command families, each row tying a name and description to a static
 * array of action words. The grammar finds a family here, checks the action against its row and
 * falls back to the first action, while the help functions print from the same rows. The table and
 * its arrays have static storage, so the pointers, spans and views handed out stay valid for the
 * whole run.
 */
#include "core/families.hpp"

#include <algorithm>
#include <array>

namespace dravon::commands {
namespace {

using A = std::string_view;

// Order matters in these arrays: `walk_line` takes the front word when the line names no action,
// so `config` alone reads as `config get`. None may be empty, because `front()` on an empty span
// is undefined.
constexpr A kAuth[] = {"login", "logout", "status", "token"};
constexpr A kSetup[] = {"self-host", "init", "doctor"};
constexpr A kConfig[] = {"get", "set", "list", "unset"};
constexpr A kUser[] = {"show", "update"};
constexpr A kWorkspace[] = {"list", "show", "create", "update", "delete", "select"};
constexpr A kMember[] = {"list", "invite", "update", "remove"};
constexpr A kWork[] = {"list", "show", "create", "update", "delete", "assign", "duplicate"};
constexpr A kComment[] = {"list", "create", "update", "delete", "react"};
constexpr A kLabel[] = {"list", "create", "update", "delete", "attach", "detach"};
constexpr A kMetadata[] = {"list", "get", "set", "delete"};
constexpr A kProject[] = {"list",   "show",         "create",         "update",
                          "delete", "resource-add", "resource-remove"};
// The words from `run` on are repeated in `local_agent::is_local_action`; one added only here is
// accepted but not counted as local.
constexpr A kAgent[] = {"list",      "show",   "create",  "update", "delete", "test",   "run",
                        "chat",      "resume", "acp",     "status", "doctor", "config", "model",
                        "providers", "setup",  "version", "verify", "path"};
constexpr A kKnowledge[] = {"test", "preview"};
constexpr A kSquad[] = {"list", "show", "create", "update", "delete", "route"};
constexpr A kSkill[] = {"list", "show", "import", "publish", "retire", "test"};
constexpr A kAutomation[] = {"list",   "show",    "create", "update",
                             "enable", "disable", "run",    "delete"};
constexpr A kRuntime[] = {"list", "show", "register", "update", "remove", "probe"};
constexpr A kProfile[] = {"list", "show", "create", "use", "delete"};
constexpr A kRepository[] = {"list", "show", "add", "update", "remove", "test"};
constexpr A kAttachment[] = {"list", "upload", "download", "delete"};
constexpr A kDaemon[] = {"install", "uninstall",  "setup",  "login", "start",     "stop",
                         "restart", "disconnect", "status", "logs",  "foreground"};
constexpr A kUpdate[] = {"check", "install", "rollback"};
constexpr A kVersion[] = {"show"};

// The size is fixed: an extra row fails to compile, but a missing one leaves a blank entry that
// `family("")` would match. A trailing `true` makes `help_request` answer the bare family name
// with its help.
constexpr std::array<FamilySpec, 23> kFamilies = {{
    {"auth", "认证与无头登录", kAuth, true},
    {"setup", "初始化与环境检查", kSetup, true},
    {"config", "读写本地配置", kConfig},
    {"user", "当前用户资料", kUser},
    {"workspace", "工作区与租户选择", kWorkspace},
    {"member", "成员与邀请", kMember},
    {"work", "工作项管理", kWork},
    {"comment", "评论与表情", kComment},
    {"label", "标签管理", kLabel},
    {"metadata", "工作项元数据", kMetadata},
    {"project", "项目与项目资源", kProject},
    {"agent", "Agent 工作者", kAgent},
    {"knowledge", "知识检索与分块预览", kKnowledge},
    {"squad", "Squad 与路由", kSquad},
    {"skill", "Skill 生命周期", kSkill},
    {"automation", "自动化与触发器", kAutomation},
    {"runtime", "运行时与执行环境", kRuntime},
    {"profile", "配置档案", kProfile},
    {"repository", "仓库连接", kRepository},
    {"attachment", "附件上传与下载", kAttachment},
    {"daemon", "本地守护进程", kDaemon, true},
    {"update", "检查与安装更新", kUpdate},
    {"version", "显示版本与兼容信息", kVersion},
}};

// Padding width for names in `help`: `work` gets 8 spaces, `repository` 2, then one more before
// the description.
constexpr std::size_t kNameColumn = 12;

}  // namespace

bool FamilySpec::accepts(std::string_view action) const {
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

std::span<const FamilySpec> families() { return kFamilies; }

const FamilySpec* family(std::string_view name) {
  for (const FamilySpec& entry : kFamilies) {
    // Points into the table itself, so `HelpRequest` can keep it without owning anything.
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

std::string help() {
  std::string out =
      "Dravon CLI\n"
      "用法：dravon [全局选项] <命令族> <操作> [参数]\n"
      "全局选项：--output human|json  --profile <名称>  --tenant|--workspace <ID>  "
      "--non-interactive  --yes\n"
      "命令族：";
  for (const FamilySpec& entry : kFamilies) {
    out += "\n  ";
    out += entry.name;
    // The sizes are unsigned, so without the test a name longer than the column would wrap to a
    // huge count.
    out.append(kNameColumn > entry.name.size() ? kNameColumn - entry.name.size() : 0, ' ');
    // Added outside the padding so that a name filling the column still stands apart from its
    // description.
    out += ' ';
    out += entry.description;
  }
  return out;
}

std::expected<std::string, cli::CliError> family_help(std::string_view name) {
  const FamilySpec* entry = family(name);
  if (entry == nullptr) {
    return std::unexpected(cli::cli_error(cli::CliCode::kCommandUnknown));
  }
  std::string out(entry->name);
  out += "：";
  out += entry->description;
  out += "\n操作：";
  for (std::size_t i = 0; i < entry->actions.size(); ++i) {
    if (i > 0) out += ", ";
    out += entry->actions[i];
  }
  return out;
}

}  // namespace dravon::commands
