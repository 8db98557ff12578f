/*
 * Runs a Node child process beside a task and talks to it in JSON, one request line out and one
 * answer line back. Starting checks the context and the paths, spawns the child, hands its output
 * to a detached reader thread and sends a "configure" request before the host is given to the
 * caller. Later requests share one exchange routine, which writes to the child's input and waits
 * on a mutex-guarded queue that the reader fills. Answers carry no identifier and are matched by
 * order alone, so exchanges must run one at a time. A failed exchange leaves the host unusable.
 */
#include "process/development_database.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd_io.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"

namespace dravon::development_database {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kHostGrace{250};
constexpr std::uint64_t kMaxTimeoutMs = 2147483647;
constexpr std::string_view kCodePrefix = "DEVELOPMENT_";

}  // namespace

// Answers from the reader thread to the host; the thread holds its own reference.
struct AnswerChannel {
  // Guards the queue and both flags, which the reader thread and the host touch from different
  // threads.
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<json> values;
  // Set once the reader has stopped, so a waiting exchange can give up at once instead of sitting
  // out its deadline.
  bool sender_done = false;
  bool receiver_gone = false;
};

namespace {

// Sends one parsed line; false when the line is unusable or nobody listens any more.
bool deliver(AnswerChannel& channel, std::string_view line) {
  // Accepts CRLF line ends as well. An empty line is not skipped: it fails to parse, and that ends
  // the reader.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!utf8::is_valid(line)) return false;
  // The host is our own trusted child: its lines are plain JSON, where a repeated member keeps
  // its last value instead of ending the reader.
  auto value = dravon::json::parse(line, dravon::json::Duplicates::kKeepLast);
  if (!value) return false;
  // Parsing is done before the lock is taken, so a long answer does not hold up an exchange that
  // is checking the queue.
  std::lock_guard lock(channel.mutex);
  if (channel.receiver_gone) return false;
  channel.values.push_back(std::move(*value));
  channel.ready.notify_one();
  return true;
}

// Splits the child's output into lines, whatever the read boundaries. It stops at end of file, a
// read error or the first line that deliver refuses; after a refused line nothing more is read, so
// later exchanges fail.
void read_answers(UniqueFd output, std::shared_ptr<AnswerChannel> channel) {
  std::string pending;
  char buffer[8192];
  bool going = true;
  while (going) {
    ssize_t n = ::read(output.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A last line without a newline still counts when the child closes its output, but not after
      // a read error, where it may be cut short.
      if (n == 0 && !pending.empty()) deliver(*channel, pending);
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (!deliver(*channel, std::string_view(pending).substr(start, end - start))) {
        going = false;
        break;
      }
    }
    // Keeps only the unfinished tail. If a read brings one whole line and half of the next, start
    // is just past the newline and the half waits for the next read.
    pending.erase(0, start);
  }
  std::lock_guard lock(channel->mutex);
  channel->sender_done = true;
  channel->ready.notify_all();
}

bool usable_code(const json& code) {
  if (!code.is_string()) return false;
  const auto& text = code.get_ref<const std::string&>();
  // 12 is the length of the prefix, so the prefix alone already passes. Digits and lower case are
  // refused below: DEVELOPMENT_DB_DOWN is usable, DEVELOPMENT_E42 is not.
  if (text.size() < 12 || text.compare(0, kCodePrefix.size(), kCodePrefix) != 0) return false;
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}

// Containment by path components, both paths canonical.
bool is_inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::optional<std::uint64_t> request_timeout_ms(const json& database) {
  if (!database.is_object()) return std::nullopt;
  auto found = database.find("observationTimeoutMs");
  if (found == database.end()) return std::nullopt;
  auto observation = dravon::json::as_u64(*found);
  if (!observation || *observation == 0) return std::nullopt;
  // With observationTimeoutMs 5000 and three modules the factor is 8 + 6 = 14, giving 70000 ms. A
  // missing or non-array modules member leaves the factor at 8.
  std::uint64_t factor = 8;
  if (auto modules = database.find("modules"); modules != database.end() && modules->is_array()) {
    std::uint64_t extra = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(modules->size()), 2u, &extra) ||
        __builtin_add_overflow(factor, extra, &factor)) {
      return std::nullopt;
    }
  }
  std::uint64_t product = 0;
  // The overflow test has to come first, as a wrapped product could fall below the limit and pass
  // for a valid time-out.
  if (__builtin_mul_overflow(*observation, factor, &product) || product > kMaxTimeoutMs) {
    return std::nullopt;
  }
  return product;
}

std::optional<std::string> provider_context(const std::optional<std::string>& context) {
  if (!context) return std::nullopt;
  auto parsed = dravon::json::parse(*context);
  if (!parsed) return std::nullopt;
  if (parsed->is_object() && parsed->contains("database")) {
    // An invalid time-out becomes 0 here, while start refuses the same context. The whole member
    // is replaced, so none of its settings remain; the other members of the context pass through.
    const std::uint64_t timeout = request_timeout_ms((*parsed)["database"]).value_or(0);
    (*parsed)["database"] = json{{"kind", "RUNNER_HOST_V1"}, {"requestTimeoutMs", timeout}};
  }
  return dravon::json::dump_compact(*parsed);
}

std::expected<std::string, std::string> node_path(const fs::path& path) {
  const std::string& text = path.native();
  if (!utf8::is_valid(text)) return std::unexpected("Node 工作区路径不是有效 Unicode");
  return text;
}

std::expected<HostProcess, process_tree::ProcessTreeError> HostProcess::spawn(
    ChildCommand command) {
  auto tree = process_tree::ProcessTree::spawn_command_internal(std::move(command));
  if (!tree) return std::unexpected(std::move(tree.error()));
  return HostProcess(std::move(*tree));
}

void HostProcess::terminate() { (void)tree_.terminate(kHostGrace); }

DevelopmentDatabaseHost::DevelopmentDatabaseHost(HostProcess process, UniqueFd input,
                                                 std::shared_ptr<AnswerChannel> answers,
                                                 std::chrono::milliseconds timeout)
    : process_(std::move(process)),
      input_(std::move(input)),
      answers_(std::move(answers)),
      timeout_(timeout) {}

DevelopmentDatabaseHost::~DevelopmentDatabaseHost() {
  input_.reset();
  // Moving leaves the shared pointer null, and the process then belongs to the new object. Without
  // this check the next lines would dereference null.
  if (!answers_) return;  // moved from
  process_.terminate();
  std::lock_guard lock(answers_->mutex);
  // The reader may outlive this object. From here deliver refuses its lines, which ends the thread
  // instead of filling a queue that nobody empties.
  answers_->receiver_gone = true;
}

std::expected<std::optional<DevelopmentDatabaseHost>, std::string> DevelopmentDatabaseHost::start(
    std::string_view context, const fs::path& workspace, const fs::path& node,
    const fs::path& runtime_entry) {
  auto parsed = dravon::json::parse(context);
  if (!parsed) return std::unexpected("开发数据库上下文无效");
  // A context without a database is a success with an empty optional; callers must tell it apart
  // from an error.
  if (!parsed->is_object() || !parsed->contains("database")) {
    return std::optional<DevelopmentDatabaseHost>();
  }
  const json& database = (*parsed)["database"];
  auto timeout = request_timeout_ms(database);
  if (!timeout) return std::unexpected("开发数据库观察协议超时无效");

  // Links are resolved before the containment check below, so a link outside the workspace that
  // leads into it is judged by its target. The child is then started from these resolved paths.
  auto workspace_path = canonical_of(workspace);
  if (!workspace_path) return std::unexpected("开发工作区不存在");
  auto node_canonical = canonical_of(node);
  if (!node_canonical) return std::unexpected("受信 Node 不存在");
  auto entry = canonical_of(runtime_entry);
  if (!entry) return std::unexpected("受信 Runtime 不存在");
  const fs::path runtime_dir = entry->parent_path();
  std::error_code ec;
  if (runtime_dir.empty() || !fs::exists(runtime_dir, ec))
    return std::unexpected("Runtime 目录无效");
  auto script = canonical_of(runtime_dir / "worktree/development-database-host.js");
  if (!script) return std::unexpected("开发数据库宿主产物未构建");

  if (is_inside(*workspace_path, *node_canonical) || is_inside(*workspace_path, *script) ||
      !is_regular(*node_canonical) || !is_regular(*script)) {
    return std::unexpected("开发数据库宿主不能来自任务工作区");
  }

  ChildCommand command;
  command.program = node_canonical->native();
  command.arguments.push_back(DRAVON_TRY(node_path(*script)));
  // The host gets nothing of the runner's environment but what Windows needs to run at all.
  command.environment.emplace();
  for (const char* name : {"SystemRoot", "WINDIR"}) {
    if (const char* value = std::getenv(name)) {
      command.environment->push_back(std::string(name) + "=" + value);
    }
  }
  command.stdin_mode = Stdio::kPipe;
  command.stdout_mode = Stdio::kPipe;
  command.stderr_mode = Stdio::kNull;

  // From here on an early return drops the process object, which ends the child, so the failure
  // paths below need no clean-up of their own.
  auto process = HostProcess::spawn(std::move(command));
  if (!process) return std::unexpected("开发数据库宿主无法启动");
  UniqueFd input = process->tree().take_stdin();
  if (!input) return std::unexpected("开发数据库宿主输入缺失");
  // Requests are written against the exchange's deadline: a host that stops reading must not
  // hold a writer (and the broker behind it) past the time-out.
  const int flags = ::fcntl(input.get(), F_GETFL);
  if (flags < 0 || ::fcntl(input.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected("开发数据库宿主输入缺失");
  }
  UniqueFd output = process->tree().take_stdout();
  if (!output) return std::unexpected("开发数据库宿主输出缺失");

  auto answers = std::make_shared<AnswerChannel>();
  try {
    // Nobody joins this thread. Its own reference keeps the channel alive after the host is gone,
    // and the output descriptor moves into it and closes when it returns.
    std::thread(read_answers, std::move(output), answers).detach();
  } catch (const std::system_error&) {
    return std::unexpected("开发数据库宿主无法启动");
  }
  // Built before "configure" is sent, so a child that refuses its configuration is ended by the
  // host's destructor, and the caller gets the error code from exchange.
  DevelopmentDatabaseHost host(std::move(*process), std::move(input), answers,
                               std::chrono::milliseconds(*timeout));

  json configuration = database;
  json binding = parsed->contains("binding") ? (*parsed)["binding"] : json(nullptr);
  // These three members overwrite any of the same name in the database object. Both binding values
  // are sent as null when the context has no binding.
  configuration["repositoryRef"] = binding.is_object() && binding.contains("repositoryRef")
                                       ? binding["repositoryRef"]
                                       : json(nullptr);
  configuration["executionBinding"] = binding;
  configuration["workspaceRoot"] = DRAVON_TRY(node_path(*workspace_path));
  auto configured =
      host.exchange(json{{"configuration", std::move(configuration)}, {"operation", "configure"}});
  if (!configured) return std::unexpected(std::move(configured.error()));
  return std::optional<DevelopmentDatabaseHost>(std::move(host));
}

std::expected<json, std::string> DevelopmentDatabaseHost::request(std::string_view operation,
                                                                  const json& arguments) {
  // "configure" and "finish" are not accepted here, as start and finish_after_process_stop send
  // them. A denied operation leaves the host usable.
  if (operation != "status" && operation != "observe" && operation != "compatibility") {
    return std::unexpected(kOperationDenied);
  }
  return exchange(json{{"arguments", arguments}, {"operation", std::string(operation)}});
}

std::expected<void, std::string> DevelopmentDatabaseHost::finish_after_process_stop() {
  auto finished = exchange(json{{"operation", "finish"}});
  if (!finished) return std::unexpected(std::move(finished.error()));
  // Once the input is closed, a further exchange fails before writing anything.
  input_.reset();
  return {};
}

std::string DevelopmentDatabaseHost::fail_and_stop() {
  finished_ = true;
  process_.terminate();
  return kHostFailed;
}

std::expected<json, std::string> DevelopmentDatabaseHost::exchange(const json& request) {
  if (finished_) return std::unexpected(kHostFailed);
  if (!input_) {
    finished_ = true;
    return std::unexpected(kHostFailed);
  }
  // One deadline covers both writing and waiting: with a 70000 ms time-out, a write that takes
  // 20000 ms leaves 50000 ms for the answer.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  if (auto written =
          write_all_until(input_.get(), dravon::json::dump_compact(request) + "\n", deadline);
      !written) {
    if (written.error() == ETIMEDOUT) return std::unexpected(fail_and_stop());
    // Other write errors only mark the host finished; the child is ended when the host is dropped.
    finished_ = true;
    return std::unexpected(kHostFailed);
  }
  std::optional<json> answer;
  {
    std::unique_lock lock(answers_->mutex);
    answers_->ready.wait_until(lock, deadline,
                               [&] { return !answers_->values.empty() || answers_->sender_done; });
    // The queue is looked at before the reader's state matters, so an answer sent just before the
    // child closed its output is still used.
    if (!answers_->values.empty()) {
      answer = std::move(answers_->values.front());
      answers_->values.pop_front();
    }
  }
  // Either the deadline passed or the reader stopped with nothing queued. The child is stopped in
  // both cases, since a late answer would be taken for the reply to the next request.
  if (!answer) return std::unexpected(fail_and_stop());
  if (answer->is_object()) {
    auto ok = answer->find("ok");
    // Only a boolean true is success; "ok": 1 or a missing member is handled as a failure. Success
    // without a result yields null.
    if (ok != answer->end() && ok->is_boolean() && ok->get<bool>()) {
      auto result = answer->find("result");
      return result == answer->end() ? json(nullptr) : *result;
    }
  }
  // A refusal by the child also ends it, even when it gives a well-formed code. That code replaces
  // the general one only if usable_code accepts it, so free text from the child does not reach the
  // caller as an error.
  std::string code = fail_and_stop();
  if (answer->is_object()) {
    if (auto given = answer->find("code"); given != answer->end() && usable_code(*given)) {
      code = given->get<std::string>();
    }
  }
  return std::unexpected(std::move(code));
}

}  // namespace dravon::development_database
