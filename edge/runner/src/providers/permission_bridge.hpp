#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/json.hpp"
#include "base/unique_fd.hpp"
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

// What the bridge's connections share with the run.
struct BridgeContext {
  UniqueFd listener;
  std::string token;
  channel::Sender<ExternalPermissionRequest> requests;
  std::shared_ptr<std::atomic<bool>> stop;
  bool dispatch_allowed = false;
  std::optional<std::filesystem::path> attachment_workspace;
};

class PermissionBridgeRuntime {
 public:
  ~PermissionBridgeRuntime();
  PermissionBridgeRuntime(PermissionBridgeRuntime&&) noexcept = default;
  PermissionBridgeRuntime& operator=(PermissionBridgeRuntime&&) = delete;

  [[nodiscard]] static std::expected<PermissionBridgeRuntime, AdapterError> start(
      const sandbox::PreparedWorkspace& workspace, std::string_view execution_id);

  [[nodiscard]] const PermissionBridgeServer& server() const { return server_; }

  // Turns the prompts received so far into Approval events with fresh ids; the replies wait in
  // `pending` until answered.
  [[nodiscard]] std::expected<std::vector<ProviderEvent>, AdapterError> take_requests();

  // Sends the decision to the waiting prompt of `request_id`. Not found: false. The prompt is gone:
  // Execution.
  [[nodiscard]] std::expected<bool, AdapterError> answer(std::uint64_t request_id, bool approved);

  // Sets the stop flag, answers every waiting prompt false and joins the accept thread.
  void stop();

  std::uint64_t next_request_id = 1;

 private:
  PermissionBridgeRuntime() = default;

  PermissionBridgeServer server_;
  std::optional<channel::Receiver<ExternalPermissionRequest>> requests_;
  std::map<std::uint64_t, channel::Sender<bool>> pending_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread accept_thread_;
};

// IPv4 127.0.0.0/8 or the IPv6 loopback address; every other peer is closed unread.
[[nodiscard]] bool is_loopback_peer(const sockaddr_storage& peer);

// Serves one accepted connection to its end.
void handle_permission_connection(int connection, const BridgeContext& context);

// ("claude/<tool>", what it acts on) of a prompt's arguments.
[[nodiscard]] std::pair<std::string, std::string> permission_summary(const json::Json& arguments);

}  // namespace dravon::providers::adapter
