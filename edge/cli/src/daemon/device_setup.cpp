/*
 * Registers this machine as a runner device. Control enters at setup_result, which checks the
 * state folders and hands over to setup; setup validates the options, finds an access token and
 * passes it to register_device, which talks to the platform, saves the device configuration and,
 * when asked, installs the service. Without a token, authorize_in_browser obtains one by polling
 * the platform and joins the same register_device path. Checks that need no network run first, so
 * a bad option or folder is refused before anything is sent. Failures travel up as Result values
 * and are rendered in setup_result.
 */
#include "daemon/device_setup.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/child_process.hpp"
#include "base/fd_io.hpp"
#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "core/render.hpp"
#include "core/version.hpp"
#include "daemon/authorization_wait.hpp"
#include "daemon/daemon_codes.hpp"
#include "daemon/daemon_commands.hpp"
#include "daemon/daemon_files.hpp"
#include "daemon/daemon_log.hpp"
#include "daemon/executor.hpp"
#include "daemon/launchd_service.hpp"
#include "daemon/platform_client.hpp"
#include "net/endpoint.hpp"

namespace dravon::self_host {
namespace fs = std::filesystem;
namespace contracts = dravon_contracts_client;

namespace {

constexpr std::size_t kDeviceNameChars = 120;
constexpr std::string_view kPublicKeyPrefix = "dravon-device-public-v1:";

std::string without_trailing_slashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

// An unset variable or one that is not valid UTF-8 counts as absent.
std::optional<std::string> unicode_environment(const char* name) {
  auto value = environment(name);
  if (!value || !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

// Whitespace alone counts as no value, for options, tokens and device names alike.
bool blank(std::string_view text) { return utf8::trim(text).empty(); }

// Tells an option that was not given (nothing) from one given with an empty value (an empty text);
// callers that treat both alike test with blank.
std::optional<std::string> option(const cli::Invocation& invocation, std::string_view name) {
  const auto it = invocation.options.find(std::string(name));
  if (it == invocation.options.end()) return std::nullopt;
  return it->second;
}

// Each rule is a named constant so that setup looks a value up by the key() of the very rule
// offered in kSetupOptions; renaming an option here changes both together.
constexpr cli::OptionRule kServerUrlOption{"--server-url", cli::OptionForm::kValue, "<url>", true};
constexpr cli::OptionRule kAppUrlOption{"--app-url", cli::OptionForm::kValue, "<url>", true};
constexpr cli::OptionRule kTokenOption{"--token", cli::OptionForm::kValue, "<token>"};
constexpr cli::OptionRule kWorkspaceIdOption{"--workspace-id", cli::OptionForm::kValue,
                                             "<workspace>"};
constexpr cli::OptionRule kDesktopManagedOption{"--desktop-managed", cli::OptionForm::kFlag, ""};
constexpr cli::OptionRule kSetupOptions[] = {kServerUrlOption, kAppUrlOption, kTokenOption,
                                             kWorkspaceIdOption, kDesktopManagedOption};

// The workspace to register in: `--workspace-id`, or the global `--workspace`/`--tenant`, which
// a user may well have meant; two that differ are refused rather than one of them guessed.
Result<std::optional<std::string>> requested_workspace(const cli::Invocation& invocation) {
  const std::optional<std::string> own = option(invocation, kWorkspaceIdOption.key());
  const std::optional<std::string>& global = invocation.global.tenant;
  if (!global) return own;
  if (own && *own != *global) {
    return std::unexpected(
        cli::cli_error(cli::CliCode::kTenantConflict,
                       "--workspace-id 与 --workspace/--tenant 必须指向同一工作区"));
  }
  // Reached when the global option stands alone or equals --workspace-id, so returning it loses
  // nothing.
  return global;
}

// The configuration folder is writable, or can be made, before anything is sent: a registration
// whose runner secret cannot be saved leaves the platform a device nobody can run. Nothing is made
// here: a line refused on its way (no token, no answer) leaves no folder behind.
Result<void> usable_config_dir() {
  const fs::path directory = DRAVON_TRY(config_dir_path());
  const auto unusable = [] {
    return std::unexpected(daemon_error(DaemonCode::kConfigDirectoryFailed, "配置目录不可写入"));
  };
  // The folder itself, or else the nearest folder above it that exists, in which the missing ones
  // are made.
  for (fs::path probe = directory;; probe = probe.parent_path()) {
    // An empty path is what parent_path leaves of a relative one, and it stands for the working
    // folder. With only /home/u existing, /home/u/.config/dravon is probed three times: two steps
    // find nothing and the third decides.
    const fs::path named = probe.empty() ? fs::path(".") : probe;
    struct stat info {};
    if (::stat(named.c_str(), &info) == 0) {
      // Making an entry in a folder takes both write and search permission, so W_OK alone would
      // accept a folder in which nothing can be created.
      if (!S_ISDIR(info.st_mode) || ::access(named.c_str(), W_OK | X_OK) != 0) return unusable();
      return {};
    }
    // Only a missing folder lets the walk go on upwards; any other failure, such as a file
    // standing in the middle of the path, ends it. The root is its own parent, so without the last
    // comparison the loop would never end there.
    if (errno != ENOENT || probe.empty() || probe == probe.parent_path()) return unusable();
  }
}
}  // namespace

// The span points into a constant array of static lifetime, so callers may keep it.
std::span<const cli::OptionRule> setup_options() { return kSetupOptions; }

// `name` comes without its dashes, since the message adds them. A blank value is refused like a
// missing one, while an accepted value is returned untrimmed.
Result<std::string> required_option(const std::map<std::string, std::string>& options,
                                    std::string_view name) {
  const auto it = options.find(std::string(name));
  if (it == options.end() || blank(it->second)) {
    return std::unexpected(
        daemon_error(DaemonCode::kOptionRequired, "缺少 --" + std::string(name)));
  }
  return it->second;
}

// Works on bytes, not characters, so each byte of a multi-byte character gets its own escape: "é"
// (C3 A9) becomes "%C3%A9" and a space "%20". Only letters, digits and "-._~" pass unchanged.
std::string percent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and index
    // kHex out of range.
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                      byte == '~';
    if (kept) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

// Upper and lower case are alike, so "Desktop" counts too; an absent variable means no.
bool invocation_was_launched_by_desktop(const std::optional<std::string>& value) {
  return value && utf8::ascii_iequals(*value, "desktop");
}

std::string device_name() {
  auto value = unicode_environment("COMPUTERNAME");
  // HOSTNAME is consulted only when COMPUTERNAME is absent or not valid UTF-8. A COMPUTERNAME that
  // is present but blank goes straight to the hostname command.
  if (!value) value = unicode_environment("HOSTNAME");
  std::string name;
  if (value && !blank(*value)) {
    name = *value;
  } else {
    ChildCommand command;
    command.program = "hostname";
    // A hung probe must not hold the setup.
    const auto run = run_and_capture(std::move(command), std::chrono::seconds(5));
    if (!run || !utf8::is_valid(run->stdout_text)) {
      name = "Dravon 电脑";
    } else {
      // The command ends its output with a newline, which would otherwise become part of the
      // registered name.
      name = std::string(utf8::trim(run->stdout_text));
    }
  }
  // The limit holds for a name from any of the sources. The shortened name is also an input of
  // legacy_device_fingerprints, so changing the limit changes what that function receives.
  return std::string(utf8::truncate_chars(name, kDeviceNameChars));
}

// A requested workspace is either found among the memberships or refused, never replaced by
// another. Without a request the order is current, default, then the first membership; the recent
// list serves only to confirm a request.
Result<std::string> choose_workspace(const contracts::WorkspaceMemberships& memberships,
                                     const std::optional<std::string>& requested) {
  if (requested) {
    bool listed =
        (memberships.current && memberships.current->workspaceId == *requested) ||
        (memberships.defaultMembership && memberships.defaultMembership->workspaceId == *requested);
    // Pointers keep the two lists from being copied into the initializer list.
    for (const auto* list : {&memberships.recent, &memberships.memberships}) {
      for (const auto& entry : *list) listed = listed || entry.workspaceId == *requested;
    }
    if (!listed) {
      return std::unexpected(daemon_error(DaemonCode::kWorkspaceForbidden));
    }
    return *requested;
  }
  if (memberships.current) return memberships.current->workspaceId;
  if (memberships.defaultMembership) return memberships.defaultMembership->workspaceId;
  if (!memberships.memberships.empty()) return memberships.memberships.front().workspaceId;
  return std::unexpected(daemon_error(DaemonCode::kWorkspaceRequired));
}

// Everything up to registerRunnerV1 can fail without a runner having been registered; from its
// answer on, the platform knows the device and the secret exists only in memory until save_config
// succeeds.
Result<std::string> register_device(const DeviceRegistrationRequest& request) {
  if (live_requester_runtime_marker()) {
    return std::unexpected(daemon_error(DaemonCode::kRuntimeHandoffActive));
  }
  const auto platform = DRAVON_TRY(client(request.server_url));
  const auto memberships = DRAVON_TRY(success(platform.listWorkspacesV1(request.token)));
  const std::string chosen = DRAVON_TRY(choose_workspace(memberships, request.workspace_id));
  const auto workspace_id = DRAVON_TRY(uuid(chosen));
  // Fetched for its tenantId, which the registration call and the saved configuration both need.
  const auto workspace =
      DRAVON_TRY(success(platform.getWorkspaceV1(workspace_id.str(), request.token)));
  const std::string name = device_name();
  std::optional<DeviceConfig> previous;
  // A configuration that is missing or cannot be read does not stop the registration: it only
  // serves to carry the signing key file over. It must be loaded before save_config replaces it.
  if (auto loaded = load_config()) previous = std::move(*loaded);
  const fs::path state = DRAVON_TRY(machine_state_dir());
  // The id is adopted from its file when one is there, so registering again yields the same
  // fingerprint.
  const std::string machine_id = DRAVON_TRY(ensure_daemon_id_at(state / "daemon.id"));
  const std::string fingerprint = device_fingerprint(machine_id);
  const std::string public_key = std::string(kPublicKeyPrefix) + fingerprint;

  contracts::RunnerRegistration registration;
  registration.deviceName = name;
  registration.deviceKeyFingerprint = fingerprint;
  registration.legacyDeviceKeyFingerprints = legacy_device_fingerprints(name, fingerprint);
  registration.devicePublicKey = public_key;
  registration.version = std::string(runtime::version());
  registration.timezone = timezone();
  registration.totalSlots = static_cast<std::int64_t>(executor::configured_max_concurrent());
  registration.desktopManaged = request.launched_by_desktop;
  const auto tenant_id = DRAVON_TRY(uuid(workspace.tenantId));
  const auto registered = DRAVON_TRY(success(
      platform.registerRunnerV1(tenant_id.str(), workspace_id.str(), registration, request.token)));

  DeviceConfig config;
  config.server_url = request.server_url;
  config.app_url = request.app_url;
  config.tenant_id = workspace.tenantId;
  config.workspace_id = chosen;
  config.runner_id = registered.runner.id;
  config.runner_secret = registered.credential.secret;
  config.device_fingerprint = fingerprint;
  config.device_public_key = public_key;
  // Follows the --desktop-managed flag, not launched_by_desktop, which is only reported to the
  // platform.
  config.desktop_managed = !request.install;
  config.execution_signing_key_file = registration_execution_signing_key_file(
      request.server_url, execution_signing_key_file_from_environment(), previous);
  DRAVON_TRY_VOID(save_config(config));
  // A stale hand-off marker would make the commands treat the new device as handed off.
  const fs::path directory = DRAVON_TRY(config_dir());
  ::unlink((directory / kMarkerFile).c_str());

  if (!request.install) return std::string("电脑已注册，等待桌面应用启动宿主程序");
  // The configuration is already saved, so a failure here or in the wait for the process returns
  // an error but leaves the device registered.
  DRAVON_TRY(install_service());
  const std::uint32_t pid = DRAVON_TRY(wait_for_pid());
  return "电脑已连接到工作区，守护进程正在运行（PID " + std::to_string(pid) + "）";
}

Result<std::string> setup(const cli::Invocation& invocation) {
  const std::string server = without_trailing_slashes(
      DRAVON_TRY(required_option(invocation.options, kServerUrlOption.key())));
  const std::string app = without_trailing_slashes(
      DRAVON_TRY(required_option(invocation.options, kAppUrlOption.key())));
  if (!endpoint::valid_control_plane_endpoint(server)) {
    return std::unexpected(daemon_error(DaemonCode::kServerUrlInvalid));
  }
  if (!endpoint::valid_control_plane_endpoint(app)) {
    return std::unexpected(daemon_error(DaemonCode::kAppUrlInvalid));
  }
  // Only a warning: the setup goes on. It is written to standard error, apart from the result that
  // setup returns.
  if (endpoint::unencrypted_remote_endpoint(server)) {
    (void)write_all(STDERR_FILENO,
                    "警告：服务地址使用未加密的 http://，Runner 密钥将以明文在网络上传输\n");
  }
  const std::optional<std::string> workspace_id = DRAVON_TRY(requested_workspace(invocation));
  DRAVON_TRY_VOID(usable_config_dir());
  const bool desktop_managed = option(invocation, kDesktopManagedOption.key()) == "true";
  const bool launched_by_desktop =
      invocation_was_launched_by_desktop(unicode_environment("DRAVON_LAUNCHED_BY"));

  std::optional<std::string> token = option(invocation, kTokenOption.key());
  if (token && blank(*token)) token.reset();
  // An ordinary terminal run ignores DRAVON_DESKTOP_ACCESS_TOKEN even when it is set; an explicit
  // --token wins over it in every case.
  if (!token && (desktop_managed || launched_by_desktop)) {
    token = unicode_environment("DRAVON_DESKTOP_ACCESS_TOKEN");
    if (token && blank(*token)) token.reset();
  }
  if (token) {
    return register_device(
        {server, app, *token, workspace_id, !desktop_managed, launched_by_desktop});
  }
  // Without a token the remaining way needs a person at a browser, so a non-interactive run is
  // refused instead of waiting for a confirmation.
  if (invocation.global.non_interactive) {
    return std::unexpected(daemon_error(DaemonCode::kTokenRequired));
  }
  // A person waits at a terminal; a script reading the envelope or the log reads no redrawn line.
  const bool show_wait = !invocation.global.json && ::isatty(STDERR_FILENO) == 1;
  return authorize_in_browser(server, app, workspace_id, std::chrono::seconds(2), show_wait);
}

bool open_browser(const std::string& url) {
  ChildCommand command;
#ifdef __APPLE__
  command.program = "open";
#else
  command.program = "xdg-open";
#endif
  command.arguments = {url};
  // A browser that never answers must not keep the setup from polling.
  const auto run = run_and_capture(std::move(command), std::chrono::seconds(30));
  // True only for a normal exit with status 0; a process ended by a signal or one that could not
  // be started counts as failure.
  return run && WIFEXITED(run->wait_status) && WEXITSTATUS(run->wait_status) == 0;
}

Result<std::string> authorize_in_browser(const std::string& server, const std::string& app,
                                         const std::optional<std::string>& workspace_id,
                                         std::chrono::milliseconds interval, bool show_wait) {
  const auto platform = DRAVON_TRY(client(server));
  // The challenge carries two parts: the user code goes into the address the person confirms, and
  // the device secret is sent only with the polls.
  const auto challenge = DRAVON_TRY(
      success(platform.beginCliAuthorizationV1(contracts::CliAuthorizationBegin{"interactive"})));
  if (!challenge.userCode) {
    return std::unexpected(daemon_error(DaemonCode::kAuthorizationCodeMissing));
  }
  // The code is escaped because a character such as '&' would otherwise end the query value early:
  // "A&B" is sent as "A%26B".
  const std::string url = app + "/cli/authorize?code=" + percent(*challenge.userCode);
  (void)write_all(STDERR_FILENO, "请在浏览器中确认 CLI 授权：" + url + "\n");
  // The printed address lets the user open it by hand.
  (void)open_browser(url);
  const auto timeout = [] {
    return std::unexpected(daemon_error(DaemonCode::kAuthorizationTimeout));
  };
  // With the two seconds that setup passes, 150 polls make 300 seconds; the time the requests
  // themselves take comes on top.
  constexpr int kPolls = 150;
  std::optional<std::string> access_token;
  {
    // Cleared before the registration writes anything.
    const AuthorizationWaitLine waiting(
        show_wait, *challenge.userCode,
        std::chrono::duration_cast<std::chrono::seconds>(interval * kPolls));
    for (int poll = 0; poll < kPolls; ++poll) {
      const auto answer = success(
          platform.pollCliAuthorizationV1(contracts::SecretCredential{challenge.deviceSecret}));
      // A failed request is treated like an answer still pending, so a brief network fault costs
      // one poll and not the whole authorization.
      if (answer && answer->status == "AUTHORIZED") {
        if (!answer->session) return timeout();
        access_token = answer->session->accessToken;
        break;
      }
      std::this_thread::sleep_for(interval);
    }
  }
  if (!access_token) return timeout();
  return register_device({server, app, *access_token, workspace_id, true, false});
}

cli::CommandOutput setup_result(const cli::Invocation& invocation) {
  const bool json = invocation.global.json;
  const auto folders = check_state_folders();
  // The folder refusal takes the place of the result without setup being called, so it is rendered
  // by the same line as setup's own errors.
  const Result<std::string> result =
      folders ? setup(invocation) : Result<std::string>(std::unexpected(folders.error()));
  if (!result) return {"", cli::render_error(result.error(), json), result.error().exit};
  return {json ? success_envelope(*result) : *result, "", 0};
}

}  // namespace dravon::self_host
