#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "providers/detection.hpp"
#include "providers/provider_kind.hpp"

// Detection of one provider's executable and its version probe: a short, confined child whose
// first output line is the version. Concurrent probes of one executable share one child; at most
// four children run at once in the process.
namespace dravon::providers::adapter {

using ProbeClock = std::chrono::steady_clock;

// Node-based agents answer "--version" only after their runtime has started: about 2.2 s on a
// loaded machine. A probe gets the tool inventory's 8 s (with margin for them all), a detection
// 2 s more to wait for a permit or for another detection's probe. Detection probes only when the
// inventory has not already reported the version, so the idle loop pays nothing for this.
inline constexpr std::chrono::seconds kDetectionWait{10};
inline constexpr std::chrono::seconds kProbeRunLimit{8};
inline constexpr std::chrono::milliseconds kProbeTerminationGrace{250};
inline constexpr std::size_t kMaxProbeOutputBytes = 4096;
inline constexpr std::size_t kMaxVersionLineBytes = 256;
inline constexpr std::size_t kMaxProbesInFlight = 64;
inline constexpr std::size_t kProbePermits = 4;

// The PATH of a confined child: the first directory, the second unless it is the same, then
// "/usr/bin" and "/bin"; empty when a directory holds ':'.
[[nodiscard]] std::string minimal_path(const std::filesystem::path& first,
                                       const std::filesystem::path& second);

// Picks the executable out of the context; takes its version from the inventory when known, else
// probes it. Never fails: without a version the detection is not available.
[[nodiscard]] Detection detect_executable(ProviderKind kind, std::string_view executable,
                                          std::span<const std::string_view> version_args,
                                          const DetectionContext& context);

// The identity of one probe; a changed executable has a new key.
struct VersionProbeKey {
  std::filesystem::path canonical_path;
  std::filesystem::path search_directory;
  std::filesystem::path trusted_root;
  std::string snapshot_digest;
  std::vector<std::string> version_args;
};
// Paths component by component, the digest bytewise, then the arguments.
[[nodiscard]] bool operator<(const VersionProbeKey& a, const VersionProbeKey& b);

struct VersionProbeFlight {
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  std::optional<std::string> version;
  std::size_t waiters = 0;  // detections waiting for this probe now
};

// Probes in progress only: an entry leaves as soon as its probe ends.
struct VersionProbeCache {
  std::mutex mutex;
  std::map<VersionProbeKey, std::shared_ptr<VersionProbeFlight>> flights;
};

struct VersionProbeLimiter {
  std::mutex mutex;
  std::condition_variable released;
  std::size_t free = kProbePermits;
  std::size_t waiting = 0;
};

// Process-wide, made on first use and never destroyed (probe threads may outlive any caller).
[[nodiscard]] VersionProbeCache& version_probe_cache();
[[nodiscard]] VersionProbeLimiter& version_probe_limiter();

// One taken permit; dropping it gives the permit back and wakes one waiter.
class VersionProbePermit {
 public:
  VersionProbePermit() = default;
  ~VersionProbePermit();
  VersionProbePermit(VersionProbePermit&& other) noexcept;
  VersionProbePermit& operator=(VersionProbePermit&& other) noexcept;
  VersionProbePermit(const VersionProbePermit&) = delete;
  VersionProbePermit& operator=(const VersionProbePermit&) = delete;

 private:
  friend std::optional<VersionProbePermit> acquire_version_probe_permit(ProbeClock::time_point);
  explicit VersionProbePermit(VersionProbeLimiter* limiter) : limiter_(limiter) {}
  VersionProbeLimiter* limiter_ = nullptr;
};

// Waits for a free permit until the deadline.
[[nodiscard]] std::optional<VersionProbePermit> acquire_version_probe_permit(
    ProbeClock::time_point deadline);

// The probing detection's handle on its flight. Dropped before publishing, it publishes "no
// version", so waiters never wait for a probe that will not come.
class VersionProbeOwner {
 public:
  VersionProbeOwner(VersionProbeKey key, std::shared_ptr<VersionProbeFlight> flight);
  ~VersionProbeOwner();
  VersionProbeOwner(VersionProbeOwner&& other) noexcept;
  VersionProbeOwner& operator=(VersionProbeOwner&&) = delete;
  VersionProbeOwner(const VersionProbeOwner&) = delete;
  VersionProbeOwner& operator=(const VersionProbeOwner&) = delete;

  // Stores the result unless one is stored already, and wakes every waiter.
  void publish(std::optional<std::string> version);
  // Removes the key from the cache while it still maps to this flight.
  void remove();

 private:
  VersionProbeKey key_;
  std::shared_ptr<VersionProbeFlight> flight_;
  bool completed_ = false;
};

// Joining a probe: the first detection of a key owns it, later ones wait on its flight; with 64
// probes in flight a new key gets neither.
struct ProbeTicket {
  std::optional<VersionProbeOwner> owner;
  std::shared_ptr<VersionProbeFlight> flight;  // set for a waiter
};
[[nodiscard]] ProbeTicket join_version_probe(const VersionProbeKey& key);

// A waiter's result: the flight's version once finished, none at the deadline.
[[nodiscard]] std::optional<std::string> await_version_probe(VersionProbeFlight& flight,
                                                             ProbeClock::time_point deadline);

// The shared, limited probe of one executable.
[[nodiscard]] std::optional<std::string> probe_version(const DetectedExecutable& executable,
                                                       std::span<const std::string_view> args,
                                                       ProbeClock::time_point deadline);

// One probe child, ended by `deadline` at the latest.
[[nodiscard]] std::optional<std::string> probe_version_uncached(
    const DetectedExecutable& executable, std::span<const std::string_view> args,
    ProbeClock::time_point deadline);

// The version in a probe's output: UTF-8, the first non-blank line trimmed, at most 256 bytes,
// no control character, redacted.
[[nodiscard]] std::optional<std::string> version_from_output(std::string_view bytes);

}  // namespace dravon::providers::adapter
