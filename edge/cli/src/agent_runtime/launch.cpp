/*
 * Carries out the local agent actions: it answers questions about the installed runtime itself, or
 * checks a command line and hands it to that runtime. Control enters at execute, which sends
 * version, path and verify to report and the actions in kActionTables to launch. There the
 * arguments, options and scopes are judged first, then the working folder is opened and the
 * argument vector built, and only then is the runtime looked up. Under the desktop the runtime
 * takes over this process; otherwise it runs as a child whose end becomes the exit code.
 */
#include "agent_runtime/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "agent_runtime/agent_codes.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/render.hpp"

namespace dravon::local_agent {
namespace fs = std::filesystem;
using cli::CliError;

namespace {

// Credentials the desktop hands to this program only.
const std::vector<std::string_view> kWithheld = {
    "DRAVON_DESKTOP_ACCESS_TOKEN", "DRAVON_RUNTIME_HANDOFF_ENDPOINT",
    "DRAVON_RUNTIME_HANDOFF_NONCE", "DRAVON_RUNTIME_HANDOFF_BINDING"};

// One action that is forwarded to the runtime. The span only points at its list, so a list must be
// a constant array like those below, not a temporary.
struct ActionTable {
  std::string_view action;
  std::string_view arguments;  // as the action table shows them
  // admit_options looks names up here, argument_vector forwards in this order, and
  // local_action_rules passes the list on.
  std::span<const cli::OptionRule> options;
  bool strict = false;  // its flags are not admitted
};

// Each option is defined once and shared by the lists below. An invocation keys its options
// without the dashes, so --cwd is found under cwd.
constexpr cli::OptionRule kCwdOption{"--cwd", cli::OptionForm::kValue, "<dir>"};
constexpr cli::OptionRule kApprovalOption{"--approval", cli::OptionForm::kValue, "<policy>"};
constexpr cli::OptionRule kMaxStepsOption{"--max-steps", cli::OptionForm::kValue, "<n>"};
constexpr cli::OptionRule kProviderOption{"--provider", cli::OptionForm::kValue, "<provider>"};
constexpr cli::OptionRule kModelOption{"--model", cli::OptionForm::kValue, "<model>"};
constexpr cli::OptionRule kBaseUrlOption{"--base-url", cli::OptionForm::kValue, "<url>"};
constexpr cli::OptionRule kSkillsOption{"--skills", cli::OptionForm::kValue, "<skills>"};
constexpr cli::OptionRule kDryRunOption{"--dry-run", cli::OptionForm::kFlag, ""};
constexpr cli::OptionRule kGlobalScopeOption{"--global", cli::OptionForm::kFlag, ""};
constexpr cli::OptionRule kProjectScopeOption{"--project", cli::OptionForm::kFlag, ""};

// Values first, each list in the order its options are forwarded.
constexpr cli::OptionRule kAgentRunOptions[] = {
    kCwdOption,   kApprovalOption, kMaxStepsOption, kProviderOption,
    kModelOption, kBaseUrlOption,  kSkillsOption,   kDryRunOption,
};
// The run list without --skills, which status therefore refuses in admit_options.
constexpr cli::OptionRule kAgentStatusOptions[] = {
    kCwdOption,   kApprovalOption, kMaxStepsOption, kProviderOption,
    kModelOption, kBaseUrlOption,  kDryRunOption,
};
constexpr cli::OptionRule kProviderChoiceOptions[] = {kCwdOption, kProviderOption, kModelOption,
                                                      kBaseUrlOption};
// The widest set that a model subcommand can take; check_action narrows it for each one.
constexpr cli::OptionRule kModelActionOptions[] = {
    kCwdOption,     kProviderOption,    kModelOption,
    kBaseUrlOption, kGlobalScopeOption, kProjectScopeOption,
};
constexpr cli::OptionRule kAgentConfigOptions[] = {kCwdOption, kGlobalScopeOption,
                                                   kProjectScopeOption};
constexpr cli::OptionRule kAgentSetupOptions[] = {kCwdOption};

// An agent action is forwarded only if it has a row here. A new row also needs its argument rules
// in check_action, because without them all arguments pass, as they do for chat.
constexpr ActionTable kActionTables[] = {
    {"run", "<task>...", kAgentRunOptions, false},
    {"chat", "[<text>...]", kAgentRunOptions, false},
    {"resume", "<session> [<argument>...]", kAgentRunOptions, false},
    {"acp", "", kAgentRunOptions, false},
    {"status", "", kAgentStatusOptions, false},
    {"doctor", "", kProviderChoiceOptions, true},
    {"providers", "[list|test|check|help] [<argument>...]", kProviderChoiceOptions, true},
    {"model", "[<command> [<argument>...]]", kModelActionOptions, false},
    {"config", "[<command> [<argument>...]]", kAgentConfigOptions, false},
    {"setup", "", kAgentSetupOptions, true},
};

// Null for an action without a row. execute tests for that before it calls launch, which relies on
// it.
const ActionTable* table_of(std::string_view action) {
  for (const ActionTable& table : kActionTables) {
    if (table.action == action) return &table;
  }
  return nullptr;
}

bool contains(std::initializer_list<std::string_view> words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Option values are text, so a flag can be present and still be off.
Result<bool> flag(const cli::Invocation& invocation, std::string_view name) {
  return boolean_option_enabled(invocation.options, name);
}

// `global` first; `project` only when `global` is false.
Result<bool> scope_given(const cli::Invocation& invocation) {
  auto global = flag(invocation, "global");
  // With a true global, project is not parsed here; check_scopes reads it later.
  if (!global || *global) return global;
  return flag(invocation, "project");
}

// Takes 1 to 128 ASCII letters, digits, underscores and hyphens. The ranges are spelled out, so
// the locale has no influence; a dot or a slash makes the id invalid.
bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Judges the arguments and the options that depend on them, and returns the first refusal. It runs
// before admit_options, so its narrower codes win: model with no subcommand but with --skills
// gives kModelOptionInvalid, not kOptionUnknown.
Result<void> check_action(const cli::Invocation& invocation) {
  const std::string& action = invocation.action;
  const auto& args = invocation.args;
  const auto has = [&](std::string_view name) {
    return invocation.options.contains(std::string(name));
  };
  const auto refuse = [](AgentCode code) -> Result<void> {
    return std::unexpected(agent_error(code));
  };
  const auto refuse_with = [](AgentCode code, std::string_view message) -> Result<void> {
    return std::unexpected(agent_error(code, message));
  };
  if (action == "run" && args.empty()) return refuse(AgentCode::kTaskRequired);
  if (action == "acp") {
    if (!args.empty()) return refuse(AgentCode::kAcpArgumentInvalid);
    // acp shares the run options, so its table admits --approval and this test has to turn it
    // away, whatever its value.
    if (has("approval")) {
      return refuse_with(AgentCode::kAcpApprovalInvalid,
                         "ACP 审批策略由宿主处理，不能通过 --approval 覆盖");
    }
  }
  if (action == "resume") {
    if (args.empty()) return refuse(AgentCode::kSessionRequired);
    // Only the first argument is the session; the rest reach the runtime as they are.
    if (!valid_session_id(args[0])) return refuse(AgentCode::kSessionInvalid);
  }
  if (action == "status" && !args.empty()) {
    return refuse(AgentCode::kStatusArgumentInvalid);
  }
  if (action == "doctor" && !args.empty()) {
    return refuse(AgentCode::kDoctorArgumentInvalid);
  }
  if (action == "setup") {
    if (!args.empty()) return refuse(AgentCode::kSetupArgumentInvalid);
    if (invocation.global.non_interactive) {
      return refuse_with(AgentCode::kInteractiveRequired,
                         "agent setup 需要交互终端，不能使用 --non-interactive");
    }
  }
  if (action == "config") DRAVON_TRY_VOID(validate_config_arguments(invocation));
  if (action == "model" && args.empty()) {
    if (invocation.global.non_interactive) {
      return refuse_with(AgentCode::kInteractiveRequired,
                         "无子命令的 agent model 会启动配置向导，不能使用 --non-interactive");
    }
    // Presence alone is enough to refuse here: even global set to false is turned away, though
    // with a subcommand it would count as no scope.
    for (const auto& [name, value] : invocation.options) {
      if (name != "cwd") {
        return refuse_with(AgentCode::kModelOptionInvalid, "无子命令的 agent model 仅支持 --cwd");
      }
    }
  }
  if (action == "model" && !args.empty()) {
    const std::string& sub = args[0];
    if (!contains({"show", "current", "list", "ls", "catalog", "set", "use", "test", "help"},
                  sub)) {
      return refuse(AgentCode::kModelCommandInvalid);
    }
    // The value decides, not presence: list passes with global set to false, is refused with true,
    // and a value such as yes is an error.
    auto scoped = scope_given(invocation);
    if (!scoped) return std::unexpected(scoped.error());
    if (*scoped && !contains({"set", "use"}, sub)) {
      return refuse(AgentCode::kModelScopeInvalid);
    }
    if (has("provider") && !contains({"set", "use", "test"}, sub)) {
      return refuse_with(AgentCode::kModelOptionInvalid,
                         "只有 agent model set/use/test 支持 --provider");
    }
    // set and use take --provider but neither of these two; test takes all three.
    if ((has("model") || has("base-url")) && sub != "test") {
      return refuse_with(AgentCode::kModelOptionInvalid,
                         "只有 agent model test 支持 --model 或 --base-url");
    }
  }
  if (action == "providers") {
    // A missing subcommand is judged as list, so provider options are refused without one. The
    // argument vector still goes out without the word.
    const std::string sub = args.empty() ? "list" : args[0];
    if (!contains({"list", "test", "check", "help"}, sub)) {
      return refuse(AgentCode::kProvidersCommandInvalid);
    }
    if ((has("provider") || has("model") || has("base-url")) && !contains({"test", "check"}, sub)) {
      return refuse(AgentCode::kProvidersOptionInvalid);
    }
  }
  return {};
}

// Each given option needs a rule in the action's own list, even an option set to false.
Result<void> admit_options(const cli::Invocation& invocation, const ActionTable& table) {
  for (const auto& [name, value] : invocation.options) {
    const auto rule = std::find_if(table.options.begin(), table.options.end(),
                                   [&](const cli::OptionRule& r) { return r.key() == name; });
    const bool admitted =
        rule != table.options.end() && (rule->form == cli::OptionForm::kValue || !table.strict);
    if (!admitted) {
      return std::unexpected(agent_error(AgentCode::kOptionUnknown,
                                         "agent " + invocation.action + " 不支持选项 --" + name));
    }
  }
  return {};
}

// Refuses contradictory scopes. For model, project is parsed here only when global is true;
// otherwise scope_given has already parsed it in check_action, so a malformed value is caught
// either way.
Result<void> check_scopes(const cli::Invocation& invocation) {
  if (invocation.action == "model") {
    auto global = flag(invocation, "global");
    if (!global) return std::unexpected(global.error());
    if (*global) {
      auto project = flag(invocation, "project");
      if (!project) return std::unexpected(project.error());
      if (*project) {
        return std::unexpected(agent_error(AgentCode::kModelScopeConflict));
      }
    }
  }
  if (invocation.action == "config") {
    auto global = flag(invocation, "global");
    if (!global) return std::unexpected(global.error());
    auto project = flag(invocation, "project");
    if (!project) return std::unexpected(project.error());
    if (*global && *project) {
      return std::unexpected(agent_error(AgentCode::kConfigScopeConflict,
                                         "agent config 不能同时指定 --global 与 --project"));
    }
    // The words count wherever they stand among the arguments. argument_vector forwards a config
    // scope flag as the same bare word, so a positional project together with --global would send
    // two scopes.
    const bool positional_scope =
        std::any_of(invocation.args.begin(), invocation.args.end(),
                    [](const std::string& arg) { return arg == "global" || arg == "project"; });
    // Both flags being true has been refused above, so unequal means exactly one is on.
    if ((*global != *project) && positional_scope) {
      return std::unexpected(agent_error(AgentCode::kConfigScopeConflict,
                                         "agent config 不能同时使用位置范围与范围选项"));
    }
  }
  return {};
}

// The folder the runtime starts in: resolved, then held open, so that it starts in the very
// folder judged a directory here, wherever its path leads by then.
struct WorkingFolder {
  fs::path path;
  // Owned here, while the child command only borrows the number. This object must therefore live
  // until the runtime has started.
  UniqueFd descriptor;
};

// Gives an empty optional when --cwd is absent, and launch then sets no folder on the child. A
// relative value is taken from the current folder, and links and dots are resolved before the
// open.
Result<std::optional<WorkingFolder>> working_directory(const cli::Invocation& invocation) {
  const auto cwd = invocation.options.find(std::string(kCwdOption.key()));
  if (cwd == invocation.options.end()) return std::optional<WorkingFolder>();
  fs::path path(cwd->second);
  if (!path.is_absolute()) {
    std::error_code error;
    const fs::path current = fs::current_path(error);
    if (error) {
      return std::unexpected(agent_error(AgentCode::kCwdInvalid, "无法读取当前工作目录"));
    }
    path = current / path;
  }
  std::error_code error;
  const fs::path resolved = fs::canonical(path, error);
  if (error) {
    return std::unexpected(agent_error(AgentCode::kCwdInvalid, "Agent 工作目录不存在或无法解析"));
  }
  // O_DIRECTORY makes the open itself the directory test, leaving no gap between testing and
  // opening. O_CLOEXEC keeps the descriptor from staying open in the runtime after exec.
  UniqueFd folder(::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // This needs errno as open left it, so no other call may come in between. Failures other than
  // ENOTDIR, such as denied access, share the message below.
  if (!folder && errno == ENOTDIR) {
    return std::unexpected(agent_error(AgentCode::kCwdInvalid, "Agent 工作目录必须是目录"));
  }
  if (!folder) {
    return std::unexpected(agent_error(AgentCode::kCwdInvalid, "Agent 工作目录不存在或无法解析"));
  }
  return std::optional<WorkingFolder>(WorkingFolder{resolved, std::move(folder)});
}

// Lays out the action, its arguments, value options, flags and then --yes, with options in table
// order however they were typed. For run with the argument fix, model m, cwd sub under /w, and
// yes, the result is run fix --cwd /w/sub --model m --yes.
Result<std::vector<std::string>> argument_vector(const cli::Invocation& invocation,
                                                 const ActionTable& table,
                                                 const std::optional<WorkingFolder>& cwd) {
  std::vector<std::string> argv = {invocation.action};
  argv.insert(argv.end(), invocation.args.begin(), invocation.args.end());
  for (const cli::OptionRule& rule : table.options) {
    if (rule.form != cli::OptionForm::kValue) continue;
    const auto it = invocation.options.find(std::string(rule.key()));
    if (it == invocation.options.end()) continue;
    argv.push_back(std::string(rule.word));
    // The runtime is told the resolved path of the folder it starts in, not the text that was
    // typed.
    argv.push_back(rule.word == kCwdOption.word && cwd ? cwd->path.string() : it->second);
  }
  for (const cli::OptionRule& rule : table.options) {
    if (rule.form != cli::OptionForm::kFlag) continue;
    const std::string_view name = rule.key();
    auto enabled = flag(invocation, name);
    if (!enabled) return std::unexpected(enabled.error());
    if (!*enabled) continue;
    // config gets its scope as a bare word, so set k v with global on becomes config set k v
    // global; model gets --global.
    argv.push_back(invocation.action == "config" ? std::string(name) : "--" + std::string(name));
  }
  // The yes switch is not in the options map, so admit_options cannot see it and acp has to refuse
  // it here.
  if (invocation.global.yes) {
    if (invocation.action == "acp") {
      return std::unexpected(agent_error(AgentCode::kAcpApprovalInvalid,
                                         "ACP 必须由宿主处理权限请求，不能使用 --yes 自动批准"));
    }
    argv.push_back("--yes");
  }
  return argv;
}

// The result points into texts, which must stay alive and unchanged while it is used. The closing
// null ends the list, as execve requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Replaces this process; returns only when that failed.
CliError launch_in_place(ChildCommand child) {
  // The folder must be entered first, because a successful execve does not return. If execve then
  // fails, this process is left in the new folder.
  if (child.working_directory_fd >= 0 && ::fchdir(child.working_directory_fd) != 0) {
    return agent_error(AgentCode::kRuntimeStartFailed, "无法原位启动 Agent Runtime");
  }
  std::vector<std::string> argv = {child.program};
  argv.insert(argv.end(), child.arguments.begin(), child.arguments.end());
  // A command without an environment would start the runtime with an empty one, not with this
  // process's own; command() always fills it in. SIGPIPE goes back to its default before execve,
  // since an ignored signal stays ignored across it.
  std::vector<std::string> envp = child.environment.value_or(std::vector<std::string>());
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(child.program.c_str(), pointers(argv).data(), pointers(envp).data());
  return agent_error(AgentCode::kRuntimeStartFailed, "无法原位启动 Agent Runtime");
}

// While the runtime runs, an interrupt from the terminal is its to handle.
class IgnoredInterrupts {
 public:
  // Saves the former actions while setting the new ones, so that the destructor can put back
  // exactly what was there.
  IgnoredInterrupts() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &interrupt_);
    ::sigaction(SIGQUIT, &ignore, &quit_);
  }
  ~IgnoredInterrupts() {
    ::sigaction(SIGINT, &interrupt_, nullptr);
    ::sigaction(SIGQUIT, &quit_, nullptr);
  }
  // A copy would restore the saved actions a second time, possibly over newer ones.
  IgnoredInterrupts(const IgnoredInterrupts&) = delete;
  IgnoredInterrupts& operator=(const IgnoredInterrupts&) = delete;

 private:
  struct sigaction interrupt_ {};
  struct sigaction quit_ {};
};

Result<LocalActionOutcome> launch_child(const ChildCommand& child) {
  // Must come before the spawn: otherwise an interrupt could end this process between start and
  // wait and leave the runtime behind. The old handling returns when the function ends.
  const IgnoredInterrupts interrupts;
  auto spawned = ChildProcess::spawn(child);
  if (!spawned)
    return std::unexpected(agent_error(AgentCode::kRuntimeStartFailed, "无法启动 Agent Runtime"));
  const auto status = spawned->wait();
  if (!status)
    return std::unexpected(agent_error(AgentCode::kRuntimeStartFailed, "无法启动 Agent Runtime"));
  // A normal end passes its code on. Death by a signal follows the shell convention of 128 plus
  // the signal number, so SIGTERM, 15, gives 143.
  if (WIFEXITED(*status)) return Exit{WEXITSTATUS(*status)};
  if (WIFSIGNALED(*status)) return Exit{128 + WTERMSIG(*status)};
  return Exit{1};
}

// Expects an action that has a row in kActionTables. Each step returns its error at once, so
// nothing is started unless all the checks have passed.
Result<LocalActionOutcome> launch(const cli::Invocation& invocation) {
  const ActionTable& table = *table_of(invocation.action);
  DRAVON_TRY_VOID(check_action(invocation));
  DRAVON_TRY_VOID(admit_options(invocation, table));
  DRAVON_TRY_VOID(check_scopes(invocation));
  auto cwd = working_directory(invocation);
  if (!cwd) return std::unexpected(cwd.error());
  auto argv = argument_vector(invocation, table, *cwd);
  if (!argv) return std::unexpected(argv.error());
  // The lookup waits until the command line has passed, so a wrong option is reported even where
  // no runtime can be found.
  auto runtime = detect_runtime_from_environment(DiscoveryMode::kLaunch);
  if (!runtime) return std::unexpected(runtime.error());
  ChildCommand child = command(*runtime);
  child.arguments.insert(child.arguments.end(), argv->begin(), argv->end());
  // cwd keeps this descriptor open until the function returns, which covers both ways of starting.
  if (*cwd) child.working_directory_fd = (*cwd)->descriptor.get();
  const char* launched_by = std::getenv("DRAVON_LAUNCHED_BY");
  // The comparison ignores ASCII case. execve keeps the process id, so whoever started this
  // program then has the runtime under that id; coming back from launch_in_place means failure,
  // hence the unconditional error.
  if (launched_by != nullptr && utf8::ascii_iequals(launched_by, "desktop")) {
    return std::unexpected(launch_in_place(std::move(child)));
  }
  return launch_child(child);
}

// Takes no arguments and no options, not even one set to false; JSON output is chosen by a global
// switch instead.
Result<LocalActionOutcome> report(const cli::Invocation& invocation) {
  if (!invocation.args.empty() || !invocation.options.empty()) {
    return std::unexpected(agent_error(AgentCode::kInformationArgumentInvalid));
  }
  const bool verify = invocation.action == "verify";
  // verify asks for the mode in which validate_bundled_manifest_if_present also hashes the whole
  // package tree.
  auto runtime = detect_runtime_from_environment(verify ? DiscoveryMode::kVerification
                                                        : DiscoveryMode::kInformation);
  if (!runtime) return std::unexpected(runtime.error());
  const bool json = invocation.global.json;
  return Text{verify ? render_runtime_verification(json, *runtime)
                     : render_runtime_information(json, invocation.action, *runtime)};
}

// data must already be JSON, because it is inserted unescaped. Version 1.2.0 gives
// {"data":{"version":"1.2.0"},"ok":true,"schema":"dravon.cli.v1"}.
std::string envelope(const std::string& data) {
  return "{\"data\":" + data + ",\"ok\":true,\"schema\":\"dravon.cli.v1\"}";
}

}  // namespace

// Absent and false both mean off. Only the exact lower-case words count, so True and 1 are errors.
Result<bool> boolean_option_enabled(const std::map<std::string, std::string>& options,
                                    std::string_view name) {
  const auto it = options.find(std::string(name));
  if (it == options.end() || it->second == "false") return false;
  if (it->second == "true") return true;
  return std::unexpected(
      agent_error(AgentCode::kOptionInvalid, "--" + std::string(name) + " 只支持 true 或 false"));
}

// Only set and set-default take a scope option that is on; one set to false counts as absent. What
// follows the subcommand is not examined here.
Result<void> validate_config_arguments(const cli::Invocation& invocation) {
  if (invocation.args.empty()) return {};
  const std::string& sub = invocation.args[0];
  if (!contains({"show", "path", "paths", "get", "set", "set-default", "help"}, sub)) {
    return std::unexpected(agent_error(AgentCode::kConfigCommandInvalid));
  }
  auto scoped = scope_given(invocation);
  if (!scoped) return std::unexpected(scoped.error());
  if (*scoped && !contains({"set", "set-default"}, sub)) {
    return std::unexpected(agent_error(AgentCode::kConfigScopeInvalid));
  }
  return {};
}

std::string render_runtime_information(bool json, std::string_view action,
                                       const LocalAgentRuntime& runtime) {
  const bool path = action == "path";
  // The entry's canonical path has been checked to be UTF-8.
  const std::string shown = path ? runtime.entry.string() : runtime.version;
  if (!json) return shown;
  return envelope("{\"" + std::string(path ? "path" : "version") + "\":" + cli::json_string(shown) +
                  "}");
}

std::string render_runtime_verification(bool json, const LocalAgentRuntime& runtime) {
  if (!json) return "Agent Runtime 完整性验证通过：" + runtime.version;
  return envelope("{\"integrity\":\"verified\",\"version\":" + cli::json_string(runtime.version) +
                  "}");
}

// Only describes the start. launch appends its own arguments after these, so the entry keeps its
// place directly after Node.js.
ChildCommand command(const LocalAgentRuntime& runtime) {
  ChildCommand child;
  child.stdin_mode = Stdio::kInherit;
  child.stdout_mode = Stdio::kInherit;
  child.stderr_mode = Stdio::kInherit;
  // Interactive actions read the terminal: stay in its foreground group.
  child.new_process_group = false;
  if (runtime.node) {
    child.program = runtime.node->string();
    child.arguments = {runtime.entry.string()};
    // With this variable set, an Electron binary behaves as plain Node.js, so the node path may
    // name either; real Node.js ignores it.
    child.environment = inherited_environment(kWithheld, {{"ELECTRON_RUN_AS_NODE", "1"}});
  } else {
    child.program = runtime.entry.string();
    child.environment = inherited_environment(kWithheld, {});
  }
  return child;
}

// Built from the same tables that launch checks against, so the published options and the admitted
// ones cannot drift apart. The three actions of report have no row and are added by hand.
std::vector<cli::ActionRule> local_action_rules() {
  std::vector<cli::ActionRule> rules;
  for (const ActionTable& table : kActionTables) {
    rules.push_back(
        {"agent", table.action, table.arguments, table.options, cli::OptionCheck::kAction});
  }
  for (const std::string_view action : {"version", "verify", "path"}) {
    rules.push_back({"agent", action, "", {}, cli::OptionCheck::kAction});
  }
  return rules;
}

// An unknown agent action and a foreign family end in the same error.
Result<LocalActionOutcome> execute(const cli::Invocation& invocation) {
  if (invocation.family == "agent") {
    if (contains({"version", "path", "verify"}, invocation.action)) return report(invocation);
    if (table_of(invocation.action) != nullptr) return launch(invocation);
  }
  return std::unexpected(agent_error(AgentCode::kLocalActionInvalid));
}

}  // namespace dravon::local_agent
