/*
 * Carries a device through registration and heartbeats. The registration body is answered with the
 * stored view and a credential; a heartbeat body reports slots and tools, and its acknowledgement
 * brings profiles and queued local-skill requests. credentialGeneration is in both the view and
 * the acknowledgement, so a caller can compare the two.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "contracts/record_codec.hpp"

namespace dravon_contracts_client {

// One agent tool of the inventory: written in heartbeats, read inside the registered view.
struct RunnerDetectedTool {
  std::string protocol;
  std::string executablePath;
  std::string version;
  std::string health;
  std::vector<std::string> models;
  std::optional<std::string> visibility;

  static const wire::RecordType& wire_type();
};

// Body of registerRunnerV1.
struct RunnerRegistration {
  std::string deviceName;
  std::string deviceKeyFingerprint;
  // An empty optional leaves the key out, whereas an empty vector is still sent as a list.
  std::optional<std::vector<std::string>> legacyDeviceKeyFingerprints;
  std::string devicePublicKey;
  std::string version;
  std::string timezone;
  std::int64_t totalSlots = 0;
  std::optional<bool> desktopManaged;

  static const wire::RecordType& wire_type();
  [[nodiscard]] std::string to_json() const { return to_compact_json(*this); }
};

struct RunnerCredential {
  std::string runnerId;
  // Ordinary text to the codec: converting a registration result to JSON includes it in the clear,
  // so keep such output out of logs.
  std::string secret;

  static const wire::RecordType& wire_type();
};

struct RunnerDeviceView {
  std::string id;
  std::string tenantId;
  std::string workspaceId;
  std::string ownerActorId;
  std::string deviceName;
  std::string remark;
  std::string version;
  std::string timezone;
  std::int64_t totalSlots = 0;
  std::int64_t availableSlots = 0;
  std::string status;
  std::vector<RunnerDetectedTool> detectedTools;
  std::int64_t credentialGeneration = 0;
  std::string registeredAt;
  std::optional<std::string> lastHeartbeatAt;
  // An integer separate from the text member version; the two have different keys and are not
  // interchangeable.
  std::int64_t versionNumber = 0;

  static const wire::RecordType& wire_type();
};

// Answer of registerRunnerV1.
struct RunnerRegistrationResult {
  RunnerDeviceView runner;
  RunnerCredential credential;
  bool rotated = false;

  static const wire::RecordType& wire_type();
};

// Body of heartbeatRunnerDeviceV1.
struct RunnerHeartbeat {
  std::string version;
  std::string timezone;
  std::int64_t totalSlots = 0;
  // Both slot counts are sent as the caller set them; neither is derived from the other.
  std::int64_t availableSlots = 0;
  std::vector<RunnerDetectedTool> detectedTools;

  static const wire::RecordType& wire_type();
  [[nodiscard]] std::string to_json() const { return to_compact_json(*this); }
};

// A local-skill request queued for the device.
struct RuntimeLocalSkillWorkItem {
  std::string id;
  std::string kind;
  std::string protocolFamily;
  // Can be absent, so check it before using it as a key.
  std::optional<std::string> skillKey;

  static const wire::RecordType& wire_type();
};

// Answer of heartbeatRunnerDeviceV1.
struct RunnerHeartbeatAck {
  std::string acceptedAt;
  std::int64_t credentialGeneration = 0;
  // The elements are uninterpreted JSON, so callers must check their type and keys before reading
  // them.
  std::vector<nlohmann::json> enabledProfiles;
  std::vector<RuntimeLocalSkillWorkItem> localSkillRequests;

  static const wire::RecordType& wire_type();
};

}  // namespace dravon_contracts_client
