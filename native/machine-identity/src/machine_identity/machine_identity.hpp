#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

// The machine-identity component: per-installation keys kept by the platform's key store, and
// the check that the process behind a hand-off socket is this program run by the same user.
// This build carries no release trust and no key backend, so every key operation is refused.
namespace dravon_native_machine_identity {

// Bare code texts of the component's failures.
namespace codes {
inline constexpr std::string_view kReleaseTrustUnconfigured =
    "NATIVE_MACHINE_IDENTITY_RELEASE_TRUST_UNCONFIGURED";
inline constexpr std::string_view kCallerTrustInvalid =
    "NATIVE_MACHINE_IDENTITY_CALLER_TRUST_INVALID";
inline constexpr std::string_view kPeerPidInvalid = "NATIVE_RUNTIME_HANDOFF_PEER_PID_INVALID";
inline constexpr std::string_view kPeerPidMismatch = "NATIVE_RUNTIME_HANDOFF_PEER_PID_MISMATCH";
inline constexpr std::string_view kPeerUserMismatch = "NATIVE_RUNTIME_HANDOFF_PEER_USER_MISMATCH";
inline constexpr std::string_view kPeerPathInvalid = "NATIVE_RUNTIME_HANDOFF_PEER_PATH_INVALID";
inline constexpr std::string_view kHelperPathInvalid = "NATIVE_RUNTIME_HANDOFF_HELPER_PATH_INVALID";
inline constexpr std::string_view kPeerExecutableMismatch =
    "NATIVE_RUNTIME_HANDOFF_PEER_EXECUTABLE_MISMATCH";
}  // namespace codes

// The calling application's identity on macOS: its team and application identifiers.
struct MacosCallerTrust {
  std::string team_identifier;
  std::string parent_application_identifier;
};

// The calling application's identity on Windows: its publisher certificate's SHA-256 digest and
// its executable name.
struct WindowsCallerTrust {
  std::string publisher_certificate_sha256;
  std::string parent_executable_name;
};

using CallerTrust = std::variant<MacosCallerTrust, WindowsCallerTrust>;

// The answer to a probe.
struct Capability {
  std::uint8_t schema_version = 1;
  std::string platform;
  std::string backend;
  bool available = false;
  bool persistent = false;
  bool private_key_exportable = false;
};

// The answer to loadOrCreate.
struct MachineKeyDescriptor {
  std::uint8_t schema_version = 1;
  std::string backend;
  std::string scope_key;
  std::string key_reference;
  std::string public_key;
  std::string key_algorithm;
};

// Failures are bare code texts.
template <typename T>
using Outcome = std::expected<T, std::string>;

[[nodiscard]] Outcome<Capability> probe(std::string_view platform, const CallerTrust& trust);
[[nodiscard]] Outcome<MachineKeyDescriptor> load_or_create(std::string_view platform,
                                                           const CallerTrust& trust,
                                                           std::string_view machine_installation_id,
                                                           std::string_view scope_key);
[[nodiscard]] Outcome<std::string> sign(std::string_view platform, const CallerTrust& trust,
                                        std::string_view machine_installation_id,
                                        std::string_view scope_key, std::string_view key_reference,
                                        std::string_view payload);

// The three key operations behind one interface, so a caller can be driven by another component.
class KeyOperations {
 public:
  virtual ~KeyOperations() = default;
  [[nodiscard]] virtual Outcome<Capability> probe(std::string_view platform,
                                                  const CallerTrust& trust) = 0;
  [[nodiscard]] virtual Outcome<MachineKeyDescriptor> load_or_create(
      std::string_view platform, const CallerTrust& trust, std::string_view machine_installation_id,
      std::string_view scope_key) = 0;
  [[nodiscard]] virtual Outcome<std::string> sign(
      std::string_view platform, const CallerTrust& trust, std::string_view machine_installation_id,
      std::string_view scope_key, std::string_view key_reference, std::string_view payload) = 0;
};

// This build's component: the free functions above.
class UnconfiguredComponent final : public KeyOperations {
 public:
  Outcome<Capability> probe(std::string_view platform, const CallerTrust& trust) override;
  Outcome<MachineKeyDescriptor> load_or_create(std::string_view platform, const CallerTrust& trust,
                                               std::string_view machine_installation_id,
                                               std::string_view scope_key) override;
  Outcome<std::string> sign(std::string_view platform, const CallerTrust& trust,
                            std::string_view machine_installation_id, std::string_view scope_key,
                            std::string_view key_reference, std::string_view payload) override;
};

// What the peer check confirmed.
struct RuntimeHandoffPeerVerification {
  std::uint8_t schema_version = 1;
  std::string platform;  // where the check ran: "macos" or "linux"
  std::uint32_t peer_pid = 0;
  bool same_user = true;
  bool same_executable = true;
};

// The operating system this build checks peers on.
[[nodiscard]] std::string_view peer_platform();

// Confirms that the peer of the Unix-domain socket `socket_fd` is process `pid`, runs with this
// process's effective user and runs this process's executable file.
[[nodiscard]] Outcome<RuntimeHandoffPeerVerification> verify_runtime_handoff_peer(
    std::uint32_t pid, int socket_fd = 0);

}  // namespace dravon_native_machine_identity
