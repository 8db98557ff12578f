#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/private_dir.hpp"
#include "base/unique_fd.hpp"
#include "control_plane/client.hpp"
#include "control_plane/records.hpp"

// The runner's durable outbox of usage facts: each fact is a file of its own until the platform
// has accepted it; facts never accepted are sent again when a claim comes back empty. The outbox
// lies below the workspaces root, which several accounts may share: each of its folders is used
// only when it is the runner's own and no other account can write into it, every file is reached
// through its folder's descriptor without following a link, and a fact is sent only from a file
// of the runner's account that no other account may write, narrowed to 0600 first.
namespace dravon::usage_spool {

using Done = std::expected<void, std::string>;
// Where replay writes its one-line notes; standard error unless a test says otherwise.
using LineSink = std::function<void(std::string_view)>;

inline constexpr std::size_t kReplayBatch = 32;
inline constexpr std::uint64_t kMaxFactBytes = 16384;

// A fact that a sender of this process owns: while any hold on it lives, no replay of this
// process sends it, so a fact that a running attempt is still reporting is sent by that attempt
// alone. Dropping the hold gives the fact back to the replay.
class FactHold {
 public:
  FactHold() = default;
  FactHold(FactHold&& other) noexcept : key_(std::exchange(other.key_, {})) {}
  FactHold& operator=(FactHold&& other) noexcept;
  FactHold(const FactHold&) = delete;
  FactHold& operator=(const FactHold&) = delete;
  ~FactHold();

 private:
  friend class UsageSpool;
  explicit FactHold(std::string key) : key_(std::move(key)) {}
  std::string key_;  // the fact file's path; empty once moved from
};

class UsageSpool {
 public:
  [[nodiscard]] static UsageSpool create(const std::filesystem::path& workspace_root,
                                         std::string_view tenant_id, std::string_view runner_id);

  // Where the spool lies; every step opens it afresh from the workspace root.
  [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }
  [[nodiscard]] std::filesystem::path path(std::string_view event_id) const;

  // Takes the fact as this sender's until the hold is dropped; several holds may coexist.
  [[nodiscard]] FactHold hold(std::string_view event_id) const;

  [[nodiscard]] Done persist(std::string_view attempt_id, std::uint64_t fencing_token,
                             std::string_view provider,
                             const control_plane::UsageReport& usage) const;
  [[nodiscard]] Done acknowledge(std::string_view event_id) const;
  // Sends the stored facts that no sender of this process holds. A temporary file left by a
  // writer that died is finished when it holds a whole fact and removed otherwise.
  [[nodiscard]] Done replay(const control_plane::ControlPlaneClient& client,
                            const LineSink& lines = {}) const;

 private:
  UsageSpool(std::filesystem::path root, std::filesystem::path relative)
      : root_(std::move(root)), relative_(std::move(relative)), directory_(root_ / relative_) {}
  // The spool folder, walked to from the root (made with `create`).
  [[nodiscard]] std::expected<UniqueFd, private_dir::OwnFolderError> open_folder(bool create) const;

  std::filesystem::path root_;
  std::filesystem::path relative_;
  std::filesystem::path directory_;
};

// The file content of one fact: compact, members in ascending key order, UTF-8 unescaped.
[[nodiscard]] std::string fact_text(std::string_view attempt_id, std::uint64_t fencing_token,
                                    std::string_view provider,
                                    const control_plane::UsageReport& usage);

}  // namespace dravon::usage_spool
