/*
 * Builds the member tables for runner registration, heartbeats and queued local-skill requests.
 * RunnerDetectedTool has one table for both directions, written inside RunnerHeartbeat and read
 * inside RunnerDeviceView, so a changed row alters both.
 */
#include "contracts/generated/runner_device_records.hpp"

namespace dravon_contracts_client {

// Rows set the key order of the compact text: a heartbeat starts with version and ends with
// detectedTools. The alias is undefined after the last record, so that it can't replace an F in
// later code.
#define F DRAVON_WIRE_FIELD
DRAVON_WIRE_RECORD(RunnerDetectedTool, F(protocol), F(executablePath), F(version), F(health),
                   F(models), F(visibility))
DRAVON_WIRE_RECORD(RunnerRegistration, F(deviceName), F(deviceKeyFingerprint),
                   F(legacyDeviceKeyFingerprints), F(devicePublicKey), F(version), F(timezone),
                   F(totalSlots), F(desktopManaged))
DRAVON_WIRE_RECORD(RunnerCredential, F(runnerId), F(secret))
DRAVON_WIRE_RECORD(RunnerDeviceView, F(id), F(tenantId), F(workspaceId), F(ownerActorId),
                   F(deviceName), F(remark), F(version), F(timezone), F(totalSlots),
                   F(availableSlots), F(status), F(detectedTools), F(credentialGeneration),
                   F(registeredAt), F(lastHeartbeatAt), F(versionNumber))
DRAVON_WIRE_RECORD(RunnerRegistrationResult, F(runner), F(credential), F(rotated))
DRAVON_WIRE_RECORD(RunnerHeartbeat, F(version), F(timezone), F(totalSlots), F(availableSlots),
                   F(detectedTools))
DRAVON_WIRE_RECORD(RuntimeLocalSkillWorkItem, F(id), F(kind), F(protocolFamily), F(skillKey))
DRAVON_WIRE_RECORD(RunnerHeartbeatAck, F(acceptedAt), F(credentialGeneration), F(enabledProfiles),
                   F(localSkillRequests))
#undef F

}  // namespace dravon_contracts_client
