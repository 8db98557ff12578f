#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/cli_error.hpp"

// The worker's side of the desktop application's credential hand-off: which registration the
// handed credentials are for, and whether this process was started for a hand-off at all.
namespace dravon::runtime_handoff {

// Which tenant, workspace, actor and runtime registration handed credentials belong to.
struct RuntimeHandoffBinding {
  std::string tenant_id;
  std::string workspace_id;
  std::string actor_id;
  std::string logical_runtime_id;
  std::string registration_id;
  std::string process_boot_id;
  std::uint64_t credential_generation = 0;

  friend bool operator==(const RuntimeHandoffBinding&, const RuntimeHandoffBinding&) = default;
};

// One handed-over registration; the first of a list is the primary one.
struct RequesterRuntimeCredential {
  RuntimeHandoffBinding binding;
  std::string server_url;
  std::string credential;
  std::uint64_t total_slots = 0;
};

// True when any hand-off variable is present in the environment, whatever its value.
[[nodiscard]] bool requested();

// Every error of the hand-off: the code, one fixed message, exit code 3.
[[nodiscard]] cli::CliError failure(std::string_view code);

// 36 bytes, '-' at 8, 13, 18 and 23, hex digits of either case elsewhere, a version digit of 1 to
// 8 at 14 and a variant of 8, 9, a or b (either case) at 19.
[[nodiscard]] bool canonical_uuid(std::string_view text);

// The generation must not be 0 and the six identifiers must be canonical UUIDs.
[[nodiscard]] std::expected<void, cli::CliError> validate_binding(
    const RuntimeHandoffBinding& binding);

// Appends the seven members, in their fixed order, to an object being written.
void write_binding(nlohmann::ordered_json& object, const RuntimeHandoffBinding& binding);

// Takes the seven members by name out of an enclosing object; the enclosing record decides
// about its other members. Nothing when one is missing or of the wrong type.
[[nodiscard]] std::optional<RuntimeHandoffBinding> read_binding(const nlohmann::json& object);

}  // namespace dravon::runtime_handoff
