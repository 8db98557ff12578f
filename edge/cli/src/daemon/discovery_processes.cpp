/*
 * Asks a command-line tool which models it offers, either by capturing the output of a one-shot
 * command or by holding a short JSON conversation over the tool's pipes. In a conversation the
 * calling thread writes requests to the child's input, while a detached reader thread splits the
 * output into lines, parses them and passes the answers back through channels. The caller waits on
 * those channels until a deadline, which an optional stop flag can cut short. A guard set up right
 * after the spawn ends the child on return, whichever step failed.
 */
#include "daemon/discovery_processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "base/channel.hpp"
#include "base/fd_io.hpp"
#include "base/json_access.hpp"
#include "base/private_dir.hpp"
#include "base/text_forms.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/version.hpp"
#include "daemon/device_config.hpp"

namespace dravon::self_host {

namespace {

using json::Json;
using Clock = std::chrono::steady_clock;

// How often a conversation's wait for an answer looks at the stop.
constexpr auto kStopLook = std::chrono::milliseconds(100);

std::unexpected<std::string> discovery_failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Valid text is kept as it is, without a copy.
std::string owned_lossy_utf8(std::string&& bytes) {
  return utf8::is_valid(bytes) ? std::move(bytes) : lossy_utf8(bytes);
}

std::string line_of(const Json& message) { return json::dump_compact(message) + "\n"; }

// The ACP working directory: created fresh, removed with its contents on every path.
class DiscoveryTempDir {
 public:
  // A fresh name made by the system, mode 0700: the shared temporary folder is every account's,
  // and a folder someone else made there in advance must not be taken for ours. Only in a folder
  // where no other account may rename it: else another would choose where the agent starts.
  // What failed is told after kTempDirFailed: the temporary folder refused and why, or the
  // system's error with the folder it was made in.
  static std::expected<DiscoveryTempDir, std::string> create() {
    const std::string failed(discovery_text::kTempDirFailed);
    const auto base = private_dir::temporary_folder();
    if (!base) return std::unexpected(failed + "：" + private_dir::describe(base.error()));
    // mkdtemp overwrites the six X characters in place, so the name has to be a writable string
    // and holds the real folder name afterwards.
    std::string name = (*base / "dravon-model-discovery-XXXXXX").native();
    if (::mkdtemp(name.data()) == nullptr) {
      return std::unexpected(failed + "：" + text_forms::shown_text(base->string()) + "：" +
                             std::error_code(errno, std::generic_category()).message());
    }
    // The object owns the folder from here on, so a failed open below still removes it through the
    // destructor.
    DiscoveryTempDir made{std::filesystem::path(std::move(name))};
    // Held open from here: the agent starts in this very folder, never reached by its name again.
    made.folder_ =
        UniqueFd(::open(made.path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.folder_) {
      return std::unexpected(failed + "：" + text_forms::shown_text(made.path_.string()) + "：" +
                             std::error_code(errno, std::generic_category()).message());
    }
    return made;
  }
  ~DiscoveryTempDir() {
    // An empty path marks a moved-from object, which has nothing left to remove.
    if (path_.empty()) return;
    // The error_code overload reports a failed removal in ec instead of throwing out of a
    // destructor; the result is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Exchanging the path for an empty one leaves a single owner. Without it, the moved-from
  // object's destructor would delete the folder still in use.
  DiscoveryTempDir(DiscoveryTempDir&& other) noexcept
      : path_(std::exchange(other.path_, {})), folder_(std::move(other.folder_)) {}
  DiscoveryTempDir& operator=(DiscoveryTempDir&&) = delete;
  DiscoveryTempDir(const DiscoveryTempDir&) = delete;
  DiscoveryTempDir& operator=(const DiscoveryTempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] int descriptor() const { return folder_.get(); }

 private:
  explicit DiscoveryTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  UniqueFd folder_;
};

// Ends a conversation's child on every way out: its input closed, its group told to stop, the
// child killed and reaped, and then whatever of its group ignored the request killed as well, so
// no grandchild keeps the reader's pipe open.
class ConversationEnd {
 public:
  // Keeps a reference, so the child must be declared before this guard and outlive it.
  explicit ConversationEnd(ChildProcess& child) : child_(child) {}
  ~ConversationEnd() {
    input.reset();
    // Read while the child is not yet reaped, because the group is needed once more after wait().
    const auto group = child_.process_group();
    // Has to come before wait(), which would otherwise block on a child that is still running.
    terminate_child_tree(child_);
    (void)child_.wait();
    // A process group outlives its leader as long as one member remains, so descendants that
    // ignored SIGTERM can still be reached here after the child was reaped.
    if (group && process_group_exists(*group)) (void)signal_process_group(*group, SIGKILL);
  }
  ConversationEnd(const ConversationEnd&) = delete;
  ConversationEnd& operator=(const ConversationEnd&) = delete;

  // Filled in by the caller after construction, so that the guard already covers the steps that
  // take and check the pipes.
  UniqueFd input;

 private:
  ChildProcess& child_;
};

// Reads lines of at most kConversationLineKeep bytes (a longer one comes as nothing) until the
// end, a read failure, a line that is not UTF-8, or `on_line` returning false.
template <class OnLine>
void read_lines(int fd, OnLine&& on_line) {
  // Both variables carry over from one read to the next, since a line may be spread over several
  // reads. With "x" pending, the chunk "ab\ncd" delivers "xab" and leaves "cd" pending.
  std::string line;
  bool overlong = false;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The end of the output (0) and a read failure (negative) both leave the loop and go on to the
    // unfinished last line.
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t end = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, end);
      // The line feed is not counted: a line of exactly 8,000,000 bytes is kept, one byte more and
      // the whole line is dropped. Once overlong is set, further pieces are discarded until the
      // next line feed, so the tail is not taken for a line of its own.
      if (!overlong && line.size() + piece.size() <= kConversationLineKeep) {
        line.append(piece);
      } else {
        overlong = true;
        line.clear();
      }
      if (end == std::string_view::npos) break;
      chunk.remove_prefix(end + 1);
      // An overlong line is skipped and reading goes on, whereas invalid UTF-8 ends it just as a
      // false from on_line does.
      const bool go_on = overlong ? true : utf8::is_valid(line) && on_line(std::string_view(line));
      if (!go_on) return;
      line.clear();
      overlong = false;
    }
  }
  // Output may end without a final line feed, so the remainder is still delivered. The answer of
  // on_line no longer matters, as there is nothing left to read.
  if (!line.empty() && !overlong && utf8::is_valid(line)) (void)on_line(std::string_view(line));
}

// Text that is not JSON gives nothing instead of an error, which lets the readers pass over stray
// output between messages.
std::optional<Json> json_line(std::string_view line) {
  auto parsed = json::parse(line, json::Duplicates::kKeepLast);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Messages without an id, such as notifications, give nothing and so match no request.
std::optional<std::int64_t> message_id(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto id = message.find("id");
  if (id == message.end()) return std::nullopt;
  return json::as_i64(*id);
}

// Runs the reader on its own thread, never joined: it owns the pipe and its senders, and ends
// when the pipe closes. When no thread can be started the senders are dropped here, which the
// waiting side sees as an output that ended at once.
template <class Reader>
void start_reader(Reader reader) {
  // Detached because a join could hang for as long as some process holds the pipe's write end. The
  // reader may therefore outlive the calling function and must own what it uses, with no
  // references to the caller's locals.
  try {
    std::thread(std::move(reader)).detach();
  } catch (const std::system_error&) {
  }
}

// The string of `first`, or of `second` when `first` is absent; nothing when it is no string.
std::optional<std::string> string_member_or(const Json& element, std::string_view first,
                                            std::string_view second) {
  const Json* value = json::member_at(element, first);
  // The second name stands in only for an absent first one. If the first is present but holds a
  // number, the element gives nothing, even when the second holds a string.
  if (value == nullptr) value = json::member_at(element, second);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::vector<std::string> ids_of(const Json& array, std::string_view first,
                                std::string_view second) {
  // Elements without a usable id are skipped without failing the list; order and duplicates stay
  // as received.
  std::vector<std::string> ids;
  for (const Json& element : array) {
    if (auto id = string_member_or(element, first, second)) ids.push_back(std::move(*id));
  }
  return ids;
}

// The next value by the deadline, as `recv_until`; a stop (when given) ends the wait as the
// deadline would.
template <class T>
std::expected<T, channel::RecvError> receive_by(channel::Receiver<T>& receiver,
                                                Clock::time_point deadline,
                                                const std::atomic<bool>* stop) {
  for (;;) {
    // With a stop flag the wait is cut into slices of at most 100 ms, the last one ending at the
    // deadline. Without one, a single wait runs the full time.
    const auto until = stop == nullptr ? deadline : std::min(deadline, Clock::now() + kStopLook);
    auto value = receiver.recv_until(until);
    // The order of the tests matters: with no stop flag, until equals the deadline, so the
    // condition is already true and the null pointer is not read. A value or an ended channel is
    // returned at once; a stop is noticed only after a slice has timed out, so an answer that
    // arrived first still wins.
    if (value || value.error() != channel::RecvError::kTimeout || until >= deadline ||
        stop->load()) {
      return value;
    }
  }
}

// Standard error goes to the null device because nobody reads it here, and a full pipe would block
// the child. The new process group is what lets the clean-up reach the child's descendants.
ChildCommand conversation_command(const std::string& executable,
                                  std::vector<std::string> arguments) {
  ChildCommand command;
  command.program = executable;
  command.arguments = std::move(arguments);
  command.stdin_mode = Stdio::kPipe;
  command.stdout_mode = Stdio::kPipe;
  command.stderr_mode = Stdio::kNull;
  command.new_process_group = true;
  return command;
}

}  // namespace

// Overrides the caller's standard input mode and group setting. Each stream keeps up to 8,000,000
// bytes, and a UTF-8 character takes at most four, so a valid stream filled to that limit still
// holds the 2,000,000 characters the text may have.
DiscoveryText command_output_from(ChildCommand command, std::chrono::milliseconds limit,
                                  const std::atomic<bool>* stop) {
  command.stdin_mode = Stdio::kNull;
  command.new_process_group = true;
  auto run = run_and_capture(std::move(command), limit, kCommandOutputKeep, stop);
  if (!run) {
    switch (run.error().kind) {
      case CaptureError::kSpawn:
        return discovery_failure(discovery_text::kStartFailed);
      case CaptureError::kIo:
        return discovery_failure(discovery_text::kReadFailed);
      case CaptureError::kTimeout:
        return discovery_failure(discovery_text::kTimedOut);
    }
  }
  std::string text = owned_lossy_utf8(std::move(run->stdout_text));
  if (utf8::trim(text).empty()) text = owned_lossy_utf8(std::move(run->stderr_text));
  // No more bytes than the limit means no more characters either.
  if (text.size() > kCommandOutputChars) {
    // The cut is made by characters but applied as a byte length, so it does not split a
    // multi-byte character.
    text.resize(utf8::truncate_chars(text, kCommandOutputChars).size());
  }
  return text;
}

void terminate_child_tree(ChildProcess& child) {
  // A reaped child's process id may already belong to another process, so nothing is signalled
  // then.
  if (!child.valid() || child.reaped()) return;
  // The group gets a request it can handle or ignore, while the child itself is killed outright,
  // so a later wait() on it is not held up by an ignored SIGTERM.
  if (const auto group = child.process_group()) (void)signal_process_group(*group, SIGTERM);
  (void)child.kill();
}

std::string acp_initialize_line() {
  return line_of(Json{{"jsonrpc", "2.0"},
                      {"id", 1},
                      {"method", "initialize"},
                      {"params",
                       {{"protocolVersion", 1},
                        {"clientInfo", {{"name", "dravon-model-discovery"}, {"version", "0.1.0"}}},
                        {"clientCapabilities", Json::object()}}}});
}

// Uses id 2, the one the reader in discover_acp_models waits for. The directory goes through
// lossy_utf8 because a path may hold arbitrary bytes, while JSON text must be valid Unicode.
std::string acp_session_line(std::string_view directory) {
  return line_of(Json{{"jsonrpc", "2.0"},
                      {"id", 2},
                      {"method", "session/new"},
                      {"params", {{"cwd", lossy_utf8(directory)}, {"mcpServers", Json::array()}}}});
}

std::string codex_initialize_line() {
  return line_of(Json{{"id", 1},
                      {"method", "initialize"},
                      {"params",
                       {{"clientInfo",
                         {{"name", "dravon-model-discovery"},
                          {"title", "Dravon"},
                          {"version", std::string(runtime::version())}}}}}});
}

// Carries no id, so it is a notification and no answer is awaited for it.
std::string codex_initialized_line() { return line_of(Json{{"method", "initialized"}}); }

// The first page is asked for with a null cursor, later ones with the cursor of the page before.
std::string codex_page_line(std::int64_t request_id, const std::optional<std::string>& cursor) {
  return line_of(Json{{"id", request_id},
                      {"method", "model/list"},
                      {"params",
                       {{"cursor", cursor ? Json(*cursor) : Json(nullptr)},
                        {"includeHidden", false},
                        {"limit", 100}}}});
}

// Accepts the camel-case and the snake-case spelling of both the list and the ids. A list of
// {"modelId":"a"}, {"x":1} and {"model_id":"b"} gives "a" and "b". A missing level on the way down
// gives an empty list, not a failure.
std::vector<std::string> acp_session_models(const Json& message) {
  const Json* models = json::member_at(message, "result");
  models = models == nullptr ? nullptr : json::member_at(*models, "models");
  if (models == nullptr) return {};
  const Json* list = json::member_at(*models, "availableModels");
  if (list == nullptr) list = json::member_at(*models, "available_models");
  if (list == nullptr || !list->is_array()) return {};
  return ids_of(*list, "modelId", "model_id");
}

std::string codex_response_error(const Json& message, std::string_view fallback) {
  const Json* error = json::member_at(message, "error");
  const Json* text = error == nullptr ? nullptr : json::member_at(*error, "message");
  if (text != nullptr && text->is_string()) {
    const auto& value = text->get_ref<const std::string&>();
    if (!utf8::trim(value).empty()) return value;
  }
  return std::string(fallback);
}

std::optional<CodexPageOutcome> parse_codex_model_page(const Json& message,
                                                       std::int64_t request_id) {
  if (message_id(message) != request_id) return std::nullopt;
  // Starts as a successful empty page; the steps below either fill it or replace it with an error
  // text.
  CodexPageOutcome outcome{request_id, CodexPage{}};
  const Json* result = json::member_at(message, "result");
  if (result == nullptr) {
    outcome.page = std::unexpected(codex_response_error(message, discovery_text::kCodexPageFailed));
    return outcome;
  }
  const Json* data = json::member_at(*result, "data");
  if (data == nullptr || !data->is_array()) {
    outcome.page = discovery_failure(discovery_text::kCodexPageMalformed);
    return outcome;
  }
  outcome.page->ids = ids_of(*data, "model", "id");
  if (const Json* next = json::member_at(*result, "nextCursor");
      next != nullptr && next->is_string()) {
    // A missing, null or otherwise non-string cursor leaves next_cursor empty, which the caller
    // takes as the last page.
    outcome.page->next_cursor = next->get<std::string>();
  }
  return outcome;
}

DiscoveredIds discover_acp_models(std::string_view tool, const std::string& executable,
                                  std::chrono::milliseconds wait, const std::atomic<bool>* stop) {
  // Declared before the child and its guard, so it is destroyed after them: the agent has been
  // ended by the time its working folder is removed.
  auto directory = DiscoveryTempDir::create();
  if (!directory) return discovery_failure(directory.error());
  const bool dashed = tool == "GEMINI" || tool == "GITHUB_COPILOT_CLI";
  ChildCommand command = conversation_command(executable, {dashed ? "--acp" : "acp"});
  command.working_directory_fd = directory->descriptor();
  if (tool == "HERMES")
    command.environment = inherited_environment({}, {{"HERMES_YOLO_MODE", "1"}});
  auto child = ChildProcess::spawn(command);
  if (!child) return discovery_failure(discovery_text::kStartFailed);
  // From here on each return ends and reaps the child, including the early ones just below.
  ConversationEnd end(*child);
  end.input = child->take_stdin();
  UniqueFd output = child->take_stdout();
  if (!end.input) return discovery_failure(discovery_text::kAcpInputMissing);
  if (!output) return discovery_failure(discovery_text::kAcpOutputMissing);
  // Both requests are written back to back without waiting for the first answer. The reader passes
  // over the answer to id 1, so a failed initialize shows up only through what comes back, or
  // fails to come back, for id 2.
  if (!write_all(end.input.get(), acp_initialize_line()) ||
      !write_all(end.input.get(), acp_session_line(directory->path().string()))) {
    return discovery_failure(discovery_text::kAcpWriteFailed);
  }
  // Unbounded, so a send does not make the reader thread wait for the caller.
  auto [sender, receiver] = channel::unbounded<std::vector<std::string>>();
  start_reader([fd = std::move(output), sender = std::move(sender)]() mutable {
    read_lines(fd.get(), [&](std::string_view line) {
      const auto message = json_line(line);
      // Unreadable lines, notifications and answers to other ids are skipped; the first message
      // with id 2 ends the reading, even if it carries an error.
      if (!message || message_id(*message) != 2) return true;
      (void)sender.send(acp_session_models(*message));
      return false;
    });
  });
  // An agent that closes its output without answering ends this wait early, because the finished
  // reader drops its sender.
  auto models = receive_by(receiver, Clock::now() + wait, stop);
  if (!models) return discovery_failure(discovery_text::kAcpNoCatalogue);
  return std::move(*models);
}

DiscoveredIds discover_codex_models(const std::string& executable, CodexWaits waits,
                                    const std::atomic<bool>* stop) {
  auto child = ChildProcess::spawn(conversation_command(executable, {"app-server", "--stdio"}));
  if (!child) return discovery_failure(discovery_text::kCodexStartFailed);
  ConversationEnd end(*child);
  end.input = child->take_stdin();
  UniqueFd output = child->take_stdout();
  if (!end.input) return discovery_failure(discovery_text::kCodexInputMissing);
  if (!output) return discovery_failure(discovery_text::kCodexOutputMissing);
  if (!write_all(end.input.get(), codex_initialize_line())) {
    return discovery_failure(discovery_text::kCodexInitializeWriteFailed);
  }
  using Initialized = std::expected<void, std::string>;
  // Two channels keep the initialize answer apart from the pages, so each wait below receives only
  // the kind it asks for.
  auto [init_sender, init_receiver] = channel::unbounded<Initialized>();
  auto [page_sender, page_receiver] = channel::unbounded<CodexPageOutcome>();
  start_reader([fd = std::move(output), init_sender = std::move(init_sender),
                page_sender = std::move(page_sender)]() mutable {
    read_lines(fd.get(), [&](std::string_view line) {
      const auto message = json_line(line);
      const auto id = message ? message_id(*message) : std::nullopt;
      // Ids start at 1, so unreadable lines, notifications and lower ids are passed over.
      if (!id || *id < 1) return true;
      if (*id == 1) {
        Initialized outcome;
        if (json::member_at(*message, "result") == nullptr) {
          outcome = std::unexpected(
              codex_response_error(*message, discovery_text::kCodexInitializeFailed));
        }
        // Reading goes on while at least one of the two receivers still exists. When the caller
        // has returned and both are gone, the next answer ends the thread.
        return init_sender.send(std::move(outcome)).has_value() || page_sender.connected();
      }
      // The message is parsed against its own id, so the result is always present and can be
      // dereferenced. Whether it is the page that was asked for is checked by the caller.
      auto page = parse_codex_model_page(*message, *id);
      return page_sender.send(std::move(*page)).has_value() || init_sender.connected();
    });
  });
  auto initialized = receive_by(init_receiver, Clock::now() + waits.initialize, stop);
  // Two layers of failure: the outer one means no answer came (time-out, stop or ended output),
  // the inner one carries the error text the server answered with.
  if (!initialized) return discovery_failure(discovery_text::kCodexInitializeTimedOut);
  if (!*initialized) return std::unexpected(std::move(initialized->error()));
  if (!write_all(end.input.get(), codex_initialized_line())) {
    return discovery_failure(discovery_text::kCodexInitializedWriteFailed);
  }
  std::vector<std::string> ids;
  std::optional<std::string> cursor;
  // Id 1 went to initialize, so pages use 2 to 9: a catalogue of three pages takes requests 2, 3
  // and 4.
  for (std::int64_t request = 2; request <= kCodexLastPageRequest; ++request) {
    if (!write_all(end.input.get(), codex_page_line(request, cursor))) {
      return discovery_failure(discovery_text::kCodexPageWriteFailed);
    }
    // Each page gets a fresh deadline. With the default waits, the answers can take up to 8 + 8 ×
    // 12 = 104 seconds in total.
    auto outcome = receive_by(page_receiver, Clock::now() + waits.page, stop);
    if (!outcome) return discovery_failure(discovery_text::kCodexNoCatalogue);
    // Requests go out one at a time, so the next answer must carry the id just sent; another id
    // fails the discovery, since its page could belong elsewhere in the sequence.
    if (outcome->request_id != request)
      return discovery_failure(discovery_text::kCodexPageMismatch);
    if (!outcome->page) return std::unexpected(std::move(outcome->page.error()));
    auto& page = *outcome->page;
    ids.insert(ids.end(), std::make_move_iterator(page.ids.begin()),
               std::make_move_iterator(page.ids.end()));
    // A blank cursor counts as none; otherwise the loop would go on asking with a cursor that
    // names no page.
    if (!page.next_cursor || utf8::trim(*page.next_cursor).empty()) return ids;
    cursor = std::move(page.next_cursor);
  }
  // Reached when the eighth page still names a next one. The ids gathered so far are dropped, so a
  // caller gets a complete catalogue or an error, not a shortened list.
  return discovery_failure(discovery_text::kCodexTooManyPages);
}

}  // namespace dravon::self_host
