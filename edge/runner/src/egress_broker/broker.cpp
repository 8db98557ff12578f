#include "egress_broker/broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "base/digest.hpp"
#include "base/loopback_peer.hpp"
#include "base/proof_headers.hpp"
#include "base/proof_text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "egress_broker/connection.hpp"
#include "egress_broker/failure_log.hpp"
#include "lease/auto_approval.hpp"
#include "lease/knowledge.hpp"

namespace dravon::egress_broker {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 10ms;
constexpr auto kStopGrace = 2s;

// Causes of the refusals made before a connection is read.
constexpr std::string_view kRefusedNotLoopback = "peer_not_loopback";
constexpr std::string_view kRefusedOtherAccount = "peer_of_another_account";
constexpr std::string_view kRefusedOwnerUnknown = "peer_owner_unknown";
constexpr std::string_view kRefusedTooMany = "too_many_connections";
constexpr std::string_view kRefusedNoThread = "connection_thread_unavailable";

// Request bodies of up to 36 MiB live for one request each. glibc raises its mapping threshold
// after the first such buffer is freed, and later ones then come from the heap, where growing a
// string copies it and freed memory stays resident; a fixed threshold keeps every large buffer
// in its own mapping, grown in place and returned on free.
void keep_large_buffers_mapped() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
#endif
}

std::optional<std::string> bridge_variable() {
  const char* value = std::getenv("DRAVON_DESKTOP_BRIDGE_TOKEN");
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

std::string address_text(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

bool set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

struct Listener {
  UniqueFd fd;
  sockaddr_in address{};
};

std::expected<Listener, ModelEgressStartError> bind_listener() {
  const auto failed = std::unexpected(ModelEgressStartError::kBind);
#ifdef __APPLE__
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (fd && ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return failed;
#else
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
#endif
  if (!fd) return failed;
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), loopback::kListenBacklog) != 0 || !set_nonblocking(fd.get(), true)) {
    return failed;
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET || (ntohl(address.sin_addr.s_addr) >> 24) != 127 ||
      address.sin_port == 0) {
    return failed;
  }
  return Listener{std::move(fd), address};
}

void refuse(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Blocking, reads bounded by 10 s and writes by 30 s.
bool configure_connection(int fd) {
  const timeval read_limit{10, 0};
  const timeval write_limit{30, 0};
  if (!set_nonblocking(fd, false) ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit) != 0) {
    return false;
  }
  const int one = 1;
  // Each relayed chunk goes to the agent at once.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef __APPLE__
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) return false;
#endif
  return true;
}

void serve_connection(int raw, BrokerState& state) {
  try {
    UniqueFd connection(raw);
    if (configure_connection(connection.get())) {
      (void)handle_connection(std::move(connection), state);
    }
  } catch (...) {
    // Nothing may escape a connection thread; the connection is closed by now.
  }
}

// Serves its first connection, then waits for the next one until the broker stops. The count is
// given back under the lock, so the accept thread sees room and an idle thread together.
void connection_thread(int first, std::shared_ptr<BrokerState> state) {
  int connection = first;
  for (;;) {
    serve_connection(connection, *state);
    std::unique_lock lock(state->workers_mutex);
    state->open_connections.fetch_sub(1);
    ++state->idle_workers;
    state->work_ready.wait(
        lock, [&] { return state->stop.load() || !state->waiting_connections.empty(); });
    --state->idle_workers;
    if (state->waiting_connections.empty()) return;
    connection = state->waiting_connections.front();
    state->waiting_connections.pop_front();
  }
}

// Hands the connection to an idle thread, or starts one; false when no thread could start.
bool dispatch(int fd, const std::shared_ptr<BrokerState>& state) {
  {
    std::lock_guard lock(state->workers_mutex);
    if (state->idle_workers > state->waiting_connections.size()) {
      state->waiting_connections.push_back(fd);
      state->work_ready.notify_one();
      return true;
    }
  }
  try {
    std::thread(connection_thread, fd, state).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

int accept_connection(int listener, sockaddr_storage& peer) {
  socklen_t length = sizeof peer;
#ifdef __APPLE__
  const int fd = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  return ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
#endif
}

enum class AcceptOutcome { kConnection, kNothing, kRetry, kBackOff, kFatal };

AcceptOutcome classify_accept_error(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return AcceptOutcome::kNothing;
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
      return AcceptOutcome::kRetry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      // Out of descriptors or memory for now: a connection that ends frees them.
      return AcceptOutcome::kBackOff;
    default:
      return AcceptOutcome::kFatal;
  }
}

void accept_loop(UniqueFd listener, std::shared_ptr<BrokerState> state) {
#ifdef __APPLE__
  ::pthread_setname_np("dravon-model-egress-broker");
#endif
  while (!state->stop.load()) {
    pollfd waiting{listener.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(kPollInterval.count()));
    if (ready < 0 && errno != EINTR && errno != EAGAIN && errno != ENOMEM) break;
    write_due_refusals(*state);
    if (ready <= 0) continue;
    // Stopping wakes the loop with a connection of its own, closed at once: not a peer to count.
    if (state->stop.load()) break;

    sockaddr_storage peer{};
    const int fd = accept_connection(listener.get(), peer);
    if (fd < 0) {
      const AcceptOutcome outcome = classify_accept_error(errno);
      if (outcome == AcceptOutcome::kFatal) break;
      if (outcome == AcceptOutcome::kBackOff) std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    // The agent runs as the runner's own account. Another account's processes, which can reach
    // any loopback port, and peers whose account cannot be told, are turned away before they hold
    // a thread or a place among the connections still sending their head, so they cannot crowd
    // the agent out.
    if (const auto screen = loopback::screen_peer(fd, peer);
        screen != loopback::PeerScreen::kAdmitted) {
      refuse(fd);
      count_unproven_refusal(
          *state, screen == loopback::PeerScreen::kNotLoopback    ? kRefusedNotLoopback
                  : screen == loopback::PeerScreen::kOtherAccount ? kRefusedOtherAccount
                                                                  : kRefusedOwnerUnknown);
      continue;
    }
    // The slots are taken later, by proven requests (handle_connection): a peer that has not
    // sent its head holds none.
    if (state->open_connections.fetch_add(1) >= kMaxOpenConnections) {
      state->open_connections.fetch_sub(1);
      refuse(fd);
      count_unproven_refusal(*state, kRefusedTooMany);
      continue;
    }
    if (!dispatch(fd, state)) {
      // Only this connection is refused; the loop goes on.
      state->open_connections.fetch_sub(1);
      refuse(fd);
      count_unproven_refusal(*state, kRefusedNoThread);
    }
  }
  {
    // Idle connection threads end; busy ones end after their connection.
    std::lock_guard lock(state->workers_mutex);
    state->work_ready.notify_all();
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (state->open_connections.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Opens and closes a connection to the listener so the accept thread looks at the stop flag.
void wake(const sockaddr_in& address) {
#ifdef __APPLE__
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
#else
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
#endif
  if (!fd || !set_nonblocking(fd.get(), true)) return;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno == EINPROGRESS) {
    pollfd waiting{fd.get(), POLLOUT, 0};
    (void)::poll(&waiting, 1, 100);
  }
}

struct Credentials {
  std::string nonce;
  std::string api_key;
  std::string base_url;
  std::string model_path;
  std::string proof;
  std::optional<std::string> development_context;
  std::optional<std::string> development_context_proof;
};

Credentials derive_credentials(const FrozenUpstream& upstream, const std::string& address) {
  const auto& a = upstream.authorization;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());

  Credentials c;
  c.nonce = knowledge::sha256_hex(std::string(proof_headers::kBrokerNonce) + a.task_token + "\n" +
                                  a.task_id + "\n" + address + "\n" + std::to_string(nanos));
  c.api_key = std::string(proof_headers::kBrokerKeyPrefix) +
              digest::hmac_sha256_hex(
                  a.task_token, std::string(proof_headers::kBrokerKey) + c.nonce + "\n" + address);
  c.base_url = "http://" + address + "/" + c.nonce + upstream.gateway_path;
  c.model_path = "/" + c.nonce + upstream.gateway_path + "/chat/completions";

  proof_text::CanonicalText text(proof_headers::kBrokerProof);
  text.field("profile", "V2")
      .field("providerKind", "DvAgent")
      .field("agentProvider", "dravon-workspace")
      .field("endpoint", a.endpoint)
      .field("tenantId", a.tenant_id)
      .field("workspaceId", a.workspace_id)
      .field("taskId", a.task_id)
      .field("gatewayBaseUrl", a.gateway_base_url)
      .field("brokerBaseUrl", c.base_url)
      .field("brokerApiKey", c.api_key)
      .field("executionSpecDigest", a.execution_spec_digest)
      .field("queuedExecutionSpecDigest", a.queued_execution_spec_digest)
      .field("localCapabilityDigest", a.local_capability_digest)
      .field("localCapabilityVersion", std::to_string(a.local_capability_version))
      .field("localCapabilityMode", a.local_capability_mode)
      .field("modelProvider", a.model_provider)
      .field("modelProfile", a.model_profile)
      .field("model", a.model)
      .field("mcpSnapshotDigest", a.mcp_snapshot_digest)
      .field("toolSnapshotMode", a.tool_snapshot_mode)
      .field("toolSnapshotDigest", a.tool_snapshot_digest);
  if (a.auto_approval_grant) {
    if (auto grant_digest = auto_approval::digest(*a.auto_approval_grant)) {
      text.field("autoApprovalGrantDigest", *grant_digest);
    }
  }
  c.proof = text.hmac_hex(c.api_key);

  c.development_context = development_database::provider_context(a.development_context);
  if (c.development_context) {
    c.development_context_proof = proof_text::CanonicalText(proof_headers::kDevelopmentContextProof)
                                      .field("executionSpecDigest", a.execution_spec_digest)
                                      .field("context", *c.development_context)
                                      .hmac_hex(c.api_key);
  }
  return c;
}

}  // namespace

std::expected<ModelEgressBroker, ModelEgressStartError> ModelEgressBroker::start(
    ModelEgressAuthorization authorization) {
  return start_with_limits_for_tests(std::move(authorization), egress_transport::Limits{});
}

std::expected<ModelEgressBroker, ModelEgressStartError>
ModelEgressBroker::start_with_limits_for_tests(ModelEgressAuthorization authorization,
                                               const egress_transport::Limits& limits,
                                               std::chrono::milliseconds request_read_limit) {
  const auto variable = bridge_variable();
  auto upstream = freeze_upstream(std::move(authorization), variable);
  if (!upstream) return std::unexpected(upstream.error());
  auto listener = bind_listener();
  if (!listener) return std::unexpected(listener.error());
  keep_large_buffers_mapped();

  const std::string address = address_text(listener->address);
  Credentials credentials = derive_credentials(*upstream, address);
  ModelEgressEnvironment environment{
      .base_url = credentials.base_url,
      .api_key = credentials.api_key,
      .proof = std::move(credentials.proof),
      .development_context = std::move(credentials.development_context),
      .auto_approval_grant = upstream->authorization.auto_approval_grant,
      .development_context_proof = std::move(credentials.development_context_proof),
      .address = listener->address,
  };
  auto state = std::make_shared<BrokerState>();
  state->upstream = std::move(*upstream);
  state->model_path = std::move(credentials.model_path);
  state->api_key = std::move(credentials.api_key);
  state->host = address;
  state->limits = limits;
  state->request_read_limit = request_read_limit;

  std::thread accept_thread;
  try {
    accept_thread = std::thread(accept_loop, std::move(listener->fd), state);
  } catch (const std::system_error&) {
    return std::unexpected(ModelEgressStartError::kStart);
  }
  return ModelEgressBroker(std::move(environment), std::move(state), std::move(accept_thread));
}

ModelEgressBroker::ModelEgressBroker(ModelEgressEnvironment environment,
                                     std::shared_ptr<BrokerState> state, std::thread accept_thread)
    : environment_(std::move(environment)),
      state_(std::move(state)),
      accept_thread_(std::move(accept_thread)) {}

ModelEgressBroker& ModelEgressBroker::operator=(ModelEgressBroker&& other) noexcept {
  if (this != &other) {
    stop();
    environment_ = std::move(other.environment_);
    state_ = std::move(other.state_);
    accept_thread_ = std::move(other.accept_thread_);
  }
  return *this;
}

ModelEgressBroker::~ModelEgressBroker() { stop(); }

void ModelEgressBroker::stop() {
  if (!accept_thread_.joinable()) return;
  state_->stop.store(true);
  wake(environment_.address);
  accept_thread_.join();
  // Idle connection threads end once woken and drop their share of the state. Waiting for them
  // keeps the state's end on this thread instead of on one that may still run while the process
  // exits and its libraries clean up.
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (state_.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
}

std::expected<void, std::string> ModelEgressBroker::allow_e10_write(std::string digest) {
  state_->approved_e10_digests.insert(std::move(digest));
  return {};
}

bool ModelEgressBroker::has_database_host() const {
  std::lock_guard lock(state_->database_host_mutex);
  return state_->database_host.has_value();
}

std::expected<void, std::string> ModelEgressBroker::attach_database_host(
    development_database::DevelopmentDatabaseHost host) {
  std::lock_guard lock(state_->database_host_mutex);
  if (state_->database_host) return std::unexpected("开发数据库宿主已绑定");
  state_->database_host.emplace(std::move(host));
  return {};
}

std::expected<void, std::string> ModelEgressBroker::database_process_stopped() {
  std::lock_guard lock(state_->database_host_mutex);
  if (!state_->database_host) return {};
  return state_->database_host->finish_after_process_stop();
}

}  // namespace dravon::egress_broker
