#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_runtime/discovery.hpp"
#include "base/digest.hpp"

// The runtime package's own manifest and the digest of its whole tree.
namespace dravon::local_agent {

struct RuntimeTreeEntry {
  enum class Kind { kDirectory, kFile, kSymlink };
  std::string relative_path;
  std::filesystem::path absolute_path;
  Kind kind = Kind::kFile;
  std::uint64_t size = 0;  // kFile
  std::string target;      // kSymlink, normalised
};

// The manifest's minimum Node.js version, or nothing when the package carries no manifest.
[[nodiscard]] Result<std::optional<VersionTriple>> validate_bundled_manifest_if_present(
    const std::filesystem::path& package_directory, const std::filesystem::path& entry,
    std::string_view package_version, std::string_view entry_digest, DiscoveryMode mode);

[[nodiscard]] Result<std::string> agentic_runtime_tree_sha256(
    const std::filesystem::path& directory);

[[nodiscard]] Result<void> collect_runtime_tree_entries(const std::filesystem::path& root,
                                                        const std::filesystem::path& directory,
                                                        std::vector<RuntimeTreeEntry>& entries);

[[nodiscard]] Result<std::string> normalize_runtime_relative_path(std::string_view bytes);

// Tag, decimal length, ':', value, one zero byte.
void hash_record(digest::StreamingSha256& state, char tag, std::string_view value);

}  // namespace dravon::local_agent
