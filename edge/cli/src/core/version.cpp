/*
 * Answers `version` from build-time constants, as a line for people or an envelope that adds the
 * source digest, and supplies the action's grammar rule.
 */
#include "core/version.hpp"

#include "core/render.hpp"
#include "source_digest.hpp"

namespace dravon::runtime {

std::string_view version() { return DRAVON_VERSION; }

cli::CommandOutput version_result(const cli::GlobalOptions& global) {
  cli::CommandOutput out;
  if (global.json) {
    // The schema name is spelled out here, so a change to kEnvelopeSchema must be repeated in this
    // literal.
    out.stdout_text = "{\"schema\":\"dravon.cli.v1\",\"ok\":true,\"data\":{\"version\":";
    out.stdout_text += cli::json_string(version());
    out.stdout_text += ",\"sourceSha256\":";
    out.stdout_text += cli::json_string(DRAVON_SOURCE_SHA256);
    out.stdout_text += "}}";
  } else {
    out.stdout_text = "Dravon CLI ";
    out.stdout_text += version();
  }
  return out;
}

std::span<const cli::ActionRule> version_action_rules() {
  // Static, because the returned span only points at the array.
  static constexpr cli::ActionRule kRules[] = {{"version", "show", "", {}}};
  return kRules;
}

}  // namespace dravon::runtime
