/*
 * Builds, encodes, decodes and stores the record of a worker's claim state, and decides when
 * storing it is due. summarize_execution_health folds the state of several executors into one
 * record, HealthWrites compares it with the record last passed to written, and
 * persist_execution_health encodes it and replaces the file. Persisting does not update
 * HealthWrites, so the caller has to call written after a successful write; until the first such
 * call, due answers true each time.
 */
#include "daemon/execution_health.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/json.hpp"
#include "base/json_access.hpp"

namespace dravon::self_host {
namespace {

// Only the length of this list is used, as the exact member count the decoder accepts. A member
// added to the encoder must be added here too, or the decoder refuses the encoder's own output.
constexpr const char* kMembers[] = {
    "schemaVersion",
    "pid",
    "state",
    "updatedAtMillis",
    "lastClaimSuccessMillis",
    "consecutiveClaimFailures",
};

}  // namespace

std::uint64_t epoch_millis_now() {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Without the test a clock set just before 1970 would wrap: -1 would become UINT64_MAX.
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

DaemonExecutionHealth summarize_execution_health(std::uint32_t pid, std::uint64_t now_millis,
                                                 std::span<const ClaimHealth> states,
                                                 std::span<const bool> slots_filled) {
  DaemonExecutionHealth health;
  health.pid = pid;
  health.updated_at_millis = now_millis;
  bool auth_required = false;
  bool incompatible = false;
  for (const ClaimHealth& state : states) {
    auth_required = auth_required || state.block_code == 1;
    incompatible = incompatible || state.block_code == 2;
    // The two maxima are taken independently and may come from different executors: (success 500,
    // failures 0) and (success 300, failures 4) give 500 and 4.
    health.last_claim_success_millis =
        std::max(health.last_claim_success_millis, state.last_success_millis);
    health.consecutive_claim_failures =
        std::max(health.consecutive_claim_failures, state.consecutive_failures);
  }
  // all_of is true for an empty range, so without the first test a worker with no slots would
  // count as READY.
  const bool all_filled =
      !slots_filled.empty() &&
      std::all_of(slots_filled.begin(), slots_filled.end(), [](bool filled) { return filled; });
  // A block on one executor outweighs filled slots, and authentication outweighs incompatibility:
  // codes 2 and 1 together give AUTH_REQUIRED.
  if (auth_required) {
    health.state = "AUTH_REQUIRED";
  } else if (incompatible) {
    health.state = "INCOMPATIBLE";
  } else if (all_filled) {
    health.state = "READY";
  } else {
    health.state = "UNAVAILABLE";
  }
  return health;
}

std::string encode_execution_health(const DaemonExecutionHealth& health) {
  nlohmann::ordered_json object;
  object["schemaVersion"] = health.schema_version;
  object["pid"] = health.pid;
  object["state"] = health.state;
  object["updatedAtMillis"] = health.updated_at_millis;
  object["lastClaimSuccessMillis"] = health.last_claim_success_millis;
  object["consecutiveClaimFailures"] = health.consecutive_claim_failures;
  // The replace handler substitutes invalid UTF-8 in the state word; the default handler would
  // throw.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<DaemonExecutionHealth> decode_execution_health(std::string_view text) {
  const auto parsed = json::parse(text);
  // The exact count, together with the lookup of each name below, makes an additional member fail
  // as surely as a missing one.
  if (!parsed || !parsed->is_object() || parsed->size() != std::size(kMembers)) {
    return std::nullopt;
  }
  const json::Json& object = *parsed;
  const auto schema = json::u64_at(object, "schemaVersion");
  const auto pid = json::u64_at(object, "pid");
  const std::string* state = json::string_at(object, "state");
  const auto updated = json::u64_at(object, "updatedAtMillis");
  const auto success = json::u64_at(object, "lastClaimSuccessMillis");
  const auto failures = json::u64_at(object, "consecutiveClaimFailures");
  // The widths are checked before the casts below, which would truncate silently: a schema version
  // of 257 would become 1.
  if (!schema || *schema > std::numeric_limits<std::uint8_t>::max() || !pid ||
      *pid > std::numeric_limits<std::uint32_t>::max() || state == nullptr || !updated ||
      !success || !failures) {
    return std::nullopt;
  }
  DaemonExecutionHealth health;
  health.schema_version = static_cast<std::uint8_t>(*schema);
  health.pid = static_cast<std::uint32_t>(*pid);
  health.state = *state;
  health.updated_at_millis = *updated;
  health.last_claim_success_millis = *success;
  health.consecutive_claim_failures = *failures;
  return health;
}

bool HealthWrites::due(const DaemonExecutionHealth& health) const {
  if (!last_) return true;
  DaemonExecutionHealth timeless = health;
  // Giving the copy the old time lets the defaulted equality compare just the other members. With
  // a refresh of 10,000, an unchanged record written at 50,000 is due again at 60,000.
  timeless.updated_at_millis = last_->updated_at_millis;
  if (timeless != *last_) return true;
  // A clock set back counts as a change too: the file's time must not lie in the future.
  return health.updated_at_millis < last_->updated_at_millis ||
         health.updated_at_millis - last_->updated_at_millis >= refresh_millis_;
}

Result<void> persist_execution_health(bool desktop, const DaemonExecutionHealth& health) {
  const std::string text = encode_execution_health(health);
  const auto dir = DRAVON_TRY(config_dir());
  return replace_private(dir / (desktop ? kDesktopHealthFile : kDaemonHealthFile), text);
}

}  // namespace dravon::self_host
