#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string_view>

#include "lease/attempt_manifest.hpp"
#include "sandbox/error.hpp"

namespace dravon::sandbox {

inline constexpr std::string_view kCapabilityFilesystemRead = "filesystem.read";
inline constexpr std::string_view kCapabilityFilesystemWrite = "filesystem.write";
inline constexpr std::string_view kCapabilityToolExecute = "tool.execute";
inline constexpr std::string_view kCapabilityNetworkCall = "network.call";

// Decides whether a manifest's policy allows the run at all, before anything is created.
class SandboxExecutionGate {
 public:
  virtual ~SandboxExecutionGate() = default;
  [[nodiscard]] virtual std::expected<void, SandboxError> authorize_manifest(
      const lease::SignedAttemptManifest& manifest, std::string_view executable,
      std::uint64_t now) const = 0;
};

// The gate of a real runner: incident freeze, deadline, repository, hosts, capabilities, and
// an agent executable that sits directly in one of the trusted directories.
class ProductionSandboxExecutionGate final : public SandboxExecutionGate {
 public:
  // `trusted_executable_roots` are canonical directory paths.
  explicit ProductionSandboxExecutionGate(std::set<std::filesystem::path> trusted_executable_roots)
      : trusted_executable_roots_(std::move(trusted_executable_roots)) {}

  [[nodiscard]] std::expected<void, SandboxError> authorize_manifest(
      const lease::SignedAttemptManifest& manifest, std::string_view executable,
      std::uint64_t now) const override;

 private:
  std::set<std::filesystem::path> trusted_executable_roots_;
};

// 1 to 253 bytes of lower-case letters, digits, '.' and '-', not starting or ending with '.'.
[[nodiscard]] bool valid_network_host(std::string_view host);

}  // namespace dravon::sandbox
