#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/device_config.hpp"

// The per-user launchd service that runs `daemon foreground`: its label, the place and text of
// its property list.
namespace dravon::self_host {

inline constexpr std::string_view kServiceLabel = "app.dravon.daemon";
inline constexpr std::string_view kDevelopmentServiceLabel = "app.dravon.daemon.dev";

using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

// DRAVON_APP_VARIANT ("production" or "development"), else a configuration directory named
// "dravon-dev" or "dravon dev" in any ASCII case, else production.
[[nodiscard]] Result<std::string> daemon_service_identity();
// $HOME/Library/LaunchAgents/{label}.plist
[[nodiscard]] Result<std::filesystem::path> service_definition_path();
// The property list exists as a regular file (symbolic links followed).
[[nodiscard]] Result<bool> service_installed();

// The entry path of the DV agent runtime that a launch would use, when one is found.
using RuntimeEntryLocator = std::optional<std::string> (*)();
[[nodiscard]] std::optional<std::string> discovered_runtime_entry();

// The variables handed to the service besides DRAVON_CONFIG_DIR and PATH, in their fixed order;
// the runtime's entry is looked up only when the installer's environment does not name it.
[[nodiscard]] EnvironmentPairs service_execution_environment(
    const DeviceConfig& config, RuntimeEntryLocator locate_runtime = discovered_runtime_entry);

// & < > " ' as entities, in that order.
[[nodiscard]] std::string xml_escape(std::string_view text);

[[nodiscard]] std::string launch_agent_definition(const std::filesystem::path& executable,
                                                  const std::filesystem::path& log_path,
                                                  const std::filesystem::path& config_directory,
                                                  std::string_view path_text,
                                                  const EnvironmentPairs& pairs,
                                                  std::string_view label);

}  // namespace dravon::self_host
