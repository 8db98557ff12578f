/*
 * Supplies the member tables for users, workspaces and memberships.
 */
#include "contracts/generated/user_workspace_records.hpp"

namespace dravon_contracts_client {

#define F DRAVON_WIRE_FIELD
// The Membership table serves an optional member and two lists alike, because its RecordType has
// emplace for the one and append for the others.
DRAVON_WIRE_RECORD(User, F(id), F(tenantId), F(version), F(displayName), F(locale), F(appearance),
                   F(gender), F(avatarPreset), F(avatar))
DRAVON_WIRE_RECORD(Workspace, F(id), F(tenantId), F(version), F(name), F(slug), F(workItemPrefix),
                   F(description), F(agentContext), F(avatar))
DRAVON_WIRE_RECORD(Membership, F(id), F(workspaceId), F(role), F(workspaceVersion), F(version))
DRAVON_WIRE_RECORD(WorkspaceSelection, F(workspaceId), F(version))
DRAVON_WIRE_RECORD(WorkspaceMemberships, F(canCreateFirstWorkspace), F(current),
                   F(defaultMembership), F(recent), F(memberships), F(licensedModules))
#undef F

}  // namespace dravon_contracts_client
