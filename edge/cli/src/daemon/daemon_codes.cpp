/*
 * Turns a DaemonCode into the CliError that the setup and daemon commands return. Both
 * daemon_error overloads look the code up in one constexpr table; they differ only in whether the
 * message comes from the row or from the caller. The error's code, message and exit value then
 * travel up through Result, and daemon_result renders the error and uses its exit value as the
 * command's own. A compile-time check ties the table to the enumeration, so the two must be edited
 * together.
 */
#include "daemon/daemon_codes.hpp"

#include "base/code_table.hpp"

namespace dravon::self_host {
namespace {

using DaemonCodeRow = cli::CodeRow<DaemonCode>;

// Each row holds the enumerator, the code text, the fixed message and the exit code. The code text
// cannot be derived from the enumerator: kDesktopHandoffRequired gives
// DESKTOP_RUNTIME_HANDOFF_REQUIRED, with no CLI_ prefix, so it has to be written out. Some
// messages repeat limits kept elsewhere and must change with them: the kLogLinesInvalid text says
// 1 to 10000, which is the range log_line_count accepts and the hint kLinesOption shows.
constexpr DaemonCodeRow kDaemonCodes[] = {
    {DaemonCode::kConfigDirectoryMissing, "CLI_CONFIG_DIRECTORY_MISSING", "无法确定配置目录", 2},
    {DaemonCode::kConfigDirectoryFailed, "CLI_CONFIG_DIRECTORY_FAILED", "", 2},
    {DaemonCode::kConfigDirectoryUnsafe, "CLI_CONFIG_DIRECTORY_UNSAFE", "", 2},
    {DaemonCode::kConfigWriteFailed, "CLI_CONFIG_WRITE_FAILED", "", 2},
    {DaemonCode::kConfigSerializationFailed, "CLI_CONFIG_SERIALIZATION_FAILED",
     "设备配置序列化失败", 2},
    {DaemonCode::kDeviceNotConfigured, "CLI_DEVICE_NOT_CONFIGURED", "请先运行 setup self-host", 2},
    {DaemonCode::kDeviceConfigInvalid, "CLI_DEVICE_CONFIG_INVALID", "设备配置无效", 2},
    {DaemonCode::kDeviceDisconnectFailed, "CLI_DEVICE_DISCONNECT_FAILED",
     "无法清理本机设备连接配置", 2},
    {DaemonCode::kMachineIdDirectoryMissing, "CLI_MACHINE_ID_DIRECTORY_MISSING",
     "无法确定机器身份目录", 2},
    {DaemonCode::kMachineIdDirectoryFailed, "CLI_MACHINE_ID_DIRECTORY_FAILED",
     "无法创建机器身份目录", 2},
    {DaemonCode::kMachineIdDirectoryUnsafe, "CLI_MACHINE_ID_DIRECTORY_UNSAFE", "", 2},
    {DaemonCode::kWorkspacesRootUnsafe, "CLI_WORKSPACES_ROOT_UNSAFE", "", 2},
    {DaemonCode::kTempDirectoryUnsafe, "CLI_TEMP_DIRECTORY_UNSAFE", "", 2},
    {DaemonCode::kMachineIdWriteFailed, "CLI_MACHINE_ID_WRITE_FAILED", "", 2},
    {DaemonCode::kMachineIdInvalid, "CLI_MACHINE_ID_INVALID", "现有机器身份文件无效且无法替换", 2},
    {DaemonCode::kHomeMissing, "CLI_HOME_MISSING", "无法确定用户主目录", 2},
    {DaemonCode::kOptionRequired, "CLI_OPTION_REQUIRED", "", 2},
    {DaemonCode::kWorkspaceForbidden, "CLI_WORKSPACE_FORBIDDEN", "指定工作区不属于当前账号", 2},
    {DaemonCode::kWorkspaceRequired, "CLI_WORKSPACE_REQUIRED", "账号还没有可连接的工作区", 2},
    {DaemonCode::kServerUrlInvalid, "CLI_SERVER_URL_INVALID", "服务地址不符合安全策略", 2},
    {DaemonCode::kAppUrlInvalid, "CLI_APP_URL_INVALID", "应用地址不符合安全策略", 2},
    {DaemonCode::kTokenRequired, "CLI_TOKEN_REQUIRED", "无交互模式必须提供 --token", 2},
    {DaemonCode::kAuthorizationCodeMissing, "CLI_AUTHORIZATION_CODE_MISSING", "服务端未返回授权码",
     2},
    {DaemonCode::kAuthorizationTimeout, "CLI_AUTHORIZATION_TIMEOUT", "CLI 授权超时，请重新运行命令",
     2},
    {DaemonCode::kHttpRequestFailed, "CLI_HTTP_REQUEST_FAILED", "无法连接 Dravon 服务", 2},
    {DaemonCode::kUuidInvalid, "CLI_UUID_INVALID", "服务端返回的标识无效", 2},
    {DaemonCode::kRuntimeHandoffRequired, "CLI_RUNTIME_HANDOFF_REQUIRED", "", 2},
    {DaemonCode::kRuntimeHandoffActive, "CLI_RUNTIME_HANDOFF_ACTIVE",
     "Requester Runtime V2 宿主仍在运行，请先停止后再重新配置 V1", 2},
    {DaemonCode::kRuntimeHandoffServiceForbidden, "CLI_RUNTIME_HANDOFF_SERVICE_FORBIDDEN",
     "Requester Runtime V2 一次性交接不能安装为系统自启服务", 2},
    {DaemonCode::kDesktopHandoffRequired, "DESKTOP_RUNTIME_HANDOFF_REQUIRED",
     "Desktop 内置任务 Worker 必须由当前 Electron 会话启动", 2},
    {DaemonCode::kDesktopOwnerPidInvalid, "CLI_DESKTOP_OWNER_PID_INVALID",
     "桌面托管执行宿主缺少有效的父进程标识", 2},
    {DaemonCode::kDesktopOwnerWatchdogFailed, "CLI_DESKTOP_OWNER_WATCHDOG_FAILED",
     "无法启动桌面进程生命周期看门狗", 2},
    {DaemonCode::kDaemonActionUnavailable, "CLI_DAEMON_ACTION_UNAVAILABLE",
     "当前守护进程操作尚不可用", 2},
    {DaemonCode::kDaemonVariantInvalid, "CLI_DAEMON_VARIANT_INVALID", "守护进程环境变体无效", 2},
    {DaemonCode::kDaemonExecutableMissing, "CLI_DAEMON_EXECUTABLE_MISSING",
     "无法定位 CLI 可执行文件", 2},
    {DaemonCode::kDaemonAlreadyRunning, "CLI_DAEMON_ALREADY_RUNNING", "已有守护进程正在运行", 2},
    {DaemonCode::kDaemonLockFailed, "CLI_DAEMON_LOCK_FAILED", "", 2},
    {DaemonCode::kDaemonProcUnusable, "CLI_DAEMON_PROC_UNUSABLE", "", 2},
    {DaemonCode::kDaemonNotRunning, "CLI_DAEMON_NOT_RUNNING", "守护进程未运行", 2},
    {DaemonCode::kDaemonStartFailed, "CLI_DAEMON_START_FAILED", "", 2},
    {DaemonCode::kDaemonStartTimeout, "CLI_DAEMON_START_TIMEOUT",
     "守护进程未能在 5 秒内启动，请查看 daemon logs", 2},
    {DaemonCode::kDaemonStopFailed, "CLI_DAEMON_STOP_FAILED", "", 2},
    {DaemonCode::kDaemonSignalFailed, "CLI_DAEMON_SIGNAL_FAILED", "", 2},
    {DaemonCode::kDaemonWatchdogFailed, "CLI_DAEMON_WATCHDOG_FAILED",
     "无法启用 Provider 父进程看门狗", 2},
    {DaemonCode::kDaemonInstallFailed, "CLI_DAEMON_INSTALL_FAILED", "", 2},
    {DaemonCode::kDaemonUninstallFailed, "CLI_DAEMON_UNINSTALL_FAILED", "无法删除系统自启配置", 2},
    {DaemonCode::kDaemonLogFailed, "CLI_DAEMON_LOG_FAILED", "", 2},
    {DaemonCode::kDaemonLogMissing, "CLI_DAEMON_LOG_MISSING", "", 2},
    {DaemonCode::kDaemonLogReadFailed, "CLI_DAEMON_LOG_READ_FAILED", "无法读取守护进程日志", 2},
    {DaemonCode::kDaemonLogWriteFailed, "CLI_DAEMON_LOG_WRITE_FAILED", "无法输出守护进程日志", 2},
    {DaemonCode::kLogLinesInvalid, "CLI_LOG_LINES_INVALID", "--lines 必须是 1 到 10000 之间的整数",
     2},
    {DaemonCode::kLogFollowJsonUnavailable, "CLI_LOG_FOLLOW_JSON_UNAVAILABLE",
     "持续日志不支持 JSON 输出", 2},
};

// Checked while compiling, so a row left out or put in the wrong place stops the build instead of
// giving a code another code's text. A new enumerator therefore needs its row at the same position
// in the table.
static_assert(code_table::covers_in_order(kDaemonCodes, &DaemonCodeRow::code, kLastDaemonCode),
              "one row per DaemonCode, in the enumeration's order");

}  // namespace

// For codes whose row carries the whole message, such as kDaemonNotRunning.
cli::CliError daemon_error(DaemonCode code) { return cli::table_error(kDaemonCodes, code); }

// The row still supplies the code text and exit code; only the message is the caller's.
// log_missing and refuse_live_marker in daemon_commands.cpp raise their codes this way, so a
// caller using the other overload for those codes would lose the explanation.
cli::CliError daemon_error(DaemonCode code, std::string_view message) {
  return cli::table_error(kDaemonCodes, code, message);
}

}  // namespace dravon::self_host
