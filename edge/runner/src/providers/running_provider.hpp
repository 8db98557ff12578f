#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/unique_fd.hpp"
#include "base/wake_pipe.hpp"
#include "process/process_tree.hpp"
#include "providers/adapter_error.hpp"
#include "providers/detection.hpp"
#include "providers/events.hpp"
#include "providers/json_rpc.hpp"
#include "providers/mcp_servers.hpp"
#include "providers/model_broker.hpp"
#include "providers/output_parser.hpp"
#include "providers/permission_bridge.hpp"
#include "sandbox/workspace.hpp"

// One running agent process: its launch, its two output readers, and the routines that end it.
namespace dravon::providers::adapter {

inline constexpr std::size_t kStreamChunkBytes = 8192;
inline constexpr std::size_t kStreamChannelCapacity = 8;
inline constexpr std::uint64_t kMaxStderrBytes = 65536;
// After the agent's exit: how long its output may take to end once all it wrote has been read (a
// process it left behind may hold the pipe open), and how long the reader may take to hand over
// what the pipe held (only a stalled machine gets near it).
inline constexpr std::chrono::milliseconds kDrainWait{250};
inline constexpr std::chrono::milliseconds kHeldOutputWait{30000};
inline constexpr std::chrono::milliseconds kTerminationGrace{250};

struct StreamMessage {
  // kDrained: everything the pipe held when a drain was asked for has been sent before it.
  enum class Kind : std::uint8_t { kChunk, kEof, kLimitExceeded, kError, kDrained };
  Kind kind = Kind::kEof;
  std::string bytes;  // kChunk: 1 to 8192 bytes
  // kChunk: how long the reader waited for the runner to take the chunk before this one, and so
  // how long the agent may have been kept from writing.
  std::chrono::nanoseconds held{0};
};

// Asks the readers of one run, once, to send what their pipes hold now and then kDrained.
struct DrainRequest {
  explicit DrainRequest(WakePipe pipe) : wake(std::move(pipe)) {}

  std::atomic<bool> asked{false};
  WakePipe wake;

  void ask() {
    asked.store(true, std::memory_order_release);
    wake.wake();
  }
};

// Output of one run that the readers have handed over and no poll has taken yet, and the bell
// they ring when its poll should come at once rather than after the pump's pause: a backlog has
// built up (the agent writes faster than it is read, and would soon wait for the runner), or a
// stream has ended. A trickle of small lines builds no backlog: it waits for the pause, and is
// taken in fewer, larger pieces.
class OutputBell {
 public:
  // Half of what the channels of one stream hold in full chunks.
  static constexpr std::size_t kBacklogBytes = kStreamChannelCapacity * kStreamChunkBytes / 2;

  void ring();
  // Returns once rung since the last wait, or after `limit`.
  void wait_for(std::chrono::milliseconds limit);
  // A reader hands over `bytes`; what is held now.
  std::size_t handed(std::size_t bytes);
  // A poll has taken `bytes`.
  void taken(std::size_t bytes);
  [[nodiscard]] bool backlog() const;

 private:
  std::mutex mutex_;
  std::condition_variable rung_;
  bool ringing_ = false;
  std::atomic<std::size_t> held_{0};
};

// Starts a reader thread over a child's pipe; it sends chunks until end of file, a read error,
// the limit (the chunk passing it is not sent) or a receiver that is gone, answers `drain`, and
// rings `bell` (when given) as OutputBell says.
[[nodiscard]] std::expected<channel::Receiver<StreamMessage>, AdapterError> bounded_stream(
    UniqueFd pipe, std::optional<std::uint64_t> limit, std::shared_ptr<DrainRequest> drain,
    std::shared_ptr<OutputBell> bell = nullptr);

// What launching and reading an agent needs of its provider record.
struct LaunchProfile {
  ProviderKind kind = ProviderKind::kDvAgent;
  std::string executable;
  std::string endpoint_env;
  ParseMode parse_mode = ParseMode::kJsonLines;
  LineDecoder decode;
};

struct SpawnRequest {
  Detection detection;
  sandbox::PreparedWorkspace workspace;
  std::string execution_id;
  std::vector<std::string> arguments;
  std::string stdin_text;
  std::optional<std::string> session_id;  // a resume's agent session
  std::optional<std::chrono::nanoseconds> time_limit;
  std::optional<std::string> endpoint;
  std::vector<McpServerConfig> mcp_servers;
  std::vector<std::filesystem::path> runtime_files;
};

struct RunningProvider {
  RunningProvider() = default;
  // Terminates the group and removes the per-run files.
  ~RunningProvider();
  RunningProvider(const RunningProvider&) = delete;
  RunningProvider& operator=(const RunningProvider&) = delete;

  std::optional<channel::Receiver<StreamMessage>> stdout_messages;
  std::optional<channel::Receiver<StreamMessage>> stderr_messages;
  std::shared_ptr<DrainRequest> drain;
  std::shared_ptr<OutputBell> bell;
  bool stdout_drained = false;  // kDrained seen on standard output
  bool stderr_drained = false;
  std::optional<PermissionBridgeRuntime> permission_bridge;
  std::vector<std::string> command_line;  // display form, the bridge configuration hidden
  std::filesystem::path workspace_dir;
  std::string stderr_bytes;
  RpcState rpc;
  ParseState parse_state;
  std::vector<ProviderEvent> pending_events;
  // A failure met by a poll after the agent's text that poll had read: the text goes out first,
  // and the next poll reports the failure.
  std::optional<AdapterError> pending_failure;
  std::vector<std::filesystem::path> runtime_files;
  std::optional<std::string> session_id;
  std::optional<std::string> reported_session;  // the last session the run reported
  // The failure of the agent's last model turn, when the agent prints no ending of its own.
  std::optional<Failed> turn_failure;
  std::unique_ptr<ModelEgressBroker> model_broker;
  std::optional<process_tree::ProcessTree> process;
  std::chrono::steady_clock::time_point started_at;
  std::optional<std::chrono::nanoseconds> time_limit;
  bool terminated = false;
  bool stdout_finished = false;
  bool stderr_finished = false;
  bool terminal_emitted = false;
};

// Re-checks the workspace and the executable, prepares arguments, environment and standard
// input, starts the agent in its own process group with its readers, and writes its script.
[[nodiscard]] std::expected<std::unique_ptr<RunningProvider>, AdapterError> spawn_provider(
    const LaunchProfile& profile, SpawnRequest request);

// Takes the turn endings out of freshly parsed events, those from `first` on (the last one's
// failure is kept), and drops a session the run has already reported, so each is pinned once.
void screen_parsed_events(RunningProvider& run, std::vector<ProviderEvent>& events,
                          std::size_t first = 0);
// Whether a backlog of the agent's output waits for a poll (see OutputBell).
[[nodiscard]] bool output_waiting(const RunningProvider& run);
// The pause between two polls: none while output waits, else until a reader rings the run's
// bell or `limit` has passed.
void await_output(RunningProvider& run, std::chrono::milliseconds limit);
// Whether standard output holds a line that the agent did not end with a line feed.
[[nodiscard]] bool has_unterminated_line(const RunningProvider& run);
[[nodiscard]] std::expected<void, AdapterError> finish_stdout(RunningProvider& run,
                                                              const LaunchProfile& profile,
                                                              std::vector<ProviderEvent>& events);
[[nodiscard]] std::expected<void, AdapterError> finish_stderr(RunningProvider& run);
[[nodiscard]] std::expected<void, AdapterError> terminate_process(RunningProvider& run);
[[nodiscard]] std::expected<void, AdapterError> settle_process(RunningProvider& run);
[[nodiscard]] std::expected<void, AdapterError> stop_model_egress_broker(RunningProvider& run);
[[nodiscard]] std::vector<ProviderEvent> timeout_terminal(RunningProvider& run);
void abort_and_cleanup(RunningProvider& run);
void cleanup_runtime_files(const std::vector<std::filesystem::path>& paths);
void stop_permission_bridge(RunningProvider& run);

// The answer to an agent's permission request: to the bridge's waiting prompt, or one line in the
// agent's protocol on its standard input.
[[nodiscard]] std::expected<void, AdapterError> respond_approval(
    RunningProvider& run, ProviderKind kind, std::uint64_t request_id,
    std::optional<std::string_view> option, bool approved);
// The DV agent's "go on without it"; false (nothing written) for every other kind.
[[nodiscard]] std::expected<bool, AdapterError> respond_approval_denial(RunningProvider& run,
                                                                        ProviderKind kind,
                                                                        std::uint64_t request_id,
                                                                        std::string_view status,
                                                                        std::string_view reason);
[[nodiscard]] std::expected<void, AdapterError> allow_e10_write(RunningProvider& run,
                                                                std::string_view digest);

}  // namespace dravon::providers::adapter
