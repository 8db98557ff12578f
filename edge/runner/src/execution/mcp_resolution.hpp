#pragma once

// A claim's MCP servers carry references instead of secrets; the run gets the values, taken
// from what the lease delivered or from the runner's own environment.

#include <expected>
#include <vector>

#include "lease/claim.hpp"
#include "providers/adapter_error.hpp"
#include "providers/mcp_servers.hpp"

namespace dravon::execution_loop {

// One configuration per server of the claim, in its order, with every reference resolved; the
// first failure ends the whole resolution. Texts name servers and variables, never values.
[[nodiscard]] std::expected<std::vector<providers::adapter::McpServerConfig>,
                            providers::adapter::AdapterError>
resolve_mcp_servers(const control_plane::ClaimedLease& claim);

}  // namespace dravon::execution_loop
