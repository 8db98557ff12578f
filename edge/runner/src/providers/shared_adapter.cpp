#include "providers/shared_adapter.hpp"

#include <signal.h>

#include <array>
#include <utility>
#include <variant>

#include "base/utf8.hpp"
#include "providers/agents/antigravity.hpp"
#include "providers/agents/claude_code.hpp"
#include "providers/agents/codebuddy.hpp"
#include "providers/agents/codex.hpp"
#include "providers/agents/command_line.hpp"
#include "providers/agents/copilot_cli.hpp"
#include "providers/agents/cursor_agent.hpp"
#include "providers/agents/dv_agent.hpp"
#include "providers/agents/gemini.hpp"
#include "providers/agents/hermes.hpp"
#include "providers/agents/kimi.hpp"
#include "providers/agents/kiro_cli.hpp"
#include "providers/agents/openclaw.hpp"
#include "providers/agents/opencode.hpp"
#include "providers/agents/pi.hpp"
#include "providers/json_rpc.hpp"
#include "providers/trust.hpp"
#include "providers/version_probe.hpp"

namespace dravon::providers::adapter {

namespace {

constexpr std::array<std::string_view, 1> kDashVersion{"--version"};
constexpr std::array<std::string_view, 2> kAcpVersion{"acp", "--version"};
constexpr std::array<std::string_view, 2> kAgentVersion{"agent", "version"};

constexpr std::string_view kAnthropic = "ANTHROPIC_BASE_URL";
constexpr std::string_view kOpenAi = "OPENAI_BASE_URL";
constexpr std::string_view kGoogle = "GOOGLE_GEMINI_BASE_URL";
constexpr std::string_view kGeneric = "DRAVON_PROVIDER_ENDPOINT";

constexpr SharedAdapter record(ProviderKind kind, std::string_view executable,
                               std::span<const std::string_view> version_args,
                               std::string_view endpoint_env, ParseMode mode,
                               bool exit_zero_completes = false,
                               std::optional<std::string_view> prompt_argument = std::nullopt,
                               std::optional<std::string_view> session_log = std::nullopt) {
  SharedAdapter out;
  out.prompt_argument = prompt_argument;
  out.session_log_argument = session_log;
  out.executable = executable;
  out.version_args = version_args;
  out.endpoint_env = endpoint_env;
  out.kind = kind;
  out.parse_mode = mode;
  out.exit_zero_completes = exit_zero_completes;
  return out;
}

// The record with its provider module's builders and decoder.
constexpr SharedAdapter with_functions(SharedAdapter out, ArgumentsBuilder start_args,
                                       ArgumentsBuilder resume_args, StartInputBuilder start_input,
                                       ResumeInputBuilder resume_input, RecordDecoder decode) {
  out.start_args = start_args;
  out.resume_args = resume_args;
  out.start_input = start_input;
  out.resume_input = resume_input;
  out.decode = decode;
  return out;
}

// The record with the reader of the session id that its agent leaves in its log.
constexpr SharedAdapter with_session_from_log(SharedAdapter out, SessionFromLog reader) {
  out.session_from_log = reader;
  return out;
}

constexpr ParseMode kJson = ParseMode::kJsonLines;
constexpr ParseMode kAcp = ParseMode::kAcp;

constexpr std::array<SharedAdapter, 14> kRecords{
    with_functions(record(ProviderKind::kClaudeCode, "claude", kDashVersion, kAnthropic, kJson),
                   claude_code::start, claude_code::resume, claude_code::stream_input,
                   claude_code::resume_input, {claude_code::decode, claude_code::decode_message}),
    with_functions(record(ProviderKind::kCodeBuddy, "codebuddy", kDashVersion, kAnthropic, kJson),
                   codebuddy::start, codebuddy::resume, codebuddy::stream_input,
                   codebuddy::resume_input, {codebuddy::decode, codebuddy::decode_message}),
    with_functions(record(ProviderKind::kCodex, "codex", kDashVersion, kOpenAi, kJson),
                   codex::start, codex::resume, codex::start_input, codex::resume_input,
                   {codex::decode, codex::decode_message}),
    with_functions(record(ProviderKind::kCursorAgent, "cursor-agent", kDashVersion, kGeneric, kJson,
                          false, "-p"),
                   cursor_agent::start, cursor_agent::resume, command_line::no_input,
                   command_line::no_resume_input,
                   {cursor_agent::decode, cursor_agent::decode_message, cursor_agent::read_line}),
    with_functions(
        record(ProviderKind::kGemini, "gemini", kDashVersion, kGoogle, kJson, false, "-p"),
        gemini::start, gemini::resume, command_line::no_input, command_line::no_resume_input,
        {gemini::decode, gemini::decode_message}),
    with_functions(record(ProviderKind::kCopilotCli, "copilot", kDashVersion, kGeneric, kJson),
                   copilot_cli::start, copilot_cli::resume, raw_prompt, raw_resume_prompt,
                   {copilot_cli::decode, copilot_cli::decode_message}),
    with_functions(record(ProviderKind::kHermes, "hermes", kAcpVersion, kGeneric, kAcp),
                   hermes::start, hermes::resume, hermes::start_input, hermes::resume_input,
                   {hermes::decode, hermes::decode_message}),
    with_functions(record(ProviderKind::kKimi, "kimi", kDashVersion, kGeneric, kAcp), kimi::start,
                   kimi::resume, kimi::start_input, kimi::resume_input,
                   {kimi::decode, kimi::decode_message}),
    with_functions(record(ProviderKind::kKiroCli, "kiro-cli", kDashVersion, kGeneric, kAcp),
                   kiro_cli::start, kiro_cli::resume, kiro_cli::start_input, kiro_cli::resume_input,
                   {kiro_cli::decode, kiro_cli::decode_message}),
    with_functions(record(ProviderKind::kOpenClaw, "openclaw", kDashVersion, kGeneric, kAcp),
                   openclaw::start, openclaw::resume, openclaw::start_input, openclaw::resume_input,
                   {openclaw::decode, openclaw::decode_message}),
    with_functions(record(ProviderKind::kOpenCode, "opencode", kDashVersion, kGeneric, kJson, true),
                   opencode::start, opencode::resume, raw_prompt, raw_resume_prompt,
                   {opencode::decode, opencode::decode_message}),
    with_functions(
        record(ProviderKind::kPi, "pi", kDashVersion, kGeneric, kJson, true, "", "--session"),
        pi::start, pi::resume, command_line::no_input, command_line::no_resume_input,
        {pi::decode, pi::decode_message}),
    with_session_from_log(
        with_functions(record(ProviderKind::kAntigravity, "agy", kDashVersion, kGeneric,
                              ParseMode::kRawLines, true, "-p", "--log-file"),
                       antigravity::start, antigravity::resume, command_line::no_input,
                       command_line::no_resume_input, antigravity::decode),
        antigravity::session_from_log),
    with_functions(record(ProviderKind::kDvAgent, "dravon", kAgentVersion, kGeneric, kAcp),
                   dv_agent::start, dv_agent::resume, dv_agent::start_input, dv_agent::resume_input,
                   {dv_agent::decode, dv_agent::decode_message}),
};

std::unexpected<AdapterError> not_implemented() {
  return std::unexpected(AdapterError::invalid_config("提供商实现尚未提供"));
}

struct PreparedLaunch {
  std::vector<std::string> arguments;
  std::vector<std::filesystem::path> runtime_files;
};

// Steps shared by start and resume after the arguments are built: the step limit, the session
// file, the prompt on the command line.
std::expected<void, AdapterError> finish_arguments(const SharedAdapter& record,
                                                   const ProviderConfig& config,
                                                   const std::filesystem::path& workspace,
                                                   std::string_view execution_id,
                                                   std::string_view prompt, bool session_file,
                                                   PreparedLaunch& launch) {
  inject_agent_max_steps(record.kind, launch.arguments, config.agent_max_steps);
  if (session_file) {
    auto files = inject_session_log_argument(record.session_log_argument, launch.arguments,
                                             workspace, execution_id);
    if (!files) return std::unexpected(std::move(files.error()));
    launch.runtime_files = std::move(*files);
  }
  inject_prompt_argument(record.prompt_argument, launch.arguments, prompt);
  return {};
}

// Hands the request over to the launch; `Request` is a start or a resume request.
template <typename Request>
std::expected<std::unique_ptr<RunningProvider>, AdapterError> spawn(
    const SharedAdapter& record, Request& request, PreparedLaunch launch, std::string input,
    std::optional<std::string> session_id) {
  SpawnRequest spawn_request;
  spawn_request.detection = std::move(request.detection);
  spawn_request.workspace = std::move(request.workspace);
  spawn_request.execution_id = std::move(request.execution_id);
  spawn_request.arguments = std::move(launch.arguments);
  spawn_request.stdin_text = std::move(input);
  spawn_request.session_id = std::move(session_id);
  spawn_request.time_limit = request.timeout;
  spawn_request.endpoint = std::move(request.config.endpoint);
  spawn_request.mcp_servers = std::move(request.config.mcp_servers);
  spawn_request.runtime_files = std::move(launch.runtime_files);
  return spawn_provider(record.launch_profile(), std::move(spawn_request));
}

}  // namespace

LaunchProfile SharedAdapter::launch_profile() const {
  LaunchProfile profile;
  profile.kind = kind;
  profile.executable = std::string(executable);
  profile.endpoint_env = std::string(endpoint_env);
  profile.parse_mode = parse_mode;
  profile.decode = decode.line_decoder();
  return profile;
}

Detection SharedProviderAdapter::detect(const DetectionContext& context) const {
  return detect_executable(record_.kind, record_.executable, record_.version_args, context);
}

std::expected<void, AdapterError> SharedProviderAdapter::validate(
    const ProviderConfig& config) const {
  auto fresh = ProviderConfig::create(config.model, config.endpoint);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  auto with_servers = std::move(*fresh).with_mcp_servers(config.mcp_servers);
  if (!with_servers) return std::unexpected(std::move(with_servers.error()));
  return {};
}

std::expected<std::vector<std::string>, AdapterError> SharedProviderAdapter::list_models(
    const ProviderConfig& config) const {
  if (auto valid = validate(config); !valid) return std::unexpected(std::move(valid.error()));
  return std::vector<std::string>{};
}

// Everything checked before a start or a resume touches the workspace.
std::expected<void, AdapterError> SharedProviderAdapter::ready_to_launch(
    const ProviderConfig& config, const Detection& detection) const {
  if (!record_.implemented()) return not_implemented();
  if (auto valid = validate(config); !valid) return valid;
  return verify_detection(record_.kind, record_.executable, detection);
}

std::expected<std::unique_ptr<RunningProvider>, AdapterError> SharedProviderAdapter::start(
    StartRequest request) const {
  if (auto ready = ready_to_launch(request.config, request.detection); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  PreparedLaunch launch{record_.start_args(request.config.model, request.execution_id), {}};
  if (auto done = finish_arguments(record_, request.config, request.workspace.path,
                                   request.execution_id, request.prompt, true, launch);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  std::string input = record_.start_input(request.prompt, request.execution_id);
  return spawn(record_, request, std::move(launch), std::move(input), std::nullopt);
}

std::expected<std::unique_ptr<RunningProvider>, AdapterError> SharedProviderAdapter::resume(
    ResumeRequest request) const {
  if (auto ready = ready_to_launch(request.config, request.detection); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  const std::string prompt(request.prompt_text());
  // A person's answer makes the resume prompt as long as they wrote it. Where it travels as one
  // argument, it is held to the start prompt's limit rather than refused by the system at launch.
  if (record_.prompt_argument && prompt.size() > kMaxPromptBytes) {
    return std::unexpected(prompt_over_limit("恢复", prompt.size()));
  }
  PreparedLaunch launch{record_.resume_args(request.config.model, request.session_id), {}};
  // Pi's resume arguments already name its session file.
  const bool session_file = record_.kind != ProviderKind::kPi;
  if (auto done = finish_arguments(record_, request.config, request.workspace.path,
                                   request.execution_id, prompt, session_file, launch);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  std::string input = record_.resume_input(request.session_id, request.execution_id, prompt);
  std::string session = std::move(request.session_id);
  return spawn(record_, request, std::move(launch), std::move(input), std::move(session));
}

namespace {

// Moves the scripted exchange on by the answers a chunk held, which are then spent.
std::expected<void, AdapterError> advance_rpc_answers(RunningProvider& run,
                                                      std::vector<RpcResponse>& responses) {
  for (const RpcResponse& response : responses) {
    if (auto advanced = advance_rpc(run.rpc, response); !advanced) return advanced;
  }
  responses.clear();
  return {};
}

}  // namespace

std::expected<std::vector<ProviderEvent>, AdapterError> SharedProviderAdapter::parse(
    RunningProvider& run, std::string_view bytes) const {
  const LaunchProfile profile = record_.launch_profile();
  auto parsed = run.parse_state.parse(profile.decode, record_.parse_mode,
                                      record_.kind == ProviderKind::kClaudeCode, bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (auto advanced = advance_rpc_answers(run, parsed->responses); !advanced) {
    return std::unexpected(std::move(advanced.error()));
  }
  screen_parsed_events(run, parsed->events);
  return std::move(parsed->events);
}

namespace {

// What the end of a run adds to its last events once standard error is read to its end.
void explain_ending(const SharedAdapter& record, const RunningProvider& run,
                    std::vector<ProviderEvent>& events) {
  if (record.kind == ProviderKind::kCopilotCli) copilot_cli::explain_exit(events, run.stderr_bytes);
}

// The name a signal goes by, or nothing for one outside this list.
std::optional<std::string_view> signal_name(int number) {
  struct Named {
    int number;
    std::string_view name;
  };
  static constexpr std::array<Named, 15> kNames{{
      {SIGHUP, "SIGHUP"},
      {SIGINT, "SIGINT"},
      {SIGQUIT, "SIGQUIT"},
      {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"},
      {SIGABRT, "SIGABRT"},
      {SIGBUS, "SIGBUS"},
      {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"},
      {SIGUSR1, "SIGUSR1"},
      {SIGSEGV, "SIGSEGV"},
      {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"},
      {SIGALRM, "SIGALRM"},
      {SIGTERM, "SIGTERM"},
  }};
  for (const Named& named : kNames) {
    if (named.number == number) return named.name;
  }
  return std::nullopt;
}

// The message of an agent's failing exit: its standard error, or, when that says nothing and a
// signal ended the agent, which signal it was.
std::string exit_failure_message(int exit_status, std::optional<int> end_signal,
                                 std::string_view stderr_bytes) {
  std::string message = adapter::classify_error(exit_status, stderr_bytes).text;
  if (!end_signal || !utf8::trim(message).empty()) return message;
  const std::string number = std::to_string(*end_signal);
  const std::optional<std::string_view> name = signal_name(*end_signal);
  return std::string(kEndedBySignal) +
         (name ? std::string(*name) + "（" + number + "）" : number + " ") +
         std::string(kEndedBySignalEnd);
}

bool expired(const RunningProvider& run) {
  return run.time_limit && std::chrono::steady_clock::now() - run.started_at >= *run.time_limit;
}

// Whether an event carries nothing but the agent's text.
bool text_only(const ProviderEvent& event) {
  return std::holds_alternative<Output>(event) || std::holds_alternative<Thinking>(event) ||
         std::holds_alternative<Plan>(event) || std::holds_alternative<ProgressSummary>(event);
}

// A failure that a poll meets once it has gathered events: the agent's text among them is
// returned now and the failure by the next poll, so that what the agent wrote before it still
// reaches the platform. The rest goes as the failure would take it: a result, an approval or a
// tool call acted upon could decide the run otherwise than the failure does.
std::expected<std::vector<ProviderEvent>, AdapterError> fail_after(
    RunningProvider& run, std::vector<ProviderEvent>& gathered, AdapterError failure) {
  std::erase_if(gathered, [](const ProviderEvent& event) { return !text_only(event); });
  if (gathered.empty()) return std::unexpected(std::move(failure));
  run.pending_failure = std::move(failure);
  return std::move(gathered);
}

}  // namespace

std::expected<std::vector<ProviderEvent>, AdapterError> SharedProviderAdapter::poll(
    RunningProvider& run) const {
  using Kind = StreamMessage::Kind;
  if (run.pending_failure) {
    AdapterError failure = std::move(*run.pending_failure);
    run.pending_failure.reset();
    return std::unexpected(std::move(failure));
  }
  if (run.terminal_emitted) return std::vector<ProviderEvent>{};
  if (expired(run)) return timeout_terminal(run);
  std::vector<ProviderEvent> events = std::move(run.pending_events);
  run.pending_events.clear();

  if (run.permission_bridge) {
    auto approvals = run.permission_bridge->take_requests();
    if (!approvals) return std::unexpected(std::move(approvals.error()));
    for (ProviderEvent& event : *approvals) events.push_back(std::move(event));
  }

  // Only what is queued when the call starts: an agent that writes faster than its lines are
  // parsed must not keep the caller here. It is taken at once, so the reader, held by the full
  // channel, is woken once for all of it rather than once a chunk.
  std::vector<StreamMessage> messages;
  if (run.stdout_messages && !run.stdout_finished) {
    messages = run.stdout_messages->try_recv_up_to(kStreamChannelCapacity);
    if (run.bell) {
      std::size_t bytes = 0;
      for (const StreamMessage& message : messages) bytes += message.bytes.size();
      run.bell->taken(bytes);
    }
  }
  // The chunks' events are added to one list, made after the first chunk about as long as all of
  // them will need: lists of events grown or made chunk by chunk would ask the allocator for
  // large blocks again and again, and each such request scatters the small blocks kept for the
  // next lines' trees.
  ParseResult parsed;
  parsed.events = std::move(events);
  const LineDecoder decode = record_.decode.line_decoder();
  for (StreamMessage& message : messages) {
    if (expired(run)) return timeout_terminal(run);
    if (message.kind == Kind::kDrained) {
      run.stdout_drained = true;
      continue;
    }
    if (message.kind == Kind::kEof) {
      run.stdout_finished = true;
      // A last line without its line feed is a line all the same.
      if (!has_unterminated_line(run)) break;
      message.bytes = "\n";
    }
    if (message.kind == Kind::kLimitExceeded) {
      abort_and_cleanup(run);
      return fail_after(run, parsed.events, AdapterError::output_limit());
    }
    if (message.kind == Kind::kError) {
      return fail_after(run, parsed.events, AdapterError::execution("读取提供商输出失败"));
    }
    const std::size_t first_new = parsed.events.size();
    run.parse_state.held_back(message.held);
    auto ok = run.parse_state.parse_into(decode, record_.parse_mode,
                                         record_.kind == ProviderKind::kClaudeCode, message.bytes,
                                         std::chrono::steady_clock::now(), parsed);
    if (ok) ok = advance_rpc_answers(run, parsed.responses);
    if (expired(run)) return timeout_terminal(run);
    if (!ok) {
      abort_and_cleanup(run);
      return fail_after(run, parsed.events, std::move(ok.error()));
    }
    screen_parsed_events(run, parsed.events, first_new);
    if (&message == &messages.front()) {
      parsed.events.reserve(first_new + (parsed.events.size() - first_new) * messages.size());
    }
  }
  events = std::move(parsed.events);
  // The chunks' storage goes back to the reader.
  if (run.stdout_messages && !messages.empty()) {
    run.stdout_messages->give_back(std::move(messages));
  }
  const bool more_queued =
      run.stdout_messages && !run.stdout_finished && run.stdout_messages->queued() > 0;

  while (run.stderr_messages && !run.stderr_finished) {
    auto message = run.stderr_messages->try_recv();
    if (!message) break;
    if (run.bell) run.bell->taken(message->bytes.size());
    if (message->kind == Kind::kChunk) {
      run.stderr_bytes += message->bytes;
    } else if (message->kind == Kind::kEof) {
      run.stderr_finished = true;
    } else if (message->kind == Kind::kDrained) {
      run.stderr_drained = true;
    } else if (message->kind == Kind::kLimitExceeded) {
      (void)terminate_process(run);
      cleanup_runtime_files(run.runtime_files);
      return fail_after(run, events, AdapterError::output_limit());
    } else {
      return fail_after(run, events, AdapterError::execution("读取提供商错误输出失败"));
    }
  }

  if (run.parse_state.terminal) {
    // The agent has reported its result. Its standard error counts as far as the pipe holds now,
    // measured before its group is ended: a limit passed by then decides the run, however the
    // two streams happened to be read; what a process it left writes later is not counted.
    if (run.drain) run.drain->ask();
    if (auto settled = settle_process(run); !settled) {
      return fail_after(run, events, std::move(settled.error()));
    }
    if (auto finished = finish_stderr(run);
        !finished && finished.error() == AdapterError::output_limit()) {
      cleanup_runtime_files(run.runtime_files);
      return fail_after(run, events, std::move(finished.error()));
    }
    run.terminal_emitted = true;
    explain_ending(record_, run, events);
    return events;
  }
  if (expired(run)) return timeout_terminal(run);
  // The exit is looked at once the output is read to its current end, as the finishing step
  // only waits a moment for what is left.
  if (more_queued || !run.process) return events;
  auto status = run.process->try_wait();
  // The tree's failure already says what failed (the status check, or the run's keeper).
  if (!status) return fail_after(run, events, AdapterError::execution(status.error().message));
  if (!*status) return events;
  const int exit_status = **status;
  const std::optional<int> end_signal = run.process->end_signal();
  run.terminal_emitted = true;
  if (auto finished = finish_stdout(run, record_.launch_profile(), events); !finished) {
    return fail_after(run, events, std::move(finished.error()));
  }
  if (auto finished = finish_stderr(run); !finished) {
    return fail_after(run, events, std::move(finished.error()));
  }
  if (run.model_broker && run.model_broker->has_database_host()) {
    if (auto settled = settle_process(run); !settled) {
      return fail_after(run, events, std::move(settled.error()));
    }
  } else {
    stop_permission_bridge(run);
    if (auto stopped = stop_model_egress_broker(run); !stopped) {
      return fail_after(run, events, std::move(stopped.error()));
    }
  }
  if (run.parse_state.terminal) {
    explain_ending(record_, run, events);
    return events;
  }
  if (exit_status == 0 && record_.exit_zero_completes) {
    if (record_.session_from_log != nullptr && !run.runtime_files.empty()) {
      if (auto session = record_.session_from_log(run.runtime_files.front())) {
        auto event = started(std::move(*session));
        if (!event) return fail_after(run, events, std::move(event.error()));
        events.push_back(std::move(*event));
      }
    }
    if (run.turn_failure) {
      events.emplace_back(std::move(*run.turn_failure));
      return events;
    }
    events.emplace_back(Completed{});
    cleanup_runtime_files(run.runtime_files);
    return events;
  }
  if (exit_status != 0) {
    events.emplace_back(Failed{"provider_exit_" + std::to_string(exit_status),
                               exit_failure_message(exit_status, end_signal, run.stderr_bytes)});
    return events;
  }
  events.emplace_back(Failed{"provider_missing_terminal", "提供商退出前未输出终态"});
  return events;
}

std::expected<void, AdapterError> SharedProviderAdapter::cancel(RunningProvider& run) const {
  if (run.terminated) return std::unexpected(AdapterError::already_cancelled());
  if (auto stopped = terminate_process(run); !stopped) {
    return std::unexpected(std::move(stopped.error()));
  }
  cleanup_runtime_files(run.runtime_files);
  return {};
}

std::expected<void, AdapterError> SharedProviderAdapter::respond_approval(
    RunningProvider& run, std::uint64_t request_id, std::optional<std::string_view> option,
    bool approved) const {
  return adapter::respond_approval(run, record_.kind, request_id, option, approved);
}

std::expected<bool, AdapterError> SharedProviderAdapter::respond_approval_denial(
    RunningProvider& run, std::uint64_t request_id, std::string_view status,
    std::string_view reason) const {
  return adapter::respond_approval_denial(run, record_.kind, request_id, status, reason);
}

UsageTotals SharedProviderAdapter::collect_usage(const std::vector<ProviderEvent>& events) const {
  return adapter::collect_usage(events);
}

ClassifiedError SharedProviderAdapter::classify_error(std::int32_t exit_code,
                                                      std::string_view stderr_bytes) const {
  return adapter::classify_error(exit_code, stderr_bytes);
}

}  // namespace dravon::providers::adapter

namespace dravon::providers {

std::span<const adapter::SharedAdapter> provider_records() { return adapter::kRecords; }

std::vector<std::unique_ptr<adapter::ProviderAdapter>> required_adapters() {
  std::vector<std::unique_ptr<adapter::ProviderAdapter>> adapters;
  adapters.reserve(adapter::kRecords.size());
  for (const adapter::SharedAdapter& record : adapter::kRecords) {
    adapters.push_back(std::make_unique<adapter::SharedProviderAdapter>(record));
  }
  return adapters;
}

}  // namespace dravon::providers
