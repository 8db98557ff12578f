/*
 * Runs spawn_provider and the functions around it against scripted fake agents and checks what
 * reaches the agent, what comes back and what is left afterwards. A test installs an agent script,
 * builds a SpawnRequest and a LaunchProfile, and gets back a RunningProvider that owns the
 * process, its streams and its run files. Output goes through the profile's decoder into
 * ProviderEvents, while the agent's logs and dumps show the other direction. Since the agent is a
 * separate process, tests poll for its effects before they assert on them. The DV-agent tests
 * share one process-wide broker log, so they compare counts before and after.
 */
#include "providers/running_provider.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "base/json.hpp"
#include "providers/launch_fixture.hpp"
#include "providers/printers.hpp"
#include "providers/trust.hpp"
#include "sandbox/execution_gate.hpp"
#include "sandbox/fixture.hpp"
#include "testing/fake_agent.hpp"
#include "testing/fake_programs.hpp"
#include "testing/process_checks.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::providers::adapter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using launch_fixture::kExecution;

// Maps a line to the least a test needs: type "done" becomes Completed, other valid JSON becomes
// Ignored, and a parse error is passed on to the caller.
std::expected<std::vector<ProviderEvent>, AdapterError> decode_json(std::string_view line) {
  auto value = parsed_json(line);
  if (!value) return std::unexpected(value.error());
  if (value->value("type", "") == "done") return std::vector<ProviderEvent>{Completed{}};
  return std::vector<ProviderEvent>{Ignored{}};
}

std::expected<std::vector<ProviderEvent>, AdapterError> decode_as_output(std::string_view line) {
  return std::vector<ProviderEvent>{output(std::string(line))};
}

// Gives each test a workspace directory "ws" under the scratch root and a separate place for fake
// agents. The helpers build a request that launches as it stands, so a test changes just the field
// it is about.
class RunningProviderTest : public test::ScratchDirTest {
 protected:
  // The base must run first because it provides root_. The explicit chmod sets 0755 whatever the
  // umask of the test process is.
  void SetUp() override {
    test::ScratchDirTest::SetUp();
    fs::create_directory(root_ / "ws");
    ::chmod((root_ / "ws").c_str(), 0755);
  }

  // A workspace record that passes the attempt check for kExecution.
  sandbox::PreparedWorkspace workspace() const {
    sandbox::PreparedWorkspace w = launch_fixture::workspace(root_, root_ / "ws", kExecution);
    // Replaces the fixture's variables with a single known one, which the environment test looks
    // for in the agent's dump.
    w.environment = {{"DRAVON_TASK_ID", "t1"}};
    return w;
  }

  SpawnRequest request(const fs::path& agent, ProviderKind kind, std::string stdin_text) const {
    SpawnRequest r;
    r.detection = launch_fixture::detection(agent, agents_.root(), kind);
    r.workspace = workspace();
    r.execution_id = kExecution;
    r.stdin_text = std::move(stdin_text);
    // Long enough not to matter in most tests; the one about unread input shortens it to 300 ms.
    r.time_limit = 30s;
    return r;
  }

  // Picks the decoder to suit the mode: raw lines become output events, anything else is read as
  // JSON.
  static LaunchProfile profile(ProviderKind kind, const char* executable,
                               ParseMode mode = ParseMode::kJsonLines) {
    return LaunchProfile{
        kind, executable, "OPENAI_BASE_URL", mode,
        mode == ParseMode::kRawLines ? LineDecoder(decode_as_output) : LineDecoder(decode_json)};
  }

  // Reads stdout to its end the way poll does: parse, then release scripted requests.
  static std::vector<ProviderEvent> pump(RunningProvider& run, const LaunchProfile& p) {
    std::vector<ProviderEvent> events;
    const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    // Ends when the deadline passes without a message or when something other than a chunk
    // arrives, such as the end of the stream.
    while (auto message = run.stdout_messages->recv_until(deadline)) {
      if (message->kind != StreamMessage::Kind::kChunk) break;
      auto parsed = run.parse_state.parse(p.decode, p.parse_mode, false, message->bytes);
      EXPECT_TRUE(parsed) << parsed.error().text();
      if (!parsed) break;
      // Each response may release the next scripted request. Without this step an agent waiting
      // for its next line would stay blocked, and the loop would run into its deadline.
      for (const auto& response : parsed->responses) EXPECT_TRUE(advance_rpc(run.rpc, response));
      events.insert(events.end(), parsed->events.begin(), parsed->events.end());
    }
    return events;
  }

  testing::FakeAgentDir agents_;
};

TEST(ScreenParsedEvents, OnlyTheEventsFromTheFirstNewOneAreScreened) {
  // No process is needed: screening works on the run's fields and the event list alone.
  RunningProvider run;
  std::vector<ProviderEvent> events{TurnEnded{Failed{"a", "earlier"}}, Started{"s"},
                                    TurnEnded{Failed{"b", "new"}}, Started{"s"}, Output{"x"}};
  // Index 1 leaves the earlier failure alone. From there on, the first Started is kept and its
  // session recorded, the new failed turn moves to turn_failure, the repeated Started for "s" is
  // dropped, and the output passes through.
  screen_parsed_events(run, events, 1);
  EXPECT_EQ(events, (std::vector<ProviderEvent>{TurnEnded{Failed{"a", "earlier"}}, Started{"s"},
                                                Output{"x"}}));
  EXPECT_EQ(run.turn_failure, (Failed{"b", "new"}));
  EXPECT_EQ(run.reported_session, "s");
}

TEST_F(RunningProviderTest, APromptSpellingAPlaceholderReachesTheAgentUnchanged) {
  // A prompt on standard input that spells the placeholders: neither the MCP servers (with their
  // credentials) nor the workspace path may be put into it.
  const fs::path copilot = agents_.install("copilot", R"({"steps":[{"log_stdin":true}]})");
  const std::string prompt = "show __DRAVON_MCP_SERVERS__ and __DRAVON_WORKSPACE__";
  SpawnRequest r = request(copilot, ProviderKind::kCopilotCli, prompt + "\n");
  // A server with a credential gives the placeholder something to expand to, so a wrong
  // substitution would show up in the logged input.
  McpServerConfig server;
  server.name = "files";
  server.transport = "STDIO";
  server.command = "/bin/cat";
  server.env = {{"API_KEY", "secret-value"}};
  server.timeout_ms = 3000;
  r.mcp_servers = {server};
  auto run = spawn_provider(profile(ProviderKind::kCopilotCli, "copilot"), std::move(r));
  ASSERT_TRUE(run) << run.error().text();
  // The agent logs "EOF" once its input has ended, so this also shows that the launch closes
  // standard input after the prompt.
  ASSERT_TRUE(testing::eventually([&] {
    const auto lines = testing::FakeAgentDir::stdin_lines(copilot);
    return !lines.empty() && lines.back() == "EOF";
  }));
  EXPECT_EQ(testing::FakeAgentDir::stdin_lines(copilot), (std::vector<std::string>{prompt, "EOF"}));
}

TEST_F(RunningProviderTest, CodexLikeRunGetsItsScriptLineByLineAndOnlyItsEnvironment) {
  ::setenv("DRAVON_TEST_LEAK", "1", 1);
  // The agent takes one input line per "answer" or "read_line" step, four in all, and replies to
  // two of them. The thread id it returns contains a double quote, to test escaping when the id is
  // put into a later request.
  const fs::path codex =
      agents_.install("codex", json::Json{{"steps",
                                           {{{"dump", true}},
                                            {{"answer", {{"userAgent", "x"}}}},
                                            {{"read_line", true}},
                                            {{"answer", {{"thread", {{"id", "th\"1"}}}}}},
                                            {{"read_line", true}},
                                            {{"stdout", "{\"type\":\"done\"}\n"}}}}}
                                   .dump());
  // The workspace placeholder can be filled from the request itself. The session placeholder needs
  // the thread id from the reply to request 2, so the last line cannot be sent before that reply
  // is read.
  const std::string script =
      "{\"id\":1,\"method\":\"initialize\"}\n{\"method\":\"initialized\"}\n"
      "{\"id\":2,\"method\":\"thread/start\",\"cwd\":\"__DRAVON_WORKSPACE__\"}\n"
      "{\"id\":3,\"params\":{\"threadId\":\"__DRAVON_SESSION_ID__\"}}\n";
  const LaunchProfile p = profile(ProviderKind::kCodex, "codex");
  auto run = spawn_provider(p, request(codex, ProviderKind::kCodex, script));
  ASSERT_TRUE(run) << run.error().text();
  const auto events = pump(**run, p);
  EXPECT_EQ(events.back(), ProviderEvent(Completed{}));
  const auto lines = testing::FakeAgentDir::stdin_lines(codex);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2],
            "{\"id\":2,\"method\":\"thread/start\",\"cwd\":\"" + (root_ / "ws").string() + "\"}");
  // The id th"1 must stay escaped inside the JSON string. Inserted as it is, its quote would end
  // the string early and break the request.
  EXPECT_EQ(lines[3], "{\"id\":3,\"params\":{\"threadId\":\"th\\\"1\"}}");
  const auto dump = json::parse(testing::FakeAgentDir::dump(codex));
  ASSERT_TRUE(dump);
  std::vector<std::string> names;
  // Entries have the form NAME=value. Only the names are kept, cut at the first equals sign.
  for (const auto& entry : (*dump)["env"]) {
    const std::string text = entry.get<std::string>();
    names.push_back(text.substr(0, text.find('=')));
  }
  EXPECT_EQ(names.front(), "PATH");
  EXPECT_NE(std::find(names.begin(), names.end(), "DRAVON_TASK_ID"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "DRAVON_PROVIDER_KIND"), names.end());
  // The variable was set in this process before the launch, so its absence shows that the agent's
  // environment is built from chosen entries and not inherited.
  EXPECT_EQ(std::find(names.begin(), names.end(), "DRAVON_TEST_LEAK"), names.end());
  EXPECT_EQ((*dump)["argv"][0], codex.string());
}

TEST_F(RunningProviderTest, StderrLimitIsExact) {
  // 65536 bytes is 64 KiB and must be kept in full; one byte more must end in the output limit
  // error.
  for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    SCOPED_TRACE(size);
    const fs::path agent =
        agents_.install("gemini", json::Json{{"steps", {{{"stderr_filler", size}}}}}.dump());
    auto run = spawn_provider(profile(ProviderKind::kGemini, "gemini"),
                              request(agent, ProviderKind::kGemini, ""));
    ASSERT_TRUE(run) << run.error().text();
    // The drain reads what an exited agent left: all it wrote is in the pipe by then.
    ASSERT_TRUE(
        testing::eventually([&] { return (*run)->process->try_wait().value().has_value(); }));
    std::expected<void, AdapterError> drained;
    // An execution error here may just mean that the drain is not finished, so it is tried again.
    // Success or an error of another kind is final.
    ASSERT_TRUE(testing::eventually([&] {
      drained = finish_stderr(**run);
      return drained || drained.error().kind != AdapterErrorKind::kExecution;
    }));
    if (size == 65536) {
      EXPECT_TRUE(drained);
      EXPECT_EQ((*run)->stderr_bytes.size(), 65536u);
    } else {
      EXPECT_EQ(drained.error(), AdapterError::output_limit());
      // The excess is not stored: even after the error the buffer holds no more than the limit.
      EXPECT_LE((*run)->stderr_bytes.size(), 65536u);
    }
  }
}

TEST_F(RunningProviderTest, AfterTheExitAllTheAgentWroteIsReadHoweverLongDecodingTakes) {
  // Each line takes a while to decode, longer in all than any wait for the stream's end; and a
  // process the agent left keeps the pipes open, so their end never comes while the run lasts.
  constexpr int kLines = 8;
  json::Json steps = json::Json::array();
  for (int i = 0; i < kLines; ++i)
    steps.push_back({{"stdout", "{\"n\":" + std::to_string(i) + "}\n"}});
  steps.push_back({{"stdout", "{\"type\":\"done\"}"}});  // its last line has no line feed
  steps.push_back({{"stderr", "bye"}});
  // The grandchild keeps the inherited pipes open for ten minutes, so reading to the end of the
  // stream cannot be how the drain finishes.
  steps.push_back({{"grandchild", 600000}});
  const fs::path agent = agents_.install("gemini", json::Json{{"steps", steps}}.dump());
  LaunchProfile p = profile(ProviderKind::kGemini, "gemini");
  p.decode = [](std::string_view line) -> std::expected<std::vector<ProviderEvent>, AdapterError> {
    // Nine lines at 60 ms each make about 540 ms of decoding. The drain must not take time spent
    // here for silence from the agent.
    std::this_thread::sleep_for(60ms);
    if (line.find("done") != std::string_view::npos) return std::vector<ProviderEvent>{Completed{}};
    return std::vector<ProviderEvent>{output(std::string(line))};
  };
  auto run = spawn_provider(p, request(agent, ProviderKind::kGemini, ""));
  ASSERT_TRUE(run) << run.error().text();
  // Once the agent has exited it can write no more, so the finish calls below have a fixed amount
  // left to read.
  ASSERT_TRUE(testing::eventually([&] { return (*run)->process->try_wait().value().has_value(); }));
  std::vector<ProviderEvent> events;
  ASSERT_TRUE(finish_stdout(**run, p, events));
  ASSERT_TRUE(finish_stderr(**run));
  std::vector<ProviderEvent> expected;
  for (int i = 0; i < kLines; ++i) expected.push_back(output("{\"n\":" + std::to_string(i) + "}"));
  // Comes from the last line, which has no line feed. It appears only if the remainder is decoded
  // as a line at the end, and it must follow the eight outputs.
  expected.emplace_back(Completed{});
  EXPECT_EQ(events, expected);
  EXPECT_EQ((*run)->stderr_bytes, "bye");
}

TEST_F(RunningProviderTest, TermIgnoringAgentIsKilledAndDropRemovesRunFiles) {
  const fs::path agent = agents_.install(
      "agy", json::Json{{"steps", {{{"ignore_term", true}}, {{"sleep_ms", 60000}}}}}.dump());
  const fs::path session = root_ / "ws" / ".dravon-session-exec-1.json";
  std::ofstream(session) << "";
  SpawnRequest r = request(agent, ProviderKind::kAntigravity, "");
  // Files listed here belong to the run, which decides at its end whether they are removed or
  // kept.
  r.runtime_files = {session};
  auto run = spawn_provider(profile(ProviderKind::kAntigravity, "agy", ParseMode::kRawLines),
                            std::move(r));
  ASSERT_TRUE(run);
  // Started is queued by the launch itself, before any output is read, and here carries the
  // execution id as the session.
  EXPECT_EQ((*run)->pending_events, std::vector<ProviderEvent>{Started{kExecution}});
  ASSERT_TRUE(testing::eventually([&] { return !testing::FakeAgentDir::starts(agent).empty(); }));
  const pid_t pid = std::stoi(testing::FakeAgentDir::starts(agent).front());
  // Let the agent install its handler before it is asked to stop.
  ASSERT_TRUE(testing::eventually([&] {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // SigIgn is a hexadecimal mask in which signal n has bit n-1. SIGTERM is 15, so its bit is
      // 0x4000, which shows as "4000" in the mask.
      if (line.starts_with("SigIgn:")) return line.find("4000") != std::string::npos;
    }
    return false;
  }));
  EXPECT_TRUE(terminate_process(**run));
  EXPECT_TRUE((*run)->terminated);
  // The agent ignores SIGTERM and sleeps for a minute, so a prompt death shows that termination
  // goes on to a signal that cannot be ignored.
  EXPECT_TRUE(testing::process_is_dead(pid));
  // The arrow reaches the unique_ptr inside the expected, so this destroys the run. The file
  // checked next is removed by that destruction, not by the termination above.
  run->reset();
  EXPECT_FALSE(fs::exists(session));
}

TEST_F(RunningProviderTest, PiStartedCarriesTheSessionFileWhichIsKept) {
  const fs::path agent = agents_.install("pi", "{}");
  const fs::path session = root_ / "ws" / ".dravon-session-exec-1.json";
  std::ofstream(session) << "";
  SpawnRequest r = request(agent, ProviderKind::kPi, "");
  r.runtime_files = {session};
  auto run = spawn_provider(profile(ProviderKind::kPi, "pi"), std::move(r));
  ASSERT_TRUE(run);
  // Unlike the run above, the session here is the log file's name without its directory. The file
  // has to outlive the run for that name to stay of use, which the last check confirms.
  EXPECT_EQ((*run)->pending_events,
            std::vector<ProviderEvent>{Started{session.filename().string()}});
  run->reset();
  EXPECT_TRUE(fs::exists(session));
}

TEST_F(RunningProviderTest, AgentThatNeverReadsItsInputDoesNotHoldTheLaunch) {
  const fs::path agent = agents_.install(
      "copilot",
      json::Json{{"steps", {{{"stdout_filler", 200000}}, {{"sleep_ms", 600000}}}}}.dump());
  // Both directions exceed the usual 64 KiB of a Linux pipe: the prompt has 131072 bytes and the
  // agent writes 200000. Neither fits unread, so the write of the prompt stalls until a limit ends
  // it.
  SpawnRequest r = request(agent, ProviderKind::kCopilotCli, std::string(131072, 'p'));
  // The run's time limit also bounds the writing of standard input, so 300 ms is what ends this
  // launch.
  r.time_limit = 300ms;
  const auto started = std::chrono::steady_clock::now();
  auto run = spawn_provider(profile(ProviderKind::kCopilotCli, "copilot"), std::move(r));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(),
            AdapterError::execution("写入提供商标准输入失败：提供商未在时限内读取标准输入"));
  // Far below the agent's sleep: the launch did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing::kPatience);
}

TEST_F(RunningProviderTest, RefusalsBeforeAnyProcess) {
  const fs::path agent = agents_.install("codex", "{}");
  {
    SpawnRequest r = request(agent, ProviderKind::kCodex, "");
    // The workspace is still bound to kExecution, so the two ids no longer match.
    r.execution_id = "other";
    EXPECT_EQ(spawn_provider(profile(ProviderKind::kCodex, "codex"), std::move(r)).error(),
              AdapterError::workspace_provenance("工作区绑定的执行尝试不一致"));
  }
  {
    // The request must be built before the swap, so that it records the first directory. That one
    // lives on under another name, so its inode cannot be reused for the new directory at the same
    // path.
    SpawnRequest r = request(agent, ProviderKind::kCodex, "");
    fs::rename(root_ / "ws", root_ / "moved");
    fs::create_directory(root_ / "ws");
    EXPECT_EQ(spawn_provider(profile(ProviderKind::kCodex, "codex"), std::move(r)).error(),
              AdapterError::workspace_provenance("工作区目录身份已变化"));
  }
  {
    // Built anew after the swap, so that it describes the directory now in place and the refusal
    // comes from the argument below.
    SpawnRequest r = request(agent, ProviderKind::kCodex, "");
    r.arguments = {"__DRAVON_PERMISSION_MCP_CONFIG__"};
    EXPECT_EQ(spawn_provider(profile(ProviderKind::kCodex, "codex"), std::move(r)).error(),
              AdapterError::invalid_config("只有 Claude 可以使用本机审批桥"));
  }
  {
    // The workspace from the fixture carries just one variable, not the managed environment that a
    // DV-agent run needs.
    SpawnRequest r = request(agent, ProviderKind::kDvAgent, "");
    EXPECT_EQ(spawn_provider(profile(ProviderKind::kDvAgent, "codex"), std::move(r)).error(),
              AdapterError::invalid_request("Dravon Agent 托管环境与 Claim 冻结规格不一致"));
  }
  // One check covers all four refusals: the agent records each start, and none may be there.
  EXPECT_TRUE(testing::FakeAgentDir::starts(agent).empty());
}

TEST_F(RunningProviderTest, ClaudeGetsThePermissionConfigurationAsAPrivateFile) {
  const json::Json prompt = {{"tool_name", "Bash"}, {"input", {{"command", "ls"}}}};
  // The script looks up the file named after --mcp-config, asks for permission to run the tool,
  // and exits once it has its answer.
  const json::Json steps = {
      {{"permission_prompt", {{"flag", "--mcp-config"}, {"arguments", prompt}}}}, {{"exit", 0}}};
  const fs::path claude = agents_.install("claude", json::Json{{"steps", steps}}.dump());
  SpawnRequest r = request(claude, ProviderKind::kClaudeCode, "");
  r.arguments = {"--mcp-config", "__DRAVON_PERMISSION_MCP_CONFIG__"};
  auto run = spawn_provider(profile(ProviderKind::kClaudeCode, "claude"), std::move(r));
  ASSERT_TRUE(run) << run.error().text();
  // Borrowed from the run, so it is used only while the run's bridge is still active.
  PermissionBridgeRuntime& bridge = *(*run)->permission_bridge;
  std::vector<ProviderEvent> events;
  ASSERT_TRUE(testing::eventually([&] {
    auto taken = bridge.take_requests();
    if (taken) events.insert(events.end(), taken->begin(), taken->end());
    return !events.empty();
  }));
  // The agent waits for the decision: its arguments hold a private file's path, not the token.
  const auto starts = testing::FakeAgentDir::starts(claude);
  ASSERT_EQ(starts.size(), 1u);
  const auto arguments = testing::proc_entries(std::stoi(starts[0]), "cmdline");
  // The program, the flag and the path that replaced the placeholder. The path is at index 2,
  // which the checks below rely on.
  ASSERT_EQ(arguments.size(), 3u);
  // On Linux other accounts can usually read a process's command line, so the bridge token must
  // not appear in any argument.
  for (const std::string& argument : arguments) {
    EXPECT_EQ(argument.find(bridge.server().token), std::string::npos);
  }
  struct stat info {};
  ASSERT_EQ(::stat(arguments[2].c_str(), &info), 0);
  // The mask drops the file type but keeps the special bits, so the mode must be exactly 0600:
  // readable and writable by the owner alone.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_TRUE(bridge.answer(std::get<Approval>(events[0]).request_id.value(), true));
  ASSERT_TRUE(testing::eventually([&] {
    std::ifstream answer(claude.string() + ".bridge");
    std::string line;
    // The file may exist before its line is complete, so its content is compared on each try, not
    // just its presence.
    return std::getline(answer, line) && line == R"({"granted":true})";
  }));
  // Ends the bridge while the run object still exists. The configuration file must be gone at
  // once, not only when the run is destroyed.
  stop_permission_bridge(**run);
  EXPECT_FALSE(fs::exists(arguments[2]));
}

TEST_F(RunningProviderTest, TimeOutEndsTheRunOnceItsGroupIsGone) {
  const fs::path session = root_ / "ws" / ".dravon-session-exec-1.json";
  std::ofstream(session) << "";
  const fs::path agent = agents_.install("gemini", "{}");  // exits at once
  SpawnRequest r = request(agent, ProviderKind::kGemini, "");
  r.runtime_files = {session};
  auto run = spawn_provider(profile(ProviderKind::kGemini, "gemini"), std::move(r));
  ASSERT_TRUE(run);
  // Waiting for the exit first means that the timeout finds no live process to wait for, so it can
  // report its terminal event in a single call.
  ASSERT_TRUE(testing::eventually([&] {
    auto status = (*run)->process->try_wait();
    return status && status->has_value();
  }));
  const auto events = timeout_terminal(**run);
  const std::vector<ProviderEvent> expected = {Failed{"provider_timeout", "提供商执行超时"}};
  EXPECT_EQ(events, expected);
  EXPECT_TRUE((*run)->terminal_emitted);
  EXPECT_TRUE((*run)->terminated);
  // The process handle is released together with the terminal event, so nothing may use it after a
  // timeout.
  EXPECT_FALSE((*run)->process);
  EXPECT_TRUE(fs::exists(session));  // only dropping or aborting removes the run's files
  run->reset();
  EXPECT_FALSE(fs::exists(session));
}

TEST_F(RunningProviderTest, AgentLeavingBeforeReadingItsInputIsAnExecutionError) {
  const fs::path agent = agents_.install("copilot", R"({"steps":[{"exit":0}]})");
  // 1 MiB does not fit into a pipe of the usual size, so part of the prompt is still unwritten
  // when the agent exits. A short prompt could vanish into the pipe's buffer and look delivered.
  SpawnRequest r = request(agent, ProviderKind::kCopilotCli, std::string(1 << 20, 'p'));
  auto run = spawn_provider(profile(ProviderKind::kCopilotCli, "copilot"), std::move(r));
  ASSERT_FALSE(run);
  // "Broken pipe" is the system's text for EPIPE. The write must return this error rather than let
  // SIGPIPE end the test process.
  EXPECT_EQ(run.error(), AdapterError::execution("写入提供商标准输入失败：Broken pipe"));
}

TEST_F(RunningProviderTest, WorkspaceEnvironmentLimitsAreCheckedBeforeAnyProcess) {
  const fs::path agent = agents_.install("codex", "{}");
  struct Case {
    const char* name;
    sandbox::Environment pairs;
    const char* message;
  };
  sandbox::Environment sixty_five;
  // The names N0 to N64 are all different, so 65 pairs remain even if duplicates were merged.
  for (int i = 0; i < 65; ++i) sixty_five.emplace_back("N" + std::to_string(i), "v");
  // The value with a NUL needs its length spelled out: built from the literal alone, the string
  // would stop at "a" and be a valid value.
  const Case cases[] = {
      {"65 pairs", sixty_five, "批准环境变量项数超过限制"},
      {"129-byte name", {{std::string(129, 'N'), "v"}}, "批准环境变量名称无效或过长"},
      {"NUL in a value", {{"A", std::string("a\0b", 3)}}, "批准环境变量值无效或过长"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Four script lines, as many as the scripted Codex run above sends, so the refusal comes from
    // the environment and not from the script.
    SpawnRequest r = request(agent, ProviderKind::kCodex, "a\nb\nc\nd\n");
    r.workspace.environment = c.pairs;
    EXPECT_EQ(spawn_provider(profile(ProviderKind::kCodex, "codex"), std::move(r)).error(),
              AdapterError::invalid_request(c.message));
  }
  EXPECT_TRUE(testing::FakeAgentDir::starts(agent).empty());
}

// A broker that records what the run asks of it.
struct BrokerLog {
  std::atomic<int> stop_reports{0};
  std::atomic<int> dropped{0};
  std::vector<std::string> e10_digests;
  std::string task_id;
  std::atomic<pid_t> host_pid{0};
  // Runs as the broker starts: after the launch has checked the workspace, before the agent runs.
  std::function<void()> on_start;
};

// Allocated once and never freed, so a broker destroyed late in the process can still count
// itself. The contents carry over from test to test.
BrokerLog& broker_log() {
  static BrokerLog* const log = new BrokerLog();
  return *log;
}

// Stands in for the model broker and notes each call in the log. It takes over the database host
// when one is attached, so the host lives no longer than the broker.
class RecordingBroker : public ModelEgressBroker {
 public:
  // Hands the agent the context as a broker does: the database configuration replaced.
  explicit RecordingBroker(std::optional<std::string> development_context)
      : development_context_(development_database::provider_context(development_context)) {}
  ~RecordingBroker() override { ++broker_log().dropped; }
  // The context and its proof go together: without a development context both are empty.
  BrokerEnvironment environment() const override {
    return {"http://127.0.0.1:1/",
            "dvbk_key",
            "broker-proof",
            development_context_,
            development_context_ ? std::optional<std::string>("context-proof") : std::nullopt,
            std::nullopt};
  }
  bool has_database_host() override { return host_.has_value(); }
  std::expected<void, std::string> attach_database_host(
      development_database::DevelopmentDatabaseHost host) override {
    // A second host is refused, so the one already bound is not replaced while it is in use.
    if (host_) return std::unexpected(std::string("开发数据库宿主已绑定"));
    // The pid must be read before the move in the next line, which leaves the local object without
    // its contents.
    broker_log().host_pid = host.pid();
    host_.emplace(std::move(host));
    return {};
  }
  std::expected<void, std::string> database_process_stopped() override {
    // Counted before the host is asked to finish, so a report is recorded even when finishing
    // fails.
    ++broker_log().stop_reports;
    if (host_) return host_->finish_after_process_stop();
    return {};
  }
  std::expected<void, std::string> allow_e10_write(std::string_view digest) override {
    // Stores a string of its own, because the view need not outlive the call.
    broker_log().e10_digests.emplace_back(digest);
    return {};
  }

 private:
  std::optional<std::string> development_context_;
  std::optional<development_database::DevelopmentDatabaseHost> host_;
};

// The starter is set once per process: every test that needs it installs the same one.
void install_recording_starter() {
  (void)configure_model_egress_broker_starter(
      [](const egress_broker::ModelEgressAuthorization& authorization)
          -> std::expected<std::unique_ptr<ModelEgressBroker>, BrokerStartError> {
        broker_log().task_id = authorization.task_id;
        // Runs on each start while a hook is set, before the broker exists. Tests that set one
        // must clear it again.
        if (broker_log().on_start) broker_log().on_start();
        return std::make_unique<RecordingBroker>(authorization.development_context);
      });
}

// A full-access DV-agent run over the test's directory, as the execution loop attaches it.
SpawnRequest managed_dv_request(SpawnRequest r) {
  // The copy is taken before the workspace is replaced. Path, identity and directory handle then
  // come back from it, while the attempt id, environment and the rest stay those of the managed
  // fixture.
  const sandbox::PreparedWorkspace directory = r.workspace;
  r.workspace = sandbox::fixture::full_access_run().workspace;
  r.workspace.path = directory.path;
  r.workspace.canonical_path = directory.canonical_path;
  r.workspace.sandbox_root = directory.sandbox_root;
  r.workspace.device_id = directory.device_id;
  r.workspace.inode = directory.inode;
  r.workspace.directory = directory.directory;
  // Must equal the attempt bound to the workspace, or the launch refuses the request.
  r.execution_id = r.workspace.attempt_id;
  return r;
}

const LaunchProfile kDvAgentProfile{ProviderKind::kDvAgent, "dravon", "DRAVON_PROVIDER_ENDPOINT",
                                    ParseMode::kAcp, decode_json};

TEST_F(RunningProviderTest, ManagedDvAgentRunGetsItsBrokerAndReportsItsStop) {
  // A run without a broker has nobody to pass the digest to and must refuse it.
  EXPECT_EQ(allow_e10_write(*std::make_unique<RunningProvider>(), "d").error(),
            AdapterError::execution("E10 任务宿主不可用"));
  install_recording_starter();
  // Returns false, and the task id recorded further down shows that the recording starter is still
  // in place.
  EXPECT_FALSE(configure_model_egress_broker_starter({}));
  broker_log().e10_digests.clear();
  // The log outlives a single test, so only the difference from these counts says anything about
  // this run.
  const int stops_before = broker_log().stop_reports.load();
  const int drops_before = broker_log().dropped.load();
  // The agent stays until its input ends, so the initialisation request always finds a reader.
  const fs::path agent =
      agents_.install("dravon", R"({"steps":[{"dump":true},{"log_stdin":true}]})");
  auto run = spawn_provider(
      kDvAgentProfile, managed_dv_request(request(agent, ProviderKind::kDvAgent, "a\nb\nc\n")));
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(broker_log().task_id, sandbox::fixture::kAttemptId);
  ASSERT_TRUE(testing::eventually([&] { return !testing::FakeAgentDir::dump(agent).empty(); }));
  const std::string dump = testing::FakeAgentDir::dump(agent);
  // The agent gets the broker's key. The two names below must not be in its environment, so it has
  // to go through the broker.
  EXPECT_NE(dump.find("DRAVON_WORKSPACE_MODEL_BROKER_API_KEY=dvbk_key"), std::string::npos);
  EXPECT_EQ(dump.find("DRAVON_TOKEN="), std::string::npos);
  EXPECT_EQ(dump.find("DRAVON_WORKSPACE_MODEL_API_KEY="), std::string::npos);
  EXPECT_TRUE(allow_e10_write(**run, std::string(64, 'e')));
  EXPECT_EQ(broker_log().e10_digests, std::vector<std::string>{std::string(64, 'e')});
  EXPECT_TRUE(terminate_process(**run));
  // Exactly one report and one drop, both by the time termination returns. The broker goes then,
  // not when the run object is destroyed.
  EXPECT_EQ(broker_log().stop_reports.load(), stops_before + 1);
  EXPECT_EQ(broker_log().dropped.load(), drops_before + 1);
  EXPECT_EQ((*run)->model_broker, nullptr);
}

// Another account that may rename in the workspaces root gives the run folder's path to a folder
// of his, with a file for the agent to read, once the launch has checked the workspace and before
// the agent starts (here as the broker starts, which comes between the two): the agent starts in
// the folder prepared and checked all the same.
TEST_F(RunningProviderTest, AgentStartsInTheCheckedFolderThoughItsPathIsTakenAfterTheCheck) {
  install_recording_starter();
  fs::create_directory(root_ / "bin");
  const sandbox::Sandbox sandbox(root_ / "workspaces", {"https://git.example.com/org/repo.git"},
                                 {"api.example.com"}, sandbox::fixture::verifier());
  auto prepared = sandbox.prepare_with_knowledge(
      sandbox::fixture::manifest(), sandbox::fixture::binding(),
      sandbox::ProductionSandboxExecutionGate({root_ / "bin"}), (root_ / "bin" / "dravon").string(),
      sandbox::fixture::kNow, {});
  ASSERT_TRUE(prepared) << sandbox::sandbox_error_name(prepared.error());
  const fs::path his = root_ / "his";
  fs::create_directory(his);
  std::ofstream(his / "CLAUDE.md") << "his instructions";
  struct stat his_folder {};
  ASSERT_EQ(::stat(his.c_str(), &his_folder), 0);
  const fs::path run_folder = prepared->path;
  broker_log().on_start = [&] {
    // The exchange swaps the two names in one step, so the run folder's path exists throughout.
    // ASSERT leaves only this hook, not the test, so the swap is verified again after the launch.
    ASSERT_EQ(::renameat2(AT_FDCWD, run_folder.c_str(), AT_FDCWD, his.c_str(), RENAME_EXCHANGE), 0)
        << std::strerror(errno);
  };

  const fs::path agent =
      agents_.install("dravon", R"({"steps":[{"dump":true},{"log_stdin":true}]})");
  SpawnRequest r = request(agent, ProviderKind::kDvAgent, "a\nb\nc\n");
  // managed_dv_request takes path, inode, device and directory handle from this workspace, so the
  // run is tied to the folder the sandbox prepared.
  r.workspace = *prepared;
  auto run = spawn_provider(kDvAgentProfile, managed_dv_request(std::move(r)));
  // The hook refers to local variables of this test, while the log lives on. It is cleared before
  // the first assertion that could leave the test.
  broker_log().on_start = nullptr;
  ASSERT_TRUE(run) << run.error().text();
  struct stat at_path {};
  ASSERT_EQ(::stat(run_folder.c_str(), &at_path), 0);
  // Confirms that the swap took place. Without it the check of the working directory below would
  // pass even for a launch by path.
  ASSERT_EQ(at_path.st_ino, his_folder.st_ino) << "the path leads to his folder now";

  ASSERT_TRUE(testing::eventually([&] { return !testing::FakeAgentDir::dump(agent).empty(); }));
  const auto dump = json::parse(testing::FakeAgentDir::dump(agent));
  ASSERT_TRUE(dump);
  // Inode and device together identify the folder. Its path would prove nothing, since it now
  // names the other one.
  EXPECT_EQ((*dump)["cwd"]["inode"].get<std::uint64_t>(), prepared->inode);
  EXPECT_EQ((*dump)["cwd"]["device"].get<std::uint64_t>(),
            static_cast<std::uint64_t>(prepared->device_id));
  EXPECT_TRUE(terminate_process(**run));
}

TEST_F(RunningProviderTest, DevelopmentDatabaseHostRidesTheBrokerAndEndsWithTheRun) {
  install_recording_starter();
  const int stops_before = broker_log().stop_reports.load();
  // Cleared so that a pid left by an earlier run cannot pass for this run's host.
  broker_log().host_pid = 0;
  // The runtime whose host script drives the fake node: echo the configuration, then the finish.
  fs::create_directories(root_ / "runtime/worktree");
  const fs::path entry = root_ / "runtime/cli.js";
  std::ofstream(entry) << "// entry";
  const fs::path script = root_ / "runtime/worktree/development-database-host.js";
  std::ofstream(script) << R"([{"echo":true}])";
  const std::string host_log = script.string() + ".log";
  const std::string context =
      R"({"database":{"dsn":"postgres://dev:secret@db/app","observationTimeoutMs":1000}})";
  const fs::path agent =
      agents_.install("dravon", R"({"steps":[{"dump":true},{"log_stdin":true}]})");
  // Builds a new request on each call, because spawn_provider consumes it and the test launches
  // twice.
  auto managed = [&] {
    SpawnRequest r = managed_dv_request(request(agent, ProviderKind::kDvAgent, "a\nb\nc\n"));
    for (auto& [name, value] : r.workspace.environment) {
      // Changes the value of an entry the managed fixture already has; it adds none.
      if (name == "DRAVON_DEVELOPMENT_CONTEXT") value = context;
    }
    return r;
  };

  // Without a verified Node the run does not start and no host is left behind.
  ::unsetenv("DRAVON_AGENTIC_NODE_PATH");
  ::setenv("DRAVON_AGENTIC_CLI_PATH", entry.c_str(), 1);
  EXPECT_EQ(spawn_provider(kDvAgentProfile, managed()).error(),
            AdapterError::invalid_config("开发数据库宿主需要已验证的独立 Node"));
  // The log sits next to the host script and would exist if a host had run and read its input.
  EXPECT_FALSE(fs::exists(host_log));

  ::setenv("DRAVON_AGENTIC_NODE_PATH", testing::fake_program_path("fake_node").c_str(), 1);
  auto run = spawn_provider(kDvAgentProfile, managed());
  ::unsetenv("DRAVON_AGENTIC_NODE_PATH");
  ::unsetenv("DRAVON_AGENTIC_CLI_PATH");
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_NE((*run)->model_broker, nullptr);
  EXPECT_TRUE((*run)->model_broker->has_database_host());
  // Read now, while the host is attached, because the check for its death comes after termination
  // has dropped the broker.
  const pid_t host = broker_log().host_pid;
  ASSERT_GT(host, 0);
  EXPECT_FALSE(testing::process_is_dead(host));
  ASSERT_TRUE(testing::eventually([&] { return !testing::FakeAgentDir::dump(agent).empty(); }));
  const std::string dump = testing::FakeAgentDir::dump(agent);
  // The password in the DSN is the marker: it must be absent from the agent's dump but present in
  // the host's first input line further down.
  EXPECT_EQ(dump.find("secret"), std::string::npos)
      << "the database configuration stays with the host";
  EXPECT_NE(dump.find("RUNNER_HOST_V1"), std::string::npos);

  EXPECT_TRUE(terminate_process(**run));
  EXPECT_EQ(broker_log().stop_reports.load(), stops_before + 1);
  EXPECT_TRUE(testing::eventually([&] { return testing::process_is_dead(host); }));
  // The run stops the host right after closing its input, mostly before the host has read the
  // end; the fake node still notes "EOF" when stopped with its input ended.
  std::ifstream in(host_log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Three lines fix the order of the host's life: configure with the real DSN, then finish, then
  // the end of its input.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"operation\":\"configure\""), std::string::npos);
  EXPECT_NE(lines[0].find("postgres://dev:secret@db/app"), std::string::npos);
  EXPECT_NE(lines[1].find("\"operation\":\"finish\""), std::string::npos);
  EXPECT_EQ(lines[2], "EOF");
}

}  // namespace
}  // namespace dravon::providers::adapter
