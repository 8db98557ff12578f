#include "daemon/claim_preparation.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

#include "base/result.hpp"
#include "base/text_forms.hpp"
#include "base/unique_fd.hpp"
#include "control_plane/exchange.hpp"
#include "execution/driver.hpp"
#include "execution/loop.hpp"
#include "execution/running_attempts.hpp"
#include "providers/provider_kind.hpp"
#include "providers/shared_adapter.hpp"
#include "providers/tool_digests.hpp"
#include "providers/trust.hpp"
#include "sandbox/execution_gate.hpp"

namespace dravon::executor {
namespace {

namespace fs = std::filesystem;
using providers::adapter::AdapterError;

std::unexpected<AdapterError> refused(std::string_view message) {
  return std::unexpected(AdapterError::invalid_config(std::string(message)));
}

// The target's canonical path when it names a regular file.
std::optional<fs::path> canonical_regular_file(const std::string& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(canonical, ec) || ec) return std::nullopt;
  return canonical;
}

// One exchange per endpoint and credential for the life of the process: each claim, and the calls
// of the execution it starts, borrow the connections the previous ones left idle instead of
// opening new ones. Never destroyed, as detached claim threads may still use it at exit.
std::expected<control_plane::SecretExchange, std::string> shared_exchange(
    const std::string& endpoint, const std::string& credential) {
  using Key = std::pair<std::string, std::string>;
  static auto* mutex = new std::mutex;
  static auto* exchanges = new std::map<Key, control_plane::SecretExchange>;
  std::lock_guard lock(*mutex);
  Key key{endpoint, credential};
  if (const auto found = exchanges->find(key); found != exchanges->end()) return found->second;
  auto made = control_plane::SecretExchange::for_endpoint(endpoint, credential);
  if (made) exchanges->emplace(std::move(key), *made);
  return made;
}

// What of a tool is at fault and how to fix it, for a refusal by the owner rule: the rule is
// checked on the configured path (a link), its folder, the file it leads to and that file's
// folder. An agent installed under umask 002 (an npm prefix in the home) meets it.
TrustRefusal refusal_of(const fs::path& configured, const AdapterError& error) {
  TrustRefusal refusal{error.text(), ""};
  if (!providers::adapter::is_owner_rule_failure(error)) return refusal;
  std::vector<fs::path> paths = {configured, configured.parent_path()};
  std::error_code ec;
  if (const fs::path target = fs::canonical(configured, ec); !ec) {
    paths.push_back(target.parent_path());
    paths.push_back(target);
  }
  const auto faults = providers::adapter::owner_rule_faults(paths);
  if (!faults) return refusal;
  refusal.reason += "；" + faults->named;
  // The note on shared folders follows the commands, or the paths where there are none.
  std::string& note_after = faults->commands.empty() ? refusal.reason : refusal.fix;
  refusal.fix = faults->commands;
  if (!faults->shared.empty()) note_after += "；" + faults->shared;
  return refusal;
}

// Where a tool's executable lies once the trust checks have passed.
struct TrustedPaths {
  fs::path target;
  fs::path search_directory;
  fs::path trusted_root;
};

std::expected<TrustedPaths, AdapterError> trusted_paths(const DetectedTool& tool) {
  namespace adapter = providers::adapter;
  const fs::path configured(tool.executable_path);
  if (!configured.is_absolute()) return refused("提供商可执行路径必须为绝对路径");
  if (configured.filename().empty()) return refused("提供商可执行路径无效");
  std::error_code ec;
  const fs::file_status link = fs::symlink_status(configured, ec);
  if (ec) return std::unexpected(adapter::io_execution("检查受信可执行项失败", ec));
  if (!fs::is_regular_file(link) && !fs::is_symlink(link)) {
    return refused("受信可执行项必须为文件或符号链接");
  }
  if (fs::is_symlink(link)) {
    DRAVON_TRY_VOID(adapter::require_current_owner_and_safe_mode(configured, "受信可执行链接"));
  }
  if (!configured.has_parent_path()) return refused("提供商可执行路径无效");
  TrustedPaths paths;
  paths.search_directory = DRAVON_TRY(adapter::trusted_executable_root(configured.parent_path()));
  paths.target = fs::canonical(configured, ec);
  if (ec) return std::unexpected(adapter::io_execution("解析受信可执行目标失败", ec));
  if (!paths.target.has_parent_path()) return refused("提供商可执行目标无效");
  paths.trusted_root = DRAVON_TRY(adapter::trusted_executable_root(paths.target.parent_path()));
  DRAVON_TRY_VOID(adapter::require_safe_directory_chain(paths.trusted_root, paths.target));
  struct stat info {};
  if (::stat(paths.target.c_str(), &info) != 0) {
    return std::unexpected(adapter::io_execution("检查受信可执行目标失败", errno));
  }
  if (!S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0)
    return refused("受信可执行目标不可执行");
  DRAVON_TRY_VOID(adapter::require_current_owner_and_safe_mode(paths.target, "受信可执行文件"));
  if (static_cast<std::uint64_t>(info.st_size) > adapter::kMaxExecutableBytes) {
    return refused("提供商可执行文件超过大小上限");
  }
  return paths;
}

// The name a kind's detection looks its executable up by: the kind's own file name, whatever the
// file the inventory found is called (an agent named by its path variable keeps its own name);
// the file's name for a protocol that is no kind.
std::string detection_key(const DetectedTool& tool) {
  for (const auto& names : providers::adapter::kProviderKinds) {
    if (names.upper_name == tool.protocol) return std::string(names.executable);
  }
  return providers::adapter::executable_key(fs::path(tool.executable_path).filename().native());
}

}  // namespace

std::expected<std::unique_ptr<lease::AttemptManifestVerifier>, std::string>
FileKeyVerifierFactory::create(const lease::ExecutionBinding& binding, std::uint64_t now) const {
  auto verifier = lease::HmacAttemptManifestVerifier::create(key_, binding, now);
  if (!verifier) return std::unexpected(std::string(kVerifierFailed));
  return std::make_unique<lease::HmacAttemptManifestVerifier>(std::move(*verifier));
}

std::uint64_t epoch_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::vector<std::string> claim_capabilities(const std::vector<DetectedTool>& tools) {
  std::vector<std::string> capabilities;
  for (const auto& tool : tools) capabilities.push_back(tool.protocol);
  for (const auto capability : kClaimCapabilities) capabilities.emplace_back(capability);
  return capabilities;
}

std::expected<void, AdapterError> discover_provider(const DetectedTool& tool,
                                                    providers::adapter::DetectionContext& context) {
  namespace adapter = providers::adapter;
  TrustedPaths paths = DRAVON_TRY(trusted_paths(tool));
  const UniqueFd fd(::open(paths.target.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(adapter::io_execution("打开受信可执行项失败", errno));
  adapter::ToolDigest digest = DRAVON_TRY(adapter::tool_digest(fd.get()));
  context.executables[detection_key(tool)] =
      adapter::DetectedExecutable{std::move(paths.target), std::move(paths.search_directory),
                                  std::move(paths.trusted_root), std::move(digest.digest)};
  return {};
}

std::string TrustRefusal::text() const { return fix.empty() ? reason : reason + "；修复：" + fix; }

std::optional<TrustRefusal> trust_refusal(const DetectedTool& tool) {
  const auto checked = trusted_paths(tool);
  if (checked) return std::nullopt;
  return refusal_of(tool.executable_path, checked.error());
}

std::expected<PreparedTools, std::string> prepare_tools(const std::vector<DetectedTool>& tools,
                                                        const LogFunction& log) {
  if (tools.empty()) return std::unexpected(std::string(kProductionGateRefused));
  std::vector<fs::path> canonical;
  for (const auto& tool : tools) {
    auto path = canonical_regular_file(tool.executable_path);
    if (!path) return std::unexpected(std::string(kProductionGateRefused));
    canonical.push_back(std::move(*path));
  }
  PreparedTools prepared;
  std::optional<std::string> first_failure;
  std::vector<std::pair<std::string, std::string>> versions;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto discovered = discover_provider(tools[i], prepared.detection);
    if (!discovered) {
      // One untrusted tool must not stop the others from being offered.
      const std::string text = std::string(kDiscoveryFailed) + discovered.error().text();
      if (!first_failure) first_failure = text;
      log("提供商 " + tools[i].protocol + "（" + text_forms::shown_text(tools[i].executable_path) +
          "）未通过受信检查，本次认领不提供：" +
          refusal_of(tools[i].executable_path, discovered.error()).text());
      continue;
    }
    prepared.tools.push_back(tools[i]);
    prepared.trusted_executables.insert(canonical[i]);
    versions.emplace_back(tools[i].protocol, tools[i].version);
  }
  if (prepared.tools.empty()) return std::unexpected(*first_failure);
  for (auto& [name, version] : providers::adapter::verified_versions(versions)) {
    prepared.detection.known_versions[name] = std::move(version);
  }
  return prepared;
}

ClaimResult claim_and_execute(const ClaimRequest& request) {
  const ExecutorConfig& config = request.config;
  auto exchange = shared_exchange(config.control_plane_url, config.secret);
  if (!exchange) return std::unexpected(std::string(kEndpointRefused));
  auto prepared = prepare_tools(request.tools, request.log);
  if (!prepared) return std::unexpected(prepared.error());
  std::set<fs::path> roots;
  for (const auto& path : prepared->trusted_executables) roots.insert(path.parent_path());
  const sandbox::ProductionSandboxExecutionGate gate(std::move(roots));
  const FileKeyVerifierFactory verifiers(config.verifier_key);
  const execution_loop::ExecutionEnvironment environment{
      .tenant_id = config.tenant_id,
      .control_plane_endpoint = config.control_plane_url,
      .workspaces_root = config.workspaces_root,
      .verifier_factory = verifiers,
      .git_program = "git",
      .capabilities = claim_capabilities(prepared->tools),
      .execution_gate = gate,
      .clock = epoch_seconds,
      .stop = *request.stop,
      .v2_requirement = config.execution_mode,
      .note = request.log,
      .stop_window = request.stop_window,
      .attempts = &execution_loop::AttemptMemory::of_process(),
  };
  const execution_loop::ProviderAdapters adapters = providers::required_adapters();
  return execution_loop::run_once_with_claim_hook_and_wait(
      *exchange, config.runner_id, environment, adapters, prepared->detection,
      static_cast<std::int64_t>(config.max_slots), request.wait_millis, request.hook);
}

}  // namespace dravon::executor
