#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/os/os.hpp"
#include "base/private_dir.hpp"
#include "base/text_forms.hpp"
#include "daemon/daemon_codes.hpp"
#include "daemon/device_config.hpp"
#include "daemon/executor.hpp"

// Which folders the runner keeps its state and work in, and whether it may use them: its own
// that nobody else may write into, below folders no other account could change.
namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;

// What a refusal of folders ends with: the rule they break.
constexpr std::string_view kFolderRule =
    "。运行器的目录必须属于它的账户，且只有该账户（或只有它一个成员的私有组）可以写入，ACL 条目也"
    "不例外；其上的各级目录必须属于 root 或该账户，其他账户不可写入（设有粘滞位的除外）";

// Folders of one kind, each with what a refusal calls it and the code it gives.
struct FolderKind {
  std::vector<private_dir::FolderFault> faults;
  std::string_view what;
  DaemonCode unsafe;
};

// The variable that puts a folder of the kind elsewhere.
std::string_view setting_of(DaemonCode unsafe) {
  switch (unsafe) {
    case DaemonCode::kConfigDirectoryUnsafe:
      return "DRAVON_CONFIG_DIR";
    case DaemonCode::kMachineIdDirectoryUnsafe:
      return "HOME";
    case DaemonCode::kWorkspacesRootUnsafe:
      return "DRAVON_RUNNER_WORKSPACES";
    case DaemonCode::kTempDirectoryUnsafe:
      return "TMPDIR";
    default:
      return "";
  }
}

// One refusal naming every folder at fault, each once; its code is that of the first kind with a
// fault.
Result<void> refuse_faults(const std::vector<FolderKind>& kinds) {
  std::optional<DaemonCode> code;
  std::vector<private_dir::FaultsOfUse> uses;
  std::string notes;
  for (const FolderKind& kind : kinds) {
    if (kind.faults.empty()) continue;
    if (!code) code = kind.unsafe;
    uses.push_back({kind.faults, kind.what, setting_of(kind.unsafe)});
    // Whatever the configuration folder's setting says, this one stays in the home.
    if (kind.unsafe == DaemonCode::kMachineIdDirectoryUnsafe) {
      notes =
          "。机器状态目录 ~/.dravon 总在 HOME 之下，没有设置可以单独移动它，另设 "
          "DRAVON_CONFIG_DIR 也不能让它避开这些目录";
    }
  }
  if (!code) return {};
  return std::unexpected(daemon_error(
      *code, "拒绝使用" + private_dir::describe_faults(uses) + notes + std::string(kFolderRule)));
}

// An existing folder is used only when it is this account's own and nobody else may write into it
// (a group of the account alone counts as the account): another account could otherwise put links
// there for the runner to write through, or take its files (the worker lock among them) away. The
// sticky bit does not help, since the files are opened by name. A link to such a folder is fine:
// what counts is the folder it leads to. A missing folder is made the account's own (0700) when
// something is written; other errors show where the folder is used.
Result<void> own_folder(const fs::path& dir, DaemonCode unsafe, std::string_view what) {
  return refuse_faults({{private_dir::own_folder_faults(dir), what, unsafe}});
}

constexpr std::string_view kConfigFolderWhat = "配置目录";
constexpr std::string_view kMachineStateFolderWhat = "机器状态目录";
constexpr std::string_view kWorkspacesRootFolderWhat = "工作区根目录";

Result<void> own_config_folder(const fs::path& dir) {
  return own_folder(dir, DaemonCode::kConfigDirectoryUnsafe, kConfigFolderWhat);
}

}  // namespace

Result<void> check_machine_state_folder(const fs::path& dir) {
  return own_folder(dir, DaemonCode::kMachineIdDirectoryUnsafe, kMachineStateFolderWhat);
}

namespace {

Result<fs::path> chosen_config_dir() {
  if (auto value = folder_variable("DRAVON_CONFIG_DIR")) return std::move(*value);
  // Only an absolute value is a base folder; a relative one is ignored, as the base-directory
  // convention asks.
  if (auto xdg = environment("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / "dravon";
  }
  if (auto home = home_variable("HOME")) return *home / ".config/dravon";
  return std::unexpected(daemon_error(DaemonCode::kConfigDirectoryMissing));
}

Result<fs::path> chosen_machine_state_dir() {
  if (auto home = home_variable("HOME")) return *home / ".dravon";
  if (auto profile = home_variable("USERPROFILE")) return *profile / ".dravon";
  if (auto appdata = home_variable("APPDATA")) return *appdata / "Dravon";
  return std::unexpected(daemon_error(DaemonCode::kMachineIdDirectoryMissing));
}

}  // namespace

Result<fs::path> config_dir_path() {
  fs::path dir = DRAVON_TRY(chosen_config_dir());
  DRAVON_TRY_VOID(own_config_folder(dir));
  return dir;
}

Result<fs::path> config_dir() {
  fs::path dir = DRAVON_TRY(config_dir_path());
  if (!private_dir::create(dir)) {  // an existing non-directory is an error too
    return std::unexpected(daemon_error(DaemonCode::kConfigDirectoryFailed, "无法创建配置目录"));
  }
  // Asked again of what is there now: another account may have made the folder meanwhile.
  DRAVON_TRY_VOID(own_config_folder(dir));
  return dir;
}

Result<fs::path> machine_state_dir() {
  fs::path dir = DRAVON_TRY(chosen_machine_state_dir());
  DRAVON_TRY_VOID(check_machine_state_folder(dir));
  return dir;
}

Result<fs::path> private_machine_state_dir() {
  fs::path dir = DRAVON_TRY(machine_state_dir());
  if (!private_dir::create(dir)) {
    return std::unexpected(daemon_error(DaemonCode::kMachineIdDirectoryFailed));
  }
  DRAVON_TRY_VOID(check_machine_state_folder(dir));
  if (!private_dir::narrow(dir)) {
    return std::unexpected(daemon_error(DaemonCode::kMachineIdDirectoryFailed));
  }
  return dir;
}

namespace {

// The folders above `dir`, and with `own` the folder itself as the account's own; nothing when
// there is no such folder.
std::vector<private_dir::FolderFault> faults_of(const Result<fs::path>& dir, bool own) {
  if (!dir) return {};
  std::vector<private_dir::FolderFault> faults = private_dir::faults_above(*dir);
  if (own) {
    for (auto& fault : private_dir::own_folder_faults(*dir)) faults.push_back(std::move(fault));
  }
  return faults;
}

// A root or temporary folder the start cannot use at all, with the code its refusal gives.
struct Unusable {
  DaemonCode code;
  std::string clause;
};

// The command that makes a folder the account may not make itself and gives it to the account,
// when the folder in the way is one somebody here can make it in (not one of an account outside
// this user namespace).
std::optional<std::string> made_for_the_account(const fs::path& folder,
                                                const private_dir::OwnFolderError& error) {
  if (error.error != EACCES && error.error != EPERM) return std::nullopt;
  struct stat in_the_way {};
  if (::stat(error.path.c_str(), &in_the_way) == 0 &&
      os::outside_user_namespace(in_the_way.st_uid)) {
    return std::nullopt;
  }
  const std::optional<std::string> word = text_forms::folder_word(folder.string());
  if (!word) return std::nullopt;
  const std::string sudo = ::geteuid() == 0 ? "" : "sudo ";
  return sudo + "mkdir -p " + *word + " && " + sudo + "chown " +
         private_dir::account_word(::geteuid()) + " " + *word;
}

// The workspaces root that is no folder and cannot be made one: the system's reason where it
// stopped, and the fix. Only a folder the account may not make in is mended by making the root
// for it; what stands in the way otherwise (a file, a loop of links) is the user's to change.
std::string unusable_root_clause(const fs::path& root, const private_dir::OwnFolderError& error) {
  const std::string shown = text_forms::shown_text(root.string());
  const std::string why = std::error_code(error.error, std::generic_category()).message();
  std::string clause = std::string(kWorkspacesRootFolderWhat) + " " + shown;
  if (error.path == root) {
    clause += " 无法使用：" + why;
  } else {
    clause += " 不存在且无法创建：" + text_forms::shown_text(error.path.string()) + "：" + why;
  }
  const std::string other = "把 DRAVON_RUNNER_WORKSPACES 设为运行器的账户自己的目录";
  if (const auto command = made_for_the_account(root, error)) {
    return clause + "，可运行 " + *command + " 创建它并交给运行器的账户，或" + other;
  }
  return clause + "，请改正这一路径，或" + other;
}

// The temporary folder that is no folder: the system's reason and the fix. A missing one the
// account may make is made with every missing folder on the way its own alone.
std::string unusable_temporary_clause(const private_dir::TemporaryFolderError& error) {
  const std::string why = std::error_code(error.error, std::generic_category()).message();
  std::string clause =
      "临时目录 " + text_forms::shown_text(error.path.string()) + " 无法使用：" + why;
  const std::string other = "把 TMPDIR 设为运行器的账户自己的目录";
  if (error.error == ENOENT) {
    const auto makeable = private_dir::makeable_folder(error.path);
    if (makeable) {
      if (const auto word = text_forms::folder_word(error.path.string())) {
        return clause + "，可运行 (umask 077 && mkdir -p " + *word + ") 创建它，或" + other;
      }
    } else if (const auto command = made_for_the_account(error.path, makeable.error())) {
      return clause + "，可运行 " + *command + " 创建它并交给运行器的账户，或" + other;
    }
  }
  return clause + "，请改正这一路径，或" + other;
}

// The refusal of folders at fault, led by what cannot be used at all; the code is that of the
// first kind, in the order of `kinds`, with either (each unusable one's code is a kind's).
Result<void> refuse_with_unusable(const std::vector<FolderKind>& kinds,
                                  const std::vector<Unusable>& unusable) {
  Result<void> refused = refuse_faults(kinds);
  if (unusable.empty()) return refused;
  const auto first = std::find_if(kinds.begin(), kinds.end(), [&](const FolderKind& kind) {
    return !kind.faults.empty() ||
           std::any_of(unusable.begin(), unusable.end(),
                       [&](const Unusable& u) { return u.code == kind.unsafe; });
  });
  std::string message;
  for (const Unusable& each : unusable) message += (message.empty() ? "" : "；") + each.clause;
  if (!refused) message += "；" + refused.error().message;
  return std::unexpected(daemon_error(first->unsafe, message));
}

Result<void> judge_folders(bool worker) {
  const std::optional<fs::path> root = executor::configured_workspaces_root();
  std::vector<FolderKind> kinds = {
      {faults_of(chosen_config_dir(), true), kConfigFolderWhat, DaemonCode::kConfigDirectoryUnsafe},
      {faults_of(chosen_machine_state_dir(), true), kMachineStateFolderWhat,
       DaemonCode::kMachineIdDirectoryUnsafe},
      {root ? private_dir::faults_above(*root) : std::vector<private_dir::FolderFault>{},
       kWorkspacesRootFolderWhat, DaemonCode::kWorkspacesRootUnsafe},
  };
  std::vector<Unusable> unusable;
  if (worker) {
    // The root itself as each work item's preparation judges it, so that a root it would refuse
    // or could not make stops the start rather than fails every work item. Nothing is made here:
    // a start refused for another reason leaves the home as it was.
    if (root) {
      for (auto& fault : private_dir::root_folder_faults(*root)) {
        kinds[2].faults.push_back(std::move(fault));
      }
      if (auto makeable = private_dir::makeable_folder(*root); !makeable) {
        unusable.push_back(
            {DaemonCode::kWorkspacesRootUnsafe, unusable_root_clause(*root, makeable.error())});
      }
    }
    // What the agents are handed as TMPDIR: a missing one, too, is judged by the folders above
    // it, where whoever may write could make it first.
    kinds.push_back({{}, "临时目录", DaemonCode::kTempDirectoryUnsafe});
    if (auto temporary = private_dir::temporary_folder(); !temporary) {
      kinds.back().faults = std::move(temporary.error().faults);
      if (temporary.error().error != 0) {
        unusable.push_back(
            {DaemonCode::kTempDirectoryUnsafe, unusable_temporary_clause(temporary.error())});
      }
    }
  }
  return refuse_with_unusable(kinds, unusable);
}

}  // namespace

Result<void> check_state_folders() { return judge_folders(false); }

Result<void> check_worker_folders() { return judge_folders(true); }

Result<void> make_workspaces_root() {
  const std::optional<fs::path> root = executor::configured_workspaces_root();
  if (!root) return {};
  const auto opened = private_dir::open_own_root(*root, true);
  if (opened) return {};
  const private_dir::OwnFolderError& error = opened.error();
  return std::unexpected(daemon_error(DaemonCode::kWorkspacesRootUnsafe,
                                      private_dir::refused(error)
                                          ? private_dir::describe(error, kWorkspacesRootFolderWhat)
                                          : unusable_root_clause(*root, error)));
}

}  // namespace dravon::self_host
