#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The system-operation grant: a base64url (unpadded) JSON document with schema
// "dravon.system-operation-grant.v1" that authorises one decision on one workflow node.
namespace dravon::auto_approval {

// The decoded JSON text, byte for byte as sent, when the grant is a valid grant document.
[[nodiscard]] std::optional<std::string> json(std::string_view grant);

// Lower-case hex SHA-256 of the decoded JSON text, when the grant is valid.
[[nodiscard]] std::optional<std::string> digest(std::string_view grant);

// True when the grant is valid, names exactly this tenant, workspace, attempt and worker, and
// has not expired at `now` (seconds since the epoch). Without a worker id, never.
[[nodiscard]] bool valid_for(std::string_view grant, std::string_view tenant_id,
                             std::string_view workspace_id, std::string_view attempt_id,
                             std::optional<std::string_view> worker_id, std::uint64_t now);

}  // namespace dravon::auto_approval
