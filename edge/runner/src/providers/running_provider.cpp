#include "providers/running_provider.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fd_io.hpp"
#include "base/os/os.hpp"
#include "providers/agent_environment.hpp"
#include "providers/approval_answers.hpp"
#include "providers/requests.hpp"
#include "providers/text_rules.hpp"
#include "providers/trust.hpp"

namespace dravon::providers::adapter {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void await_readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  (void)::poll(&entry, 1, -1);
}

void read_stream(UniqueFd pipe, std::optional<std::uint64_t> limit,
                 channel::Sender<StreamMessage> out, std::shared_ptr<DrainRequest> drain,
                 std::shared_ptr<OutputBell> bell) {
  // Sends a last message (the stream has ended, or the reading): the poll should see it now.
  const auto last = [&](StreamMessage::Kind kind) {
    (void)out.send({kind, {}});
    if (bell) bell->ring();
  };
  // Non-blocking, so that a wait for output also hears a drain request.
  const int flags = ::fcntl(pipe.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    last(StreamMessage::Kind::kError);
    return;
  }
  std::uint64_t total = 0;
  bool drained = drain == nullptr;
  // While a drain is under way: the bytes of what the pipe held when it was asked for still to
  // be read. Whatever is written later, by processes the agent left, cannot hold it back.
  bool draining = false;
  std::size_t owed = 0;
  std::chrono::nanoseconds held_last{0};
  while (true) {
    if (!drained && !draining && drain->asked.load(std::memory_order_acquire)) {
      int held = 0;
      if (::ioctl(pipe.get(), FIONREAD, &held) != 0 || held < 0) held = 0;
      draining = true;
      owed = static_cast<std::size_t>(held);
    }
    if (draining && owed == 0) {
      if (!out.send({StreamMessage::Kind::kDrained, {}})) return;
      drained = true;
      draining = false;
    }
    // Read straight into the chunk that is sent, in the storage of one the poll has finished
    // with when there is one: no allocation, no fresh pages, no free on the other thread.
    std::string chunk = out.reused().bytes;
    const std::size_t wanted = draining ? std::min(owed, kStreamChunkBytes) : kStreamChunkBytes;
    ssize_t n = 0;
    int error = 0;
    chunk.resize_and_overwrite(wanted, [&](char* bytes, std::size_t size) {
      n = ::read(pipe.get(), bytes, size);
      error = errno;
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    });
    if (n < 0 && error == EINTR) continue;
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
      if (draining) {
        owed = 0;  // the pipe held less than it said: all of it has been read
      } else if (drained) {
        await_readable(pipe.get());
      } else {
        (void)drain->wake.wait(pipe.get(), POLLIN, std::nullopt);
      }
      continue;
    }
    if (n < 0) {
      last(StreamMessage::Kind::kError);
      return;
    }
    if (n == 0) {
      last(StreamMessage::Kind::kEof);
      return;
    }
    if (draining) owed -= std::min(owed, static_cast<std::size_t>(n));
    if (limit) {
      total = saturating_add(total, static_cast<std::uint64_t>(n));
      if (total > *limit) {
        last(StreamMessage::Kind::kLimitExceeded);
        return;
      }
    }
    // A channel full of small chunks holds the reader, and the agent with it once the pipe
    // fills, until the pump's pause ends: meanwhile the reader looks at the pipe and rings for a
    // poll when a backlog builds up there.
    const auto offered = Clock::now();
    while (bell && !out.wait_writable_for(std::chrono::milliseconds(5)) &&
           (drain == nullptr || !drain->asked.load(std::memory_order_acquire))) {
      int queued = 0;
      if (::ioctl(pipe.get(), FIONREAD, &queued) != 0 ||
          static_cast<std::size_t>(std::max(queued, 0)) >= OutputBell::kBacklogBytes) {
        bell->ring();
        break;
      }
    }
    // Counted before the send, so that a poll never takes more than was counted.
    const std::size_t held = bell ? bell->handed(chunk.size()) : 0;
    if (!out.send({StreamMessage::Kind::kChunk, std::move(chunk), held_last})) {
      return;
    }
    held_last = Clock::now() - offered;
    if (held >= OutputBell::kBacklogBytes) bell->ring();
  }
}

std::optional<std::string> trusted_own_executable() {
  auto path = os::own_executable_path();
  if (!path || !path->starts_with('/')) return std::nullopt;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return *path;
}

}  // namespace

void OutputBell::ring() {
  {
    const std::lock_guard lock(mutex_);
    ringing_ = true;
  }
  rung_.notify_one();
}

void OutputBell::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  rung_.wait_for(lock, limit, [this] { return ringing_; });
  ringing_ = false;
}

std::size_t OutputBell::handed(std::size_t bytes) {
  return held_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
}

void OutputBell::taken(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

bool OutputBell::backlog() const { return held_.load(std::memory_order_relaxed) >= kBacklogBytes; }

std::expected<channel::Receiver<StreamMessage>, AdapterError> bounded_stream(
    UniqueFd pipe, std::optional<std::uint64_t> limit, std::shared_ptr<DrainRequest> drain,
    std::shared_ptr<OutputBell> bell) {
  auto [sender, receiver] = channel::bounded<StreamMessage>(kStreamChannelCapacity);
  try {
    std::thread(read_stream, std::move(pipe), limit, std::move(sender), std::move(drain),
                std::move(bell))
        .detach();
  } catch (const std::system_error& e) {
    return std::unexpected(
        AdapterError::execution("启动提供商输出读取线程失败：" + e.code().message()));
  }
  return std::move(receiver);
}

RunningProvider::~RunningProvider() {
  (void)terminate_process(*this);
  cleanup_runtime_files(runtime_files);
}

std::expected<std::unique_ptr<RunningProvider>, AdapterError> spawn_provider(
    const LaunchProfile& profile, SpawnRequest request) {
  // The time limit counts from the request, not from the end of a start that a busy machine
  // may slow: the agent never runs past the attempt's deadline by the time its start took.
  const auto requested_at = Clock::now();
  const sandbox::PreparedWorkspace& workspace = request.workspace;
  if (auto verified = workspace.verify_for_attempt(request.execution_id); !verified) {
    return std::unexpected(AdapterError::workspace_provenance(
        std::string(sandbox::workspace_verification_message(verified.error()))));
  }
  if (auto ok = validate_workspace_environment(workspace.environment); !ok) {
    return std::unexpected(ok.error());
  }
  if (profile.kind == ProviderKind::kDvAgent &&
      (!workspace.managed_execution || !workspace.verify_dv_agent_environment())) {
    return std::unexpected(
        AdapterError::invalid_request("Dravon Agent 托管环境与 Claim 冻结规格不一致"));
  }
  // Placeholders belong to the JSON-RPC scripts, whose builders keep them out of the prompt; any
  // other agent's input is its prompt or a line built from it, and a prompt spelling a
  // placeholder must not pull the MCP servers' credentials or the workspace path into it.
  const bool scripted = is_json_rpc_kind(profile.kind);
  std::string stdin_text = std::move(request.stdin_text);
  if (scripted) stdin_text = substitute_mcp_servers(std::move(stdin_text), request.mcp_servers);
  const Detection& detection = request.detection;
  if (!detection.path) {
    return std::unexpected(AdapterError::invalid_config("没有已检测的提供商可执行文件"));
  }
  if (!detection.trusted_root) {
    return std::unexpected(AdapterError::invalid_config("提供商受信目录缺失"));
  }
  if (!detection.search_directory) {
    return std::unexpected(AdapterError::invalid_config("提供商搜索目录缺失"));
  }
  if (auto ok = verify_detection(profile.kind, profile.executable, detection); !ok) {
    return std::unexpected(ok.error());
  }
  const std::optional<std::string> own_executable = trusted_own_executable();

  auto run = std::make_unique<RunningProvider>();
  std::vector<std::string> arguments = request.arguments;
  std::vector<std::string> display = request.arguments;
  const auto placeholders = permission_placeholder_positions(arguments);
  if (placeholders.size() > 1) {
    return std::unexpected(AdapterError::invalid_config("Claude 审批桥参数占位符数量无效"));
  }
  if (placeholders.size() == 1) {
    if (profile.kind != ProviderKind::kClaudeCode) {
      return std::unexpected(AdapterError::invalid_config("只有 Claude 可以使用本机审批桥"));
    }
    if (!own_executable) {
      return std::unexpected(
          AdapterError::invalid_config("Claude 本机审批桥缺少可信 Dravon CLI 入口"));
    }
    auto bridge = PermissionBridgeRuntime::start(workspace, request.execution_id);
    if (!bridge) return std::unexpected(std::move(bridge.error()));
    run->permission_bridge.emplace(std::move(*bridge));
    // A file only this account reads: an argument would show the token to every account.
    auto config = run->permission_bridge->write_mcp_config(*own_executable);
    if (!config) return std::unexpected(std::move(config.error()));
    arguments[placeholders[0]] = config->native();
    display[placeholders[0]] = std::string(kPermissionConfigHidden);
  }
  const EnvironmentList runner = runner_environment();
  auto broker = prepare_managed_dv_agent_broker(workspace, profile.kind, runner);
  if (!broker) return std::unexpected(std::move(broker.error()));
  run->model_broker = std::move(*broker);
  if (scripted) stdin_text = substitute_workspace(std::move(stdin_text), workspace.path);

  std::optional<BrokerEnvironment> broker_environment;
  if (run->model_broker) broker_environment = run->model_broker->environment();
  AgentEnvironmentInputs inputs;
  inputs.kind = profile.kind;
  inputs.search_directory = *detection.search_directory;
  inputs.trusted_root = *detection.trusted_root;
  inputs.runner = runner;
  inputs.own_executable = own_executable;
  inputs.workspace = &workspace;
  inputs.endpoint = request.endpoint;
  inputs.endpoint_env = profile.endpoint_env;
  inputs.broker = broker_environment ? &*broker_environment : nullptr;
  auto environment = compose_agent_environment(inputs);
  if (!environment) return std::unexpected(std::move(environment.error()));

  ChildCommand command;
  command.program = detection.path->native();
  command.arguments = std::move(arguments);
  // The directory verified above, through its descriptor: a folder put at its path since the
  // check is never where the agent starts.
  command.working_directory_fd = workspace.directory_fd();
  command.stdin_mode = Stdio::kPipe;
  command.stdout_mode = Stdio::kPipe;
  command.stderr_mode = Stdio::kPipe;
  std::vector<std::string> entries;
  for (const auto& [name, value] : *environment) entries.push_back(name + "=" + value);
  command.environment = std::move(entries);
  auto tree = process_tree::ProcessTree::spawn_command_internal(std::move(command));
  if (!tree) return std::unexpected(AdapterError::execution(tree.error().message));
  run->process.emplace(std::move(*tree));

  UniqueFd child_stdin = run->process->take_stdin();
  if (!child_stdin) return std::unexpected(AdapterError::execution("提供商标准输入管道缺失"));
  UniqueFd child_stdout = run->process->take_stdout();
  if (!child_stdout) return std::unexpected(AdapterError::execution("提供商标准输出管道缺失"));
  UniqueFd child_stderr = run->process->take_stderr();
  if (!child_stderr) return std::unexpected(AdapterError::execution("提供商错误输出管道缺失"));
  // The readers run before the script is written: an agent that writes a pipe's worth before it
  // reads its input must not hold the launch.
  auto wake = WakePipe::create();
  if (!wake) return std::unexpected(AdapterError::execution("启动提供商输出读取线程失败"));
  run->drain = std::make_shared<DrainRequest>(std::move(*wake));
  run->bell = std::make_shared<OutputBell>();
  auto out = bounded_stream(std::move(child_stdout), std::nullopt, run->drain, run->bell);
  if (!out) return std::unexpected(std::move(out.error()));
  run->stdout_messages.emplace(std::move(*out));
  auto err = bounded_stream(std::move(child_stderr), kMaxStderrBytes, run->drain, run->bell);
  if (!err) return std::unexpected(std::move(err.error()));
  run->stderr_messages.emplace(std::move(*err));

  const auto write_deadline = Clock::now() + request.time_limit.value_or(kDefaultRunTimeout);
  auto rpc = rpc_state(profile.kind, stdin_text, std::move(child_stdin), write_deadline);
  if (!rpc) return std::unexpected(std::move(rpc.error()));
  run->rpc = std::move(*rpc);
  run->parse_state.session_request = run->rpc.session_request;

  run->command_line.push_back(lossy_utf8(detection.path->native()));
  for (std::string& argument : display) run->command_line.push_back(std::move(argument));
  run->workspace_dir = workspace.path;
  run->started_at = requested_at;
  run->session_id = std::move(request.session_id);
  run->time_limit = request.time_limit;
  if (profile.kind == ProviderKind::kPi) {
    if (!request.runtime_files.empty()) {
      // Pi continues only from this file. Its name is an identifier a resume accepts, and the
      // agent runs in the workspace, where the name finds the file again.
      auto event = started(lossy_utf8(request.runtime_files.front().filename().native()));
      if (!event) return std::unexpected(std::move(event.error()));
      run->pending_events.push_back(std::move(*event));
    }
    // Pi's session file is its session: never removed.
  } else {
    if (profile.parse_mode == ParseMode::kRawLines) {
      auto event = started(request.execution_id);
      if (!event) return std::unexpected(std::move(event.error()));
      run->pending_events.push_back(std::move(*event));
    }
    run->runtime_files = std::move(request.runtime_files);
  }
  return run;
}

void screen_parsed_events(RunningProvider& run, std::vector<ProviderEvent>& events,
                          std::size_t first) {
  const auto kept = std::remove_if(events.begin() + static_cast<std::ptrdiff_t>(first),
                                   events.end(), [&run](ProviderEvent& event) {
                                     if (auto* ended = std::get_if<TurnEnded>(&event)) {
                                       run.turn_failure = std::move(ended->failure);
                                       return true;
                                     }
                                     if (const auto* started = std::get_if<Started>(&event)) {
                                       if (run.reported_session == started->session_id) return true;
                                       run.reported_session = started->session_id;
                                     }
                                     return false;
                                   });
  events.erase(kept, events.end());
}

bool output_waiting(const RunningProvider& run) {
  return !run.terminal_emitted && run.bell && run.bell->backlog();
}

void await_output(RunningProvider& run, std::chrono::milliseconds limit) {
  if (output_waiting(run)) return;
  if (run.bell) {
    run.bell->wait_for(limit);
  } else {
    std::this_thread::sleep_for(limit);
  }
}

bool has_unterminated_line(const RunningProvider& run) {
  return run.parse_state.partial.find_first_not_of(" \t\r") != std::string::npos;
}

namespace {

std::expected<void, AdapterError> read_chunk(RunningProvider& run, const LaunchProfile& profile,
                                             std::string_view bytes,
                                             std::vector<ProviderEvent>& events) {
  auto parsed = run.parse_state.parse(profile.decode, profile.parse_mode,
                                      profile.kind == ProviderKind::kClaudeCode, bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  for (const RpcResponse& response : parsed->responses) {
    if (auto ok = advance_rpc(run.rpc, response); !ok) return ok;
  }
  screen_parsed_events(run, parsed->events);
  for (ProviderEvent& event : parsed->events) events.push_back(std::move(event));
  return {};
}

}  // namespace

namespace {

// Reads the rest of one stream of an agent that has exited. All it wrote sits in the pipe by now:
// each chunk up to the reader's kDrained goes to `take`, however long taking it lasts. Then the
// end of the stream gets a moment; a process the agent left behind may hold the pipe open, and
// what it writes now is not the agent's: the reading ends without it, and that process ends with
// the run.
template <class Take>
std::expected<void, AdapterError> drain_stream(channel::Receiver<StreamMessage>& stream,
                                               DrainRequest* drain, bool& drained, bool& finished,
                                               const char* failed, Take take) {
  if (drain == nullptr) {
    drained = true;
  } else {
    drain->ask();
  }
  while (!drained) {
    auto message = stream.recv_until(Clock::now() + kHeldOutputWait);
    if (!message) {
      // A reader that is gone sent its last message before; one that stalls is not waited for
      // without end.
      if (message.error() == channel::RecvError::kDisconnected) finished = true;
      return {};
    }
    switch (message->kind) {
      case StreamMessage::Kind::kChunk:
        if (auto ok = take(message->bytes); !ok) return ok;
        break;
      case StreamMessage::Kind::kEof:
        finished = true;
        return {};
      case StreamMessage::Kind::kLimitExceeded:
        return std::unexpected(AdapterError::output_limit());
      case StreamMessage::Kind::kError:
        return std::unexpected(AdapterError::execution(failed));
      case StreamMessage::Kind::kDrained:
        drained = true;
        break;
    }
  }
  const auto deadline = Clock::now() + kDrainWait;
  while (auto message = stream.recv_until(deadline)) {
    if (message->kind != StreamMessage::Kind::kChunk) break;
  }
  finished = true;
  return {};
}

}  // namespace

std::expected<void, AdapterError> finish_stdout(RunningProvider& run, const LaunchProfile& profile,
                                                std::vector<ProviderEvent>& events) {
  if (run.stdout_finished || !run.stdout_messages) return {};
  auto drained =
      drain_stream(*run.stdout_messages, run.drain.get(), run.stdout_drained, run.stdout_finished,
                   "收敛提供商标准输出失败",
                   [&](std::string_view bytes) { return read_chunk(run, profile, bytes, events); });
  if (!drained) return drained;
  // A last line without its line feed is a line all the same.
  if (has_unterminated_line(run)) return read_chunk(run, profile, "\n", events);
  return {};
}

std::expected<void, AdapterError> finish_stderr(RunningProvider& run) {
  if (run.stderr_finished || !run.stderr_messages) return {};
  return drain_stream(*run.stderr_messages, run.drain.get(), run.stderr_drained,
                      run.stderr_finished, "收敛提供商标准错误失败",
                      [&](std::string_view bytes) -> std::expected<void, AdapterError> {
                        run.stderr_bytes += bytes;
                        return {};
                      });
}

namespace {

std::expected<void, AdapterError> end_process(RunningProvider& run, bool mark_terminated) {
  if (run.process) {
    auto report = run.process->terminate(kTerminationGrace);
    if (!report) return std::unexpected(AdapterError::execution(report.error().message));
    run.process.reset();
  }
  if (mark_terminated) run.terminated = true;
  stop_permission_bridge(run);
  return stop_model_egress_broker(run);
}

}  // namespace

std::expected<void, AdapterError> terminate_process(RunningProvider& run) {
  return end_process(run, true);
}

std::expected<void, AdapterError> settle_process(RunningProvider& run) {
  return end_process(run, false);
}

std::expected<void, AdapterError> stop_model_egress_broker(RunningProvider& run) {
  std::unique_ptr<ModelEgressBroker> broker = std::move(run.model_broker);
  if (!broker) return {};
  auto reported = broker->database_process_stopped();
  broker.reset();
  if (!reported) return std::unexpected(AdapterError::execution(reported.error()));
  return {};
}

void stop_permission_bridge(RunningProvider& run) {
  if (!run.permission_bridge) return;
  run.permission_bridge->stop();
  run.permission_bridge.reset();
}

std::vector<ProviderEvent> timeout_terminal(RunningProvider& run) {
  (void)terminate_process(run);
  (void)finish_stderr(run);
  run.terminal_emitted = true;
  return {Failed{"provider_timeout", "提供商执行超时"}};
}

void abort_and_cleanup(RunningProvider& run) {
  (void)terminate_process(run);
  cleanup_runtime_files(run.runtime_files);
}

void cleanup_runtime_files(const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

std::expected<void, AdapterError> respond_approval(RunningProvider& run, ProviderKind kind,
                                                   std::uint64_t request_id,
                                                   std::optional<std::string_view> option,
                                                   bool approved) {
  if (run.permission_bridge) {
    auto answered = run.permission_bridge->answer(request_id, approved);
    if (!answered) return std::unexpected(std::move(answered.error()));
    if (*answered) return {};
  }
  auto line = approval_answer_line(kind, request_id, option, approved);
  if (!line) return std::unexpected(std::move(line.error()));
  if (!run.rpc.stdin_fd) {
    return std::unexpected(AdapterError::execution("provider stdin 不可用,无法回写审批响应"));
  }
  if (auto written = write_all(run.rpc.stdin_fd.get(), *line + "\n"); !written) {
    return std::unexpected(
        AdapterError::execution("写回审批响应失败:" + error_number_text(written.error())));
  }
  return {};
}

std::expected<bool, AdapterError> respond_approval_denial(RunningProvider& run, ProviderKind kind,
                                                          std::uint64_t request_id,
                                                          std::string_view status,
                                                          std::string_view reason) {
  if (kind != ProviderKind::kDvAgent) return false;
  if (!run.rpc.stdin_fd) {
    return std::unexpected(AdapterError::execution("Provider 输入不可用，无法返回拒绝决定"));
  }
  const std::string line = approval_denial_line(request_id, status, reason) + "\n";
  if (auto written = write_all(run.rpc.stdin_fd.get(), line); !written) {
    return std::unexpected(
        AdapterError::execution("返回拒绝决定失败：" + error_number_text(written.error())));
  }
  return true;
}

std::expected<void, AdapterError> allow_e10_write(RunningProvider& run, std::string_view digest) {
  if (!run.model_broker) return std::unexpected(AdapterError::execution("E10 任务宿主不可用"));
  if (auto ok = run.model_broker->allow_e10_write(digest); !ok) {
    return std::unexpected(AdapterError::execution(ok.error()));
  }
  return {};
}

}  // namespace dravon::providers::adapter
