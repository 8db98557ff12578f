#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Each read and each write of the exchange waits at most this long.
inline constexpr std::chrono::milliseconds kExchangeTimeout{10000};

// Nothing when no hand-off was requested; otherwise the handed credentials, primary first.
using Handoff = std::optional<std::vector<RequesterRuntimeCredential>>;

// Reads the three variables, exchanges one request and reply with the desktop application over
// its socket and checks the reply. Every failure is one of the hand-off's `BridgeCode`s.
[[nodiscard]] std::expected<Handoff, cli::CliError> consume_from_environment();
// The same with another time-out for each read and write, for tests.
[[nodiscard]] std::expected<Handoff, cli::CliError> consume_from_environment(
    std::chrono::milliseconds io_timeout);

// Reads and checks the reply text (its final LF already removed) to a request that carried
// `nonce` and `binding`: the credentials, primary first, or the failure.
[[nodiscard]] std::expected<std::vector<RequesterRuntimeCredential>, cli::CliError>
credentials_from_reply(std::string_view reply, std::string_view nonce,
                       const RuntimeHandoffBinding& binding);

// A standalone binding: one object with exactly the seven members, none repeated, only white
// space after it. Nothing for any other text.
[[nodiscard]] std::optional<RuntimeHandoffBinding> parse_standalone_binding(std::string_view text);

// 32 to 512 bytes of A-Z, a-z, 0-9, '-' and '_'.
[[nodiscard]] bool valid_credential(std::string_view text);

// Milliseconds since 1970-01-01 UTC; 0 before it, saturated above 64 bits.
[[nodiscard]] std::uint64_t epoch_milliseconds();

// The variable's value when it is present, valid UTF-8, 1 to 4096 bytes and free of NUL, LF
// and CR.
[[nodiscard]] std::expected<std::string, cli::CliError> required_environment(const char* name);

// One request line to "unix:<path>" and the reply up to the end of the stream (its final LF
// removed), bounded at 16,384 bytes.
[[nodiscard]] std::expected<std::string, cli::CliError> exchange(
    std::string_view endpoint, std::string_view request,
    std::chrono::milliseconds io_timeout = kExchangeTimeout);

}  // namespace dravon::runtime_handoff
