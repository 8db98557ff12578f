#include "daemon/task_worker.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "base/fd_io.hpp"
#include "base/installation_mark.hpp"
#include "base/log_time.hpp"
#include "base/os/os.hpp"
#include "base/private_dir.hpp"
#include "base/text_forms.hpp"
#include "base/wake_pipe.hpp"
#include "bridges/runtime_handoff.hpp"
#include "core/render.hpp"
#include "daemon/claim_gate.hpp"
#include "daemon/claim_preparation.hpp"
#include "daemon/daemon_codes.hpp"
#include "daemon/daemon_commands.hpp"
#include "daemon/daemon_files.hpp"
#include "daemon/daemon_log.hpp"
#include "daemon/execution_health.hpp"
#include "daemon/heartbeat.hpp"
#include "daemon/model_broker_starter.hpp"
#include "daemon/platform_client.hpp"
#include "daemon/tool_inventory.hpp"
#include "egress_broker/failure_log.hpp"
#include "execution/driver.hpp"
#include "execution/message_spill.hpp"
#include "execution/pump.hpp"
#include "execution/running_attempts.hpp"
#include "net/curl_library.hpp"
#include "process/process_tree.hpp"
#include "sandbox/workspace_removal.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;
using executor::DetectedTool;
using executor::ExecutorConfig;
using executor::ExecutorState;
using executor::LogFunction;
using Clock = std::chrono::steady_clock;

constexpr auto kRecoveryInterval = std::chrono::seconds(2);
constexpr auto kRescanInterval = std::chrono::seconds(60);
constexpr auto kShutdownWait = std::chrono::seconds(10);
// A stopping execution keeps delivering its decided result within a window counted from the stop,
// which its pump sees within a pass (its reports run beside it), and then releases its lease,
// waiting briefly for the answer; the worker's wait, counted from the same stop, outlasts all of
// it with a second to spare, so that the execution ends in order.
static_assert(kShutdownWait >= execution_loop::kStopDeliveryWindow +
                                   execution_loop::kStoppingReleaseWait + std::chrono::seconds(1));
constexpr auto kShutdownSlice = std::chrono::milliseconds(50);
// A stopping worker gives what its runs left behind this long to end on a TERM.
constexpr auto kOrphanGrace = std::chrono::milliseconds(250);
constexpr auto kOwnerCheckInterval = std::chrono::seconds(1);
constexpr std::string_view kDesktopComponent = "dravon-desktop-runtime";
constexpr std::string_view kDaemonComponent = "dravon-daemon";

// The one flag the signal handlers set. It must outlive every thread that may read it, and the
// handlers need a fixed address: made once per process and never destroyed.
std::shared_ptr<std::atomic<bool>>& process_stop_flag() {
  static auto* flag =
      new std::shared_ptr<std::atomic<bool>>(std::make_shared<std::atomic<bool>>(false));
  return *flag;
}
std::atomic<bool>* g_signal_stop = nullptr;

// The sleepers of the loop and the owner watchdog wait on this pipe rather than waking every so
// often to look at the stop flag: whoever sets the flag also wakes the pipe, and once a stop is
// asked for every wait returns at once. Made once per process, like the flag, and never closed.
WakePipe* g_wake = nullptr;

void make_wake_pipe() {
  if (g_wake != nullptr) return;
  if (auto made = WakePipe::create()) g_wake = new WakePipe(std::move(*made));
}

// Async-signal-safe.
void wake_sleepers() {
  if (g_wake != nullptr) g_wake->wake();
}

void request_stop(std::atomic<bool>& flag) {
  flag.store(true);
  wake_sleepers();
}

extern "C" void on_stop_signal(int) {
  if (g_signal_stop == nullptr) return;
  g_signal_stop->store(true);
  wake_sleepers();
}

// Sleeps until the deadline or until a stop is asked for, whichever comes first.
void sleep_until(const std::atomic<bool>& stop, Clock::time_point deadline) {
  while (!stop.load()) {
    const auto now = Clock::now();
    if (now >= deadline) return;
    if (g_wake == nullptr) {
      std::this_thread::sleep_for(deadline - now);
      continue;
    }
    // No descriptor of its own to watch: only the wake or the deadline ends the wait.
    (void)g_wake->wait(-1, 0, deadline);
  }
}

// Whether the worker was started with hang-ups ignored (`nohup`): it was asked to outlive its
// terminal.
bool hangups_ignored() {
  struct sigaction current {};
  return ::sigaction(SIGHUP, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

// Registered before anything else can take time, so a stop during start-up ends the worker in
// order instead of killing it; a reader that went away, or a file at the size limit the worker
// was started under, shows as a failed write (EPIPE, EFBIG), not a death. A hang-up (its terminal
// closed, its ssh session dropped) is a stop like any other, unless hang-ups were ignored when the
// worker started; so are the terminal's interrupt and quit. Children get the default dispositions
// back (see ChildProcess::spawn).
Result<void> register_stop_signals(std::atomic<bool>& flag) {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  // Without the pipe the sleeps still end at their deadlines, only a stop waits for them.
  make_wake_pipe();
  g_signal_stop = &flag;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // All before SIGTERM: once the worker takes SIGTERM it takes every stop it will take.
  if (!hangups_ignored() && ::sigaction(SIGHUP, &action, nullptr) != 0) {
    return std::unexpected(
        daemon_error(DaemonCode::kDaemonSignalFailed, "无法注册守护进程终止信号"));
  }
  // The quit key sits beside the interrupt key: it stops in order too, with no core file.
  for (const int interrupt : {SIGINT, SIGQUIT}) {
    if (::sigaction(interrupt, &action, nullptr) != 0) {
      return std::unexpected(
          daemon_error(DaemonCode::kDaemonSignalFailed, "无法注册守护进程中断信号"));
    }
  }
  if (::sigaction(SIGTERM, &action, nullptr) != 0) {
    return std::unexpected(
        daemon_error(DaemonCode::kDaemonSignalFailed, "无法注册守护进程终止信号"));
  }
  return {};
}

// The spill files that runs of an earlier worker of this installation left when it died: no run
// reads them again, and each could hold a whole outage's transcript.
void remove_left_spills(const LogFunction& log) {
  const auto root = executor::configured_workspaces_root();
  if (!root) return;
  const auto removed = execution_loop::remove_spills_of_gone_runners(*root);
  if (!removed) {
    log("未清理此前留下的消息暂存：" + removed.error());
  } else if (*removed > 0) {
    log("已清除此前的任务 Worker 留下的 " + std::to_string(*removed) + " 个消息暂存文件");
  }
}

// A stop ends the scan's probes and cuts the scan short.
std::vector<RunnerDetectedTool> scan_tools(bool handoff, const std::atomic<bool>& stop) {
  auto tools = detect_tools(&stop);
  if (handoff) {
    std::erase_if(tools,
                  [](const RunnerDetectedTool& tool) { return tool.protocol != kDvAgentProtocol; });
  }
  return tools;
}

std::vector<DetectedTool> executor_tools(const std::vector<RunnerDetectedTool>& tools) {
  std::vector<DetectedTool> result;
  for (const auto& tool : tools) {
    if (tool.health == "UNAVAILABLE") continue;
    result.push_back(DetectedTool{tool.protocol, tool.executablePath, tool.version});
  }
  return result;
}

// Watches the desktop application that owns this worker and stops the worker once the owner
// has been seen gone three times in a row.
void watch_owner(std::shared_ptr<std::atomic<bool>> stop, std::uint32_t owner) {
  const std::string pid = std::to_string(owner);
  unsigned dead = 0;
  bool uncertain_logged = false;
  while (!stop->load()) {
    switch (process_liveness(owner)) {
      case ProcessLiveness::Alive:
        dead = 0;
        uncertain_logged = false;
        break;
      case ProcessLiveness::Dead:
        if (dead < 2) {
          ++dead;
          break;
        }
        desktop_runtime_log_event("桌面宿主 PID " + pid +
                                  " 已连续三次确认退出，任务 Worker 正在停止");
        request_stop(*stop);
        return;
      case ProcessLiveness::Unknown:
        dead = 0;
        if (!uncertain_logged) {
          desktop_runtime_log_event("暂时无法确认桌面宿主 PID " + pid +
                                    " 是否存活，任务 Worker 将继续运行");
          uncertain_logged = true;
        }
        break;
    }
    sleep_until(*stop, Clock::now() + kOwnerCheckInterval);
  }
}

Result<void> remove_desktop_health_file() {
  const fs::path dir = DRAVON_TRY(config_dir());
  std::error_code ignored;
  fs::remove(dir / kDesktopHealthFile, ignored);
  return {};
}

Result<void> write_health(bool desktop, const std::vector<ExecutorState>& states,
                          const std::vector<std::optional<ExecutorConfig>>& slots,
                          HealthWrites& writes) {
  std::vector<ClaimHealth> facts;
  for (const auto& state : states) {
    facts.push_back(ClaimHealth{state.block_code->load(), state.last_success_millis->load(),
                                state.failures->load()});
  }
  const auto filled = std::make_unique<bool[]>(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) filled[i] = slots[i].has_value();
  const DaemonExecutionHealth health =
      summarize_execution_health(static_cast<std::uint32_t>(::getpid()), epoch_millis_now(), facts,
                                 std::span<const bool>(filled.get(), slots.size()));
  if (!writes.due(health)) return {};
  DRAVON_TRY_VOID(persist_execution_health(desktop, health));
  writes.written(health);
  return {};
}

struct WorkerSetup {
  bool desktop = false;
  std::optional<std::vector<runtime_handoff::RequesterRuntimeCredential>> credentials;
  std::optional<DeviceConfig> device;
  std::optional<dravon_contracts_client::ControlPlaneV1Client> platform;
  std::string runner_id;
  LogFunction log;
  LogFunction needs_action;
  std::uint64_t max_slots = 0;
  std::vector<RunnerDetectedTool> tools;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<std::uint64_t>> in_flight;
  std::shared_ptr<control_plane::RequestWindow> stop_window;
  std::optional<std::thread> owner_watchdog;
};

// The cycles, from the first until the stop flag is set.
void run_cycles(WorkerSetup& setup, std::vector<ExecutorState>& states,
                std::vector<std::optional<ExecutorConfig>>& slots) {
  const bool handoff = setup.credentials.has_value();
  const executor::ClaimFunction claim = executor::claim_and_execute;
  std::map<std::string, std::uint8_t> misses;
  auto last_scan = Clock::now();
  auto next_recovery = Clock::now() + kRecoveryInterval;
  std::size_t cursor = 0;
  std::uint32_t heartbeat_failures = 0;
  bool health_failed = false;
  HealthWrites health_writes(static_cast<std::uint64_t>(
      shortened_wait(kHealthRefreshVariable, std::chrono::milliseconds(kHealthRefreshMillis))
          .count()));
  ClaimGate gate(setup.log, setup.needs_action);
  while (!setup.stop->load()) {
    if (setup.device &&
        recover_missing_config_if_due(slots.front(), next_recovery, Clock::now(), *setup.device)) {
      setup.log("执行认领已自动恢复：本机将执行服务端分配的工作项");
    }
    if (Clock::now() - last_scan >= kRescanInterval) {
      setup.tools = reconcile_tool_scan(setup.tools, scan_tools(handoff, *setup.stop), misses);
      last_scan = Clock::now();
    }
    const std::vector<RunnerDetectedTool> judged = gate.judge_agents(setup.tools);
    std::vector<DetectedTool> offered = executor_tools(judged);
    std::vector<bool> filled;
    for (const auto& slot : slots) filled.push_back(slot.has_value());
    const bool any_blocked = std::any_of(states.begin(), states.end(), [](const ExecutorState& s) {
      return s.block_code->load() != executor::kNotBlocked;
    });
    const bool claims_enabled =
        std::find(filled.begin(), filled.end(), true) != filled.end() && !any_blocked;
    if (claims_enabled) gate.note_offered(judged);
    const bool any_claiming = std::any_of(
        states.begin(), states.end(), [](const ExecutorState& s) { return s.claiming->load(); });
    // The folders are judged again before each claim, not during one: a claim on its way already
    // passed.
    if (claims_enabled && !any_claiming && !offered.empty() && gate.folders_allow(Clock::now())) {
      if (const auto slot = next_claim_slot(filled, cursor)) {
        executor::tick(states[*slot], *slots[*slot], std::move(offered), setup.log, claim);
        cursor = (*slot + 1) % slots.size();
      }
    }
    if (any_blocked || handoff) {
      heartbeat_failures = 0;
    } else {
      const HeartbeatTarget target{*setup.platform, setup.runner_id, setup.device->runner_secret,
                                   setup.stop.get()};
      heartbeat_failures = send_heartbeat(
          target, build_heartbeat(judged, setup.max_slots, claims_enabled && gate.folders_safe()),
          states, heartbeat_failures, setup.log);
    }
    const bool written = write_health(setup.desktop, states, slots, health_writes).has_value();
    if (!written && !health_failed) setup.log("执行认领健康状态写入失败，桌面端将保持不可用状态");
    health_failed = !written;
    sleep_until_next_heartbeat(states.front(), heartbeat_sleep_seconds(heartbeat_failures));
  }
}

// Whether a claim of any configuration is still on its way: its request may still bring a lease,
// or its start confirmation be out, and that lease must go back before the worker exits.
bool any_claim_pending(const std::vector<ExecutorState>& states) {
  return std::any_of(states.begin(), states.end(),
                     [](const ExecutorState& state) { return state.claiming->load(); });
}

Result<std::string> shut_down(WorkerSetup& setup, const std::vector<ExecutorState>& states) {
  // The claims' requests still out end after a short grace for an answer on its way; a lease
  // that comes is released, and the wait below counts such claims as it counts runs.
  setup.stop_window->end_by(Clock::now() + execution_loop::kStoppingAnswerGrace);
  if (!setup.desktop) mark_worker_stopping(static_cast<std::uint32_t>(::getpid()));
  setup.log("本机任务 Worker 正在关闭：已停止领取并取消在途 Provider");
  const auto deadline = Clock::now() + kShutdownWait;
  const auto busy = [&] { return setup.in_flight->load() != 0 || any_claim_pending(states); };
  while (busy() && Clock::now() < deadline) {
    std::this_thread::sleep_for(kShutdownSlice);
  }
  if (!busy()) {
    setup.log("本机任务 Worker 已完成在途执行清理");
  } else {
    setup.log("本机任务 Worker 等待在途执行退出超时，父进程看门狗将继续清理孤儿进程");
  }
  // Each run's keeper ends what that run left; what other children left, or a keeper that was
  // killed, came to the worker and ends with it: once it is gone nothing could find it again.
  process_tree::end_adopted_orphans(kOrphanGrace);
  request_stop(*setup.stop);
  if (setup.owner_watchdog && setup.owner_watchdog->joinable()) setup.owner_watchdog->join();
  if (setup.desktop) DRAVON_TRY_VOID(remove_desktop_health_file());
  setup.log("本机任务 Worker 已停止");
  return std::string();
}

Result<std::string> run_worker(bool desktop, const std::shared_ptr<std::atomic<bool>>& stop) {
  WorkerSetup setup;
  setup.desktop = desktop;
  setup.stop = stop;
  auto handoff = runtime_handoff::consume_from_environment();
  if (!handoff) return std::unexpected(handoff.error());
  setup.credentials = std::move(*handoff);
  const bool handoff_mode = setup.credentials.has_value();
  if (desktop && !handoff_mode) {
    return std::unexpected(daemon_error(DaemonCode::kDesktopHandoffRequired));
  }
  if (!handoff_mode) {
    if (!DRAVON_TRY(clear_inactive_requester_runtime_marker()) && requester_runtime_marker()) {
      return std::unexpected(
          daemon_error(DaemonCode::kRuntimeHandoffRequired,
                       "Requester Runtime V2 必须由当前 Desktop 会话重新完成一次性交接"));
    }
    setup.device = DRAVON_TRY(load_config());
  }
  // What the agents start is found and ended through /proc: a view of another pid namespace would
  // let what a run leaves outlive it unseen, so such a worker does not start.
  if (const auto view = process_tree::check_process_view(); !view) {
    return std::unexpected(daemon_error(DaemonCode::kDaemonProcUnusable, view.error().message));
  }
  // Made now, as each work item would make it: one that cannot be made stops the start rather
  // than fails every item.
  DRAVON_TRY_VOID(make_workspaces_root());
  if (desktop) {
    DRAVON_TRY_VOID(remove_desktop_health_file());
    // Its log is opened now, as the device worker's is with its pid files: one that cannot be
    // written refuses the start.
    const fs::path dir = DRAVON_TRY(config_dir());
    DRAVON_TRY(secure_file(dir / kDesktopRuntimeLog, true));
  } else {
    const std::vector<runtime_handoff::RequesterRuntimeCredential> none;
    DRAVON_TRY_VOID(acquire_pid(handoff_mode ? *setup.credentials : none));
  }
  const auto own = os::own_executable_path();
  if (!own) {
    return std::unexpected(daemon_error(DaemonCode::kDaemonExecutableMissing));
  }
  if (!process_tree::configure_parent_watchdog(*own)) {
    return std::unexpected(daemon_error(DaemonCode::kDaemonWatchdogFailed));
  }
  // The keepers' marks name the folder of this installation's own state (its pid file and
  // configuration), so that a worker of another installation leaves what they mark alone; without
  // one, no mark is judged. The run marks of the workspaces name the same one.
  if (const auto state = config_dir()) {
    (void)installation_mark::configure(state->string());
  }
  // Where the system allows it, orphans that no run's keeper took in stay below the worker, so its
  // end can find them.
  (void)process_tree::adopt_orphaned_descendants();
  // What the runs of an earlier worker left when their keepers were killed and then that worker.
  process_tree::end_left_by_gone_keepers(kOrphanGrace);
  // What those runs, or runs that ended just before their worker was killed, left on disk. Their
  // leases are remembered: a claim answer handing one back is not run again under its fence.
  if (const auto root = executor::configured_workspaces_root()) {
    sandbox::remove_left_workspaces(*root, {}, [](std::string_view attempt, std::uint64_t fence) {
      execution_loop::AttemptMemory::of_process().left_by_earlier_worker(attempt, fence);
    });
  }
  // The machine state folder holds the workspaces unless the user named another root: one an
  // earlier version left open to other accounts is narrowed before any attempt runs.
  if (const auto state = machine_state_dir()) (void)private_dir::narrow(*state);
  if (setup.device) {
    // The loop itself waits for its heartbeat and local-skill reports: each ends as soon as the
    // worker stops, whatever the platform holds, so that the loop goes on to shut down (a stopping
    // worker has no use for their answers). They look at the stop only while they are out; the
    // claims' long poll watches the stop window, which costs an idle worker no wake-ups.
    auto cycle_window = std::make_shared<control_plane::RequestWindow>();
    cycle_window->follow(*stop, std::chrono::nanoseconds::zero());
    setup.platform.emplace(DRAVON_TRY(client(setup.device->server_url, std::move(cycle_window))));
    setup.runner_id = DRAVON_TRY(uuid(setup.device->runner_id)).str();
  }
  setup.log = desktop ? LogFunction(desktop_runtime_log_event) : LogFunction(log_event);
  setup.needs_action =
      desktop ? LogFunction(desktop_runtime_needs_action_event) : LogFunction(needs_action_event);
  egress_broker::install_model_egress_log_sink(
      [log = setup.log](const std::string& message) { log(message); });
  install_model_broker_starter();
  setup.log("本机任务 Worker 已启动（PID " + std::to_string(::getpid()) + "）");
  remove_left_spills(setup.log);
  // The attempts earlier workers of the installation settled, and from now on those this one
  // settles, kept beside the run marks: a claim answer handing one back again, after a restart or
  // a crash too, is not run again under its fence.
  if (const auto root = executor::configured_workspaces_root()) {
    execution_loop::AttemptMemory::of_process().keep_on_disk(*root, setup.log);
  }
  setup.max_slots = executor::configured_max_concurrent();
  setup.tools = scan_tools(handoff_mode, *stop);
  setup.in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
  setup.stop_window = std::make_shared<control_plane::RequestWindow>();
  const auto owner = DRAVON_TRY(embedded_task_runtime_owner_pid());
  if (owner) {
    try {
      setup.owner_watchdog.emplace([stop, pid = *owner] { watch_owner(stop, pid); });
      // The name is cut on systems with short thread names; it only helps a person reading.
      (void)::pthread_setname_np(setup.owner_watchdog->native_handle(),
                                 "dravon-desktop-owner-watchdog");
    } catch (const std::system_error&) {
      return std::unexpected(daemon_error(DaemonCode::kDesktopOwnerWatchdogFailed));
    }
  }
  const std::size_t count = handoff_mode ? setup.credentials->size() : 1;
  std::vector<ExecutorState> states;
  for (std::size_t i = 0; i < count; ++i) {
    states.push_back(ExecutorState::with_shared_runtime(setup.in_flight, stop, setup.stop_window));
  }
  std::vector<std::optional<ExecutorConfig>> slots;
  if (setup.device) {
    slots.push_back(executor::load_config(setup.device->server_url, setup.device->tenant_id,
                                          setup.device->runner_id, setup.device->runner_secret));
  } else {
    for (const auto& credential : *setup.credentials) {
      slots.push_back(executor::load_requester_runtime_config(credential));
    }
  }
  const auto filled =
      std::count_if(slots.begin(), slots.end(), [](const auto& slot) { return slot.has_value(); });
  if (filled == 0) {
    setup.log("执行认领暂未启用：运行凭据无效，任务 Worker 将按受控策略恢复");
  } else if (filled == 1) {
    setup.log("执行认领已启用：本机将执行服务端分配的工作项");
  } else {
    setup.log("执行认领已启用：本机任务 Worker 已加载 " + std::to_string(filled) +
              " 个 Electron 会话身份");
  }
  run_cycles(setup, states, slots);
  return shut_down(setup, states);
}

}  // namespace

Result<std::string> run_foreground(bool desktop) {
  // First of all: a stop at any instant of the start is a stop, never a death by the signal.
  const auto stop = process_stop_flag();
  DRAVON_TRY_VOID(register_stop_signals(*stop));
  // Before the hand-off is taken or anything is written: a folder another account may write is
  // never used, and a workspaces root or temporary folder that would be refused stops the start
  // rather than each work item.
  DRAVON_TRY_VOID(check_worker_folders());
  // Now, while this is the only thread: the worker talks to its server for its whole life.
  curl_library::load_before_threads();
  return run_worker(desktop, stop);
}

std::string foreground_error_line(const CliError& error, std::string_view component,
                                  std::string_view timestamp) {
  return "{\"code\":" + cli::json_string(error.code) +
         ",\"component\":" + cli::json_string(component) +
         ",\"level\":\"ERROR\",\"message\":" + cli::json_string(redact_log_message(error.message)) +
         ",\"timestamp\":" + cli::json_string(timestamp) + "}";
}

cli::CommandOutput foreground_result(const Result<std::string>& result, bool json,
                                     std::string_view component) {
  if (result) return {json ? success_envelope(*result) : *result, "", 0};
  const CliError& error = result.error();
  if (json) return {"", cli::render_error(error, true), error.exit};
  return {"", foreground_error_line(error, component, log_time::beijing_timestamp()), error.exit};
}

cli::CommandOutput finish_foreground(cli::CommandOutput output) {
  if (executor::running_claim_threads() == 0) return output;
  if (!output.stdout_text.empty()) (void)write_all(STDOUT_FILENO, output.stdout_text + "\n");
  if (!output.stderr_text.empty()) (void)write_all(STDERR_FILENO, output.stderr_text + "\n");
  std::_Exit(output.exit);
}

cli::CommandOutput foreground_command_result(bool json) {
  return finish_foreground(foreground_result(run_foreground(false), json, kDaemonComponent));
}

cli::CommandOutput desktop_runtime_result() {
  return finish_foreground(foreground_result(run_foreground(true), true, kDesktopComponent));
}

Result<std::optional<std::uint32_t>> embedded_task_runtime_owner_pid() {
  const auto embedded = environment("DRAVON_EMBEDDED_TASK_RUNTIME");
  if (!embedded || *embedded != "1") return std::nullopt;
  const auto text = environment("DRAVON_DESKTOP_OWNER_PID");
  const auto pid = text ? text_forms::parse_decimal<std::uint32_t>(*text) : std::nullopt;
  if (!pid || *pid == 0 || *pid == static_cast<std::uint32_t>(::getpid())) {
    return std::unexpected(daemon_error(DaemonCode::kDesktopOwnerPidInvalid));
  }
  return pid;
}

bool recover_missing_config_if_due(std::optional<ExecutorConfig>& slot,
                                   MonotonicTime& next_recovery, MonotonicTime now,
                                   const DeviceConfig& device) {
  if (slot || now < next_recovery) return false;
  next_recovery = now + kRecoveryInterval;
  slot = executor::load_config(device.server_url, device.tenant_id, device.runner_id,
                               device.runner_secret);
  return slot.has_value();
}

std::optional<std::size_t> next_claim_slot(const std::vector<bool>& filled, std::size_t cursor) {
  for (std::size_t step = 0; step < filled.size(); ++step) {
    const std::size_t index = (cursor + step) % filled.size();
    if (filled[index]) return index;
  }
  return std::nullopt;
}

void sleep_until_next_heartbeat(const ExecutorState& state, std::uint64_t seconds) {
  sleep_until(*state.stop, Clock::now() + std::chrono::seconds(seconds));
}

}  // namespace dravon::self_host
