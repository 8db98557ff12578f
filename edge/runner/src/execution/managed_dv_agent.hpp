#pragma once

// A run of the platform's own agent is bound to its queued and leased execution digests, the local
// capability authorisation and the MCP server set it was granted. The claim's binding fields are
// checked before anything else happens, and bound once the run's MCP servers are known.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "control_plane/records.hpp"
#include "execution/run_failure.hpp"
#include "lease/claim.hpp"
#include "providers/mcp_servers.hpp"
#include "sandbox/managed_execution_proof.hpp"

namespace dravon::execution_loop {

// The binding values of a V2 claim, kept from the preflight until the run is bound.
struct ManagedDvAgentSeed {
  std::string queued_spec_digest;
  std::string leased_spec_digest;
  std::string local_capability_digest;
  std::string local_capability_mode;  // FULL_ACCESS when made by the preflight
  std::uint64_t local_capability_version = 0;

  // The managed context with the run's MCP snapshot digest; without a seed, the legacy profile.
  [[nodiscard]] static std::expected<sandbox::ManagedExecutionContext, RunFailure> bind(
      std::optional<ManagedDvAgentSeed> seed,
      const std::vector<providers::adapter::McpServerConfig>& servers);

  friend bool operator==(const ManagedDvAgentSeed&, const ManagedDvAgentSeed&) = default;
};

// A claim for another provider: neither checked nor bound.
struct NotManagedDvAgent {
  friend bool operator==(const NotManagedDvAgent&, const NotManagedDvAgent&) = default;
};
// A V1 claim of the platform's agent: bound without a seed.
struct LegacyDvAgent {
  friend bool operator==(const LegacyDvAgent&, const LegacyDvAgent&) = default;
};

using DvAgentPreflight = std::variant<NotManagedDvAgent, LegacyDvAgent, ManagedDvAgentSeed>;

[[nodiscard]] std::expected<DvAgentPreflight, RunFailure> managed_dv_agent_preflight(
    const control_plane::ClaimedLease& claim);

}  // namespace dravon::execution_loop
