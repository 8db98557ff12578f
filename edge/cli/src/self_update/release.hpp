#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cli_error.hpp"
#include "net/http_client_transport.hpp"

// The release source of the `update` family: which source, its manifest read strictly, the one
// package built for this machine, and semantic versions.
namespace dravon::update {

namespace http = http_client_transport;

inline constexpr std::string_view kManifestSchema = "dravon.client-publish.v1";
inline constexpr std::string_view kPlatform = "darwin";
inline constexpr std::string_view kArchitecture = "amd64";
inline constexpr std::string_view kArtifactKind = "cli";
inline constexpr std::uint64_t kMaxPackageBytes = 2147483648ULL;

struct ReleaseArtifact {
  std::string kind;
  std::string platform;
  std::string architecture;
  std::string file_name;
  std::string url;
  std::string sha256;
  std::uint64_t bytes = 0;
};

struct ReleaseManifest {
  std::string schema;
  std::string version;
  std::string public_url;
  std::string generated_at;
  std::vector<ReleaseArtifact> artifacts;
};

struct CurrentRelease {
  ReleaseManifest manifest;
  ReleaseArtifact artifact;
  http::HttpClientTransport transport;
  std::string manifest_url;
};

// The `appUrl` of the configured device; nothing when no device is configured, the refusal of a
// device configuration that is there but cannot be taken.
using ConfiguredAppUrl = std::function<std::expected<std::optional<std::string>, cli::CliError>()>;

// The chosen source with its trailing '/' removed, checked but not yet contacted.
[[nodiscard]] std::expected<std::string, cli::CliError> release_source(
    const ConfiguredAppUrl& configured_app_url);

// Reads a manifest body strictly (all members required, none unknown or repeated).
[[nodiscard]] std::expected<ReleaseManifest, cli::CliError> parse_manifest(std::string_view body,
                                                                           std::string_view source);

[[nodiscard]] std::expected<ReleaseArtifact, cli::CliError> select_artifact(
    const ReleaseManifest& manifest, std::string_view source);

[[nodiscard]] std::expected<CurrentRelease, cli::CliError> current_release(
    const ConfiguredAppUrl& configured_app_url);

using VersionPart = std::variant<std::uint64_t, std::string>;

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<VersionPart> pre;
};

[[nodiscard]] std::optional<std::uint64_t> parse_numeric_version_part(std::string_view text);
[[nodiscard]] std::optional<SemanticVersion> parse_version(std::string_view text);
// Semantic Versioning 2.0.0 precedence.
[[nodiscard]] std::strong_ordering precedence(const SemanticVersion& a, const SemanticVersion& b);
// The ordering of `latest` against `current`.
[[nodiscard]] std::expected<std::strong_ordering, cli::CliError> compare_versions(
    std::string_view latest, std::string_view current);

}  // namespace dravon::update
