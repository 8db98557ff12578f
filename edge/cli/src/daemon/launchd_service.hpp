#pragma once

#include <string>

#include "daemon/device_config.hpp"

// Loading, starting, stopping and removing the per-user launchd service through `launchctl`.
namespace dravon::self_host {

// "gui/" and the user id that `id -u` prints.
[[nodiscard]] Result<std::string> launchd_domain();

// Loads the service when launchd does not know it yet, then (re)starts its job.
[[nodiscard]] Result<void> start_managed_service();
// Unloads the service and keeps its property list. An unload that fails counts only while the
// recorded worker still runs.
[[nodiscard]] Result<void> stop_managed_service();
// Writes the property list, reloads the service and waits for its worker:
// "守护进程已安装为系统自启服务（PID n）".
[[nodiscard]] Result<std::string> install_service();
// Unloads and deletes the property list: true when there was one.
[[nodiscard]] Result<bool> remove_system_service_definition();

}  // namespace dravon::self_host
