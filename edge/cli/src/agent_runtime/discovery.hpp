#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "core/cli_error.hpp"

// Finding and checking the DV agent's runtime package: its entry file, its package.json, its own
// manifest and the Node.js that runs a JavaScript entry.
namespace dravon::local_agent {

enum class DiscoveryMode : std::uint8_t { kLaunch = 0, kInformation = 1, kVerification = 2 };

// (major, minor, patch); suffixes are checked for form and dropped.
using VersionTriple = std::array<std::uint64_t, 3>;

struct DiscoveryOptions {
  std::filesystem::path executable;
  std::optional<std::string> cli_path;
  std::optional<std::string> node_path;
  std::optional<std::string> cli_sha256;
  std::optional<std::string> cli_version;
  std::optional<std::string> node_version;
};

struct LocalAgentRuntime {
  std::filesystem::path entry;
  std::string version;
  std::optional<std::filesystem::path> node;

  friend bool operator==(const LocalAgentRuntime&, const LocalAgentRuntime&) = default;
};

// One relative path, or command names mapped to relative paths.
using PackageBin = std::variant<std::string, std::vector<std::pair<std::string, std::string>>>;

struct PackageManifest {
  std::string name;
  std::string version;
  PackageBin bin;
};

struct FoundPackage {
  PackageManifest manifest;
  std::filesystem::path directory;  // canonical
};

template <class T>
using Result = std::expected<T, cli::CliError>;

[[nodiscard]] Result<LocalAgentRuntime> detect_runtime_from_environment(DiscoveryMode mode);
// The first successful `Launch` discovery of the process, kept for every later caller; failures
// are not kept.
[[nodiscard]] Result<LocalAgentRuntime> validated_local_agent_runtime();

[[nodiscard]] Result<std::optional<std::string>> environment_text(const char* name);
[[nodiscard]] Result<LocalAgentRuntime> inspect_runtime(const std::filesystem::path& candidate,
                                                        const DiscoveryOptions& options,
                                                        DiscoveryMode mode);
[[nodiscard]] Result<void> ensure_executable(const std::filesystem::path& path, unsigned mode);
[[nodiscard]] Result<FoundPackage> read_package_manifest(const std::filesystem::path& entry);
[[nodiscard]] Result<void> validate_bin_mapping(const PackageBin& bin,
                                                const std::filesystem::path& package_directory,
                                                const std::filesystem::path& entry);
[[nodiscard]] std::optional<std::filesystem::path> find_bundled_node(
    const std::filesystem::path& package_root);
[[nodiscard]] std::optional<std::filesystem::path> find_node_on_path();
[[nodiscard]] std::optional<VersionTriple> parse_semantic_version(std::string_view text);

// The path components of `base` begin those of `path` (the same path included).
[[nodiscard]] bool path_within(const std::filesystem::path& path,
                               const std::filesystem::path& base);

}  // namespace dravon::local_agent
