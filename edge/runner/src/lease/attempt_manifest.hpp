#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The signed attempt manifest: key=value lines issued by the control plane that fix whom an
// attempt belongs to and what it may do, closed by an HMAC-SHA256 signature line; and its
// keyed verifier.
namespace dravon::lease {

// The parser's single failure; it carries no detail.
struct WireManifestError {
  [[nodiscard]] static std::string_view debug_text() { return "WireManifestError"; }
  friend bool operator==(const WireManifestError&, const WireManifestError&) = default;
};

// The incident-freeze state signed into the manifest.
struct SignedFreezeUpdate {
  std::string tenant_id;
  std::string workspace_id;
  std::uint64_t version = 0;
  bool frozen = false;
  std::optional<std::string> incident;
  std::uint64_t issued_at = 0;   // epoch seconds
  std::uint64_t expires_at = 0;  // epoch seconds
  std::string signature;         // kept as text, not checked here
};

struct SignedAttemptManifest {
  std::string tenant_id;
  std::string run_id;
  std::string attempt_id;
  std::uint64_t fencing_token = 0;
  std::optional<std::uint64_t> deadline_at_epoch_seconds;  // versions 2 and 3
  std::optional<std::uint64_t> policy_version;             // version 3
  std::vector<std::string> granted_capabilities;           // version 3; ascending
  std::string repository;
  std::filesystem::path relative_path;
  std::vector<std::string> network_hosts;  // in manifest order
  std::string traceparent;
  std::optional<std::string> tracestate;
  std::optional<SignedFreezeUpdate> freeze;
  std::optional<std::string> development_input_digest;  // version 3
  std::optional<std::string> auto_approval_grant;       // version 3, the grant text verbatim
  std::string signature;                                // raw bytes

  // Parses the whole wire text; every rule break is the same error.
  [[nodiscard]] static std::expected<SignedAttemptManifest, WireManifestError> parse_wire(
      std::string_view text);

  // The canonical text that the signature covers (numbers in plain decimal, hosts sorted).
  [[nodiscard]] std::string signed_text() const;
};

// The identifiers a manifest must carry to be valid for this execution.
class ExecutionBinding {
 public:
  // Each identifier 1 to 128 bytes of ASCII letters, digits and '-'; none otherwise.
  [[nodiscard]] static std::optional<ExecutionBinding> create(std::string_view tenant_id,
                                                              std::string_view run_id,
                                                              std::string_view attempt_id);

  [[nodiscard]] const std::string& tenant_id() const { return tenant_id_; }
  [[nodiscard]] const std::string& run_id() const { return run_id_; }
  [[nodiscard]] const std::string& attempt_id() const { return attempt_id_; }

 private:
  ExecutionBinding() = default;
  std::string tenant_id_;
  std::string run_id_;
  std::string attempt_id_;
};

class AttemptManifestVerifier {
 public:
  virtual ~AttemptManifestVerifier() = default;
  [[nodiscard]] virtual bool verify(const SignedAttemptManifest& manifest) const = 0;
};

// Checks binding, freeze window and signature. Immutable; safe to share between threads.
class HmacAttemptManifestVerifier final : public AttemptManifestVerifier {
 public:
  // None when the key is shorter than 32 bytes. `now` (epoch seconds) is the reference time of
  // every later verification.
  [[nodiscard]] static std::optional<HmacAttemptManifestVerifier> create(std::string_view key,
                                                                         ExecutionBinding binding,
                                                                         std::uint64_t now);

  [[nodiscard]] bool verify(const SignedAttemptManifest& manifest) const override;

 private:
  HmacAttemptManifestVerifier(std::string key, ExecutionBinding binding, std::uint64_t now)
      : key_(std::move(key)), binding_(std::move(binding)), now_(now) {}
  std::string key_;
  ExecutionBinding binding_;
  std::uint64_t now_;
};

// Builds a verifier for one execution; the daemon supplies it with the signing key it holds.
class AttemptManifestVerifierFactory {
 public:
  virtual ~AttemptManifestVerifierFactory() = default;
  // A verifier, or a failure text.
  [[nodiscard]] virtual std::expected<std::unique_ptr<AttemptManifestVerifier>, std::string> create(
      const ExecutionBinding& binding, std::uint64_t now) const = 0;
};

// The W3C Trace Context subset accepted in manifests.
[[nodiscard]] bool valid_trace_context(std::string_view traceparent,
                                       std::optional<std::string_view> tracestate);

// HMAC-SHA256 (RFC 2104) as 32 raw bytes.
[[nodiscard]] std::string hmac_sha256(std::string_view key, std::string_view message);
// SHA-256 as 32 raw bytes.
[[nodiscard]] std::string decode_sha256(std::string_view bytes);
// Pairs of hex digits of either case, high digit first.
[[nodiscard]] std::expected<std::string, WireManifestError> decode_hex(std::string_view text);

}  // namespace dravon::lease
