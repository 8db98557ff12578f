#pragma once

#include <string_view>

#include "core/cli_error.hpp"

// The `setup` and `daemon` families' own failures, the task worker's among them. Each has one
// row in the table of daemon_codes.cpp: its stable code text, its message where it never varies
// and its exit code (2 for all of them, a request with no answer included).
namespace dravon::self_host {

enum class DaemonCode {
  kConfigDirectoryMissing,
  kConfigDirectoryFailed,
  kConfigDirectoryUnsafe,
  kConfigWriteFailed,
  kConfigSerializationFailed,
  kDeviceNotConfigured,
  kDeviceConfigInvalid,
  kDeviceDisconnectFailed,
  kMachineIdDirectoryMissing,
  kMachineIdDirectoryFailed,
  kMachineIdDirectoryUnsafe,
  kWorkspacesRootUnsafe,
  kTempDirectoryUnsafe,
  kMachineIdWriteFailed,
  kMachineIdInvalid,
  kHomeMissing,
  kOptionRequired,
  kWorkspaceForbidden,
  kWorkspaceRequired,
  kServerUrlInvalid,
  kAppUrlInvalid,
  kTokenRequired,
  kAuthorizationCodeMissing,
  kAuthorizationTimeout,
  kHttpRequestFailed,
  kUuidInvalid,
  kRuntimeHandoffRequired,
  kRuntimeHandoffActive,
  kRuntimeHandoffServiceForbidden,
  kDesktopHandoffRequired,
  kDesktopOwnerPidInvalid,
  kDesktopOwnerWatchdogFailed,
  kDaemonActionUnavailable,
  kDaemonVariantInvalid,
  kDaemonExecutableMissing,
  kDaemonAlreadyRunning,
  kDaemonLockFailed,
  kDaemonProcUnusable,
  kDaemonNotRunning,
  kDaemonStartFailed,
  kDaemonStartTimeout,
  kDaemonStopFailed,
  kDaemonSignalFailed,
  kDaemonWatchdogFailed,
  kDaemonInstallFailed,
  kDaemonUninstallFailed,
  kDaemonLogFailed,
  kDaemonLogMissing,
  kDaemonLogReadFailed,
  kDaemonLogWriteFailed,
  kLogLinesInvalid,
  kLogFollowJsonUnavailable,
};
// The table checks that it covers every code up to this one; a new code goes before it.
inline constexpr DaemonCode kLastDaemonCode = DaemonCode::kLogFollowJsonUnavailable;

// The error with the table's message, for codes whose message never varies.
[[nodiscard]] cli::CliError daemon_error(DaemonCode code);

// The same with a message of the caller's, for codes whose message says what was wrong.
[[nodiscard]] cli::CliError daemon_error(DaemonCode code, std::string_view message);

}  // namespace dravon::self_host
