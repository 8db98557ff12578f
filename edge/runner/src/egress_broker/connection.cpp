#include "egress_broker/connection.hpp"

#include <chrono>
#include <optional>
#include <variant>

#include "base/json.hpp"
#include "egress_broker/byte_source.hpp"
#include "egress_broker/failure_log.hpp"
#include "egress_broker/relay.hpp"
#include "egress_broker/routes.hpp"
#include "egress_broker/stable_error.hpp"

namespace dravon::egress_broker {

namespace {

// Any local account can connect: a head must be complete within this time, however its bytes are
// paced, or its connection is refused.
constexpr std::chrono::milliseconds kHeadReadLimit{3'000};

// One of the request slots, held while a proven request is served.
class Slot {
 public:
  explicit Slot(BrokerState& state) : state_(&state) {
    if (state.active_connections.fetch_add(1) >= kMaxConnections) release();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { release(); }
  [[nodiscard]] bool held() const { return state_ != nullptr; }

 private:
  void release() {
    if (state_ != nullptr) state_->active_connections.fetch_sub(1);
    state_ = nullptr;
  }
  BrokerState* state_;
};

// The head, checked up to its proof, while the connection waits among the unproven ones.
std::expected<RequestHead, LocalRequestError> read_head_unproven(int fd, BrokerState& state) {
  const auto place = state.unproven.admit(fd);
  SocketSource source(fd, kHeadReadLimit);
  return read_checked_head(source, state);
}

}  // namespace

std::string development_database_response(BrokerState& state, const DevelopmentDatabase& request) {
  json::Json answer;
  {
    // Held for the whole exchange: the host serves one request at a time.
    std::lock_guard lock(state.database_host_mutex);
    if (!state.database_host) {
      answer = {{"code", development_database::kHostFailed}, {"ok", false}};
    } else if (auto result = state.database_host->request(request.operation, request.arguments)) {
      answer = {{"ok", true}, {"result", std::move(*result)}};
    } else {
      answer = {{"code", result.error()}, {"ok", false}};
    }
  }
  const std::string body = json::dump_compact(answer);
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::expected<void, int> handle_connection(UniqueFd connection, BrokerState& state) {
  if (state.stop.load()) return {};
  const auto started = std::chrono::steady_clock::now();
  auto head = read_head_unproven(connection.get(), state);
  std::optional<Slot> slot;
  std::expected<LocalRequest, LocalRequestError> request = std::unexpected(LocalRequestError{});
  if (head) {
    slot.emplace(state);
    // Every slot busy: closed without an answer, as a connection beyond them always was.
    if (!slot->held()) return {};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        started + state.request_read_limit - std::chrono::steady_clock::now());
    SocketSource source(connection.get(), left);
    request = route_request(source, *head, state);
  } else {
    request = std::unexpected(head.error());
  }
  if (!request) {
    const LocalRequestError& error = request.error();
    // A peer that showed neither the key nor an issued capability is only counted: any local
    // process can be refused as fast as it connects.
    if (!head || !head->proven) {
      count_unproven_refusal(state, error.cause);
      return write_stable_error(connection.get(), error.status, kBrokerRejected);
    }
    const EgressFailure failure{
        .code = kBrokerRejected,
        .source =
            error.status == 503 ? "local_broker_transport" : "local_broker_request_validation",
        .stage = error.stage,
        .cause = error.cause,
        .http_status = error.status,
    };
    log_model_egress_failure(state, error.request_kind, failure,
                             std::chrono::steady_clock::now() - started);
    return write_stable_error(connection.get(), error.status, kBrokerRejected);
  }
  if (state.stop.load()) return write_stable_error(connection.get(), 503, kBrokerRejected);
  if (const auto* database = std::get_if<DevelopmentDatabase>(&*request)) {
    return send_all(connection.get(), development_database_response(state, *database));
  }
  return relay(connection.get(), *request, state);
}

}  // namespace dravon::egress_broker
