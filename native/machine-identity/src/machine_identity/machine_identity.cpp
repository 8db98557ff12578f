#include "machine_identity/machine_identity.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/os/os.hpp"
#include "base/utf8.hpp"

namespace dravon_native_machine_identity {
namespace {

// Without release trust nothing can be vouched for: a pair that matches is refused as
// unconfigured, any other pair as an invalid caller.
std::string refusal(std::string_view platform, const CallerTrust& trust) {
  const bool paired = (platform == "macos" && std::holds_alternative<MacosCallerTrust>(trust)) ||
                      (platform == "windows" && std::holds_alternative<WindowsCallerTrust>(trust));
  return std::string(paired ? codes::kReleaseTrustUnconfigured : codes::kCallerTrustInvalid);
}

// The longest executable path the platform reports, terminator included.
constexpr std::size_t kPathBuffer = 4096;

std::expected<std::filesystem::path, std::error_code> canonical(const std::string& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(path, error);
  if (error) return std::unexpected(error);
  return resolved;
}

}  // namespace

Outcome<Capability> probe(std::string_view platform, const CallerTrust& trust) {
  return std::unexpected(refusal(platform, trust));
}

Outcome<MachineKeyDescriptor> load_or_create(std::string_view platform, const CallerTrust& trust,
                                             std::string_view /*machine_installation_id*/,
                                             std::string_view /*scope_key*/) {
  return std::unexpected(refusal(platform, trust));
}

Outcome<std::string> sign(std::string_view platform, const CallerTrust& trust,
                          std::string_view /*machine_installation_id*/,
                          std::string_view /*scope_key*/, std::string_view /*key_reference*/,
                          std::string_view /*payload*/) {
  return std::unexpected(refusal(platform, trust));
}

Outcome<Capability> UnconfiguredComponent::probe(std::string_view platform,
                                                 const CallerTrust& trust) {
  return dravon_native_machine_identity::probe(platform, trust);
}

Outcome<MachineKeyDescriptor> UnconfiguredComponent::load_or_create(
    std::string_view platform, const CallerTrust& trust, std::string_view machine_installation_id,
    std::string_view scope_key) {
  return dravon_native_machine_identity::load_or_create(platform, trust, machine_installation_id,
                                                        scope_key);
}

Outcome<std::string> UnconfiguredComponent::sign(
    std::string_view platform, const CallerTrust& trust, std::string_view machine_installation_id,
    std::string_view scope_key, std::string_view key_reference, std::string_view payload) {
  return dravon_native_machine_identity::sign(platform, trust, machine_installation_id, scope_key,
                                              key_reference, payload);
}

std::string_view peer_platform() {
#ifdef __APPLE__
  return "macos";
#else
  return "linux";
#endif
}

Outcome<RuntimeHandoffPeerVerification> verify_runtime_handoff_peer(std::uint32_t pid,
                                                                    int socket_fd) {
  if (pid == 0) return std::unexpected(std::string(codes::kPeerPidInvalid));

  // The peer's process id and effective user, as the kernel recorded them for the socket.
  const auto peer = dravon::os::peer_credentials(socket_fd);
  if (!peer || peer->pid < 2 || static_cast<std::uint32_t>(peer->pid) != pid) {
    return std::unexpected(std::string(codes::kPeerPidMismatch));
  }
  if (peer->uid != ::geteuid()) return std::unexpected(std::string(codes::kPeerUserMismatch));

  const auto reported = dravon::os::executable_path_of(peer->pid);
  if (!reported || reported->size() >= kPathBuffer) {
    return std::unexpected(std::string(codes::kPeerPathInvalid));
  }
  // The text up to the first NUL, as a C buffer would hold it.
  const std::string peer_path = reported->substr(0, reported->find('\0'));
  if (peer_path.empty() || !dravon::utf8::is_valid(peer_path)) {
    return std::unexpected(std::string(codes::kPeerPathInvalid));
  }

  const auto own_path = dravon::os::own_executable_path();
  if (!own_path) return std::unexpected(std::string(codes::kHelperPathInvalid));
  const auto own = canonical(*own_path);
  if (!own) return std::unexpected(std::string(codes::kHelperPathInvalid));

  const auto theirs = canonical(peer_path);
  if (!theirs) return std::unexpected(std::string(codes::kPeerPathInvalid));

  // Component by component, so a doubled or trailing separator makes no difference.
  if (own->lexically_normal() != theirs->lexically_normal()) {
    return std::unexpected(std::string(codes::kPeerExecutableMismatch));
  }
  return RuntimeHandoffPeerVerification{1, std::string(peer_platform()), pid, true, true};
}

}  // namespace dravon_native_machine_identity
