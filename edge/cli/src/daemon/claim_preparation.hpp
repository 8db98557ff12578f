#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/executor.hpp"
#include "lease/attempt_manifest.hpp"
#include "providers/adapter_error.hpp"
#include "providers/detection.hpp"

// What one claim needs before it long-polls: the exchange with the control plane, the trusted
// agent executables with their digests and versions, the capability list and the environment
// the execution loop runs the work item in. Built afresh for every claim, except the digests of
// executables that have not changed since an earlier claim read them (providers/tool_digests.hpp).
namespace dravon::executor {

inline constexpr std::string_view kEndpointRefused = "服务地址不符合安全策略";
inline constexpr std::string_view kProductionGateRefused = "本机提供商可执行文件未通过生产门禁";
inline constexpr std::string_view kDiscoveryFailed = "提供商发现失败：";
inline constexpr std::string_view kVerifierFailed = "清单校验器构造失败";

// The capabilities sent after the offered tools' protocols.
inline constexpr std::string_view kClaimCapabilities[] = {"DRAVON_EXECUTION_MESSAGE_BATCH_V1",
                                                          "DRAVON_RUNTIME_GUARDRAIL_V1",
                                                          "DRAVON_LOCAL_LEASE_DELIVERY_V1"};

// Makes the manifest verifier of each execution from the identity's own secret.
class FileKeyVerifierFactory final : public lease::AttemptManifestVerifierFactory {
 public:
  explicit FileKeyVerifierFactory(std::string key) : key_(std::move(key)) {}
  [[nodiscard]] std::expected<std::unique_ptr<lease::AttemptManifestVerifier>, std::string> create(
      const lease::ExecutionBinding& binding, std::uint64_t now) const override;

 private:
  std::string key_;
};

// Whole seconds since the Unix epoch; 0 before it.
[[nodiscard]] std::uint64_t epoch_seconds();

// Each tool's protocol in order (repeats kept), then the three capabilities.
[[nodiscard]] std::vector<std::string> claim_capabilities(const std::vector<DetectedTool>& tools);

// The trust checks of one tool's executable; on success its entry is put into the context under
// the file name its kind's detection looks for (the configured file's own name for a protocol
// that is no kind).
[[nodiscard]] std::expected<void, providers::adapter::AdapterError> discover_provider(
    const DetectedTool& tool, providers::adapter::DetectionContext& context);

// Why the trust checks refuse a tool.
struct TrustRefusal {
  // The checks' own text; for the owner rule, then each path at fault with its owner and mode.
  std::string reason;
  std::string fix;  // the commands that make the paths pass; empty when the checks name none

  // The reason, and "；修复：" with the fix when there is one.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const TrustRefusal&, const TrustRefusal&) = default;
};

// The trust checks of discover_provider without the executable's digest (cheap enough to run for
// every tool on every cycle of the worker): nothing when they pass.
[[nodiscard]] std::optional<TrustRefusal> trust_refusal(const DetectedTool& tool);

// What the claim is made with once the tools have been checked.
struct PreparedTools {
  std::vector<DetectedTool> tools;  // those that passed, in order
  std::set<std::filesystem::path> trusted_executables;
  providers::adapter::DetectionContext detection;
};

// Canonical paths and trust checks of every tool. A tool that fails the trust checks is left
// out with one log line and the claim goes on with the others; failing all of them fails.
[[nodiscard]] std::expected<PreparedTools, std::string> prepare_tools(
    const std::vector<DetectedTool>& tools, const LogFunction& log);

// The production claim: prepares everything, then claims one work item and runs it.
[[nodiscard]] ClaimResult claim_and_execute(const ClaimRequest& request);

}  // namespace dravon::executor
