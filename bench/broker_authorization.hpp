/*
 * Builds one fixed, fully filled-in authorization, so benchmark runs differ only in the endpoint,
 * which the relay benchmark points at its own loopback upstream.
 */
#pragma once

#include <string>

#include "egress_broker/broker.hpp"

// The full-access model authorization the broker benchmarks start their broker with.
namespace bench {

inline dravon::egress_broker::ModelEgressAuthorization broker_authorization(
    const std::string& endpoint = "https://platform.example.com") {
  dravon::egress_broker::ModelEgressAuthorization a;
  a.task_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  a.task_token = "dvtt_" + std::string(64, 'e');
  a.endpoint = endpoint;
  // The five digests share one 64-character value.
  a.execution_spec_digest = a.queued_execution_spec_digest = a.local_capability_digest =
      a.mcp_snapshot_digest = a.tool_snapshot_digest = std::string(64, '1');
  a.local_capability_mode = a.tool_snapshot_mode = "FULL_ACCESS";
  a.tenant_id = "0190a1b2-c3d4-7e5f-8a9b-00000000000a";
  a.workspace_id = "0190a1b2-c3d4-7e5f-8a9b-00000000000b";
  a.model_provider = a.model_profile = "GLM";
  a.model = "glm-4.6";
  a.local_capability_version = 1;
  // Comes last because gateway_path is handed the authorization itself, so the fields above are
  // set first.
  a.gateway_base_url = endpoint + dravon::egress_broker::gateway_path(a);
  return a;
}

}  // namespace bench
