#include "daemon/launchd_service.hpp"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "base/child_process.hpp"
#include "base/fd_io.hpp"
#include "base/os/os.hpp"
#include "base/utf8.hpp"
#include "bridges/runtime_handoff.hpp"
#include "daemon/background_worker.hpp"
#include "daemon/daemon_codes.hpp"
#include "daemon/daemon_files.hpp"
#include "daemon/daemon_log.hpp"
#include "daemon/launch_agent.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;

// No `launchctl` or `id` call is expected to take long; one that hangs counts as not run.
constexpr std::chrono::seconds kProgramLimit{30};

enum class Output { kDiscarded, kShown };

// The exit code, or nothing when the program could not be run (or ran past the limit).
std::optional<int> run_program(std::string program, std::vector<std::string> arguments,
                               Output output, std::string* captured = nullptr) {
  ChildCommand command;
  command.program = std::move(program);
  command.arguments = std::move(arguments);
  const auto run = run_and_capture(std::move(command), kProgramLimit);
  if (!run) return std::nullopt;
  if (captured) *captured = run->stdout_text;
  // Shown output goes to standard error: standard output carries only the command's answer.
  if (output == Output::kShown) {
    (void)write_all(STDERR_FILENO, run->stdout_text);
    (void)write_all(STDERR_FILENO, run->stderr_text);
  }
  if (!WIFEXITED(run->wait_status)) return 128 + WTERMSIG(run->wait_status);
  return WEXITSTATUS(run->wait_status);
}

std::optional<int> launchctl(std::vector<std::string> arguments, Output output) {
  return run_program("launchctl", std::move(arguments), output);
}

bool succeeded(const std::optional<int>& code) { return code && *code == 0; }

CliError service_not_installed() {
  return daemon_error(DaemonCode::kDaemonInstallFailed, "无法安装 macOS 登录自启服务");
}

// Found as a spawn by name finds it (the system's default directories when PATH is unset).
bool launchctl_on_path() {
  const std::string path = environment("PATH").value_or("/bin:/usr/bin");
  std::string_view rest(path);
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view directory = rest.substr(0, colon);
    if (!directory.empty()) {
      const std::string candidate = std::string(directory) + "/launchctl";
      if (::access(candidate.c_str(), X_OK) == 0) return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

Result<std::string> launchd_domain() {
  std::string out;
  if (!succeeded(run_program("id", {"-u"}, Output::kDiscarded, &out))) {
    return std::unexpected(daemon_error(DaemonCode::kDaemonInstallFailed, "无法读取当前用户标识"));
  }
  return "gui/" + std::string(utf8::trim(lossy_utf8(out)));
}

Result<void> start_managed_service() {
  const std::string label = DRAVON_TRY(daemon_service_identity());
  const std::string domain = DRAVON_TRY(launchd_domain());
  const fs::path plist = DRAVON_TRY(service_definition_path());
  const std::string target = domain + "/" + label;
  if (!succeeded(launchctl({"print", target}, Output::kDiscarded)) &&
      !succeeded(launchctl({"bootstrap", domain, plist.string()}, Output::kShown))) {
    return std::unexpected(daemon_error(DaemonCode::kDaemonStartFailed, "无法加载 macOS 守护进程"));
  }
  if (!succeeded(launchctl({"kickstart", "-k", target}, Output::kShown))) {
    return std::unexpected(daemon_error(DaemonCode::kDaemonStartFailed, "无法启动 macOS 守护进程"));
  }
  return {};
}

Result<void> stop_managed_service() {
  DRAVON_TRY_VOID(daemon_service_identity());
  const bool running = live_worker().has_value();
  const std::string domain = DRAVON_TRY(launchd_domain());
  const fs::path plist = DRAVON_TRY(service_definition_path());
  const auto code = launchctl({"bootout", domain, plist.string()}, Output::kDiscarded);
  // A failed unload of a service that was not loaded leaves nothing to stop.
  if (!code || (*code != 0 && running)) {
    return std::unexpected(daemon_error(DaemonCode::kDaemonStopFailed, "无法停止 macOS 守护进程"));
  }
  return {};
}

Result<std::string> install_service() {
  if (runtime_handoff::requested()) {
    return std::unexpected(daemon_error(DaemonCode::kRuntimeHandoffServiceForbidden));
  }
  if (!DRAVON_TRY(clear_inactive_requester_runtime_marker()) && requester_runtime_marker()) {
    return std::unexpected(daemon_error(DaemonCode::kRuntimeHandoffRequired,
                                        "请先显式完成 V1 setup，再把宿主安装为系统自启服务"));
  }
  const DeviceConfig config = DRAVON_TRY(load_config());
  const std::string label = DRAVON_TRY(daemon_service_identity());
  const fs::path existing = DRAVON_TRY(service_definition_path());
  // Without launchd (Linux) the install could only fail after stopping the running worker and
  // leaving a property list's folders behind.
  if (!launchctl_on_path()) {
    return std::unexpected(service_not_installed());
  }
  // Whatever runs now is stopped first; none of these outcomes matters.
  std::error_code ec;
  if (fs::is_regular_file(existing, ec)) {
    if (!stop_managed_service()) (void)stop_background();
  } else {
    (void)stop_background();
  }
  const auto executable = os::own_executable_path();
  if (!executable) {
    return std::unexpected(daemon_error(DaemonCode::kDaemonExecutableMissing));
  }
  const fs::path directory = DRAVON_TRY(config_dir());
  const fs::path log_path = directory / kDaemonLog;
  std::string path_text = environment("PATH").value_or("");
  if (!utf8::is_valid(path_text)) path_text.clear();
  const EnvironmentPairs pairs = service_execution_environment(config);
  DRAVON_TRY_VOID(rotate_log(log_path));
  const fs::path plist = DRAVON_TRY(service_definition_path());
  DRAVON_TRY_VOID(ensure_parent(plist));
  DRAVON_TRY_VOID(write_private(
      plist, launch_agent_definition(*executable, log_path, directory, path_text, pairs, label)));
  // A definition that launchd never loaded would claim an installed service; it goes again.
  const auto domain = launchd_domain();
  if (!domain) {
    ::unlink(plist.c_str());
    return std::unexpected(domain.error());
  }
  (void)launchctl({"bootout", *domain, plist.string()}, Output::kDiscarded);
  if (!succeeded(launchctl({"bootstrap", *domain, plist.string()}, Output::kShown))) {
    ::unlink(plist.c_str());
    return std::unexpected(service_not_installed());
  }
  const std::uint32_t pid = DRAVON_TRY(wait_for_pid());
  return "守护进程已安装为系统自启服务（PID " + std::to_string(pid) + "）";
}

Result<bool> remove_system_service_definition() {
  const fs::path plist = DRAVON_TRY(service_definition_path());
  std::error_code ec;
  (void)fs::symlink_status(plist, ec);
  if (ec) return false;
  const std::string domain = DRAVON_TRY(launchd_domain());
  (void)launchctl({"bootout", domain, plist.string()}, Output::kShown);
  if (::unlink(plist.c_str()) != 0) {
    return std::unexpected(daemon_error(DaemonCode::kDaemonUninstallFailed));
  }
  return true;
}

}  // namespace dravon::self_host
