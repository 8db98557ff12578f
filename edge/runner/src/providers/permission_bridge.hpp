#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/json.hpp"
#include "base/loopback_peer.hpp"
#include "base/unique_fd.hpp"
#include "base/wake_pipe.hpp"
#include "providers/adapter_error.hpp"
#include "providers/events.hpp"
#include "sandbox/workspace.hpp"

// The loopback bridge through which Claude Code's permission prompts reach the run: one
// connection per prompt, one JSON line in ({"token":…,"arguments":…}), one out
// ({"granted":true|false}).
namespace dravon::providers::adapter {

inline constexpr std::size_t kMaxBridgeLineBytes = 1'048'576;  // line feed included
inline constexpr std::size_t kMaxBridgeTokenBytes = 128;
inline constexpr std::size_t kMaxBridgeActionChars = 160;
inline constexpr std::size_t kMaxBridgeTargetBytes = 800;
// Connections still sending their request line; a newcomer beyond these cuts the longest-waiting
// one off, so peers that never finish cannot keep the agent's prompt out.
inline constexpr std::size_t kMaxUnprovenPrompts = 16;
// Reads of a prompt may not outlast this, counted from its connection.
inline constexpr std::chrono::milliseconds kPermissionRequestLimit{5000};
// Every connection open at once, whatever its stage; beyond it a connection is closed unread.
inline constexpr unsigned kMaxOpenPrompts = 64;

struct ExternalPermissionRequest {
  std::string action;
  std::string target;
  bool task_scoped = false;
  channel::Sender<bool> reply;
};

struct PermissionBridgeServer {
  std::string address;  // "127.0.0.1:<port>"
  std::string token;    // 64 lower-case hex digits
};

// What the bridge's accept thread and its connection threads share with the run. Each connection
// has a thread of its own holding this by a shared pointer, so one peer never waits for another.
struct BridgeContext {
  explicit BridgeContext(WakePipe stop_pipe) : stop(std::move(stop_pipe)) {}

  // Woken once by stop(); the accept thread and the connection threads sleep on it.
  WakePipe stop;
  std::string token;
  // A prompt's line must have arrived this long after its connection.
  std::chrono::milliseconds request_limit = kPermissionRequestLimit;
  channel::Sender<ExternalPermissionRequest> requests;
  bool dispatch_allowed = false;
  std::optional<std::filesystem::path> attachment_workspace;
  loopback::UnprovenConnections unproven{kMaxUnprovenPrompts};
  std::mutex connections_mutex;
  std::condition_variable connection_ended;
  unsigned open_connections = 0;
};

class PermissionBridgeRuntime {
 public:
  ~PermissionBridgeRuntime();
  PermissionBridgeRuntime(PermissionBridgeRuntime&&) noexcept = default;
  PermissionBridgeRuntime& operator=(PermissionBridgeRuntime&&) = delete;

  [[nodiscard]] static std::expected<PermissionBridgeRuntime, AdapterError> start(
      const sandbox::PreparedWorkspace& workspace, std::string_view execution_id,
      std::chrono::milliseconds request_limit = kPermissionRequestLimit);

  [[nodiscard]] const PermissionBridgeServer& server() const { return server_; }

  // Writes the MCP configuration naming this bridge to a new file that only this account can
  // read, and returns its path; the file is removed when the bridge stops.
  [[nodiscard]] std::expected<std::filesystem::path, AdapterError> write_mcp_config(
      std::string_view own_executable);

  // Turns the prompts received so far into Approval events with fresh ids; the replies wait in
  // `pending` until answered.
  [[nodiscard]] std::expected<std::vector<ProviderEvent>, AdapterError> take_requests();

  // Prompts received that take_requests has not taken yet.
  [[nodiscard]] std::size_t untaken_requests() const {
    return context_ && requests_ ? requests_->queued() : 0;
  }

  // Sends the decision to the waiting prompt of `request_id`. Not found: false. The prompt is gone:
  // Execution.
  [[nodiscard]] std::expected<bool, AdapterError> answer(std::uint64_t request_id, bool approved);

  // Wakes the stop, answers every waiting prompt false, joins the accept thread and waits
  // (about a second at most) for the connection threads to end.
  void stop();

  std::uint64_t next_request_id = 1;

 private:
  PermissionBridgeRuntime() = default;

  PermissionBridgeServer server_;
  std::optional<channel::Receiver<ExternalPermissionRequest>> requests_;
  std::map<std::uint64_t, channel::Sender<bool>> pending_;
  std::shared_ptr<BridgeContext> context_;
  std::thread accept_thread_;
  std::filesystem::path config_file_;
};

// Serves one accepted connection to its end: its request line must arrive within 5 s of the
// connection, however its bytes are paced.
void handle_permission_connection(int connection, BridgeContext& context);

// ("claude/<tool>", what it acts on) of a prompt's arguments.
[[nodiscard]] std::pair<std::string, std::string> permission_summary(const json::Json& arguments);

}  // namespace dravon::providers::adapter
