#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dravon::egress_broker {

// Everything a run's loopback model egress broker needs to relay for the DV agent. Built from
// a verified workspace environment; the broker validates it again when it starts.
struct ModelEgressAuthorization {
  std::string task_id;
  std::string task_token;
  std::string endpoint;
  std::string gateway_base_url;
  std::string execution_spec_digest;
  std::string queued_execution_spec_digest;
  std::string local_capability_digest;
  std::string local_capability_mode;
  std::string mcp_snapshot_digest;
  std::string tool_snapshot_mode;
  std::string tool_snapshot_digest;
  std::string tenant_id;
  std::string workspace_id;
  std::string model_provider;
  std::string model_profile;
  std::string model;
  std::optional<std::string> development_context;
  std::optional<std::string> auto_approval_grant;
  std::optional<std::string> work_item_id;
  std::uint64_t local_capability_version = 0;

  friend bool operator==(const ModelEgressAuthorization&,
                         const ModelEgressAuthorization&) = default;
};

}  // namespace dravon::egress_broker
