#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/generated/runner_device_records.hpp"

// Which agent tools are installed on this machine and answer their version probe: the inventory
// the worker reports with every heartbeat and claims with.
namespace dravon::self_host {

using dravon_contracts_client::RunnerDetectedTool;

// One agent command-line tool the inventory looks for.
struct DetectableTool {
  std::string_view kind;           // "CLAUDE_CODE"
  std::string_view executable;     // "claude"
  std::string_view override_name;  // "DRAVON_CLAUDE_PATH"
  std::span<const std::string_view> version_args;
};

// The thirteen rows, in inventory order.
[[nodiscard]] std::span<const DetectableTool> detectable_tools();

// Each look-up and each version probe ends after this long, its process group killed.
inline constexpr std::chrono::milliseconds kToolProbeLimit{8000};
// What a probe may print on either stream; more than this is not a version answer.
inline constexpr std::size_t kProbeOutputKeep = 65536;
inline constexpr std::size_t kVersionChars = 160;
inline constexpr std::string_view kHealthy = "HEALTHY";
inline constexpr std::string_view kDvAgentProtocol = "DV_AGENT";

// The model lists that model discovery found, by provider kind text. Process-wide and never
// destroyed: claim and discovery threads may read it until the process ends.
struct DiscoveredModelCache {
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>, std::less<>> models;
};
[[nodiscard]] DiscoveredModelCache& discovered_model_cache();
// A copy of the cached list of a kind; empty when there is none.
[[nodiscard]] std::vector<std::string> detected_tool_models(std::string_view kind);

// Every row probed at once on its own thread, records in table order, the DV agent last. Once
// `stop` is set, the look-ups and probes still running are ended and no more are started; what
// was found so far is returned.
[[nodiscard]] std::vector<RunnerDetectedTool> detect_tools(const std::atomic<bool>* stop = nullptr);

// The override variable decides when it is set and not empty; then `which`, the login shell and,
// for "codex" only, the desktop application's bundle.
[[nodiscard]] std::optional<std::string> find_executable(std::string_view name,
                                                         std::string_view override_name,
                                                         const std::atomic<bool>* stop = nullptr);
[[nodiscard]] std::optional<std::string> find_executable_on_path(
    std::string_view name, std::chrono::milliseconds limit = kToolProbeLimit,
    const std::atomic<bool>* stop = nullptr);
// `$SHELL -lc "command -v -- name"` (/bin/zsh without SHELL); names of letters, digits, '_', '-'.
[[nodiscard]] std::optional<std::string> find_executable_in_login_shell(
    std::string_view name, std::chrono::milliseconds limit = kToolProbeLimit,
    const std::atomic<bool>* stop = nullptr);
[[nodiscard]] std::optional<std::string> codex_desktop_executable();

// The first non-blank line of a probe's standard output, trimmed and cut to 160 characters; when
// standard output holds none, the same of standard error. Empty when the probe could not run, ran
// past the limit, exited with another status than 0, or printed too much or invalid UTF-8.
[[nodiscard]] std::string command_version_for_tool(
    const DetectableTool& candidate, const std::string& path,
    std::chrono::milliseconds limit = kToolProbeLimit, const std::atomic<bool>* stop = nullptr);
// The same rule over what a probe printed.
[[nodiscard]] std::string version_from_probe_output(std::string_view out, std::string_view err);

// Nothing when the version is blank.
[[nodiscard]] std::optional<RunnerDetectedTool> healthy_detected_tool(
    const DetectableTool& candidate, const std::string& path, const std::string& version);

// Keeps tools that a rescan missed while their file remains, for two rescans; returns the new list.
[[nodiscard]] std::vector<RunnerDetectedTool> reconcile_tool_scan(
    const std::vector<RunnerDetectedTool>& previous, const std::vector<RunnerDetectedTool>& scan,
    std::map<std::string, std::uint8_t>& misses);

}  // namespace dravon::self_host

namespace dravon::executor {

// The PATH of a version probe: the executable's own directory and its target's directory when
// they are trusted roots, then "/usr/bin" and "/bin".
[[nodiscard]] std::string tool_probe_path(const std::string& path);
// Whether a directory may enter a probe PATH: a real directory owned by HOME's owner that
// neither group nor others may write, not yet in the list.
[[nodiscard]] bool tool_roots(const std::filesystem::path& directory,
                              const std::vector<std::filesystem::path>& list);

}  // namespace dravon::executor
