#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "contracts/generated/user_workspace_records.hpp"
#include "core/action_rules.hpp"
#include "core/command_output.hpp"
#include "core/grammar.hpp"
#include "daemon/device_config.hpp"

// `setup self-host`: obtains a user token, registers this machine as a runner device of one
// workspace and records the result in `device.json`.
namespace dravon::self_host {

struct DeviceRegistrationRequest {
  std::string server_url;
  std::string app_url;
  std::string token;
  std::optional<std::string> workspace_id;
  bool install = true;  // false for a device the desktop application manages
  bool launched_by_desktop = false;
};

// The options `setup self-host` (and `daemon setup`/`login`) read.
[[nodiscard]] std::span<const cli::OptionRule> setup_options();

[[nodiscard]] cli::CommandOutput setup_result(const cli::Invocation& invocation);
[[nodiscard]] Result<std::string> setup(const cli::Invocation& invocation);
[[nodiscard]] Result<std::string> register_device(const DeviceRegistrationRequest& request);
// Shows the verification page, then polls every `interval` (2 seconds), at most 150 times, for
// the user's approval; an approved session registers an installing device. With `show_wait` the
// user code and a line saying how long it has waited stand on standard error meanwhile.
[[nodiscard]] Result<std::string> authorize_in_browser(
    const std::string& server, const std::string& app,
    const std::optional<std::string>& workspace_id,
    std::chrono::milliseconds interval = std::chrono::seconds(2), bool show_wait = false);
// Runs the desktop's URL opener (`open` on macOS, `xdg-open` elsewhere) and waits for it; true
// when it exited 0.
[[nodiscard]] bool open_browser(const std::string& url);

// The value as given when present and not blank; else CLI_OPTION_REQUIRED.
[[nodiscard]] Result<std::string> required_option(const std::map<std::string, std::string>& options,
                                                  std::string_view name);
// A-Z, a-z, 0-9, '-', '.', '_' and '~' kept; every other byte as "%XX" (upper case).
[[nodiscard]] std::string percent(std::string_view text);
[[nodiscard]] bool invocation_was_launched_by_desktop(const std::optional<std::string>& value);
// COMPUTERNAME, else HOSTNAME, else `hostname`; at most 120 characters.
[[nodiscard]] std::string device_name();
// The requested id when the account lists it anywhere; else current, default, first membership.
[[nodiscard]] Result<std::string> choose_workspace(
    const dravon_contracts_client::WorkspaceMemberships& memberships,
    const std::optional<std::string>& requested);

}  // namespace dravon::self_host
