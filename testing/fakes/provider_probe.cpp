// provider_probe: drives the provider framework from outside, as a whole process.
//   provider_probe acp-decode CODE   one line per stdin line: the JSON array of the ACP decoder's
//                                    events for that line, or {"error":TEXT}
//   provider_probe decode KIND       stdin lines through the table record of KIND (its text form,
//                                    "CopilotCli") as a run parses its output: one line per event,
//                                    {"error":TEXT} for a line the run would fail on. A recorded
//                                    line {"dir":"out","line":L} is L; {"dir":"in",...} is what
//                                    was written to the agent, its second such line the session
//                                    request of a JSON-RPC script
//   provider_probe redact            the redacted text of all stdin, nothing appended
//   provider_probe mcp FILE          FILE: a JSON array of servers (McpServerConfig's field
//                                    names). Three lines: "ok" or the list's error, the ACP
//                                    entries, the snapshot digest or its error
//   provider_probe detect FILE       the Detection of FILE's record in FILE's bin_dir
//   provider_probe run FILE          starts (or, with session_id, resumes) FILE's record, polls
//                                    every 5 ms, prints one line per event and an end line
// FILE of detect and run: "record", either a kind's text form (that kind's record of the provider
// table, its decoder included) or an object (the static fields by name, the builders' results
// start_args, resume_args, start_input, resume_input, and "decoder": "acp:CODE" or "raw"),
// "bin_dir", optional "known_versions". run also reads execution_id, prompt, model and
// optionally detection, endpoint, mcp_servers, agent_max_steps, timeout_ms, session_id,
// resume_prompt, workspace (an earlier run's directory to run in; a fresh one otherwise),
// environment (the workspace's pairs) and approve (true grants every approval, false refuses it,
// absent leaves it unanswered).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "providers/acp_trace.hpp"
#include "providers/json_rpc.hpp"
#include "providers/mcp_servers.hpp"
#include "providers/redact.hpp"
#include "providers/shared_adapter.hpp"
#include "providers/trust.hpp"

namespace {

using dravon::json::Json;
namespace adapter = dravon::providers::adapter;

// An empty optional becomes JSON null instead of a missing key, so an event prints the same set of
// keys whether or not the value was given.
template <typename T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// kUnconfirmed leaves the switch and shares the last return with a value outside the listed ones.
// There is no default label, so a compiler that warns about unhandled enumerators will point here
// when one is added.
std::string_view outcome_word(adapter::DeclaredOutcome outcome) {
  switch (outcome) {
    case adapter::DeclaredOutcome::kSucceeded:
      return "succeeded";
    case adapter::DeclaredOutcome::kBlocked:
      return "blocked";
    case adapter::DeclaredOutcome::kPartial:
      return "partial";
    case adapter::DeclaredOutcome::kFailed:
      return "failed";
    case adapter::DeclaredOutcome::kUnconfirmed:
      break;
  }
  return "unconfirmed";
}

// The visitor is instantiated once per variant alternative and picks its branch by exact type at
// compile time. The explicit Json return type lets the branches return braced lists. The final
// else takes whatever alternative is left, so a new event type without `code` and `message`
// members fails to compile until it gets a branch of its own.
Json event_json(const adapter::ProviderEvent& event) {
  return std::visit(
      [](const auto& e) -> Json {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, adapter::Started>) {
          return {{"type", "Started"}, {"session_id", e.session_id}};
        } else if constexpr (std::is_same_v<E, adapter::Model>) {
          return {{"type", "Model"}, {"model", e.model}};
        } else if constexpr (std::is_same_v<E, adapter::Ignored>) {
          return {{"type", "Ignored"}};
        } else if constexpr (std::is_same_v<E, adapter::Output>) {
          return {{"type", "Output"}, {"text", e.text}};
        } else if constexpr (std::is_same_v<E, adapter::Plan>) {
          return {{"type", "Plan"}, {"text", e.text}};
        } else if constexpr (std::is_same_v<E, adapter::Thinking>) {
          return {{"type", "Thinking"}, {"text", e.text}};
        } else if constexpr (std::is_same_v<E, adapter::ProgressSummary>) {
          return {{"type", "ProgressSummary"}, {"text", e.text}};
        } else if constexpr (std::is_same_v<E, adapter::ToolCall>) {
          return {{"type", "ToolCall"},
                  {"tool", e.tool},
                  {"input", e.input},
                  {"paths", optional_value(e.paths)}};
        } else if constexpr (std::is_same_v<E, adapter::ToolResult>) {
          return {{"type", "ToolResult"}, {"tool", e.tool}, {"output", e.output}};
        } else if constexpr (std::is_same_v<E, adapter::ToolGuardrailCheck>) {
          return {{"type", "ToolGuardrailCheck"},
                  {"tool", e.tool},
                  {"input", e.input},
                  {"paths", e.paths},
                  {"request_id", e.request_id}};
        } else if constexpr (std::is_same_v<E, adapter::Usage>) {
          return {{"type", "Usage"},
                  {"model", optional_value(e.model)},
                  {"input_tokens", e.input_tokens},
                  {"output_tokens", e.output_tokens},
                  {"cache_read_tokens", e.cache_read_tokens},
                  {"cache_write_tokens", e.cache_write_tokens},
                  {"cost_micros", e.cost_micros}};
        } else if constexpr (std::is_same_v<E, adapter::Approval>) {
          // A null `request_id` matters to the reader: run() can answer only an approval that
          // carries one. `e10_fields` already holds Json, so its value is printed as it is, or
          // null when absent.
          return {{"type", "Approval"},
                  {"request_id", optional_value(e.request_id)},
                  {"action", e.action},
                  {"target", e.target},
                  {"paths", e.paths},
                  {"option_id", optional_value(e.option_id)},
                  {"e10_fields", e.e10_fields.value_or(Json(nullptr))},
                  {"fresh_approval_required", e.fresh_approval_required},
                  {"human_approval_required", e.human_approval_required},
                  {"task_scoped", e.task_scoped},
                  {"durable_checkpoint", e.durable_checkpoint}};
        } else if constexpr (std::is_same_v<E, adapter::TaskOutcome>) {
          return {{"type", "TaskOutcome"}, {"outcome", outcome_word(e.outcome)}};
        } else if constexpr (std::is_same_v<E, adapter::Completed>) {
          return {{"type", "Completed"}};
        } else if constexpr (std::is_same_v<E, adapter::TurnEnded>) {
          // Stays null for a turn that ended without a failure, so the `failure` key is there in
          // both cases.
          Json failure(nullptr);
          if (e.failure) failure = {{"code", e.failure->code}, {"message", e.failure->message}};
          return {{"type", "TurnEnded"}, {"failure", failure}};
        } else {
          return {{"type", "Failed"}, {"code", e.code}, {"message", e.message}};
        }
      },
      event);
}

// Writes exactly one output line per input line, even for an empty or undecodable one, so a caller
// can match results to input by position. A decoding error is printed as that line's result and
// the loop goes on.
int acp_decode(std::string_view code) {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto events = dravon::providers::acp_trace::decode_line(line, code);
    Json out;
    if (events) {
      // Starts as an explicit array because a default Json is null: a line that decodes to no
      // events must print [] and not null.
      out = Json::array();
      for (const adapter::ProviderEvent& event : *events) out.push_back(event_json(event));
    } else {
      out = {{"error", events.error().text()}};
    }
    std::cout << dravon::json::dump_compact(out) << '\n';
  }
  return 0;
}

// What the record file gives in place of builder functions; the record's function pointers
// hand these back.
struct LoadedRecord {
  std::string executable;
  std::vector<std::string> version_args;
  // Views into the strings of `version_args`. They are made once that vector is complete, and
  // changing it afterwards would leave them dangling.
  std::vector<std::string_view> version_views;
  std::string endpoint_env;
  // Empty means the file did not give the argument; load_record() then leaves the record's own
  // default untouched. The same holds for `session_log_argument`.
  std::optional<std::string> prompt_argument;
  std::optional<std::string> session_log_argument;
  std::vector<std::string> start_args;
  std::vector<std::string> resume_args;
  std::string start_input;
  std::string resume_input;
  // What follows "acp:" in the file's "decoder". It is set only when `raw` is false, and
  // loaded_decode() reads it only then.
  std::string acp_code;
  // When true, loaded_decode() passes each line through as one Output event and the ACP decoder is
  // not used.
  bool raw = false;
};
// The builder functions receive only text arguments and have no way to carry a record, so they
// read it from here. That allows one loaded record per process: load_record() must have filled
// this before the adapter calls them, and filling it again would change what an earlier record's
// functions return.
LoadedRecord loaded;

// The arguments are ignored here and in the three builders below: the file fixes the result, so
// what the adapter passes in does not show up in it.
std::vector<std::string> loaded_start_args(std::string_view, std::string_view) {
  return loaded.start_args;
}
std::vector<std::string> loaded_resume_args(std::string_view, std::string_view) {
  return loaded.resume_args;
}
std::string loaded_start_input(std::string_view, std::string_view) { return loaded.start_input; }
std::string loaded_resume_input(std::string_view, std::string_view, std::string_view) {
  return loaded.resume_input;
}
// Stands in for a record's decoder. With `raw` it cannot fail and gives one Output per line, with
// the line's text unchanged; otherwise errors come from the ACP decoder.
std::expected<std::vector<adapter::ProviderEvent>, adapter::AdapterError> loaded_decode(
    std::string_view line) {
  if (loaded.raw) return std::vector<adapter::ProviderEvent>{adapter::Output{std::string(line)}};
  return dravon::providers::acp_trace::decode_line(line, loaded.acp_code);
}

// Anything but an array, null included, gives an empty list. An item that is not a string throws,
// which main() turns into exit code 2.
std::vector<std::string> strings_of(const Json& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const Json& item : value) out.push_back(item.get<std::string>());
  }
  return out;
}

// A missing member and an explicit null mean the same, so a file may spell out null for what it
// leaves unset. A value of another type throws instead of counting as absent.
std::optional<std::string> optional_string(const Json& object, const char* name) {
  if (!object.contains(name) || object[name].is_null()) return std::nullopt;
  return object[name].get<std::string>();
}

// The inverse of kind_text(), by exact, case-sensitive match over the table of names. Unknown text
// throws, so a misspelt kind in a file ends the probe with a message instead of running some other
// record.
adapter::ProviderKind kind_of(std::string_view text) {
  for (const auto& names : adapter::kProviderKinds) {
    if (names.text == text) return names.kind;
  }
  throw std::runtime_error("unknown kind " + std::string(text));
}

std::string_view kind_text(adapter::ProviderKind kind) {
  return adapter::provider_kind_names(kind).text;
}

// Takes just these three spellings. load_record() supplies "JsonLines" when the file has no
// "parse_mode", so an empty or misspelt value throws here.
adapter::ParseMode parse_mode_of(std::string_view text) {
  if (text == "Acp") return adapter::ParseMode::kAcp;
  if (text == "RawLines") return adapter::ParseMode::kRawLines;
  if (text == "JsonLines") return adapter::ParseMode::kJsonLines;
  throw std::runtime_error("unknown parse mode " + std::string(text));
}

// Works in two passes: it first copies the file's values into `loaded`, then builds a record that
// refers to them through views and the loaded_* functions. `loaded` therefore has to stay
// unchanged while the returned record is in use. Only "executable" and "kind" are required; the
// other members have defaults.
adapter::SharedAdapter load_record(const Json& r) {
  loaded.executable = r.at("executable").get<std::string>();
  loaded.version_args = strings_of(r.value("version_args", Json::array()));
  // Runs after `version_args` is complete. Taking views while that vector still grew could leave
  // them pointing at strings that had moved.
  for (const std::string& a : loaded.version_args) loaded.version_views.emplace_back(a);
  loaded.endpoint_env = r.value("endpoint_env", std::string("DRAVON_PROVIDER_ENDPOINT"));
  loaded.prompt_argument = optional_string(r, "prompt_argument");
  loaded.session_log_argument = optional_string(r, "session_log_argument");
  loaded.start_args = strings_of(r.value("start_args", Json::array()));
  loaded.resume_args = strings_of(r.value("resume_args", Json::array()));
  loaded.start_input = r.value("start_input", std::string());
  loaded.resume_input = r.value("resume_input", std::string());
  const std::string decoder = r.value("decoder", std::string("raw"));
  loaded.raw = decoder == "raw";
  if (!loaded.raw) {
    if (!decoder.starts_with("acp:")) throw std::runtime_error("unknown decoder " + decoder);
    // Drops the four characters of "acp:", so "acp:some_code" leaves "some_code" and a bare "acp:"
    // leaves an empty code.
    loaded.acp_code = decoder.substr(4);
  }
  adapter::SharedAdapter record;
  // Assigned only when given, so that a file without the member keeps the default of
  // SharedAdapter.
  if (loaded.prompt_argument) record.prompt_argument = *loaded.prompt_argument;
  if (loaded.session_log_argument) record.session_log_argument = *loaded.session_log_argument;
  record.executable = loaded.executable;
  record.version_args = loaded.version_views;
  record.endpoint_env = loaded.endpoint_env;
  record.start_args = loaded_start_args;
  record.resume_args = loaded_resume_args;
  record.start_input = loaded_start_input;
  record.resume_input = loaded_resume_input;
  record.decode = loaded_decode;
  record.kind = kind_of(r.at("kind").get<std::string>());
  record.parse_mode = parse_mode_of(r.value("parse_mode", std::string("JsonLines")));
  record.exit_zero_completes = r.value("exit_zero_completes", false);
  return record;
}

// Returns a reference to the table's own entry. The two errors are distinct: kind_of() throws for
// text that names no kind, the throw below is for a known kind that has no record in the table.
const adapter::SharedAdapter& table_record(std::string_view text) {
  const adapter::ProviderKind kind = kind_of(text);
  for (const adapter::SharedAdapter& record : dravon::providers::provider_records()) {
    if (record.kind == kind) return record;
  }
  throw std::runtime_error("no provider record for " + std::string(text));
}

// A string selects a record of the table, which is copied here; anything else is read as an object
// by load_record(). Only the second form touches `loaded`.
adapter::SharedAdapter record_of(const Json& r) {
  return r.is_string() ? table_record(r.get<std::string>()) : load_record(r);
}

// Both failures throw with the path in the message, and main() prints it and exits with 2. That
// keeps a bad input file apart from errors of the framework, which the modes print on standard
// output with exit code 0.
Json read_json_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = dravon::json::parse(text.str());
  if (!parsed) throw std::runtime_error(std::string("not JSON: ") + path);
  return *parsed;
}

// The detection context as the executor builds it: the trusted root of bin_dir, and the record's
// executable in it (canonical path, its own trusted root, stream digest) when it is there.
std::expected<adapter::DetectionContext, adapter::AdapterError> context_of(
    const Json& file, std::string_view executable) {
  adapter::DetectionContext context;
  if (file.contains("known_versions")) {
    for (const auto& [name, version] : file["known_versions"].items()) {
      context.known_versions[name] = version.get<std::string>();
    }
  }
  // A bin_dir that is refused as a root is an error of the whole detection, unlike an executable
  // that is merely missing from it.
  auto root = adapter::trusted_executable_root(file.at("bin_dir").get<std::string>());
  if (!root) return std::unexpected(std::move(root.error()));
  std::error_code error;
  const std::filesystem::path candidate = *root / executable;
  // A missing executable is no error: the context goes back without an entry for it, and detect()
  // decides what to report. The error_code overloads keep filesystem failures from throwing.
  if (!std::filesystem::exists(candidate, error)) return context;
  const std::filesystem::path canonical = std::filesystem::canonical(candidate, error);
  if (error) return context;
  // The canonical path may lie outside bin_dir. If bin_dir/tool links to /opt/x/tool, the root
  // checked here is that of /opt/x, while `*root` still records where the search found it.
  auto trusted_root = adapter::trusted_executable_root(canonical.parent_path());
  if (!trusted_root) return std::unexpected(std::move(trusted_root.error()));
  dravon::UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC));
  auto digest = adapter::stream_digest(fd.get());
  if (!digest) return std::unexpected(std::move(digest.error()));
  context.executables[adapter::executable_key(executable)] =
      adapter::DetectedExecutable{canonical, *root, *trusted_root, *digest};
  return context;
}

// Like optional_value(), but for paths, which are written as plain strings through string().
template <typename T>
Json optional_path(const std::optional<T>& value) {
  return value ? Json(value->string()) : Json(nullptr);
}

// Uses the same keys that detection_of() reads, so a line printed by the detect mode can serve as
// the "detection" of a run file.
Json detection_json(const adapter::Detection& d) {
  return {{"executable", d.executable},
          {"path", optional_path(d.path)},
          {"search_directory", optional_path(d.search_directory)},
          {"trusted_root", optional_path(d.trusted_root)},
          {"snapshot_digest", optional_value(d.snapshot_digest)},
          {"version", optional_value(d.version)},
          {"available", d.available},
          {"kind", kind_text(d.kind)}};
}

// Lets a run start from a detection that need not match what is on disk, since run() then skips
// its own. "executable" and "kind" are required, "available" is false unless given, and absent or
// null members leave their optionals empty.
adapter::Detection detection_of(const Json& j) {
  adapter::Detection d;
  d.executable = j.at("executable").get<std::string>();
  if (auto path = optional_string(j, "path")) d.path = *path;
  if (auto dir = optional_string(j, "search_directory")) d.search_directory = *dir;
  if (auto root = optional_string(j, "trusted_root")) d.trusted_root = *root;
  d.snapshot_digest = optional_string(j, "snapshot_digest");
  d.version = optional_string(j, "version");
  d.available = j.value("available", false);
  d.kind = kind_of(j.at("kind").get<std::string>());
  return d;
}

// Ends the line without flushing. Output that has to reach a reader while the probe is still
// running needs a flush of its own, as in run().
void print_line(const Json& value) { std::cout << dravon::json::dump_compact(value) << '\n'; }

// Absent members become empty strings, empty lists, 0 or false and are not rejected here. Checking
// the list is left to with_mcp_servers(), so an incomplete server can be passed in to see which
// error it gives.
std::vector<adapter::McpServerConfig> servers_of(const Json& list) {
  std::vector<adapter::McpServerConfig> servers;
  for (const Json& s : list) {
    adapter::McpServerConfig server;
    server.name = s.value("name", std::string());
    server.transport = s.value("transport", std::string());
    server.command = s.value("command", std::string());
    server.args = strings_of(s.value("args", Json::array()));
    if (s.contains("env")) {
      for (const auto& [name, value] : s["env"].items()) {
        server.env[name] = value.get<std::string>();
      }
    }
    server.timeout_ms = s.value("timeout_ms", std::uint64_t{0});
    server.literal_headers = s.value("literal_headers", false);
    server.allowed_tools = strings_of(s.value("allowed_tools", Json::array()));
    server.auto_approve = strings_of(s.value("auto_approve", Json::array()));
    servers.push_back(std::move(server));
  }
  return servers;
}

// The three steps take the same list independently: a list that fails the check still has its ACP
// entries and digest computed, so the output keeps its three parts in a fixed order.
int mcp(const char* path) {
  const auto servers = servers_of(read_json_file(path));
  auto checked = adapter::ProviderConfig{}.with_mcp_servers(servers);
  std::cout << (checked ? std::string("ok") : checked.error().text()) << '\n';
  print_line(adapter::acp_mcp_servers(servers));
  auto digest = adapter::mcp_snapshot_digest(servers);
  std::cout << (digest ? *digest : digest.error().text()) << '\n';
  return 0;
}

// A context that cannot be built is a result too: it is printed as an error object with exit code
// 0, where a malformed file throws and gives 2.
int detect(const char* path) {
  const Json file = read_json_file(path);
  const adapter::SharedProviderAdapter adapter(record_of(file.at("record")));
  auto context = context_of(file, adapter.executable());
  if (!context) {
    print_line({{"error", context.error().text()}});
    return 0;
  }
  print_line(detection_json(adapter.detect(*context)));
  return 0;
}

// The workspace the file names (an earlier run's, as a resumed attempt runs in its attempt's
// workspace), else a fresh directory under a new temporary root, shaped as the launch expects.
dravon::sandbox::PreparedWorkspace run_workspace(std::string_view attempt_id, const Json& file) {
  std::filesystem::path directory;
  if (const auto named = optional_string(file, "workspace")) {
    // canonical() throws when the named directory does not exist, so a mistyped workspace is not
    // silently replaced by a fresh one.
    directory = std::filesystem::canonical(*named);
  } else {
    // mkdtemp() writes the generated name over the six X characters, which is why this is a
    // mutable string and why the path is taken from it afterwards.
    std::string root_template = (std::filesystem::temp_directory_path() / "provider-probe-XXXXXX");
    if (::mkdtemp(root_template.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Resolved first because the temporary directory may itself be reached through a symbolic
    // link. The workspace is a child of the new directory, so its parent, used as `sandbox_root`
    // below, belongs to this run alone. Neither is removed at the end, so a later run can name the
    // workspace again.
    directory = std::filesystem::canonical(root_template) / "workspace";
    std::filesystem::create_directory(directory);
    ::chmod(directory.c_str(), 0755);
  }
  const std::filesystem::path root = directory.parent_path();
  dravon::sandbox::PreparedWorkspace w;
  w.path = directory;
  w.canonical_path = directory;
  w.sandbox_root = root;
  w.attempt_id = std::string(attempt_id);
  // The two tokens are given the same value, so the workspace's own token agrees with that of its
  // lease.
  w.fencing_token = w.lease_fencing_token = 1;
  struct stat st {};
  ::lstat(directory.c_str(), &st);
  // Device and inode identify the directory itself: lstat() does not follow a link in the last
  // component, and neither does the open below with O_NOFOLLOW.
  w.device_id = static_cast<std::int64_t>(st.st_dev);
  w.inode = static_cast<std::uint64_t>(st.st_ino);
  w.directory = std::make_shared<const dravon::UniqueFd>(
      ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A constant, so that runs of the probe do not differ in their trace context.
  w.traceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  if (file.contains("environment")) {
    for (const auto& [name, value] : file["environment"].items()) {
      w.environment.emplace_back(name, value.get<std::string>());
    }
  }
  return w;
}

// Prepares detection, workspace and configuration, starts or resumes the provider, then polls
// until a terminal event or an error. Once the workspace exists, framework errors that stop the
// run are reported through end(); before that, a failed context prints a bare error object. A
// member that is missing or of the wrong type throws and reaches main().
int run(const char* path) {
  const Json file = read_json_file(path);
  const adapter::SharedProviderAdapter adapter(record_of(file.at("record")));
  adapter::Detection detection;
  if (file.contains("detection")) {
    detection = detection_of(file["detection"]);
  } else {
    auto context = context_of(file, adapter.executable());
    if (!context) {
      print_line({{"error", context.error().text()}});
      return 0;
    }
    detection = adapter.detect(*context);
  }
  const std::string execution_id = file.at("execution_id").get<std::string>();
  auto workspace = run_workspace(execution_id, file);
  // Copied now because `workspace` is moved into the request below, while end() needs the path
  // after that.
  const std::string workspace_path = workspace.path.string();
  // Returns the exit code so that callers can write `return end(...)`. The code is 0 even for an
  // error, which the reader learns from the line: "end" is "terminal" with a null error, or
  // "error" with its text.
  auto end = [&](std::optional<std::string> error) {
    print_line({{"end", error ? "error" : "terminal"},
                {"error", error ? Json(*error) : Json(nullptr)},
                {"workspace", workspace_path}});
    return 0;
  };
  auto config = adapter::ProviderConfig::create(file.at("model").get<std::string>(),
                                                optional_string(file, "endpoint"));
  // Each step moves the configuration out and stores the result back. Testing `config` first skips
  // the remaining steps after a failure, so the first error is the one reported.
  if (config && file.contains("mcp_servers")) {
    config = std::move(*config).with_mcp_servers(servers_of(file["mcp_servers"]));
  }
  if (config && file.contains("agent_max_steps")) {
    config = std::move(*config).with_agent_max_steps(file["agent_max_steps"].get<std::uint32_t>());
  }
  if (!config) return end(config.error().text());
  const auto timeout = std::chrono::milliseconds(file.value("timeout_ms", 30000));
  std::expected<std::unique_ptr<adapter::RunningProvider>, adapter::AdapterError> started;
  // A non-null "session_id" chooses resuming. "prompt" is then not read at all, and
  // "resume_prompt" is applied only if present; a fresh start requires "prompt".
  if (const auto session = optional_string(file, "session_id")) {
    auto request = adapter::ResumeRequest::create(execution_id, *session, std::move(*config),
                                                  std::move(detection), std::move(workspace));
    if (!request) return end(request.error().text());
    auto ready = std::move(*request).with_timeout(timeout);
    if (const auto prompt = optional_string(file, "resume_prompt")) {
      ready = std::move(ready).with_resume_prompt(*prompt);
    }
    started = adapter.resume(std::move(ready));
  } else {
    auto request = adapter::StartRequest::create(execution_id, file.at("prompt").get<std::string>(),
                                                 std::move(*config), std::move(detection),
                                                 std::move(workspace));
    if (!request) return end(request.error().text());
    started = adapter.start(std::move(*request).with_timeout(timeout));
  }
  if (!started) return end(started.error().text());
  adapter::RunningProvider& running = **started;
  // Three states: true and false are sent as the answer, and empty means that approvals are
  // printed but left pending.
  const std::optional<bool> approve =
      file.contains("approve") ? std::optional(file["approve"].get<bool>()) : std::nullopt;
  for (;;) {
    auto events = adapter.poll(running);
    if (!events) return end(events.error().text());
    bool terminal = false;
    for (const adapter::ProviderEvent& event : *events) {
      print_line(event_json(event));
      // Accumulated instead of leaving the loop, so events that follow a terminal one in the same
      // batch are still printed before the end line.
      terminal = terminal || adapter::is_terminal(event);
      const auto* approval = std::get_if<adapter::Approval>(&event);
      if (approve && approval != nullptr && approval->request_id) {
        // The view points into the current event, which `events` keeps alive for the duration of
        // the call below.
        const std::optional<std::string_view> option =
            approval->option_id ? std::optional<std::string_view>(*approval->option_id)
                                : std::nullopt;
        if (auto answered =
                adapter.respond_approval(running, *approval->request_id, option, *approve);
            !answered) {
          // A failed answer is printed but does not end the run; polling continues and shows what
          // the provider does next.
          print_line({{"answer_error", answered.error().text()}});
        }
      }
    }
    // Flushed after each batch so that a reader on a pipe sees events while the provider is still
    // running, for example an approval that is waiting.
    std::cout.flush();
    if (terminal) return end(std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A line of a recording: what was written to the agent ("in") or what it printed.
struct RecordedLine {
  // True only for "dir" equal to "in"; any other string counts as output of the agent.
  bool in = false;
  std::string text;
};

// Accepts only an object with exactly the members "dir" and "line", both strings. For
// {"dir":"out","line":"x"} it gives the text x with `in` false; {"dir":"out"} or an object with a
// third member gives nothing, and decode() then treats the whole line as agent output. The strict
// shape keeps ordinary JSON output from being mistaken for a recording.
std::optional<RecordedLine> recorded_line(std::string_view line) {
  auto parsed = dravon::json::parse(line);
  if (!parsed || !parsed->is_object() || parsed->size() != 2 || !parsed->contains("dir") ||
      !(*parsed)["dir"].is_string() || !parsed->contains("line") ||
      !(*parsed)["line"].is_string()) {
    return std::nullopt;
  }
  return RecordedLine{(*parsed)["dir"] == "in", (*parsed)["line"].get<std::string>()};
}

int decode(std::string_view kind) {
  const adapter::SharedProviderAdapter adapter(table_record(kind));
  // One run for the whole input, since parsing keeps state in it: what an earlier line or the
  // session request left there applies to later lines. No process is started for it.
  adapter::RunningProvider run;
  int written = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string output = line;
    if (auto recorded = recorded_line(line)) {
      if (recorded->in) {
        // As when the script is written: its second line is the session request.
        if (++written == 2) {
          // `written` counts only "in" lines. In a recording of in, out, in, out, the request is
          // set at the third line, so the first output is parsed without it and the second with
          // it.
          run.parse_state.session_request = adapter::acp_session_request(recorded->text);
        }
        continue;
      }
      output = std::move(recorded->text);
    }
    // getline() removed the newline; it is put back so that the parser receives a complete line,
    // also for a last line that had none.
    auto events = adapter.parse(run, output + "\n");
    if (!events) {
      print_line({{"error", events.error().text()}});
      // An error does not stop the input, so the lines after it are still parsed, whereas run()
      // ends at the first error from poll().
      continue;
    }
    for (const adapter::ProviderEvent& event : *events) print_line(event_json(event));
  }
  return 0;
}

// Hands the input over in one piece, line breaks included, so text that spans several lines is
// seen whole.
int redact_stdin() {
  const std::string text{std::istreambuf_iterator<char>(std::cin), {}};
  std::cout << adapter::redact(text);
  return 0;
}

}  // namespace

// A mode counts only with its exact number of arguments; otherwise control falls through to the
// usage text and exit code 2. The modes that use files or the record tables run inside the try
// block, because their helpers report bad input by throwing.
int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "acp-decode" && argc == 3) return acp_decode(argv[2]);
  if (mode == "redact" && argc == 2) return redact_stdin();
  try {
    if (mode == "mcp" && argc == 3) return mcp(argv[2]);
    if (mode == "detect" && argc == 3) return detect(argv[2]);
    if (mode == "run" && argc == 3) return run(argv[2]);
    if (mode == "decode" && argc == 3) return decode(argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "provider_probe: " << e.what() << '\n';
    return 2;
  }
  std::cerr
      << "usage: provider_probe acp-decode CODE | decode KIND | redact | mcp FILE | detect FILE | "
         "run FILE\n";
  return 2;
}
