#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sandbox/environment.hpp"
#include "sandbox/error.hpp"

namespace dravon::sandbox {

inline constexpr std::string_view kFullAccessMode = "FULL_ACCESS";
inline constexpr std::string_view kLegacyBuiltinsMode = "LEGACY_BUILTINS";

// A run of the platform's own agent with only the built-in tools of earlier runners.
struct LegacyBuiltinsProfile {
  friend bool operator==(const LegacyBuiltinsProfile&, const LegacyBuiltinsProfile&) = default;
};

// A run bound to its execution and queued-execution digests and local capability authorisation.
struct FullAccessProfile {
  std::string queued_execution_spec_digest;
  std::string execution_spec_digest;
  std::string local_capability_digest;
  std::string local_capability_mode;           // always FULL_ACCESS
  std::uint64_t local_capability_version = 0;  // never 0
  friend bool operator==(const FullAccessProfile&, const FullAccessProfile&) = default;
};

using ManagedExecutionProfile = std::variant<LegacyBuiltinsProfile, FullAccessProfile>;

// The managed-execution settings of one DV-agent run, frozen when the run is bound.
struct ManagedExecutionContext {
  std::string mcp_snapshot_digest;
  std::string tool_snapshot_digest;
  ManagedExecutionProfile profile;
  std::string tool_snapshot_mode;

  [[nodiscard]] static std::expected<ManagedExecutionContext, SandboxError> full_access(
      std::string_view queued_execution_spec_digest, std::string_view execution_spec_digest,
      std::string_view local_capability_digest, std::uint64_t local_capability_version,
      std::string_view mcp_snapshot_digest);
  [[nodiscard]] static std::expected<ManagedExecutionContext, SandboxError> legacy(
      std::string_view mcp_snapshot_digest);

  // The full-access settings, or null for the legacy profile.
  [[nodiscard]] const FullAccessProfile* full_access_profile() const {
    return std::get_if<FullAccessProfile>(&profile);
  }

  friend bool operator==(const ManagedExecutionContext&, const ManagedExecutionContext&) = default;
};

// SHA-256 over the canonical text of a tool snapshot mode.
[[nodiscard]] std::string tool_snapshot_digest(std::string_view mode);

}  // namespace dravon::sandbox
