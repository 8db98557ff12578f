#include "bridges/runtime_handoff.hpp"

#include <cstdlib>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/text_forms.hpp"

namespace dravon::runtime_handoff {
namespace {

constexpr const char* kVariables[] = {
    "DRAVON_RUNTIME_HANDOFF_ENDPOINT",
    "DRAVON_RUNTIME_HANDOFF_NONCE",
    "DRAVON_RUNTIME_HANDOFF_BINDING",
};

constexpr std::string_view kBindingInvalid = "CLI_RUNTIME_HANDOFF_BINDING_INVALID";

struct IdMember {
  const char* name;
  std::string RuntimeHandoffBinding::*field;
};

constexpr IdMember kIds[] = {
    {"tenantId", &RuntimeHandoffBinding::tenant_id},
    {"workspaceId", &RuntimeHandoffBinding::workspace_id},
    {"actorId", &RuntimeHandoffBinding::actor_id},
    {"logicalRuntimeId", &RuntimeHandoffBinding::logical_runtime_id},
    {"registrationId", &RuntimeHandoffBinding::registration_id},
    {"processBootId", &RuntimeHandoffBinding::process_boot_id},
};

constexpr const char* kGeneration = "credentialGeneration";

}  // namespace

bool requested() {
  for (const char* name : kVariables) {
    if (std::getenv(name) != nullptr) return true;
  }
  return false;
}

cli::CliError failure(std::string_view code) {
  return cli::CliError{std::string(code), "Desktop RuntimeRegistration 本机交接失败", 3};
}

bool canonical_uuid(std::string_view text) {
  if (!text_forms::is_uuid(text, text_forms::HexCase::kEitherCase)) return false;
  const char version = text[14];
  const int variant = hex::digit_value(text[19]);
  return version >= '1' && version <= '8' && variant >= 8 && variant <= 11;
}

std::expected<void, cli::CliError> validate_binding(const RuntimeHandoffBinding& binding) {
  if (binding.credential_generation == 0) return std::unexpected(failure(kBindingInvalid));
  for (const IdMember& id : kIds) {
    if (!canonical_uuid(binding.*id.field)) return std::unexpected(failure(kBindingInvalid));
  }
  return {};
}

void write_binding(nlohmann::ordered_json& object, const RuntimeHandoffBinding& binding) {
  for (const IdMember& id : kIds) object[id.name] = binding.*id.field;
  object[kGeneration] = binding.credential_generation;
}

std::optional<RuntimeHandoffBinding> read_binding(const nlohmann::json& object) {
  RuntimeHandoffBinding binding;
  for (const IdMember& id : kIds) {
    const std::string* text = json::string_at(object, id.name);
    if (text == nullptr) return std::nullopt;
    binding.*id.field = *text;
  }
  const std::optional<std::uint64_t> generation = json::u64_at(object, kGeneration);
  if (!generation) return std::nullopt;
  binding.credential_generation = *generation;
  return binding;
}

}  // namespace dravon::runtime_handoff
