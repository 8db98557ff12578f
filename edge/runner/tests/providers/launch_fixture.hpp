#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "providers/detection.hpp"
#include "providers/shared_adapter.hpp"
#include "providers/trust.hpp"
#include "sandbox/workspace.hpp"
#include "testing/patience.hpp"

// Records that the launch accepts, built over real directories and files.
namespace dravon::providers::adapter::launch_fixture {

// The attempt the launched agents run for.
inline constexpr char kExecution[] = "exec-1";

// A workspace record at `directory` that passes the attempt check for `attempt_id`.
inline sandbox::PreparedWorkspace workspace(const std::filesystem::path& sandbox_root,
                                            const std::filesystem::path& directory,
                                            std::string_view attempt_id) {
  sandbox::PreparedWorkspace w;
  w.path = directory;
  w.canonical_path = w.path;
  w.sandbox_root = sandbox_root;
  w.attempt_id = std::string(attempt_id);
  w.fencing_token = w.lease_fencing_token = 1;
  struct stat st {};
  ::lstat(w.path.c_str(), &st);
  w.device_id = static_cast<std::int64_t>(st.st_dev);
  w.inode = static_cast<std::uint64_t>(st.st_ino);
  w.directory = std::make_shared<const UniqueFd>(
      ::open(w.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  w.traceparent = "00-abc-01";
  return w;
}

// An available detection of the fake agent at `agent`, found in `directory`.
inline Detection detection(const std::filesystem::path& agent,
                           const std::filesystem::path& directory, ProviderKind kind) {
  UniqueFd fd(::open(agent.c_str(), O_RDONLY | O_CLOEXEC));
  Detection d;
  d.executable = agent.filename().string();
  d.kind = kind;
  d.path = agent;
  d.search_directory = directory;
  d.trusted_root = directory;
  d.snapshot_digest = *stream_digest(fd.get());
  d.version = "1.0";
  d.available = true;
  return d;
}

// Polls every 5 ms until the run is finished (within the tests' patience) or `poll` fails.
inline std::expected<std::vector<ProviderEvent>, AdapterError> poll_to_end(
    const ProviderAdapter& adapter, RunningProvider& run) {
  std::vector<ProviderEvent> all;
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  while (!run.terminal_emitted && std::chrono::steady_clock::now() < deadline) {
    auto events = adapter.poll(run);
    if (!events) return std::unexpected(std::move(events.error()));
    all.insert(all.end(), events->begin(), events->end());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return all;
}

}  // namespace dravon::providers::adapter::launch_fixture
