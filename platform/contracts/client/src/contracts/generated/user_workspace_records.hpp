/*
 * Holds answers about a user, a workspace and a set of memberships, filled by deserialize(). None
 * of these records has to_json(), so they don't satisfy WireJson and can't be passed where a
 * request body is expected.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "contracts/record_codec.hpp"

namespace dravon_contracts_client {

// Answer of getActorV1 and getProfileV1.
struct User {
  std::string id;
  std::string tenantId;
  std::int64_t version = 0;
  std::string displayName;
  std::optional<std::string> locale;
  std::optional<std::string> appearance;
  std::optional<std::string> gender;
  std::optional<std::string> avatarPreset;
  std::optional<nlohmann::json> avatar;

  static const wire::RecordType& wire_type();
};

// Answer of getWorkspaceV1.
struct Workspace {
  std::string id;
  std::string tenantId;
  std::int64_t version = 0;
  std::string name;
  std::string slug;
  std::string workItemPrefix;
  std::string description;
  std::string agentContext;
  std::optional<nlohmann::json> avatar;

  static const wire::RecordType& wire_type();
};

struct Membership {
  std::string id;
  std::string workspaceId;
  std::string role;
  // Separate from version below and possibly absent; don't substitute one for the other.
  std::optional<std::int64_t> workspaceVersion;
  std::int64_t version = 0;

  static const wire::RecordType& wire_type();
};

struct WorkspaceSelection {
  std::string workspaceId;
  std::int64_t version = 0;

  static const wire::RecordType& wire_type();
};

// Answer of listWorkspacesV1.
struct WorkspaceMemberships {
  std::optional<bool> canCreateFirstWorkspace;
  // Carries no role. To learn it, look for the same workspaceId in memberships, and allow for no
  // match.
  std::optional<WorkspaceSelection> current;
  std::optional<Membership> defaultMembership;
  // recent and memberships own separate copies, so changing an entry in one leaves the other as it
  // was.
  std::vector<Membership> recent;
  std::vector<Membership> memberships;
  std::optional<std::vector<std::string>> licensedModules;

  static const wire::RecordType& wire_type();
};

}  // namespace dravon_contracts_client
