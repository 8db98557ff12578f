/*
 * Finds the agent command-line tools on this machine by running look-ups and version probes, and
 * turns those that answer into inventory records. A scan gives each table row its own thread,
 * which locates the executable, probes it and fills that row's slot; once the threads have joined,
 * the filled slots are packed in table order. A row without a version text yields no record.
 * Successive scans are merged using miss counts that the caller keeps between calls. The model
 * cache is shared between threads and read under its mutex, while the executor functions build the
 * narrow PATH the version probes run with.
 */
#include "daemon/tool_inventory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "agent_runtime/discovery.hpp"
#include "base/child_process.hpp"
#include "base/os/os.hpp"
#include "base/utf8.hpp"
#include "daemon/device_config.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;

// The table rows hold only spans over these argument arrays, so the arrays must live as long as
// the table does.
constexpr std::string_view kVersionArgs[] = {"--version"};
constexpr std::string_view kHermesArgs[] = {"acp", "--version"};

// The size is written out: with fewer rows than 13 the rest would be blank entries that are still
// probed. Row order is also the order of the records in a scan.
constexpr std::array<DetectableTool, 13> kDetectableTools = {{
    {"CLAUDE_CODE", "claude", "DRAVON_CLAUDE_PATH", kVersionArgs},
    {"CODEBUDDY", "codebuddy", "DRAVON_CODEBUDDY_PATH", kVersionArgs},
    {"CODEX", "codex", "DRAVON_CODEX_PATH", kVersionArgs},
    {"CURSOR_AGENT", "cursor-agent", "DRAVON_CURSOR_PATH", kVersionArgs},
    {"GEMINI", "gemini", "DRAVON_GEMINI_PATH", kVersionArgs},
    {"GITHUB_COPILOT_CLI", "copilot", "DRAVON_COPILOT_PATH", kVersionArgs},
    {"HERMES", "hermes", "DRAVON_HERMES_PATH", kHermesArgs},
    {"KIMI", "kimi", "DRAVON_KIMI_PATH", kVersionArgs},
    {"KIRO_CLI", "kiro-cli", "DRAVON_KIRO_PATH", kVersionArgs},
    {"OPENCLAW", "openclaw", "DRAVON_OPENCLAW_PATH", kVersionArgs},
    {"OPENCODE", "opencode", "DRAVON_OPENCODE_PATH", kVersionArgs},
    {"PI", "pi", "DRAVON_PI_PATH", kVersionArgs},
    {"ANTIGRAVITY", "agy", "DRAVON_ANTIGRAVITY_PATH", kVersionArgs},
}};

// The error_code form turns a missing or unreachable path into false instead of an exception.
// Symbolic links are followed, so a link to a regular file counts.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The first line up to "\n" (a "\r" before it dropped), trimmed; nothing when blank or when the
// output is not UTF-8.
std::optional<std::string> first_output_line(std::string_view text) {
  if (!utf8::is_valid(text)) return std::nullopt;
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = utf8::trim(line);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

// A short look-up child: the caller's environment, no input, killed with its group at the limit.
std::optional<std::string> look_up(std::string program, std::vector<std::string> arguments,
                                   std::chrono::milliseconds limit, const std::atomic<bool>* stop) {
  ChildCommand command;
  command.program = std::move(program);
  command.arguments = std::move(arguments);
  const auto run = run_and_capture(std::move(command), limit, kProbeOutputKeep, stop);
  // The exit status has a meaning only after a normal exit, so WIFEXITED is tested first; a child
  // ended by a signal counts as a failed look-up.
  if (!run || !WIFEXITED(run->wait_status) || WEXITSTATUS(run->wait_status) != 0) {
    return std::nullopt;
  }
  return first_output_line(run->stdout_text);
}

// The first non-blank line of all lines, trimmed and cut; nothing when there is none.
std::optional<std::string> first_non_blank_line(std::string_view text) {
  // Unlike first_output_line, this goes past blank lines: "\n  1.2.3\r\nmore" gives "1.2.3".
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = utf8::trim(line);
    if (!line.empty()) return std::string(utf8::truncate_chars(line, kVersionChars));
    // Without this break the last line would loop for ever: npos + 1 wraps to 0, so nothing would
    // be removed from the text.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// PATH has no way to escape a ":" inside a directory name, so one such directory fails the whole
// join and the caller falls back to a PATH of its own.
std::optional<std::string> join_paths(const std::vector<fs::path>& list) {
  std::string joined;
  for (const auto& directory : list) {
    if (directory.native().find(':') != std::string::npos) return std::nullopt;
    if (!joined.empty()) joined += ':';
    joined += directory.native();
  }
  return joined;
}

// Empty pieces are kept, so "/a::/b" gives three entries and an empty text gives one empty path.
std::vector<fs::path> split_path(std::string_view text) {
  std::vector<fs::path> list;
  while (true) {
    const std::size_t end = text.find(':');
    list.emplace_back(std::string(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return list;
}

// The DV agent's record when its runtime verifies and this program's own file can be named.
std::optional<RunnerDetectedTool> dv_agent_tool() {
  const auto runtime = local_agent::validated_local_agent_runtime();
  if (!runtime) return std::nullopt;
  const auto own = os::own_executable_path();
  if (!own) return std::nullopt;
  std::error_code ec;
  const fs::path canonical = fs::canonical(*own, ec);
  // The path goes into the record as it is, without conversion, so one that is not valid UTF-8
  // yields no record.
  if (ec || !utf8::is_valid(canonical.native()) || !regular_file(canonical)) return std::nullopt;
  if (utf8::trim(runtime->version).empty()) return std::nullopt;
  return RunnerDetectedTool{std::string(kDvAgentProtocol),
                            canonical.native(),
                            runtime->version,
                            std::string(kHealthy),
                            detected_tool_models(kDvAgentProtocol),
                            std::nullopt};
}

}  // namespace

std::span<const DetectableTool> detectable_tools() { return kDetectableTools; }

DiscoveredModelCache& discovered_model_cache() {
  // A function-local static is initialised once even when several threads arrive together, so they
  // all get the same cache.
  static auto* cache = new DiscoveredModelCache;  // never destroyed
  return *cache;
}

std::vector<std::string> detected_tool_models(std::string_view kind) {
  auto& cache = discovered_model_cache();
  // The lock is held until the returned copy has been made, so a writer that takes the same mutex
  // cannot change the list halfway through.
  const std::lock_guard lock(cache.mutex);
  const auto found = cache.models.find(kind);
  if (found == cache.models.end()) return {};
  return found->second;
}

std::vector<RunnerDetectedTool> detect_tools(const std::atomic<bool>* stop) {
  // Each thread writes only the slot of its own index, so the slots need no lock. The array is
  // declared outside the block below because the threads refer to it until they are joined.
  std::array<std::optional<RunnerDetectedTool>, kDetectableTools.size()> found;
  {
    // Leaving the block destroys the jthreads, which joins them; only then is it sound to read the
    // slots.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < kDetectableTools.size(); ++i) {
      try {
        threads.emplace_back([&found, i, stop] {
          const auto& candidate = kDetectableTools[i];
          const auto path = find_executable(candidate.executable, candidate.override_name, stop);
          if (!path) return;
          found[i] = healthy_detected_tool(
              candidate, *path, command_version_for_tool(candidate, *path, kToolProbeLimit, stop));
        });
      } catch (const std::system_error&) {
        // A row whose thread cannot start is missing from this scan only.
      }
    }
  }
  std::vector<RunnerDetectedTool> tools;
  for (auto& tool : found) {
    if (tool) tools.push_back(std::move(*tool));
  }
  if (stop != nullptr && stop->load()) return tools;
  if (auto dv_agent = dv_agent_tool()) tools.push_back(std::move(*dv_agent));
  return tools;
}

std::optional<std::string> find_executable(std::string_view name, std::string_view override_name,
                                           const std::atomic<bool>* stop) {
  const auto value = environment(std::string(override_name).c_str());
  if (value && !value->empty()) {
    // A set override is final: when it names no regular file the tool counts as absent, even if
    // the same tool is on PATH.
    if (!regular_file(*value)) return std::nullopt;
    return lossy_utf8(*value);
  }
  if (auto found = find_executable_on_path(name, kToolProbeLimit, stop)) return found;
  if (auto found = find_executable_in_login_shell(name, kToolProbeLimit, stop)) return found;
  if (name == "codex") return codex_desktop_executable();
  return std::nullopt;
}

std::optional<std::string> find_executable_on_path(std::string_view name,
                                                   std::chrono::milliseconds limit,
                                                   const std::atomic<bool>* stop) {
  return look_up("which", {std::string(name)}, limit, stop);
}

std::optional<std::string> find_executable_in_login_shell(std::string_view name,
                                                          std::chrono::milliseconds limit,
                                                          const std::atomic<bool>* stop) {
  // The name is pasted unquoted into a shell command, so characters with a meaning to the shell
  // are refused. The empty name needs its own test because all_of is true for an empty range.
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  if (!plain) return std::nullopt;
  auto shell = environment("SHELL");
  if (!shell || shell->empty()) shell = "/bin/zsh";
  // "-l" makes it a login shell, which also finds tools whose directory is added only by the login
  // profile. The "--" keeps a name that starts with "-" from being read as an option.
  return look_up(*shell, {"-lc", "command -v -- " + std::string(name)}, limit, stop);
}

std::optional<std::string> codex_desktop_executable() {
  // The machine-wide bundle is tried before the one under HOME.
  std::vector<fs::path> candidates = {"/Applications/Codex.app/Contents/Resources/codex"};
  if (const auto home = environment("HOME"); home && !home->empty()) {
    candidates.push_back(fs::path(*home) / "Applications/Codex.app/Contents/Resources/codex");
  }
  for (const auto& candidate : candidates) {
    if (regular_file(candidate)) return lossy_utf8(candidate.native());
  }
  return std::nullopt;
}

std::string version_from_probe_output(std::string_view out, std::string_view err) {
  for (const std::string_view stream : {out, err}) {
    // Bad standard output ends the search at once, and standard error is not consulted. Exactly
    // 65536 bytes still pass; 65537 do not, which is why the probe captures one byte more than the
    // keep.
    if (stream.size() > kProbeOutputKeep || !utf8::is_valid(stream)) return "";
    if (auto line = first_non_blank_line(stream)) return *line;
  }
  return "";
}

std::string command_version_for_tool(const DetectableTool& candidate, const std::string& path,
                                     std::chrono::milliseconds limit,
                                     const std::atomic<bool>* stop) {
  std::string probe_path = executor::tool_probe_path(path);
  // The probe PATH would miss a node installed in, say, /opt/node/bin. Its directory is appended
  // last, so it does not shadow the earlier entries, and if the join fails the PATH without it
  // stays in use.
  if (candidate.kind == "OPENCLAW") {
    auto node = find_executable_on_path("node", kToolProbeLimit, stop);
    if (!node) node = find_executable_in_login_shell("node", kToolProbeLimit, stop);
    if (node) {
      auto list = split_path(probe_path);
      const fs::path directory = fs::path(*node).parent_path();
      if (std::find(list.begin(), list.end(), directory) == list.end()) list.push_back(directory);
      if (auto joined = join_paths(list)) probe_path = *joined;
    }
  }
  ChildCommand command;
  command.program = path;
  command.arguments.assign(candidate.version_args.begin(), candidate.version_args.end());
  // The probe is given PATH alone, whereas look_up leaves this field unset so that its children
  // run with the caller's environment.
  command.environment = std::vector<std::string>{"PATH=" + probe_path};
  command.new_process_group = true;
  // One byte past the keep tells an answer at the limit from a longer one.
  const auto run = run_and_capture(std::move(command), limit, kProbeOutputKeep + 1, stop);
  if (!run || !WIFEXITED(run->wait_status) || WEXITSTATUS(run->wait_status) != 0) return "";
  return version_from_probe_output(run->stdout_text, run->stderr_text);
}

std::optional<RunnerDetectedTool> healthy_detected_tool(const DetectableTool& candidate,
                                                        const std::string& path,
                                                        const std::string& version) {
  // A failed probe arrives here as an empty version, so this test is what drops the row from the
  // scan.
  if (utf8::trim(version).empty()) return std::nullopt;
  return RunnerDetectedTool{
      std::string(candidate.kind),          path,        version, std::string(kHealthy),
      detected_tool_models(candidate.kind), std::nullopt};
}

std::vector<RunnerDetectedTool> reconcile_tool_scan(const std::vector<RunnerDetectedTool>& previous,
                                                    const std::vector<RunnerDetectedTool>& scan,
                                                    std::map<std::string, std::uint8_t>& misses) {
  const auto scanned = [&](const std::string& protocol) {
    return std::any_of(scan.begin(), scan.end(),
                       [&](const RunnerDetectedTool& tool) { return tool.protocol == protocol; });
  };
  // A tool that was seen again starts from zero, so only misses in a row add up.
  for (const auto& tool : scan) misses.erase(tool.protocol);
  // Fresh records come first and kept ones are appended with their old version and models, so a
  // kept tool can leave its table position.
  std::vector<RunnerDetectedTool> result = scan;
  for (const auto& tool : previous) {
    if (scanned(tool.protocol)) continue;
    // No grace here: the DV agent, or a tool whose file is gone, is dropped at its first miss.
    if (tool.protocol == kDvAgentProtocol || !regular_file(tool.executablePath)) {
      misses.erase(tool.protocol);
      continue;
    }
    std::uint8_t& count = misses[tool.protocol];
    // The count stops at 255; wrapping to 0 would make a long-missing tool count as newly missed.
    // With the limit below, misses 1 and 2 keep the record and miss 3 drops it.
    if (count < UINT8_MAX) ++count;
    if (count <= 2) result.push_back(tool);
  }
  return result;
}

}  // namespace dravon::self_host

namespace dravon::executor {

bool tool_roots(const std::filesystem::path& directory,
                const std::vector<std::filesystem::path>& list) {
  if (std::find(list.begin(), list.end(), directory) != list.end()) return false;
  struct stat own {};
  // lstat does not follow a link, so a directory that is itself a symbolic link is refused.
  if (::lstat(directory.c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) return false;
  // This value stands for no owner: when HOME is unset or cannot be read, it stays and no
  // directory is expected to match.
  uid_t expected = static_cast<uid_t>(UINT32_MAX);
  if (const auto home = self_host::environment("HOME")) {
    struct stat home_info {};
    if (::stat(home->c_str(), &home_info) == 0) expected = home_info.st_uid;
  }
  // Mode 0755 passes and 0775 does not. A root-owned directory is refused when HOME belongs to an
  // ordinary user.
  return own.st_uid == expected && (own.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string tool_probe_path(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<fs::path> list;
  const auto offer = [&](const fs::path& directory) {
    if (tool_roots(directory, list)) list.push_back(directory);
  };
  // The directory the tool was found in goes before its link target's directory. For a tool that
  // is not reached through a link both are usually the same, and tool_roots refuses the second as
  // already listed.
  offer(fs::path(path).parent_path());
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (!ec) offer(canonical.parent_path());
  list.emplace_back("/usr/bin");
  list.emplace_back("/bin");
  // A ":" in either offered directory drops both of them, leaving the two system directories.
  return self_host::join_paths(list).value_or("/usr/bin:/bin");
}

}  // namespace dravon::executor
