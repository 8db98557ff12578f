#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "control_plane/client.hpp"
#include "control_plane/records.hpp"

// The runner's durable outbox of usage facts: each fact is a file of its own until the platform
// has accepted it; facts never accepted are sent again when a claim comes back empty.
namespace dravon::usage_spool {

using Done = std::expected<void, std::string>;
// Where replay writes its one-line notes; standard error unless a test says otherwise.
using LineSink = std::function<void(std::string_view)>;

inline constexpr std::size_t kReplayBatch = 32;
inline constexpr std::uint64_t kMaxFactBytes = 16384;

class UsageSpool {
 public:
  [[nodiscard]] static UsageSpool create(const std::filesystem::path& workspace_root,
                                         std::string_view tenant_id, std::string_view runner_id);

  [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }
  [[nodiscard]] std::filesystem::path path(std::string_view event_id) const;

  [[nodiscard]] Done persist(std::string_view attempt_id, std::uint64_t fencing_token,
                             std::string_view provider,
                             const control_plane::UsageReport& usage) const;
  [[nodiscard]] Done acknowledge(std::string_view event_id) const;
  [[nodiscard]] Done replay(const control_plane::ControlPlaneClient& client,
                            const LineSink& lines = {}) const;

 private:
  explicit UsageSpool(std::filesystem::path directory) : directory_(std::move(directory)) {}
  std::filesystem::path directory_;
};

// The file content of one fact: compact, members in ascending key order, UTF-8 unescaped.
[[nodiscard]] std::string fact_text(std::string_view attempt_id, std::uint64_t fencing_token,
                                    std::string_view provider,
                                    const control_plane::UsageReport& usage);

}  // namespace dravon::usage_spool
