#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "egress_broker/authorization.hpp"
#include "egress_broker/broker_state.hpp"
#include "egress_broker/failure_log.hpp"
#include "sandbox/model_egress_authorization.hpp"
#include "testing/patience.hpp"

namespace dravon::egress_broker::test {

inline constexpr std::string_view kTaskId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
inline constexpr std::string_view kTenantId = "0190a1b2-c3d4-7e5f-8a9b-00000000000a";
inline constexpr std::string_view kWorkspaceId = "0190a1b2-c3d4-7e5f-8a9b-00000000000b";
inline constexpr std::string_view kWorkItemId = "0190a1b2-c3d4-7e5f-8a9b-00000000000c";
inline constexpr std::string_view kModel = "glm-4.6";
inline constexpr std::string_view kEndpoint = "https://platform.example.com";

// A valid authorisation of a run with a work item and without grant or development context.
inline ModelEgressAuthorization valid_authorization(std::string endpoint = std::string(kEndpoint)) {
  ModelEgressAuthorization a;
  a.task_id = kTaskId;
  a.task_token = "dvtt_" + std::string(64, 'e');
  a.endpoint = std::move(endpoint);
  a.execution_spec_digest = std::string(64, '1');
  a.queued_execution_spec_digest = std::string(64, '2');
  a.local_capability_digest = std::string(64, '3');
  a.local_capability_mode = "FULL_ACCESS";
  a.mcp_snapshot_digest = std::string(64, '4');
  a.tool_snapshot_mode = "FULL_ACCESS";
  a.tool_snapshot_digest = std::string(64, '5');
  a.tenant_id = kTenantId;
  a.workspace_id = kWorkspaceId;
  a.model_provider = "GLM";
  a.model_profile = "GLM";
  a.model = kModel;
  a.work_item_id = std::string(kWorkItemId);
  a.local_capability_version = 7;
  std::string base = a.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  a.gateway_base_url = base + gateway_path(a);
  return a;
}

inline bool valid_digest_text(std::string_view text) { return valid_digest(text); }

// "/v1/tenants/{t}/workspaces/{w}"
inline std::string workspace_path() {
  return "/v1/tenants/" + std::string(kTenantId) + "/workspaces/" + std::string(kWorkspaceId);
}

// A broker state as `start` builds it, for driving the parser without a socket.
inline std::shared_ptr<BrokerState> memory_state() {
  auto state = std::make_shared<BrokerState>();
  state->upstream = *freeze_upstream(valid_authorization(), std::nullopt);
  state->model_path =
      "/" + std::string(64, 'n') + state->upstream.gateway_path + "/chat/completions";
  state->api_key = "dvbk_" + std::string(64, 'k');
  state->host = "127.0.0.1:4000";
  return state;
}

// Records every failure-log line of the process (the sink is installed once and kept).
class CapturedLog {
 public:
  static CapturedLog& instance() {
    static auto* log = [] {
      auto* created = new CapturedLog;
      install_model_egress_log_sink([created](const std::string& line) {
        std::lock_guard lock(created->mutex_);
        created->lines_.push_back(line);
      });
      return created;
    }();
    return *log;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The refusal summaries among failure-log lines, added up.
struct SummedRefusals {
  std::size_t records = 0;
  std::uint64_t total = 0;
  std::map<std::string, std::uint64_t> causes;
};

inline SummedRefusals summed_refusals(const std::vector<std::string>& lines) {
  SummedRefusals sum;
  for (const std::string& line : lines) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object() || record.value("event", "") != "model_egress_refusals") continue;
    ++sum.records;
    sum.total += record["count"].get<std::uint64_t>();
    for (const auto& [cause, count] : record["causes"].items()) {
      sum.causes[cause] += count.get<std::uint64_t>();
    }
  }
  return sum;
}

// A client socket connected to the broker, each read bounded by the tests' patience: the broker
// answers some connections only at its own read limit, which a busy machine may pass by seconds.
inline UniqueFd connect_to(const sockaddr_in& address) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval limit{static_cast<time_t>(dravon::testing::kPatience.count()), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return fd;
}

inline bool send_text(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the peer sends until it closes (or the read time-out). A read bounded by a time-out
// is never restarted after a signal: a SIGCHLD queued while the thread that spawned the child
// still had every signal blocked (inside posix_spawn) cuts it short, and is no end of the answer.
inline std::string read_all(int fd) {
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// One request, the whole answer.
inline std::string round_trip(const sockaddr_in& address, std::string_view request) {
  UniqueFd fd = connect_to(address);
  if (!fd) return "<connect failed>";
  send_text(fd.get(), request);
  return read_all(fd.get());
}

// True once the broker has read everything this client sent: the server side of the connection
// holds no unread bytes (Linux /proc/net/tcp). Shows that a connection thread sits in its read.
inline bool server_read_everything(int client_fd) {
  sockaddr_in mine{};
  socklen_t length = sizeof mine;
  sockaddr_in peer{};
  socklen_t peer_length = sizeof peer;
  if (::getsockname(client_fd, reinterpret_cast<sockaddr*>(&mine), &length) != 0 ||
      ::getpeername(client_fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
    return false;
  }
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto port_of = [](const std::string& address) {
      return static_cast<std::uint16_t>(
          std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (port_of(local) == ntohs(peer.sin_port) && port_of(remote) == ntohs(mine.sin_port)) {
      return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0;
    }
  }
  return false;
}

// The status code of an answer ("HTTP/1.1 401 …" -> 401), 0 when there is none.
inline int status_of(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(std::string(answer.substr(9, 3)));
}

}  // namespace dravon::egress_broker::test
