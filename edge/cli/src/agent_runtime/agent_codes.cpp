/*
 * Turns a local agent failure code into the error the command line reports, by looking its row up
 * in one constant table. Callers such as discovery.cpp name the code, while the stable text and
 * exit status come from the row, so two places that raise the same failure cannot drift apart. The
 * message comes from the row or from the caller, depending on the overload used. The table is
 * checked against the enumeration during compilation, so nothing has to be registered before the
 * first error is made.
 */
#include "agent_runtime/agent_codes.hpp"

#include "base/code_table.hpp"

namespace dravon::local_agent {
namespace {

using AgentCodeRow = cli::CodeRow<AgentCode>;

// Columns are the code, its stable text, the message and the exit status. Two codes may share a
// text: kRuntimePathInvalid and kRuntimePathUnreadable differ only in exit status and message, so
// a script cannot tell them apart by the text alone. The 0.1.0 in the kRuntimeVersionUnsupported
// message mirrors the check in discovery.cpp that refuses 0.0.x, so the two have to change
// together.
constexpr AgentCodeRow kAgentCodes[] = {
    {AgentCode::kRuntimeMissing, "CLI_AGENT_RUNTIME_MISSING",
     "未找到内置 Agent Runtime；请安装统一运行时或设置绝对路径 DRAVON_AGENTIC_CLI_PATH", 1},
    {AgentCode::kRuntimeLocationFailed, "CLI_AGENT_RUNTIME_LOCATION_FAILED", "", 1},
    {AgentCode::kRuntimeConfigInvalid, "CLI_AGENT_RUNTIME_CONFIG_INVALID", "", 2},
    {AgentCode::kRuntimeSha256Invalid, "CLI_AGENT_RUNTIME_SHA256_INVALID",
     "DRAVON_AGENTIC_CLI_SHA256 必须是 64 位十六进制摘要", 2},
    {AgentCode::kRuntimePathInvalid, "CLI_AGENT_RUNTIME_PATH_INVALID", "", 2},
    {AgentCode::kRuntimePathUnreadable, "CLI_AGENT_RUNTIME_PATH_INVALID", "", 1},
    {AgentCode::kRuntimeNotExecutable, "CLI_AGENT_RUNTIME_NOT_EXECUTABLE",
     "Agent Runtime 入口文件没有执行权限", 2},
    {AgentCode::kRuntimeIdentityInvalid, "CLI_AGENT_RUNTIME_IDENTITY_INVALID", "", 2},
    {AgentCode::kRuntimeReadFailed, "CLI_AGENT_RUNTIME_READ_FAILED", "", 1},
    {AgentCode::kRuntimeVersionInvalid, "CLI_AGENT_RUNTIME_VERSION_INVALID", "", 2},
    {AgentCode::kRuntimeVersionUnsupported, "CLI_AGENT_RUNTIME_VERSION_UNSUPPORTED",
     "Agent Runtime 版本过低，最低支持 0.1.0", 2},
    {AgentCode::kRuntimeVersionMismatch, "CLI_AGENT_RUNTIME_VERSION_MISMATCH",
     "Agent Runtime 版本与 DRAVON_AGENTIC_CLI_VERSION 不一致", 1},
    {AgentCode::kRuntimeIntegrityFailed, "CLI_AGENT_RUNTIME_INTEGRITY_FAILED", "", 1},
    {AgentCode::kRuntimeManifestInvalid, "CLI_AGENT_RUNTIME_MANIFEST_INVALID", "", 2},
    {AgentCode::kRuntimeManifestReadFailed, "CLI_AGENT_RUNTIME_MANIFEST_READ_FAILED", "", 1},
    {AgentCode::kRuntimeStartFailed, "CLI_AGENT_RUNTIME_START_FAILED", "", 1},
    {AgentCode::kNodeMissing, "CLI_AGENT_NODE_MISSING", "", 1},
    {AgentCode::kNodePathInvalid, "CLI_AGENT_NODE_PATH_INVALID", "", 2},
    {AgentCode::kNodeInvalid, "CLI_AGENT_NODE_INVALID", "", 1},
    {AgentCode::kNodeVersionInvalid, "CLI_AGENT_NODE_VERSION_INVALID", "", 2},
    {AgentCode::kNodeVersionUnsupported, "CLI_AGENT_NODE_VERSION_UNSUPPORTED", "", 2},
    {AgentCode::kTaskRequired, "CLI_AGENT_TASK_REQUIRED", "agent run 需要任务内容", 2},
    {AgentCode::kAcpArgumentInvalid, "CLI_AGENT_ACP_ARGUMENT_INVALID", "agent acp 不接受位置参数",
     2},
    {AgentCode::kAcpApprovalInvalid, "CLI_AGENT_ACP_APPROVAL_INVALID", "", 2},
    {AgentCode::kSessionRequired, "CLI_AGENT_SESSION_REQUIRED", "agent resume 需要会话 ID", 2},
    {AgentCode::kSessionInvalid, "CLI_AGENT_SESSION_INVALID", "Agent 会话 ID 格式无效", 2},
    {AgentCode::kStatusArgumentInvalid, "CLI_AGENT_STATUS_ARGUMENT_INVALID",
     "agent status 不接受位置参数", 2},
    {AgentCode::kDoctorArgumentInvalid, "CLI_AGENT_DOCTOR_ARGUMENT_INVALID",
     "agent doctor 不接受位置参数", 2},
    {AgentCode::kSetupArgumentInvalid, "CLI_AGENT_SETUP_ARGUMENT_INVALID",
     "agent setup 不接受位置参数", 2},
    {AgentCode::kInteractiveRequired, "CLI_AGENT_INTERACTIVE_REQUIRED", "", 2},
    {AgentCode::kModelCommandInvalid, "CLI_AGENT_MODEL_COMMAND_INVALID",
     "agent model 仅支持 show、current、list、ls、catalog、set、use、test、help", 2},
    {AgentCode::kModelOptionInvalid, "CLI_AGENT_MODEL_OPTION_INVALID", "", 2},
    {AgentCode::kModelScopeInvalid, "CLI_AGENT_MODEL_SCOPE_INVALID",
     "只有 agent model set/use 支持 --global 或 --project", 2},
    {AgentCode::kModelScopeConflict, "CLI_AGENT_MODEL_SCOPE_CONFLICT",
     "agent model 不能同时指定 --global 与 --project", 2},
    {AgentCode::kProvidersCommandInvalid, "CLI_AGENT_PROVIDERS_COMMAND_INVALID",
     "agent providers 仅支持 list、test、check、help", 2},
    {AgentCode::kProvidersOptionInvalid, "CLI_AGENT_PROVIDERS_OPTION_INVALID",
     "只有 agent providers test/check 支持供应商覆盖选项", 2},
    {AgentCode::kConfigCommandInvalid, "CLI_AGENT_CONFIG_COMMAND_INVALID",
     "agent config 仅支持 show、path、paths、get、set、set-default、help", 2},
    {AgentCode::kConfigScopeInvalid, "CLI_AGENT_CONFIG_SCOPE_INVALID",
     "只有 agent config set/set-default 支持 --global 或 --project", 2},
    {AgentCode::kConfigScopeConflict, "CLI_AGENT_CONFIG_SCOPE_CONFLICT", "", 2},
    {AgentCode::kOptionUnknown, "CLI_AGENT_OPTION_UNKNOWN", "", 2},
    {AgentCode::kOptionInvalid, "CLI_AGENT_OPTION_INVALID", "", 2},
    {AgentCode::kCwdInvalid, "CLI_AGENT_CWD_INVALID", "", 2},
    {AgentCode::kInformationArgumentInvalid, "CLI_AGENT_INFORMATION_ARGUMENT_INVALID",
     "agent version/verify/path 不接受动作参数", 2},
    {AgentCode::kLocalActionInvalid, "CLI_AGENT_LOCAL_ACTION_INVALID",
     "当前操作不是本地 Agent 动作", 2},
};

// A row's position has to match its code's value: kRuntimeSha256Invalid has the value 3 and sits
// in the fourth row. A code added without its row, or two rows swapped, stops the build here.
static_assert(code_table::covers_in_order(kAgentCodes, &AgentCodeRow::code, kLastAgentCode),
              "one row per AgentCode, in the enumeration's order");

}  // namespace

// Suits a code with one fixed wording, such as kRuntimeMissing, where the row supplies the message
// too.
cli::CliError agent_error(AgentCode code) { return cli::table_error(kAgentCodes, code); }

// Suits a code raised for several reasons: discovery.cpp reports kNodePathInvalid for a relative
// path, an unresolvable one and one that is not a regular file, each with its own wording. The
// text and exit status still come from the row.
cli::CliError agent_error(AgentCode code, std::string_view message) {
  return cli::table_error(kAgentCodes, code, message);
}

}  // namespace dravon::local_agent
