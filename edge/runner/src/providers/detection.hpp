#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/provider_kind.hpp"

namespace dravon::providers::adapter {

// One trusted executable found by the daemon's discovery.
struct DetectedExecutable {
  std::filesystem::path canonical_path;
  std::filesystem::path search_directory;  // trusted root above the configured directory
  std::filesystem::path trusted_root;      // trusted root above the canonical path's directory
  std::string snapshot_digest;             // stream_digest at discovery
};

// What detection works from: the trusted executables by file name, and the versions the tool
// inventory already knows by a kind's upper-case name.
struct DetectionContext {
  std::map<std::string, DetectedExecutable> executables;
  std::map<std::string, std::string> known_versions;

  // The executables' names in ascending order.
  [[nodiscard]] std::vector<std::string> discovered_names() const;
};

// One provider's detected executable. The four location fields are all present or all absent.
struct Detection {
  std::string executable;
  std::optional<std::filesystem::path> path;
  std::optional<std::filesystem::path> search_directory;
  std::optional<std::filesystem::path> trusted_root;
  std::optional<std::string> snapshot_digest;
  std::optional<std::string> version;
  bool available = false;
  ProviderKind kind = ProviderKind::kDvAgent;
};

// The key under which an executable's file name is stored (invalid UTF-8 replaced).
[[nodiscard]] std::string executable_key(std::string_view name_bytes);

// The (name, version) pairs that pass: names trimmed and upper-cased, 1 to 64 of 'A'..'Z' and
// '_'; versions trimmed and not empty, of any length and characters, then redacted. Input order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> verified_versions(
    const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace dravon::providers::adapter
