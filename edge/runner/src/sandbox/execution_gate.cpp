/*
 * Decides from a signed manifest, an executable path and the current time whether a run may start.
 * The checks run in a fixed order and the first failure sets the error returned, so reordering
 * them changes what callers see. Apart from resolving the executable's directory on disk, the
 * decision uses only its arguments and the trusted roots.
 */
#include "sandbox/execution_gate.hpp"

#include <limits>
#include <system_error>

#include "sandbox/workspace.hpp"

namespace dravon::sandbox {

namespace {

// Freeze updates may be stamped slightly ahead of our clock.
constexpr std::uint64_t kFreezeClockSkewSeconds = 30;
constexpr std::size_t kMaxExecutableNameBytes = 256;

// Clamps at the maximum instead of wrapping. A wrapped sum would be tiny and make a valid freeze
// update look issued in the future.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// A missing update denies the run. With now at 1000, issued_at may be at most 1030, and an
// expires_at of 1000 has already expired.
bool freeze_allows(const lease::SignedAttemptManifest& manifest, std::uint64_t now) {
  if (!manifest.freeze) return false;
  const lease::SignedFreezeUpdate& freeze = *manifest.freeze;
  return freeze.tenant_id == manifest.tenant_id && !freeze.workspace_id.empty() &&
         freeze.issued_at <= saturating_add(now, kFreezeClockSkewSeconds) &&
         now < freeze.expires_at && freeze.expires_at > freeze.issued_at && !freeze.frozen;
}

bool executable_in_trusted_root(std::string_view executable,
                                const std::set<std::filesystem::path>& roots) {
  // System calls end a path at the first NUL, so the path checked could differ from the one run.
  if (executable.find('\0') != std::string_view::npos) return false;
  const auto slash = executable.rfind('/');
  // Refuses bare names, which have no directory to check, and files directly under "/".
  if (slash == std::string_view::npos || slash == 0) return false;
  const std::string_view name = executable.substr(slash + 1);
  if (name.empty() || name.size() > kMaxExecutableNameBytes) return false;
  std::error_code ec;
  // Resolves symlinks and "..", so the real directory is compared. It must exist, and a
  // subdirectory of a root does not count.
  const std::filesystem::path directory =
      std::filesystem::canonical(std::filesystem::path(executable.substr(0, slash)), ec);
  if (ec) return false;
  return roots.contains(directory);
}

}  // namespace

// Upper case is refused, not folded: "Example.com" fails.
bool valid_network_host(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<void, SandboxError> ProductionSandboxExecutionGate::authorize_manifest(
    const lease::SignedAttemptManifest& manifest, std::string_view executable,
    std::uint64_t now) const {
  if (!freeze_allows(manifest, now)) return std::unexpected(SandboxError::kIncidentFreezeDenied);
  // No deadline means no limit; a run at the exact deadline second is denied.
  if (manifest.deadline_at_epoch_seconds && now >= *manifest.deadline_at_epoch_seconds) {
    return std::unexpected(SandboxError::kDeadlineDenied);
  }
  if (!valid_repository(manifest.repository)) {
    return std::unexpected(SandboxError::kRepositoryDenied);
  }
  for (const std::string& host : manifest.network_hosts) {
    if (!valid_network_host(host)) return std::unexpected(SandboxError::kNetworkDenied);
  }

  const auto& granted = manifest.granted_capabilities;
  const bool touches_files =
      !manifest.repository.empty() || manifest.development_input_digest.has_value();
  // Both rights are needed, even if the run would only read.
  if (touches_files && (!has_capability(granted, kCapabilityFilesystemRead) ||
                        !has_capability(granted, kCapabilityFilesystemWrite))) {
    return std::unexpected(SandboxError::kCapabilityDenied);
  }
  if (!has_capability(granted, kCapabilityToolExecute) || !manifest.policy_version) {
    return std::unexpected(SandboxError::kCapabilityDenied);
  }
  // Reported as a network denial, not a capability one.
  if (!manifest.network_hosts.empty() && !has_capability(granted, kCapabilityNetworkCall)) {
    return std::unexpected(SandboxError::kNetworkDenied);
  }
  if (!executable_in_trusted_root(executable, trusted_executable_roots_)) {
    return std::unexpected(SandboxError::kCapabilityDenied);
  }
  return {};
}

}  // namespace dravon::sandbox
