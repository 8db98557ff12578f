/*
 * Drives the shared provider adapter from end to end, mostly against scripted fake agents that run
 * as real child processes. A typical test copies a table record, swaps in argument builders and a
 * decoder whose effects are easy to see, installs a fake under the record's executable name, then
 * starts or resumes a run and polls or cancels it. The fixtures keep the path of the latest
 * installed fake, and detections and requests are built from that path, so a record has to be
 * prepared before any request for it. The remaining tests pin the provider table itself, feed a
 * run from hand-filled channels, or probe an executable for its version.
 */
#include "providers/shared_adapter.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/json.hpp"
#include "process/process_tree.hpp"
#include "providers/acp_trace.hpp"
#include "providers/launch_fixture.hpp"
#include "providers/printers.hpp"
#include "providers/trust.hpp"
#include "testing/agent_fixtures.hpp"
#include "testing/fake_agent.hpp"
#include "testing/fake_programs.hpp"
#include "testing/process_checks.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::providers::adapter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using launch_fixture::kExecution;

// Pins the table field by field and by position. The order matters beyond this test: the detection
// test below picks Hermes and Kimi by index 6 and 7.
TEST(ProviderTable, FourteenRecordsInTableOrder) {
  struct Row {
    ProviderKind kind;
    std::string_view upper;
    std::string_view executable;
    std::vector<std::string_view> version_args;
    std::string_view endpoint_env;
    // No value and an empty string mean different things. With none the prompt stays out of argv
    // and goes to standard input; with "" it is a bare last argument, as for Pi; with "-p" it
    // follows that flag.
    std::optional<std::string_view> prompt_argument;
    // The flag that passes the session file's path to the agent. Only Pi and Antigravity have one,
    // and they treat the file differently once the run ends.
    std::optional<std::string_view> session_log;
    ParseMode mode;
    // Decides what exit code 0 means when the agent printed no terminal event: completion if true,
    // a provider_missing_terminal failure if false.
    bool exit_zero_completes;
  };
  using enum ProviderKind;
  const std::vector<std::string_view> dash{"--version"};
  const std::string_view generic = "DRAVON_PROVIDER_ENDPOINT";
  const ParseMode json_lines = ParseMode::kJsonLines;
  const ParseMode acp = ParseMode::kAcp;
  const std::vector<Row> rows{
      {kClaudeCode, "CLAUDE_CODE", "claude", dash, "ANTHROPIC_BASE_URL", {}, {}, json_lines, false},
      {kCodeBuddy, "CODEBUDDY", "codebuddy", dash, "ANTHROPIC_BASE_URL", {}, {}, json_lines, false},
      {kCodex, "CODEX", "codex", dash, "OPENAI_BASE_URL", {}, {}, json_lines, false},
      {kCursorAgent, "CURSOR_AGENT", "cursor-agent", dash, generic, "-p", {}, json_lines, false},
      {kGemini, "GEMINI", "gemini", dash, "GOOGLE_GEMINI_BASE_URL", "-p", {}, json_lines, false},
      {kCopilotCli, "GITHUB_COPILOT_CLI", "copilot", dash, generic, {}, {}, json_lines, false},
      {kHermes, "HERMES", "hermes", {"acp", "--version"}, generic, {}, {}, acp, false},
      {kKimi, "KIMI", "kimi", dash, generic, {}, {}, acp, false},
      {kKiroCli, "KIRO_CLI", "kiro-cli", dash, generic, {}, {}, acp, false},
      {kOpenClaw, "OPENCLAW", "openclaw", dash, generic, {}, {}, acp, false},
      {kOpenCode, "OPENCODE", "opencode", dash, generic, {}, {}, json_lines, true},
      {kPi, "PI", "pi", dash, generic, "", "--session", json_lines, true},
      {kAntigravity, "ANTIGRAVITY", "agy", dash, generic, "-p", "--log-file", ParseMode::kRawLines,
       true},
      {kDvAgent, "DV_AGENT", "dravon", {"agent", "version"}, generic, {}, {}, acp, false},
  };
  const auto records = providers::provider_records();
  const auto adapters = providers::required_adapters();
  // Both sizes are asserted, not just expected, because the loop indexes all three lists by the
  // same i and a shorter list would be read past its end.
  ASSERT_EQ(records.size(), rows.size());
  ASSERT_EQ(adapters.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const SharedAdapter& r = records[i];
    SCOPED_TRACE(row.executable);
    EXPECT_EQ(r.kind, row.kind);
    EXPECT_EQ(provider_kind_names(r.kind).upper_name, row.upper);
    EXPECT_EQ(r.executable, row.executable);
    // Copied into a vector of the row's type so that the two can be compared, and printed on a
    // mismatch.
    EXPECT_EQ(std::vector<std::string_view>(r.version_args.begin(), r.version_args.end()),
              row.version_args);
    EXPECT_EQ(r.endpoint_env, row.endpoint_env);
    EXPECT_EQ(r.prompt_argument, row.prompt_argument);
    EXPECT_EQ(r.session_log_argument, row.session_log);
    EXPECT_EQ(r.parse_mode, row.mode);
    EXPECT_EQ(r.exit_zero_completes, row.exit_zero_completes);
    EXPECT_EQ(adapters[i]->kind(), row.kind);
    EXPECT_EQ(adapters[i]->executable(), row.executable);
    EXPECT_EQ(adapters[i]->session_protocol_version(), "provider-session-v1");
  }
}

// The parser hands these records' decoders its own reading of each line, which must decode as
// the line's text does: every line these agents really printed.
TEST(ProviderTable, RecordsDecodeTheParsersReadingOfALineAsItsText) {
  using enum ProviderKind;
  // A folder may serve two records: CodeBuddy is checked on the Claude Code recordings, and Hermes
  // and DvAgent share the ACP ones. Records not listed here are not covered by this test.
  const std::pair<ProviderKind, const char*> recordings[] = {{kClaudeCode, "claude_code"},
                                                             {kCodeBuddy, "claude_code"},
                                                             {kCodex, "codex"},
                                                             {kOpenClaw, "openclaw"},
                                                             {kGemini, "gemini"},
                                                             {kCopilotCli, "copilot"},
                                                             {kOpenCode, "opencode"},
                                                             {kPi, "pi"},
                                                             {kHermes, "acp"},
                                                             {kDvAgent, "acp"}};
  for (const auto& [kind, folder] : recordings) {
    SCOPED_TRACE(provider_kind_names(kind).upper_name);
    const SharedAdapter* record = nullptr;
    for (const SharedAdapter& r : providers::provider_records()) {
      if (r.kind == kind) record = &r;
    }
    ASSERT_NE(record, nullptr);
    // The message decoder is called directly below, so a record in this list without one must stop
    // the test here.
    ASSERT_NE(record->decode.message, nullptr);
    std::size_t lines = 0;
    for (const auto& file : fs::directory_iterator(dravon::testing::agent_fixture_path(folder))) {
      if (file.path().extension() != ".jsonl") continue;
      std::ifstream in(file.path());
      for (std::string line; std::getline(in, line);) {
        // Some recordings hold each line as {"dir": "in" or "out", "line": text}.
        const json::Json framed = json::parse(line).value_or(json::Json());
        if (framed.contains("dir")) {
          // Only what the agent wrote is decoded; "in" lines went to it. A line without a "dir"
          // key is taken as it stands.
          if (framed["dir"] != "out") continue;
          line = framed["line"].get<std::string>();
        }
        ++lines;
        SCOPED_TRACE(line);
        auto value = parsed_json(line);
        ASSERT_TRUE(value) << value.error().text();
        EXPECT_EQ(record->decode.message(*value), record->decode.text(line));
      }
    }
    // Keeps the test from passing on nothing: a folder with no .jsonl files, or one whose lines
    // were all skipped, would otherwise make no comparison at all.
    EXPECT_GT(lines, 5U);
  }
}

// Builders that make every argument visible in the agent's argv.
std::vector<std::string> start_args(std::string_view model, std::string_view id) {
  return {"start", std::string(model), std::string(id)};
}
// The leading word differs from the one in start_args, so an expected argv also shows which of the
// two builders the adapter called.
std::vector<std::string> resume_args(std::string_view model, std::string_view session) {
  return {"resume", std::string(model), std::string(session)};
}
// Accepts any line and never yields a terminal event, so runs that use it go on until they are
// cancelled or their process ends.
std::expected<std::vector<ProviderEvent>, AdapterError> decode_ignored(std::string_view) {
  return std::vector<ProviderEvent>{Ignored{}};
}

// Gives each test a scratch root with a workspace "ws" and a directory of fake agents. Call
// test_record first: detection(), start_request() and resume_request() all read agent_, which is
// empty until a fake is installed.
class SharedAdapterTest : public test::ScratchDirTest {
 protected:
  void SetUp() override {
    test::ScratchDirTest::SetUp();
    // The base set-up has to come first, since it provides root_. The chmod after this line fixes
    // the mode at 0755 whatever umask the test runs under.
    fs::create_directory(root_ / "ws");
    ::chmod((root_ / "ws").c_str(), 0755);
  }

  sandbox::PreparedWorkspace workspace() const {
    return launch_fixture::workspace(root_, root_ / "ws", kExecution);
  }

  // The table's record for `kind` with test builders, its agent installed as a fake that dumps
  // its argv.
  SharedAdapter test_record(ProviderKind kind) {
    // Works on a copy, so replacing the builders and the decoder leaves the shared table untouched
    // for other tests.
    SharedAdapter record;
    for (const SharedAdapter& r : providers::provider_records()) {
      if (r.kind == kind) record = r;
    }
    record.start_args = start_args;
    record.resume_args = resume_args;
    record.start_input = raw_prompt;
    record.resume_input = raw_resume_prompt;
    record.decode = decode_ignored;
    // The long sleep keeps the agent alive while a test inspects its argv and then cancels it.
    // Each call overwrites agent_, so only the latest fake can be inspected through the fixture.
    agent_ = agents_.install(record.executable,
                             R"({"steps":[{"dump":true},{"log_stdin":true},{"sleep_ms":20000}]})");
    return record;
  }

  Detection detection(ProviderKind kind) const {
    return launch_fixture::detection(agent_, agents_.root(), kind);
  }

  ProviderConfig config() const {
    auto c = ProviderConfig::create("m1", std::nullopt);
    return *std::move(*c).with_agent_max_steps(7);
  }

  // The execution id given here is what start_args receives as its second parameter, which is why
  // kExecution stands third in the expected start argv.
  StartRequest start_request(ProviderKind kind) const {
    return *StartRequest::create(kExecution, "do it", config(), detection(kind), workspace());
  }
  // "s1" is the session to resume and reaches argv through resume_args. No prompt is set, so the
  // adapter falls back to its default resume prompt.
  ResumeRequest resume_request(ProviderKind kind) const {
    return *ResumeRequest::create(kExecution, "s1", config(), detection(kind), workspace());
  }

  // The agent's argv after its own name, once it has ended.
  std::vector<std::string> argv_of(RunningProvider& run) const {
    (void)run;
    // A successful start does not mean the agent has already written its dump, so this waits for
    // the dump to appear. It does not wait for the exit: the fake sleeps after dumping.
    EXPECT_TRUE(testing::eventually([&] { return !testing::FakeAgentDir::dump(agent_).empty(); }));
    const auto dump = json::parse(testing::FakeAgentDir::dump(agent_));
    EXPECT_TRUE(dump);
    if (!dump) return {};
    auto argv = (*dump)["argv"].get<std::vector<std::string>>();
    // The first element is the program's own path, which lies in a scratch directory and would
    // differ from run to run.
    argv.erase(argv.begin());
    return argv;
  }

  // The name depends on the execution id alone, so all providers started for kExecution in one
  // test share this path. Tests that loop over providers must clear it between cases.
  fs::path session_file() const { return root_ / "ws" / session_log_file_name(kExecution); }

  testing::FakeAgentDir agents_;
  fs::path agent_;
};

// Checks the order in which argv is put together: the builder's arguments, then the session flag
// with its file, then the prompt flag and the prompt. Pi's empty prompt flag adds no element, and
// CodeBuddy, with neither flag, gets the builder's three arguments alone.
TEST_F(SharedAdapterTest, StartArgumentOrder) {
  const std::string file = session_file().string();
  struct Case {
    ProviderKind kind;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases{
      {ProviderKind::kPi, {"start", "m1", kExecution, "--session", file, "do it"}},
      {ProviderKind::kAntigravity, {"start", "m1", kExecution, "--log-file", file, "-p", "do it"}},
      {ProviderKind::kCodeBuddy, {"start", "m1", kExecution}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(provider_kind_names(c.kind).text);
    // A file left by an earlier run of the same execution is replaced by an empty one.
    const SharedProviderAdapter adapter(test_record(c.kind));
    if (adapter.record().session_log_argument) std::ofstream(session_file()) << "old";
    auto run = adapter.start(start_request(c.kind));
    // The text after << is evaluated only when the assertion fails, so error() is never asked of a
    // result that holds a value. The same pattern recurs throughout.
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(argv_of(**run), c.argv);
    if (c.kind == ProviderKind::kPi) {
      // Pi's session file is its session: it stays, and names the session.
      EXPECT_TRUE((*run)->runtime_files.empty());
      // The Started event is queued by start itself, before any output is decoded, and carries
      // just the file's name, not its path.
      EXPECT_EQ((*run)->pending_events,
                std::vector<ProviderEvent>{Started{session_file().filename().string()}});
    } else if (adapter.record().session_log_argument) {
      // Files listed here belong to the run and are deleted when it ends, as the check after
      // cancel shows.
      EXPECT_EQ((*run)->runtime_files, std::vector<fs::path>{session_file()});
    } else {
      EXPECT_TRUE((*run)->runtime_files.empty());
    }
    // The file was seeded with three bytes, so size 0 shows that start emptied it and that the
    // fake wrote nothing there.
    if (adapter.record().session_log_argument) {
      EXPECT_EQ(fs::file_size(session_file()), 0U);
    }
    EXPECT_TRUE(adapter.cancel(**run));
    // Antigravity's file was listed in runtime_files and is gone after cancel; Pi's was not listed
    // and remains; CodeBuddy never had one.
    EXPECT_EQ(fs::exists(session_file()), c.kind == ProviderKind::kPi);
    // Pi's file survives its run, so it is removed here to keep it out of the next case. Removing
    // a file that does not exist is no error.
    fs::remove(session_file());
  }
}

TEST_F(SharedAdapterTest, ResumeUsesTheDefaultPromptAndOnlyAFreshLogFile) {
  const std::string prompt(kDefaultResumePrompt);
  // Pins the length of the default prompt in bytes, so an accidental edit of its text is likely to
  // show up here.
  EXPECT_EQ(prompt.size(), 270U);
  {
    SCOPED_TRACE("pi: its resume arguments name the session, no file is made");
    const SharedProviderAdapter adapter(test_record(ProviderKind::kPi));
    auto run = adapter.resume(resume_request(ProviderKind::kPi));
    ASSERT_TRUE(run) << run.error().text();
    // Unlike a start, a resume of Pi adds no "--session" and no file. The prompt is still the bare
    // last argument.
    EXPECT_EQ(argv_of(**run), (std::vector<std::string>{"resume", "m1", "s1", prompt}));
    EXPECT_FALSE(fs::exists(session_file()));
    EXPECT_TRUE((*run)->runtime_files.empty());
  }
  {
    SCOPED_TRACE("antigravity: a fresh log file");
    std::ofstream(session_file()) << "old";
    const SharedProviderAdapter adapter(test_record(ProviderKind::kAntigravity));
    auto run = adapter.resume(resume_request(ProviderKind::kAntigravity));
    ASSERT_TRUE(run) << run.error().text();
    // Antigravity gets its log flag on a resume too, because the file is a log of this run and not
    // the session; the session is "s1".
    EXPECT_EQ(argv_of(**run), (std::vector<std::string>{"resume", "m1", "s1", "--log-file",
                                                        session_file().string(), "-p", prompt}));
    EXPECT_EQ(fs::file_size(session_file()), 0U);
  }
  {
    SCOPED_TRACE("a resume prompt of its own goes to standard input unchanged");
    const SharedProviderAdapter adapter(test_record(ProviderKind::kCopilotCli));
    auto run =
        adapter.resume(resume_request(ProviderKind::kCopilotCli).with_resume_prompt("again"));
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(argv_of(**run), (std::vector<std::string>{"resume", "m1", "s1"}));
    // The fake logs "EOF" as its own line once its input is closed. Waiting for two lines
    // therefore checks both that the prompt arrived and that the adapter closed standard input
    // after it.
    ASSERT_TRUE(testing::eventually(
        [&] { return testing::FakeAgentDir::stdin_lines(agent_).size() >= 2; }));
    EXPECT_EQ(testing::FakeAgentDir::stdin_lines(agent_),
              (std::vector<std::string>{"again", "EOF"}));
  }
}

// The fake would sleep for 20 seconds, so the first cancel meets a live process. The second must
// report kAlreadyCancelled rather than succeed quietly.
TEST_F(SharedAdapterTest, CancelTwiceAnswersAlreadyCancelled) {
  const SharedProviderAdapter adapter(test_record(ProviderKind::kOpenCode));
  auto run = adapter.start(start_request(ProviderKind::kOpenCode));
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_TRUE(adapter.cancel(**run));
  auto again = adapter.cancel(**run);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, AdapterErrorKind::kAlreadyCancelled);
}

TEST_F(SharedAdapterTest, RefusalsComeBeforeAnyProcess) {
  // A record whose module has not supplied all of its functions.
  SharedAdapter table_record = providers::provider_records()[0];
  // Without a decoder the record counts as unimplemented. The test_record call that follows is
  // made for its side effect only: it installs the fake that the detections refer to.
  table_record.decode = nullptr;
  (void)test_record(ProviderKind::kClaudeCode);
  {
    SCOPED_TRACE("a provider without its implementation");
    const SharedProviderAdapter adapter(table_record);
    auto run = adapter.start(start_request(ProviderKind::kClaudeCode));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().text(), R"(InvalidConfig("提供商实现尚未提供"))");
    auto resumed = adapter.resume(resume_request(ProviderKind::kClaudeCode));
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error().kind, AdapterErrorKind::kInvalidConfig);
  }
  {
    SCOPED_TRACE("a detection of another provider");
    const SharedProviderAdapter adapter(test_record(ProviderKind::kClaudeCode));
    StartRequest request = start_request(ProviderKind::kClaudeCode);
    // The request was valid when it was created and is altered afterwards, so the adapter has to
    // compare the detection's kind with its own record at start.
    request.detection.kind = ProviderKind::kCodex;
    auto run = adapter.start(std::move(request));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, AdapterErrorKind::kInvalidConfig);
  }
  {
    SCOPED_TRACE("a configuration that no longer validates");
    const SharedProviderAdapter adapter(test_record(ProviderKind::kClaudeCode));
    StartRequest request = start_request(ProviderKind::kClaudeCode);
    // A blank model set after creation bypasses the checks made by create. validate, list_models
    // and start must each refuse it.
    request.config.model = " ";
    EXPECT_FALSE(adapter.validate(request.config));
    EXPECT_FALSE(adapter.list_models(request.config));
    EXPECT_FALSE(adapter.start(std::move(request)));
  }
  // The fake records its starts, so an empty list shows that none of the refusals above launched
  // it. agent_ still names the Claude Code fake, since no other kind was installed.
  EXPECT_TRUE(testing::FakeAgentDir::starts(agent_).empty());
  // With a valid configuration, listing models succeeds with an empty list, even for a record that
  // has no decoder. That differs from the failure expected above.
  EXPECT_TRUE(SharedProviderAdapter(table_record).list_models(config())->empty());
}

// Output lines for the polling tests: {"type":"done"} completes, other JSON is output.
std::expected<std::vector<ProviderEvent>, AdapterError> decode_lines(std::string_view line) {
  auto value = parsed_json(line);
  // The parse error is passed on unchanged; the failure tests below compare it by kind and by
  // text.
  if (!value) return std::unexpected(value.error());
  if (value->value("type", "") == "done") return std::vector<ProviderEvent>{Completed{}};
  return std::vector<ProviderEvent>{output(std::string(line))};
}

// Stands in for a provider that writes its conversation id to the log. A missing or empty file
// leaves text empty and gives no session, so the log can be looked at before the agent has written
// to it.
std::optional<std::string> conversation_in_log(const fs::path& log) {
  std::ifstream in(log);
  std::string text;
  std::getline(in, text);
  if (text == "written") return "conv-1";
  return std::nullopt;
}

// Adds scripted agents whose output is really decoded: record() replaces the silent decoder and
// the idle script of the base fixture, so a run can reach a terminal event by itself.
class PollTest : public SharedAdapterTest {
 protected:
  SharedAdapter record(ProviderKind kind, const std::string& steps, bool read_prompt = true) {
    SharedAdapter r = test_record(kind);
    r.decode = decode_lines;
    r.session_from_log = conversation_in_log;
    // The prompt is read first, so an agent that ends at once never breaks the launch's write.
    json::Json all = json::Json::array();
    // Turned off for scripts whose own steps consume the input lines; an extra read_line would
    // take the first line away from them.
    if (read_prompt) all.push_back({{"read_line", true}});
    const json::Json given = json::parse(steps).value();
    for (const json::Json& step : given) all.push_back(step);
    // Installs again under the same executable name, so the script set by test_record gives way to
    // this one and agent_ refers to the new fake.
    agent_ = agents_.install(r.executable, json::Json{{"steps", all}}.dump());
    return r;
  }

  static std::expected<std::vector<ProviderEvent>, AdapterError> poll_to_end(
      const ProviderAdapter& adapter, RunningProvider& run) {
    return launch_fixture::poll_to_end(adapter, run);
  }
};

TEST_F(PollTest, HowARunEnds) {
  struct Case {
    const char* name;
    ProviderKind kind;
    std::string steps;
    std::vector<ProviderEvent> expected;
  };
  // CodeBuddy needs an explicit terminal event, while OpenCode and Antigravity complete on exit 0.
  // A process killed by a signal is reported as 128 plus the signal number, so SIGKILL (9) gives
  // provider_exit_137, and its standard error, if any, replaces the generic sentence. In the case
  // with a long-lived grandchild the output pipe stays open after the agent exits, so the end must
  // not depend on reading to end of file. Antigravity announces the execution id first and the id
  // from its log later.
  const std::vector<Case> cases{
      {"terminal event",
       ProviderKind::kCodeBuddy,
       R"([{"stdout":"{\"type\":\"done\"}\n"},{"sleep_ms":20000}])",
       {Completed{}}},
      {"exit 3",
       ProviderKind::kCodeBuddy,
       R"([{"stderr":"bad token=abc"},{"exit":3}])",
       {Failed{"provider_exit_3", classify_error(3, "bad token=abc").text}}},
      {"killed",
       ProviderKind::kCodeBuddy,
       R"([{"kill_self":"KILL"}])",
       {Failed{"provider_exit_137", "提供商进程被信号 SIGKILL（9）终止，未留下错误输出"}}},
      {"killed after saying why",
       ProviderKind::kCodeBuddy,
       R"([{"stderr":"out of memory"},{"kill_self":"KILL"}])",
       {Failed{"provider_exit_137", "out of memory"}}},
      {"exit 0 without terminal",
       ProviderKind::kCodeBuddy,
       R"([{"stdout":"{\"a\":1}\n"}])",
       {output(R"({"a":1})"), Failed{"provider_missing_terminal", "提供商退出前未输出终态"}}},
      {"exit 0 completes, session from the log",
       ProviderKind::kAntigravity,
       R"([{"write_file_after":"--log-file"}])",
       {Started{kExecution}, Started{"conv-1"}, Completed{}}},
      {"output that ends while the process still runs",
       ProviderKind::kOpenCode,
       R"([{"stdout":"{\"a\":1}\n"},{"close_stdout":true},{"sleep_ms":300}])",
       {output(R"({"a":1})"), Completed{}}},
      {"a process the agent left holds its output open",
       ProviderKind::kOpenCode,
       R"([{"stdout":"{\"a\":1}\n"},{"grandchild":600000}])",
       {output(R"({"a":1})"), Completed{}}},
      {"terminal found after the exit wins",
       ProviderKind::kOpenCode,
       R"([{"grandchild":100},{"stdout":"{\"type\":\"done\"}\n"}])",
       {Completed{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedProviderAdapter adapter(record(c.kind, c.steps));
    auto run = adapter.start(start_request(c.kind));
    ASSERT_TRUE(run) << run.error().text();
    auto events = poll_to_end(adapter, **run);
    ASSERT_TRUE(events) << events.error().text();
    EXPECT_EQ(*events, c.expected);
    // Once the terminal event is out, further polls succeed with nothing, so a caller that polls
    // once too often sees no second ending.
    EXPECT_TRUE(adapter.poll(**run)->empty());
    // No cancel is made here, so the run's own end must have deleted Antigravity's log file. The
    // other kinds in this list never create one.
    EXPECT_FALSE(fs::exists(session_file()));
  }
}

TEST_F(PollTest, AFloodingAgentNeverHoldsPoll) {
  // 4 MB/s of 2 KB lines for 30 s: a poll that waited for the stream's end would never return
  // while the agent runs.
  const std::string line = R"({"text":")" + std::string(2000, 'a') + "\"}\n";
  const json::Json steps =
      json::Json::array({{{"stream", line}, {"bytes_per_second", 4e6}, {"seconds", 30}}});
  const SharedProviderAdapter adapter(record(ProviderKind::kOpenCode, steps.dump()));
  auto run = adapter.start(start_request(ProviderKind::kOpenCode));
  ASSERT_TRUE(run) << run.error().text();
  std::size_t outputs = 0;
  // Three polls in a row must each return events while the stream goes on, so one lucky early
  // return is not enough.
  for (int polls = 0; polls < 3; ++polls) {
    ASSERT_TRUE(testing::eventually([&] {
      auto events = adapter.poll(**run);
      EXPECT_TRUE(events) << events.error().text();
      outputs += events ? events->size() : 0;
      return events && !events->empty();
    }));
  }
  EXPECT_GT(outputs, 0U);
  // The agent is still writing, so no ending may have been reported; the cancel below must then
  // succeed as the first one.
  EXPECT_FALSE((*run)->terminal_emitted);
  EXPECT_TRUE(adapter.cancel(**run));
}

TEST_F(PollTest, AnExpiredLimitGivesOnlyTheTimeOut) {
  const SharedProviderAdapter adapter(
      record(ProviderKind::kCodeBuddy, R"([{"stdout":"{\"a\":1}\n"},{"sleep_ms":20000}])"));
  auto run = adapter.start(start_request(ProviderKind::kCodeBuddy).with_timeout(50ms));
  ASSERT_TRUE(run) << run.error().text();
  const auto started = (*run)->started_at;
  // Measured from the run's own start time. Waiting 60 ms against a limit of 50 ms makes sure the
  // limit has passed before the first poll.
  ASSERT_TRUE(
      testing::eventually([&] { return std::chrono::steady_clock::now() - started >= 60ms; }));
  const std::vector<ProviderEvent> timed_out{Failed{"provider_timeout", "提供商执行超时"}};
  // The agent may have printed its line by now, yet the time-out must be the only event: text that
  // was waiting is not handed out with it.
  EXPECT_EQ(adapter.poll(**run).value(), timed_out);
  EXPECT_TRUE(adapter.poll(**run)->empty());
  // The time-out has already terminated the run, so a later cancel finds nothing left to do.
  EXPECT_EQ(adapter.cancel(**run).error().kind, AdapterErrorKind::kAlreadyCancelled);
}

TEST_F(PollTest, AParseFailureAbortsTheRun) {
  const SharedProviderAdapter adapter(
      record(ProviderKind::kCodeBuddy, R"([{"stdout":"not json\n"},{"sleep_ms":20000}])"));
  auto run = adapter.start(start_request(ProviderKind::kCodeBuddy));
  ASSERT_TRUE(run) << run.error().text();
  auto events = poll_to_end(adapter, **run);
  // Unreadable output is returned as an error and not as a Failed event. The agent would still be
  // asleep, so the adapter has to stop it itself, and the cancel below confirms that it did.
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().kind, AdapterErrorKind::kInvalidOutput);
  EXPECT_EQ(adapter.cancel(**run).error().kind, AdapterErrorKind::kAlreadyCancelled);
}

// What the agent wrote before a failure that the same poll meets goes out first, and the failure
// comes with the next poll, as it would have come alone. What could decide the run otherwise, its
// result, is not handed out: the failure's verdict stands.
TEST_F(PollTest, TextReadInThePollOfAFailureComesBeforeIt) {
  using Kind = StreamMessage::Kind;
  // A chunk is raw bytes, not a line: one may hold several lines, as the case with "not json" in
  // the text's own chunk needs.
  const auto chunk = [](std::string bytes) {
    return StreamMessage{Kind::kChunk, std::move(bytes)};
  };
  const StreamMessage over{Kind::kLimitExceeded, {}};
  const StreamMessage unreadable{Kind::kError, {}};
  const std::string text = R"({"a":1})";
  const std::string limit = AdapterError::output_limit().text();
  struct Case {
    const char* name;
    std::vector<StreamMessage> out;  // what waits on standard output, in order
    std::vector<StreamMessage> err;
    std::vector<ProviderEvent> first;  // none: the first poll fails
    std::string failure;
  };
  // Each case puts a failure behind or beside readable text. When {"type":"done"} is read together
  // with the failure, the Completed event is held back and only the text goes out; when it is the
  // only output, nothing is left to deliver and the first poll fails at once.
  const std::vector<Case> cases{
      {"standard error passes its limit", {chunk(text + "\n")}, {over}, {output(text)}, limit},
      {"standard output passes its limit", {chunk(text + "\n"), over}, {}, {output(text)}, limit},
      {"a later chunk does not parse",
       {chunk(text + "\n"), chunk("not json\n")},
       {},
       {output(text)},
       decode_lines("not json").error().text()},
      {"a line that does not parse in the text's own chunk",
       {chunk(text + "\nnot json\n")},
       {},
       {output(text)},
       decode_lines("not json").error().text()},
      {"standard output cannot be read",
       {chunk(text + "\n"), unreadable},
       {},
       {output(text)},
       R"(Execution("读取提供商输出失败"))"},
      {"standard error cannot be read",
       {chunk(text + "\n")},
       {unreadable},
       {output(text)},
       R"(Execution("读取提供商错误输出失败"))"},
      {"the result came with the text",
       {chunk(text + "\n"), chunk(R"({"type":"done"})"
                                  "\n")},
       {over},
       {output(text)},
       limit},
      {"the result alone",
       {chunk(R"({"type":"done"})"
              "\n")},
       {over},
       {},
       limit},
      {"no output", {}, {over}, {}, limit},
  };
  // Uses the base record because no agent is started here. Only the decoder matters, as the
  // messages are placed in the channels by hand.
  SharedAdapter r = test_record(ProviderKind::kCodeBuddy);
  r.decode = decode_lines;
  const SharedProviderAdapter adapter(r);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningProvider run;
    auto [out, out_receiver] = channel::bounded<StreamMessage>(kStreamChannelCapacity);
    auto [err, err_receiver] = channel::bounded<StreamMessage>(kStreamChannelCapacity);
    // Everything is sent before the first poll, so a single poll meets both the text and the
    // failure. A case sends at most two messages per stream, and nothing reads the channels until
    // the poll.
    for (const StreamMessage& message : c.out) ASSERT_TRUE(out.send(message));
    for (const StreamMessage& message : c.err) ASSERT_TRUE(err.send(message));
    // Only the receivers move into the run. The senders stay in scope through both polls, so
    // neither stream loses its writer before the verdict.
    run.stdout_messages = std::move(out_receiver);
    run.stderr_messages = std::move(err_receiver);

    auto polled = adapter.poll(run);
    if (!c.first.empty()) {
      ASSERT_TRUE(polled) << polled.error().text();
      EXPECT_EQ(*polled, c.first);
      // Nothing is sent between the two polls, so the failure must have been kept from the first
      // one.
      polled = adapter.poll(run);
    }
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().text(), c.failure);
  }
}

// The limit is inclusive: 65536 bytes are kept in full and the run ends normally, while 65537
// abort it.
TEST_F(PollTest, StandardErrorIsHeldTo65536Bytes) {
  {
    SCOPED_TRACE("at the limit");
    const SharedProviderAdapter adapter(
        record(ProviderKind::kCodeBuddy, R"([{"stderr_filler":65536},{"exit":1}])"));
    auto run = adapter.start(start_request(ProviderKind::kCodeBuddy));
    ASSERT_TRUE(run) << run.error().text();
    auto events = poll_to_end(adapter, **run);
    // Exit code 1 still counts as a successful poll; the failure arrives as an event among the
    // results.
    ASSERT_TRUE(events) << events.error().text();
    EXPECT_EQ((*run)->stderr_bytes.size(), 65536U);
  }
  {
    SCOPED_TRACE("one byte over");
    const SharedProviderAdapter adapter(
        record(ProviderKind::kCodeBuddy, R"([{"stderr_filler":65537},{"sleep_ms":20000}])"));
    auto run = adapter.start(start_request(ProviderKind::kCodeBuddy));
    ASSERT_TRUE(run) << run.error().text();
    auto events = poll_to_end(adapter, **run);
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().kind, AdapterErrorKind::kOutputLimit);
    // The bytes that pass the limit are not stored, so the buffer stays within it even on the
    // failing path.
    EXPECT_LE((*run)->stderr_bytes.size(), 65536U);
    // The agent was due to sleep for 20 seconds, so the flag must come from the adapter
    // terminating it.
    EXPECT_TRUE((*run)->terminated);
  }
}

TEST_F(PollTest, CancelOfASelfEndedRunTerminatesOnceMore) {
  const SharedProviderAdapter adapter(
      record(ProviderKind::kCodeBuddy, R"([{"stdout":"{\"type\":\"done\"}\n"}])"));
  auto run = adapter.start(start_request(ProviderKind::kCodeBuddy));
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_TRUE(poll_to_end(adapter, **run));
  // A run that ended by its own terminal event has not been terminated by the adapter. That is why
  // the first cancel below still succeeds and only the second is refused, unlike after a time-out
  // or a parse failure.
  EXPECT_FALSE((*run)->terminated);
  EXPECT_TRUE(adapter.cancel(**run));
  EXPECT_EQ(adapter.cancel(**run).error().kind, AdapterErrorKind::kAlreadyCancelled);
}

// A run whose keeper is killed under its working agent fails with the one sentence that says
// so, and its end still ends the agent.
TEST_F(PollTest, ARunWhoseKeeperWasKilledFailsSayingSo) {
  // Has to come before start, so that the process launched for the run has a watchdog whose pid
  // can be read and killed below.
  ASSERT_TRUE(
      process_tree::configure_parent_watchdog(testing::fake_program_path("process_tree_helper"))
          .has_value());
  const SharedProviderAdapter adapter(record(ProviderKind::kCodeBuddy, R"([{"sleep_ms":20000}])"));
  auto run = adapter.start(start_request(ProviderKind::kCodeBuddy));
  ASSERT_TRUE(run) << run.error().text();
  // Read before the run ends, so the last check can still look for this process.
  const pid_t agent = (*run)->process->pid();
  ASSERT_TRUE(signal_process((*run)->process->watchdog_pid().value(), SIGKILL).has_value());
  auto events = poll_to_end(adapter, **run);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().text(), R"(Execution("Provider 父进程看门狗已意外结束"))");
  // The lost watchdog makes poll fail but does not mark the run as cancelled, so this cancel
  // succeeds and the sleeping agent must then be dead.
  EXPECT_TRUE(adapter.cancel(**run));
  EXPECT_TRUE(testing::eventually([&] { return testing::process_is_dead(agent); }));
}

std::expected<std::vector<ProviderEvent>, AdapterError> decode_hermes_trace(std::string_view line) {
  return acp_trace::decode_line(line, "hermes_error");
}

// The three messages written to the agent at the start, one per line. The placeholder in the third
// is filled with the session id from the agent's reply to session/new; id 3 is the one the final
// response must carry.
std::string acp_script(std::string_view, std::string_view) {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
         "\n"
         R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"."}})"
         "\n"
         R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":"__DRAVON_SESSION_ID__"}})"
         "\n";
}

// Plays a whole ACP conversation: handshake, session, prompt, one text update, two permission
// requests and the final response.
TEST_F(PollTest, AcpRunToCompletionWithAnAnsweredApproval) {
  using json::Json;
  const auto line = [](const Json& message) { return message.dump() + "\n"; };
  const Json update = {{"jsonrpc", "2.0"},
                       {"method", "session/update"},
                       {"params",
                        {{"update",
                          {{"sessionUpdate", "agent_message_chunk"},
                           {"content", {{"type", "text"}, {"text", "hi"}}}}}}}};
  const Json permission = {
      {"jsonrpc", "2.0"},
      {"id", 7},
      {"method", "session/request_permission"},
      {"params",
       {{"toolCall", {{"toolCallId", "c1"}, {"title", "ls"}, {"kind", "execute"}}},
        {"options", {{{"optionId", "once"}, {"kind", "allow_once"}}}}}}};
  // Identical to the first request except for its id, so the answers can only be told apart by
  // that id.
  Json second = permission;
  second["id"] = 8;
  const Json response = {
      {"jsonrpc", "2.0"},
      {"id", 3},
      {"result", {{"stopReason", "end_turn"}, {"usage", {{"inputTokens", 11}}}}}};
  // The two "answer" steps reply to initialize and session/new, and read_line takes the prompt.
  // The session id contains a quotation mark to show that it is escaped when it is put into the
  // prompt message.
  const Json steps = {{{"answer", {{"protocolVersion", 1}}}},
                      {{"answer", {{"sessionId", "s\"1"}}}},
                      {{"read_line", true}},
                      {{"stdout", line(update)}},
                      {{"request", permission}},
                      {{"request", second}},
                      {{"stdout", line(response)}}};
  SharedAdapter r = record(ProviderKind::kHermes, steps.dump(), false);
  r.decode = decode_hermes_trace;
  r.start_input = acp_script;
  const SharedProviderAdapter adapter(r);
  auto run = adapter.start(start_request(ProviderKind::kHermes));
  ASSERT_TRUE(run) << run.error().text();

  std::vector<ProviderEvent> all;
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  // The deadline keeps a run that never ends from hanging the test; the size check after the loop
  // then fails instead.
  while (!(*run)->terminal_emitted && std::chrono::steady_clock::now() < deadline) {
    auto events = adapter.poll(**run);
    ASSERT_TRUE(events) << events.error().text();
    for (const ProviderEvent& event : *events) {
      if (const auto* approval = std::get_if<Approval>(&event)) {
        // The first is granted, the second refused.
        const bool grant = approval->request_id == 7U;
        // The answer has to be given inside the polling loop, because the agent sends its next
        // step only after it. Request 7 is granted with the option it offered, and request 8 is
        // refused.
        ASSERT_TRUE(
            adapter.respond_approval(**run, *approval->request_id, approval->option_id, grant));
      }
      if (!std::holds_alternative<Ignored>(event)) all.push_back(event);
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(all.size(), 6U);
  EXPECT_EQ(all[0], ProviderEvent(Started{"s\"1"}));
  EXPECT_EQ(all[1], ProviderEvent(Output{"hi"}));
  EXPECT_TRUE(std::holds_alternative<Approval>(all[2]));
  EXPECT_TRUE(std::holds_alternative<Approval>(all[3]));
  // The final response yields two events, usage before completion. Only inputTokens was given, so
  // 11 is followed by zeros and the first field is empty.
  EXPECT_EQ(all[4], ProviderEvent(Usage{std::nullopt, 11, 0, 0, 0, 0}));
  EXPECT_EQ(all[5], ProviderEvent(Completed{}));
  const auto stdin_lines = testing::FakeAgentDir::stdin_lines(agent_);
  ASSERT_EQ(stdin_lines.size(), 5U);
  const auto refusal = json::parse(stdin_lines[4]);
  ASSERT_TRUE(refusal) << stdin_lines[4];
  EXPECT_EQ((*refusal)["id"], 8);
  EXPECT_EQ((*refusal)["result"]["outcome"]["outcome"], "cancelled");
  // Searches the raw line rather than the parsed value, to see the quotation mark still escaped as
  // it was sent.
  EXPECT_NE(stdin_lines[2].find(R"("sessionId":"s\"1")"), std::string::npos);
  const auto answer = json::parse(stdin_lines[3]);
  ASSERT_TRUE(answer) << stdin_lines[3];
  EXPECT_EQ((*answer)["id"], 7);
  EXPECT_EQ((*answer)["result"]["outcome"]["outcome"], "selected");
  EXPECT_EQ((*answer)["result"]["outcome"]["optionId"], "once");
}

TEST(SharedAdapterDetect, ProbesWithTheRecordsArgumentsAndRefusesAChangedExecutable) {
  testing::FakeAgentDir agents;
  const fs::path hermes =
      agents.install("hermes", R"({"steps":[{"dump":true},{"stdout":"hermes 1.2\n"}]})");
  DetectionContext context;
  // Describes the executable as found by discovery, including a digest of its present content. The
  // last part of the test relies on that digest no longer matching.
  context.executables["hermes"] = {
      hermes, agents.root(), agents.root(),
      launch_fixture::detection(hermes, agents.root(), ProviderKind::kHermes)
          .snapshot_digest.value()};
  const auto adapters = providers::required_adapters();
  const ProviderAdapter& adapter = *adapters[6];
  // Guards the index used above: if the table were reordered, the probe would otherwise run
  // against another provider's record.
  ASSERT_EQ(adapter.kind(), ProviderKind::kHermes);

  const Detection found = adapter.detect(context);
  EXPECT_TRUE(found.available);
  EXPECT_EQ(found.kind, ProviderKind::kHermes);
  // The fake prints a line break after the version, which must not be part of the result.
  EXPECT_EQ(found.version, "hermes 1.2");
  const auto dump = json::parse(testing::FakeAgentDir::dump(hermes));
  ASSERT_TRUE(dump);
  // Hermes asks for its version with two arguments, so this shows that the probe uses the record's
  // own and not a fixed "--version".
  EXPECT_EQ((*dump)["argv"], json::Json({hermes.string(), "acp", "--version"}));

  // Nothing on the table's name: no process at all.
  const Detection absent = adapters[7]->detect(context);
  EXPECT_FALSE(absent.available);
  // The context has no entry for Kimi, so the name in the result comes from the table.
  EXPECT_EQ(absent.executable, "kimi");

  // The file changed after discovery: no version, and it is not run.
  std::ofstream(hermes, std::ios::app) << "x";
  // Cleared so that no version held in the context from the first detection can answer for the
  // changed file.
  context.known_versions.clear();
  const std::size_t starts = testing::FakeAgentDir::starts(hermes).size();
  const Detection changed = adapter.detect(context);
  EXPECT_FALSE(changed.version);
  EXPECT_FALSE(changed.available);
  // The fake has already run for the first detection, so the count is compared with its earlier
  // value and not with zero.
  EXPECT_EQ(testing::FakeAgentDir::starts(hermes).size(), starts);
}

}  // namespace
}  // namespace dravon::providers::adapter
