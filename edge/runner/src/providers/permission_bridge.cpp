#include "providers/permission_bridge.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

#include "base/digest.hpp"
#include "base/fd_io.hpp"
#include "base/private_dir.hpp"
#include "base/utf8.hpp"
#include "providers/agent_environment.hpp"
#include "providers/approval_rules.hpp"

namespace dravon::providers::adapter {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long stop() waits for connection threads; each sees the stop at once.
constexpr auto kStopWait = 1s;

// One line, line feed included, of at most the limit; none when it grows beyond it, reading
// fails, the deadline passes or the bridge stops.
std::optional<std::string> read_request_line(int connection,
                                             std::chrono::steady_clock::time_point deadline,
                                             const WakePipe& stop) {
  std::string line;
  char buffer[8192];
  while (true) {
    if (stop.wait(connection, POLLIN, deadline) == 0) return std::nullopt;
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::nullopt;
    }
    if (n == 0) return line;
    const std::string_view got(buffer, static_cast<std::size_t>(n));
    const std::size_t newline = got.find('\n');
    line.append(got.substr(0, newline == std::string_view::npos ? got.size() : newline + 1));
    if (line.size() > kMaxBridgeLineBytes) return std::nullopt;
    if (newline != std::string_view::npos) return line;
  }
}

// The arguments of a request line that carries the bridge's token. Until then the connection
// waits among the unproven ones.
std::optional<json::Json> read_proven_arguments(int connection, BridgeContext& context) {
  const auto place = context.unproven.admit(connection);
  const auto line = read_request_line(
      connection, std::chrono::steady_clock::now() + context.request_limit, context.stop);
  if (!line) return std::nullopt;
  auto request = json::parse(*line);
  if (!request || !request->is_object()) return std::nullopt;
  const auto token = request->find("token");
  if (token == request->end() || !token->is_string() ||
      context.token.size() > kMaxBridgeTokenBytes ||
      !digest::constant_time_equals(token->get_ref<const std::string&>(), context.token)) {
    return std::nullopt;
  }
  const auto arguments = request->find("arguments");
  if (arguments == request->end()) return std::nullopt;
  return std::move(*arguments);
}

void serve_connection(UniqueFd connection, std::shared_ptr<BridgeContext> context) {
  try {
    handle_permission_connection(connection.get(), *context);
  } catch (...) {
    // Nothing may escape a connection thread; the prompt goes unanswered.
  }
  connection.reset();
  std::lock_guard lock(context->connections_mutex);
  --context->open_connections;
  context->connection_ended.notify_all();
}

// A thread for the connection, unless as many are open as allowed.
void dispatch(UniqueFd connection, const std::shared_ptr<BridgeContext>& context) {
  {
    std::lock_guard lock(context->connections_mutex);
    if (context->open_connections >= kMaxOpenPrompts) return;
    ++context->open_connections;
  }
  try {
    std::thread(serve_connection, std::move(connection), context).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(context->connections_mutex);
    --context->open_connections;
  }
}

// Sleeps in poll until a peer connects or the bridge stops, so an idle bridge costs nothing.
void accept_loop(UniqueFd listener, std::shared_ptr<BridgeContext> context) {
  while (true) {
    if (context->stop.wait(listener.get(), POLLIN, std::nullopt) == 0) return;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int accepted = ::accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length);
    if (accepted < 0) {
      // The peer that made the listener readable may have gone again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return;  // the listener closes with the thread
    }
    UniqueFd connection(accepted);
    ::fcntl(accepted, F_SETFD, FD_CLOEXEC);
    // The agent runs as the runner's own account; another account's processes, which can reach
    // any loopback port, and peers whose account cannot be told, are closed before they hold a
    // thread or a place among the unproven connections, so that their floods cannot keep the
    // agent's prompts waiting.
    if (loopback::screen_peer(accepted, peer) != loopback::PeerScreen::kAdmitted) continue;
    // macOS hands the listener's O_NONBLOCK to accepted sockets; the write time-out needs a
    // blocking one.
    const int flags = ::fcntl(accepted, F_GETFL);
    if (flags < 0 || ::fcntl(accepted, F_SETFL, flags & ~O_NONBLOCK) != 0) continue;
    dispatch(std::move(connection), context);
  }
}

std::string bridge_token(const sandbox::PreparedWorkspace& workspace,
                         std::string_view execution_id) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  std::string text = workspace.task_token.value_or("");
  text += '\0';
  text += workspace.traceparent;
  text += '\0';
  text += execution_id;
  text += '\0';
  text += std::to_string(::getpid());
  text += '\0';
  text += std::to_string(nanos);
  return digest::sha256_hex(text);
}

}  // namespace

std::pair<std::string, std::string> permission_summary(const json::Json& arguments) {
  std::string tool = "Claude 工具";
  if (arguments.is_object()) {
    for (const char* key : {"tool_name", "toolName"}) {
      const auto it = arguments.find(key);
      if (it != arguments.end() && it->is_string() &&
          !utf8::trim(it->get_ref<const std::string&>()).empty()) {
        tool = it->get<std::string>();
        break;
      }
    }
  }
  const json::Json* input = &arguments;
  if (arguments.is_object()) {
    if (const auto it = arguments.find("input"); it != arguments.end()) input = &*it;
  }
  std::string target = tool;
  if (input->is_object()) {
    for (const char* key : {"file_path", "path", "command", "url", "directory", "description"}) {
      const auto it = input->find(key);
      if (it == input->end() || !it->is_string()) continue;
      if (!utf8::trim(it->get_ref<const std::string&>()).empty()) target = it->get<std::string>();
      break;
    }
  }
  return {std::string(utf8::truncate_chars("claude/" + tool, kMaxBridgeActionChars)),
          truncate_utf8_bytes(target, kMaxBridgeTargetBytes)};
}

void handle_permission_connection(int connection, BridgeContext& context) {
  const timeval limit{5, 0};
  if (::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return;
  const auto arguments = read_proven_arguments(connection, context);
  if (!arguments) return;
  auto [action, target] = permission_summary(*arguments);
  bool task_scoped = false;
  if (context.dispatch_allowed && is_task_scoped_dispatch_comment(*arguments)) {
    task_scoped = true;
  } else if (context.attachment_workspace) {
    task_scoped = is_task_scoped_attachment_upload(*arguments, *context.attachment_workspace) ||
                  is_task_scoped_attachment_download(*arguments, *context.attachment_workspace);
  }
  auto [reply, decision] = channel::one_slot<bool>();
  channel::Sender<ExternalPermissionRequest> requests = context.requests;
  if (!requests.send({std::move(action), std::move(target), task_scoped, std::move(reply)})) return;
  // stop() drops every reply sender it can reach, which ends this wait with false; a request
  // sent after its sweep finds the stop already woken.
  bool granted = false;
  if (!context.stop.woken()) {
    auto value = decision.recv();
    granted = value.has_value() && *value;
  }
  (void)write_all(connection, granted ? "{\"granted\":true}\n" : "{\"granted\":false}\n");
}

std::expected<PermissionBridgeRuntime, AdapterError> PermissionBridgeRuntime::start(
    const sandbox::PreparedWorkspace& workspace, std::string_view execution_id,
    std::chrono::milliseconds request_limit) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (!listener ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), loopback::kListenBacklog) != 0) {
    return std::unexpected(
        AdapterError::execution("启动本机审批桥失败:" + error_number_text(errno)));
  }
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(
        AdapterError::execution("配置本机审批桥失败:" + error_number_text(errno)));
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(
        AdapterError::execution("读取本机审批桥地址失败:" + error_number_text(errno)));
  }
  PermissionBridgeRuntime runtime;
  runtime.server_.address = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  runtime.server_.token = bridge_token(workspace, execution_id);

  auto stop = WakePipe::create();
  if (!stop) {
    return std::unexpected(
        AdapterError::execution("配置本机审批桥失败:" + error_number_text(errno)));
  }
  auto context = std::make_shared<BridgeContext>(std::move(*stop));
  context->token = runtime.server_.token;
  context->request_limit = request_limit;
  bool squad_leader = false;
  bool has_work_item = false;
  for (const auto& [name, value] : workspace.environment) {
    squad_leader =
        squad_leader || (name == "DRAVON_TASK_MODE" && value == "SQUAD_LEADER_COORDINATION");
    has_work_item = has_work_item || (name == "DRAVON_WORK_ITEM_ID" && !value.empty());
  }
  context->dispatch_allowed = squad_leader && has_work_item;
  if (!context->dispatch_allowed && has_work_item) context->attachment_workspace = workspace.path;
  auto [sender, receiver] = channel::unbounded<ExternalPermissionRequest>();
  context->requests = std::move(sender);
  runtime.requests_.emplace(std::move(receiver));
  runtime.context_ = context;
  try {
    runtime.accept_thread_ = std::thread(accept_loop, std::move(listener), std::move(context));
  } catch (const std::system_error& e) {
    return std::unexpected(
        AdapterError::execution(std::string("启动本机审批线程失败:") + e.code().message()));
  }
#ifdef __APPLE__
#else
  // Linux thread names hold at most 15 bytes.
  ::pthread_setname_np(runtime.accept_thread_.native_handle(), "dravon-permissi");
#endif
  return runtime;
}

PermissionBridgeRuntime::~PermissionBridgeRuntime() { stop(); }

void PermissionBridgeRuntime::stop() {
  pending_.clear();
  // A runtime moved from has neither a context nor a live channel.
  if (context_) {
    context_->stop.wake();
    // Prompts sent and not yet taken hold their reply senders in the channel: dropped here,
    // their connections answer false at once.
    while (requests_ && requests_->try_recv()) {
    }
  }
  if (!config_file_.empty()) {
    std::error_code ignored;
    fs::remove(std::exchange(config_file_, {}), ignored);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  if (!context_) return;
  // Connection threads see the stop at once; any still running after the wait end on their
  // own, holding the context.
  std::unique_lock lock(context_->connections_mutex);
  context_->connection_ended.wait_for(lock, kStopWait,
                                      [&] { return context_->open_connections == 0; });
}

std::expected<fs::path, AdapterError> PermissionBridgeRuntime::write_mcp_config(
    std::string_view own_executable) {
  const auto failed = [](int error) {
    return std::unexpected(
        AdapterError::execution("写入本机审批桥配置失败:" + error_number_text(error)));
  };
  std::error_code error;
  // The token must stay in a folder where no other account may rename or replace the file.
  const auto directory = private_dir::temporary_folder();
  if (!directory) {
    return std::unexpected(AdapterError::execution("写入本机审批桥配置失败:" +
                                                   private_dir::describe(directory.error())));
  }
  std::string name = (*directory / "dravon-permission-XXXXXX.json").native();
  // A new file of mode 0600 under a name nobody else chose.
  UniqueFd file(::mkstemps(name.data(), 5));
  if (!file) return failed(errno);
  ::fcntl(file.get(), F_SETFD, FD_CLOEXEC);
  const std::string text = permission_mcp_config(own_executable, server_.address, server_.token);
  if (auto written = write_all(file.get(), text); !written) {
    fs::remove(name, error);
    return failed(written.error());
  }
  if (!config_file_.empty()) fs::remove(config_file_, error);
  config_file_ = name;
  return config_file_;
}

std::expected<std::vector<ProviderEvent>, AdapterError> PermissionBridgeRuntime::take_requests() {
  std::vector<ProviderEvent> events;
  if (!requests_) return events;
  while (true) {
    auto request = requests_->try_recv();
    if (!request) break;
    if (next_request_id == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(AdapterError::execution("Claude 审批请求编号已耗尽"));
    }
    const std::uint64_t id = next_request_id++;
    auto event = approval_with_id(request->action, request->target, id);
    if (!event) return std::unexpected(std::move(event.error()));
    std::get<Approval>(*event).task_scoped = request->task_scoped;
    pending_.emplace(id, std::move(request->reply));
    events.push_back(std::move(*event));
  }
  return events;
}

std::expected<bool, AdapterError> PermissionBridgeRuntime::answer(std::uint64_t request_id,
                                                                  bool approved) {
  const auto it = pending_.find(request_id);
  if (it == pending_.end()) return false;
  channel::Sender<bool> reply = std::move(it->second);
  pending_.erase(it);
  if (!reply.send(approved)) {
    return std::unexpected(AdapterError::execution("Claude 审批请求已结束，无法写回决定"));
  }
  return true;
}

}  // namespace dravon::providers::adapter
