/*
 * Runs discovery functions against scripted fake agents and checks how they start a child process,
 * talk to it, read model names from its output and end it. A test typically installs an agent
 * whose JSON steps say what it reads, prints or waits for, calls one discovery function with its
 * path, and compares the result or error text. The agent's own record then shows the lines and
 * arguments it received, while /proc shows whether its process group is gone. TMPDIR is state of
 * the whole process, so a PrivateTmpdir has to exist before the discovery call whose folder is to
 * be observed. Pure functions that build request lines or parse answers are tested directly, and
 * the conversation tests reuse those same builders to check what was sent.
 */
#include "daemon/discovery_processes.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "testing/agent_fixtures.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/fake_agent.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/process_checks.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;
using ::dravon::testing::FakeAgentDir;
using ::dravon::testing::HasError;
using ::dravon::testing::HasValue;
using json::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ::dravon::testing::agent_fixture_path;
using ::dravon::testing::read_agent_fixture;
// Long enough that a test passing with it shows the wait ended for another reason.
constexpr std::chrono::hours kNeverReached{1};

// Whether a process of the group is still running (zombies waiting for a parent do not count).
bool group_has_live_member(pid_t group) {
  // Scans the whole process table, because a group can outlive the process that gave it its
  // number: a grandchild still counts after the agent itself has ended.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only all-digit entries are processes; std::stoi below would throw on a name such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = ::dravon::testing::proc_stat(static_cast<pid_t>(std::stoi(name)));
    if (stat.group == group && stat.state != 'Z' && stat.state != 'X') return true;
  }
  return false;
}

// Gives the pid of the agent's first recorded start, or -1 if it has not started. Callers also use
// the pid as a group number, which relies on the agent leading its own process group.
pid_t first_start(const fs::path& agent) {
  const auto starts = FakeAgentDir::starts(agent);
  return starts.empty() ? -1 : static_cast<pid_t>(std::stoi(starts.front()));
}

// Temporary files of the code under test go to a private directory, so that a test can see what
// is left behind.
class PrivateTmpdir {
 public:
  PrivateTmpdir() {
    // Copied into a string before TMPDIR is changed, since setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // The body runs before the members are destroyed, so TMPDIR no longer names dir_ by the time
  // dir_ goes away.
  ~PrivateTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Lists only the top level, in no particular order, which is enough for callers that ask whether
  // it is empty.
  [[nodiscard]] std::vector<fs::path> left() const {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(dir_.path())) entries.push_back(entry.path());
    return entries;
  }

 private:
  dravon::test::TempDir dir_;
  // Empty when TMPDIR was not set at all, which the destructor must restore by unsetting it; a
  // variable set to an empty string is kept as a value.
  std::optional<std::string> old_;
};

// ---- one-shot commands ----

TEST(CommandOutputFrom, TextRules) {
  struct Case {
    const char* name;
    Json steps;
    std::string expected;
  };
  // Standard output wins when it holds more than white space, otherwise standard error is taken,
  // and exit code 1 is no failure by itself. Output of only " \n\t" with nothing on standard error
  // gives "" and not the blanks. The byte 0xFF between "a" and "b" comes back as the three bytes
  // EF BF BD, the UTF-8 form of U+FFFD.
  const std::vector<Case> cases = {
      {"standard output", Json::array({{{"stdout", "a/b\n"}}, {{"stderr", "noise"}}}), "a/b\n"},
      {"usage on standard error, exit 1",
       Json::array({{{"stderr", "usage: tool\n"}}, {{"exit", 1}}}), "usage: tool\n"},
      {"blank standard output, empty standard error", Json::array({{{"stdout", " \n\t"}}}), ""},
      {"invalid UTF-8", Json::array({{{"stdout_file", "invalid-utf8"}}}),
       "a\xEF\xBF\xBD"
       "b"},
      {"nothing at all", Json::array(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The literals holding 0xFF are split before "b" because b is a hex digit and would otherwise
    // be read as part of the escape.
    FakeAgentDir agents;
    ::dravon::testing::write_file(agents.root() / "invalid-utf8",
                                  "a\xff"
                                  "b");
    const auto agent = agents.install("tool", Json{{"steps", c.steps}}.dump());
    ChildCommand command;
    command.program = agent.string();
    // The invalid-utf8 step names its file without a folder, so the child is started in the root
    // where that file was written.
    command.working_directory = agents.root().string();
    // Equality with a plain string needs a result that holds a value, so an error fails here even
    // if its text happened to match.
    EXPECT_EQ(command_output_from(command, std::chrono::seconds(10)), c.expected);
  }
}

// 1 << 20, that is 1048576 characters, comes back whole, while ten million come back as exactly
// kCommandOutputChars. Cutting is a success and not an error.
TEST(CommandOutputFrom, LongOutputIsReadWhileTheChildRunsAndCut) {
  struct Case {
    std::size_t printed;
    std::size_t kept;
  };
  // One MiB is far more than a pipe holds: the child only finishes when it is read meanwhile.
  for (const Case c : {Case{1 << 20, 1 << 20}, Case{10'000'000, kCommandOutputChars}}) {
    SCOPED_TRACE(c.printed);
    FakeAgentDir agents;
    const auto agent = agents.install(
        "tool", Json{{"steps", Json::array({{{"stdout_filler", c.printed}}})}}.dump());
    ChildCommand command;
    command.program = agent.string();
    const auto text = command_output_from(command, std::chrono::seconds(30));
    ASSERT_THAT(text, HasValue());
    EXPECT_EQ(text->size(), c.kept);
  }
}

// The text "partial" printed before the limit is dropped: the caller gets the error alone. As TERM
// is ignored and the grandchild sleeps for ten minutes, the group can only be gone in time if it
// is ended by force.
TEST(CommandOutputFrom, ChildIgnoringTermIsEndedWithItsGroup) {
  FakeAgentDir agents;
  const auto agent = agents.install("tool", Json{{"steps", Json::array({{{"ignore_term", true}},
                                                                        {{"grandchild", 600000}},
                                                                        {{"stdout", "partial\n"}},
                                                                        {{"sleep_ms", 600000}}})}}
                                                .dump());
  ChildCommand command;
  command.program = agent.string();
  // Long enough for the agent to have started and spread on a busy machine, far short of its sleep.
  EXPECT_THAT(command_output_from(command, std::chrono::seconds(5)),
              HasError(std::string(discovery_text::kTimedOut)));
  const pid_t group = first_start(agent);
  // Without this, an agent that never started would give -1, and the search for live members would
  // prove nothing.
  ASSERT_GT(group, 1);
  // Polled, because ended processes can stay visible in /proc for a moment after the call has
  // returned.
  EXPECT_TRUE(::dravon::testing::eventually([&] { return !group_has_live_member(group); }));
}

// A program that cannot be started is reported with its own text, not as a time limit that ran
// out.
TEST(CommandOutputFrom, MissingProgram) {
  ChildCommand command;
  command.program = "/nonexistent/dravon-model-lister";
  EXPECT_THAT(command_output_from(command, std::chrono::seconds(5)),
              HasError(std::string(discovery_text::kStartFailed)));
}

// ---- ACP conversations ----

TEST(AcpSessionModels, AnswerShapes) {
  struct Case {
    const char* name;
    const char* answer;
    std::vector<std::string> expected;
  };
  // The camel-case key decides by being present, whatever its type. In the first case a and b are
  // taken, but the element with modelId 1 gives nothing although its model_id is "c", and the bare
  // string "d" is skipped. The same holds for the list: an availableModels that is an object hides
  // a usable available_models. Error answers and missing members give an empty list.
  const std::vector<Case> cases = {
      {"mixed elements",
       R"({"id":2,"result":{"models":{"availableModels":[{"modelId":"a"},{"model_id":"b"},)"
       R"({"modelId":1,"model_id":"c"},"d"]}}})",
       {"a", "b"}},
      {"snake-case list",
       R"({"id":2,"result":{"models":{"available_models":[{"modelId":"x"}]}}})",
       {"x"}},
      {"camel-case list present but no array",
       R"({"id":2,"result":{"models":{"availableModels":{},"available_models":[{"modelId":"x"}]}}})",
       {}},
      {"error answer", R"({"id":2,"error":{"code":-32000,"message":"no key"}})", {}},
      {"no models member", R"({"id":2,"result":{"sessionId":"s"}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = json::parse(c.answer);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(acp_session_models(*message), c.expected);
  }
}

TEST(AcpDiscovery, WrittenLines) {
  // Compared as exact text, so the order of keys and the single closing newline are part of what
  // is checked.
  EXPECT_EQ(acp_initialize_line(),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{},)"
            R"("clientInfo":{"name":"dravon-model-discovery","version":"0.1.0"},)"
            R"("protocolVersion":1}})"
            "\n");
  // A folder name need not be valid UTF-8, but JSON text must be: the byte 0xFF is sent as U+FFFD.
  // The request has id 2, the id carried by the answers in AnswerShapes.
  EXPECT_EQ(acp_session_line("/tmp/d\xff"),
            R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/tmp/d)"
            "\xEF\xBF\xBD"
            R"(","mcpServers":[]}})"
            "\n");
}

// Two request lines read, then the recorded output of the real agent.
Json replay(const std::string& recording) {
  // The recording holds the answers to both requests and is printed in one go, so both lines are
  // read first. The dump is taken before the output, since the caller may end the agent as soon as
  // it has its answer.
  return Json{{"steps", Json::array({{{"read_line", true}},
                                     {{"read_line", true}},
                                     {{"dump", true}},
                                     {{"stdout_file", agent_fixture_path(recording).string()}},
                                     {{"log_stdin", true}}})}};
}

TEST(AcpDiscovery, RecordedAgents) {
  struct Case {
    const char* tool;
    const char* executable;
    std::string recording;
    std::vector<std::string> expected;
  };
  // A recorded agent without a key or login still answers, and that counts as success with an
  // empty list, unlike an agent that gives no answer at all. Names are compared in the order they
  // are listed.
  const std::vector<Case> cases = {
      {"GEMINI",
       "gemini",
       "gemini/acp-dummy-key.jsonl",
       {"auto", "gemini-3.1-pro-preview", "gemini-3-flash-preview", "gemini-2.5-pro",
        "gemini-3.8-flash", "gemini-3.5-flash-lite"}},
      {"GEMINI", "gemini", "gemini/acp-no-key.jsonl", {}},
      {"GITHUB_COPILOT_CLI", "copilot", "copilot/acp-no-login.jsonl", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recording);
    FakeAgentDir agents;
    // Created after the agent's folder, so that whatever FakeAgentDir makes lies outside the
    // directory checked for leftovers.
    PrivateTmpdir tmp;
    const auto agent = agents.install(c.executable, replay(c.recording).dump());
    EXPECT_EQ(discover_acp_models(c.tool, agent.string()), c.expected);
    const auto lines = FakeAgentDir::stdin_lines(agent);
    ASSERT_GE(lines.size(), 2U);
    // The recorded lines come without their newline, so it is put back before comparing.
    EXPECT_EQ(lines[0] + "\n", acp_initialize_line());
    const auto session = json::parse(lines[1]);
    ASSERT_TRUE(session.has_value());
    // The end of the folder's name is not fixed, so the path is read back from the request, its
    // parent and prefix are checked, and the whole line is then rebuilt from it.
    const std::string cwd = (*session)["params"]["cwd"].get<std::string>();
    EXPECT_EQ(fs::path(cwd).parent_path(), fs::path(::getenv("TMPDIR")));
    EXPECT_TRUE(fs::path(cwd).filename().string().starts_with("dravon-model-discovery-"));
    EXPECT_EQ(lines[1] + "\n", acp_session_line(cwd));
    const auto dump = json::parse(FakeAgentDir::dump(agent));
    ASSERT_TRUE(dump.has_value());
    EXPECT_EQ((*dump)["argv"][1], "--acp");
    // No polling here: the session folder has to be gone by the time discovery returns.
    EXPECT_THAT(tmp.left(), IsEmpty());
  }
}

// What matters is how each tool is started, not its answer, so one recording serves them all. It
// lists no models, hence the check for a value and not for names.
TEST(AcpDiscovery, ArgumentAndEnvironmentPerTool) {
  struct Case {
    const char* tool;
    const char* argument;
    bool yolo;
  };
  for (const Case c :
       {Case{"HERMES", "acp", true}, Case{"KIMI", "acp", false}, Case{"KIRO_CLI", "acp", false},
        Case{"GITHUB_COPILOT_CLI", "--acp", false}}) {
    SCOPED_TRACE(c.tool);
    FakeAgentDir agents;
    const auto agent = agents.install("agent", replay("copilot/acp-no-login.jsonl").dump());
    EXPECT_THAT(discover_acp_models(c.tool, agent.string()), HasValue());
    const auto dump = json::parse(FakeAgentDir::dump(agent));
    ASSERT_TRUE(dump.has_value());
    // The whole argument list is compared, so an additional argument would fail too.
    EXPECT_EQ((*dump)["argv"], Json::array({agent.string(), c.argument}));
    bool yolo = false;
    for (const auto& entry : (*dump)["env"]) yolo = yolo || entry == "HERMES_YOLO_MODE=1";
    // Checked both ways: the variable must be present for HERMES and absent for the other tools.
    EXPECT_EQ(yolo, c.yolo);
  }
}

TEST(AcpDiscovery, Failures) {
  struct Case {
    const char* name;
    Json steps;
    std::chrono::milliseconds wait;
  };
  // In the second case neither the line that is not JSON nor the one with the text id "2" counts
  // as the answer to request 2, and the failure comes when the output ends. In the third the
  // grandchild keeps the output open, so only the wait can end the listing.
  const std::vector<Case> cases = {
      // The output ends: no need to wait for the answer's time.
      {"exits without answering",
       Json::array({{{"read_line", true}}, {{"read_line", true}}, {{"exit", 0}}}), kNeverReached},
      {"answers only the initialize request",
       Json::array({{{"answer", {{"protocolVersion", 1}}}},
                    {{"read_line", true}},
                    {{"stdout", "not json\n{\"id\":\"2\",\"result\":{}}\n"}}}),
       kNeverReached},
      {"silent, ignoring TERM, with a grandchild holding the output",
       Json::array({{{"ignore_term", true}}, {{"grandchild", 600000}}, {{"sleep_ms", 600000}}}),
       std::chrono::milliseconds(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A busy machine may not even start the agent within a short wait: the wait doubles until the
    // agent was seen to start, so that the end of its group is shown too.
    for (std::chrono::milliseconds wait = c.wait;; wait *= 2) {
      // Made anew for each attempt, so that a start recorded in an earlier round is not taken for
      // this one.
      FakeAgentDir agents;
      PrivateTmpdir tmp;
      const auto agent = agents.install("gemini", Json{{"steps", c.steps}}.dump());
      EXPECT_THAT(discover_acp_models("GEMINI", agent.string(), wait),
                  HasError(std::string(discovery_text::kAcpNoCatalogue)));
      EXPECT_THAT(tmp.left(), IsEmpty());
      const pid_t group = first_start(agent);
      // Waits of 300, 600, 1200 ms and so on are tried while no start was seen. Once the wait has
      // reached kPatience the loop goes on to the assertion below, which fails instead of retrying
      // forever.
      if (group <= 1 && wait < ::dravon::testing::kPatience) continue;
      ASSERT_GT(group, 1);
      EXPECT_TRUE(::dravon::testing::eventually([&] { return !group_has_live_member(group); }));
      break;
    }
  }
}

TEST(AcpDiscovery, StartFailureLeavesNoDirectory) {
  PrivateTmpdir tmp;
  EXPECT_THAT(discover_acp_models("KIMI", "/nonexistent/kimi"),
              HasError(std::string(discovery_text::kStartFailed)));
  // Holds whether the folder was never made or was made and removed again after the failed start.
  EXPECT_THAT(tmp.left(), IsEmpty());
}

// In a temporary folder another account could rename in, nothing is made and no agent starts:
// that account could otherwise choose the folder the agent starts in. One that is missing is no
// place either. The failure names the folder.
TEST(AcpDiscovery, ATemporaryFolderOthersMayRenameInOrAMissingOneIsNotUsed) {
  FakeAgentDir agents;
  const auto agent = agents.install("kimi", Json{{"steps", Json::array()}}.dump());
  PrivateTmpdir tmp;
  // Kept as a copy, because the loop below points TMPDIR elsewhere and the original value is
  // needed again afterwards.
  const std::string private_one = ::getenv("TMPDIR");
  const fs::path open = fs::path(private_one) / "open";
  fs::create_directory(open);
  // Set with chmod, since the mode of a newly created directory is reduced by the umask. 0777 has
  // no sticky bit, and without it any account may rename entries that belong to others.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  struct Case {
    const char* name;
    fs::path folder;
    std::string told;
  };
  const Case cases[] = {
      {"others may rename in it", open, "临时目录 " + open.string() + " 所有账户都可以写入"},
      {"missing", fs::path(private_one) / "missing",
       "临时目录 " + private_one + "/missing 无法使用：No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("TMPDIR", c.folder.c_str(), 1);
    const auto found = discover_acp_models("KIMI", agent.string());
    ASSERT_FALSE(found.has_value());
    // The error starts with the general text and a full-width colon; the part specific to the
    // folder follows and is checked separately.
    EXPECT_TRUE(found.error().starts_with(std::string(discovery_text::kTempDirFailed) + "："))
        << found.error();
    EXPECT_NE(found.error().find(c.told), std::string::npos) << found.error();
  }
  // Checked once for both cases, as they share one agent: a start in either would be recorded
  // here.
  EXPECT_TRUE(FakeAgentDir::starts(agent).empty());
  EXPECT_TRUE(fs::is_empty(open));
  ::setenv("TMPDIR", private_one.c_str(), 1);
}

TEST(AcpDiscovery, OverlongLineIsSkipped) {
  FakeAgentDir agents;
  // The newline at the head of the last step ends the ten-megabyte line. Without it the answer
  // would be the tail of that line and be skipped along with it.
  const auto agent = agents.install(
      "kimi",
      Json{{"steps", Json::array({{{"read_line", true}},
                                  {{"read_line", true}},
                                  {{"stdout_filler", 10'000'000}},
                                  {{"stdout",
                                    "\n{\"id\":2,\"result\":{\"models\":{\"availableModels\":"
                                    "[{\"modelId\":\"k2\"}]}}}\n"}}})}}
          .dump());
  // The answer follows ten megabytes, which a sanitizer build on a busy machine may take longer
  // than the usual wait to read.
  EXPECT_EQ(discover_acp_models("KIMI", agent.string(), kNeverReached),
            std::vector<std::string>{"k2"});
}

// ---- Codex app server ----

TEST(CodexDiscovery, WrittenLines) {
  // These lines carry no "jsonrpc" member, unlike the ACP ones. The initialized note has no id
  // because it expects no answer, and page requests count on from 2 since initialize used 1.
  EXPECT_EQ(codex_initialize_line(),
            R"({"id":1,"method":"initialize","params":{"clientInfo":)"
            R"({"name":"dravon-model-discovery","title":"Dravon","version":"0.2.38"}}})"
            "\n");
  EXPECT_EQ(codex_initialized_line(), "{\"method\":\"initialized\"}\n");
  EXPECT_EQ(codex_page_line(2, std::nullopt),
            R"({"id":2,"method":"model/list","params":{"cursor":null,"includeHidden":false,)"
            R"("limit":100}})"
            "\n");
  EXPECT_EQ(codex_page_line(3, "c 1"),
            R"({"id":3,"method":"model/list","params":{"cursor":"c 1","includeHidden":false,)"
            R"("limit":100}})"
            "\n");
}

TEST(CodexDiscovery, PageAnswers) {
  struct Case {
    const char* name;
    const char* message;
    std::int64_t request;
    // Three outcomes are told apart: no value means the message does not answer this request, an
    // inner error means the request failed, and an inner list holds the ids, which may be empty.
    std::optional<std::expected<std::vector<std::string>, std::string>> ids;
    std::optional<std::string> cursor;
  };
  using Ids = std::vector<std::string>;
  // "model" is preferred to "id" and its presence decides: the first element gives m, the second
  // falls back to x, and the one with model 1 gives nothing although its id is "y". A request id
  // must match as a number, so "2" is no answer to 2. A cursor of 5 is treated as absent, and a
  // blank error message is replaced by a fixed text.
  const std::vector<Case> cases = {
      {"elements",
       R"({"id":2,"result":{"data":[{"model":"m","id":"x"},{"id":"x"},{"model":1,"id":"y"},"z"],)"
       R"("nextCursor":"n"}})",
       2, Ids{"m", "x"}, "n"},
      {"another request", R"({"id":3,"result":{"data":[]}})", 2, std::nullopt, std::nullopt},
      {"id as text", R"({"id":"2","result":{"data":[]}})", 2, std::nullopt, std::nullopt},
      {"cursor not a string", R"({"id":2,"result":{"data":[],"nextCursor":5}})", 2, Ids{},
       std::nullopt},
      {"error with message", R"({"id":2,"error":{"message":"rate limited"}})", 2,
       std::unexpected(std::string("rate limited")), std::nullopt},
      {"error with blank message", R"({"id":2,"error":{"message":"  "}})", 2,
       std::unexpected(std::string(discovery_text::kCodexPageFailed)), std::nullopt},
      {"no data array", R"({"id":2,"result":{"data":{}}})", 2,
       std::unexpected(std::string(discovery_text::kCodexPageMalformed)), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = json::parse(c.message);
    ASSERT_TRUE(message.has_value());
    const auto outcome = parse_codex_model_page(*message, c.request);
    ASSERT_EQ(outcome.has_value(), c.ids.has_value());
    if (!outcome) continue;
    EXPECT_EQ(outcome->request_id, c.request);
    if (c.ids->has_value()) {
      ASSERT_THAT(outcome->page, HasValue());
      // The first star opens the optional, the second the expected inside it; both were checked to
      // hold a value above.
      EXPECT_EQ(outcome->page->ids, **c.ids);
      EXPECT_EQ(outcome->page->next_cursor, c.cursor);
    } else {
      EXPECT_THAT(outcome->page, HasError(c.ids->error()));
    }
  }
}

TEST(CodexDiscovery, RecordedAppServer) {
  std::vector<std::string> lines;
  {
    const std::string text = read_agent_fixture("codex/app-server-stdio-model-list.stdout");
    // Splits the recording but keeps each newline, so the pieces can be printed as they are:
    // "a\nb\n" gives "a\n" and "b\n". The recording has to end with a newline, as the step to the
    // next start relies on finding one.
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start + 1));
      start = end + 1;
    }
  }
  // The script below hands out exactly four lines: the first answers initialize, and the other
  // three follow once the initialized note and the page request have been read.
  ASSERT_EQ(lines.size(), 4U);
  FakeAgentDir agents;
  const auto agent = agents.install(
      "codex", Json{{"steps", Json::array({{{"read_line", true}},
                                           {{"stdout", lines[0]}},
                                           {{"read_line", true}},
                                           {{"read_line", true}},
                                           {{"stdout", lines[1] + lines[2] + lines[3]}},
                                           {{"log_stdin", true}}})}}
                   .dump());
  EXPECT_EQ(discover_codex_models(agent.string()),
            (std::vector<std::string>{"gpt-6.2-sol", "gpt-6.2-astra", "gpt-6.1-terra",
                                      "gpt-6.1-sol", "gpt-6-astra", "gpt-6-sol", "gpt-6-luna",
                                      "gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna", "gpt-5.5"}));
  const auto written = FakeAgentDir::stdin_lines(agent);
  ASSERT_GE(written.size(), 3U);
  EXPECT_EQ(written[0] + "\n", codex_initialize_line());
  EXPECT_EQ(written[1] + "\n", codex_initialized_line());
  EXPECT_EQ(written[2] + "\n", codex_page_line(2, std::nullopt));
}

TEST(CodexDiscovery, Conversations) {
  const Json page_with_cursor = {{"data", Json::array({{{"model", "m"}}})}, {"nextCursor", "c"}};
  struct Case {
    const char* name;
    Json steps;
    std::expected<std::vector<std::string>, std::string> expected;
    // How many model/list requests the agent must have received, which shows where the
    // conversation stopped.
    std::size_t page_requests;
  };
  // An "answer" step reads the request it answers, while "stdout" needs a read_line before it. A
  // cursor of " " counts as no further page. The agent's own refusal text is passed on unless it
  // is blank. An agent that exits before initializing is reported with the same text as one that
  // took too long, and an answer with id 3 to request 2 ends the listing as a mismatch.
  std::vector<Case> cases = {
      {"blank cursor ends after one page",
       Json::array({{{"answer_initialize", Json::object()}},
                    {{"read_line", true}},
                    {{"answer", {{"data", Json::array({{{"id", "x"}}})}, {"nextCursor", " "}}}},
                    {{"log_stdin", true}}}),
       std::vector<std::string>{"x"}, 1},
      {"initialize refused with a blank message",
       Json::array({{{"read_line", true}},
                    {{"stdout", "{\"id\":1,\"error\":{\"code\":-1,\"message\":\" \"}}\n"}},
                    {{"log_stdin", true}}}),
       std::unexpected(std::string(discovery_text::kCodexInitializeFailed)), 0},
      {"initialize refused with a message",
       Json::array(
           {{{"read_line", true}},
            {{"stdout", "{\"id\":1,\"error\":{\"code\":-1,\"message\":\"not logged in\"}}\n"}},
            {{"log_stdin", true}}}),
       std::unexpected(std::string("not logged in")), 0},
      {"exits before initializing", Json::array({{{"read_line", true}}, {{"exit", 3}}}),
       std::unexpected(std::string(discovery_text::kCodexInitializeTimedOut)), 0},
      {"answers the page for another request",
       Json::array({{{"answer_initialize", Json::object()}},
                    {{"read_line", true}},
                    {{"read_line", true}},
                    {{"stdout", "{\"id\":3,\"result\":{\"data\":[]}}\n"}},
                    {{"log_stdin", true}}}),
       std::unexpected(std::string(discovery_text::kCodexPageMismatch)), 1},
      {"exits instead of answering the page",
       Json::array({{{"answer_initialize", Json::object()}},
                    {{"read_line", true}},
                    {{"read_line", true}},
                    {{"exit", 0}}}),
       std::unexpected(std::string(discovery_text::kCodexNoCatalogue)), 1},
  };
  Json endless = Json::array({{{"answer_initialize", Json::object()}}, {{"read_line", true}}});
  // Nine answers are ready but only eight pages are asked for, so it is the caller's page limit
  // that ends the listing and not an agent running out of answers. The names already collected are
  // dropped in favour of the error.
  for (int i = 0; i < 9; ++i) endless.push_back({{"answer", page_with_cursor}});
  endless.push_back({{"log_stdin", true}});
  cases.push_back({"a cursor on every page", endless,
                   std::unexpected(std::string(discovery_text::kCodexTooManyPages)), 8});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgentDir agents;
    const auto agent = agents.install("codex", Json{{"steps", c.steps}}.dump());
    // Both limits are an hour, so each case has to end through an answer or the end of the output.
    EXPECT_EQ(discover_codex_models(agent.string(), {kNeverReached, kNeverReached}), c.expected);
    std::vector<std::string> pages;
    for (const auto& line : FakeAgentDir::stdin_lines(agent)) {
      if (line.find("model/list") != std::string::npos) pages.push_back(line);
    }
    ASSERT_EQ(pages.size(), c.page_requests);
    // Page i has request id i + 2: the first is id 2 with a null cursor, the second id 3 with
    // cursor "c", and in the endless case the eighth is id 9.
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const std::optional<std::string> cursor =
          i == 0 ? std::nullopt : std::optional<std::string>("c");
      EXPECT_EQ(pages[i] + "\n", codex_page_line(static_cast<std::int64_t>(i) + 2, cursor));
    }
    const pid_t group = first_start(agent);
    ASSERT_GT(group, 1);
    EXPECT_TRUE(::dravon::testing::eventually([&] { return !group_has_live_member(group); }));
  }
}

// A stop (the worker's) ends a listing whatever it waits for, as its limit would, and the agent's
// group ends with it. The stop comes once the agent waits where the case says: started, with so
// many lines of its input read.
TEST(DiscoveryStop, EndsTheListingWhateverItWaitsFor) {
  using Run = std::function<std::string(const fs::path&, const std::atomic<bool>*)>;
  // Brings results of different types down to one text; a listing that succeeds shows up as "no
  // failure" in the comparison.
  const auto failure = [](const auto& outcome) {
    return outcome ? std::string("no failure") : outcome.error();
  };
  const Json sleeps = {{"sleep_ms", 600000}};
  const Run codex = [&](const fs::path& agent, const std::atomic<bool>* stop) {
    return failure(discover_codex_models(agent.string(), {kNeverReached, kNeverReached}, stop));
  };
  struct Case {
    const char* name;
    Json steps;
    // Counts the lines the agent has read before the stop is given; with 0 its start alone is
    // enough.
    std::size_t lines_read;
    Run run;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"a one-shot command", Json::array({sleeps}), 0,
       [&](const fs::path& agent, const std::atomic<bool>* stop) {
         ChildCommand command;
         command.program = agent.string();
         return failure(command_output_from(command, kNeverReached, stop));
       },
       discovery_text::kTimedOut},
      {"the ACP session's answer",
       Json::array({{{"read_line", true}}, {{"read_line", true}}, sleeps}), 2,
       [&](const fs::path& agent, const std::atomic<bool>* stop) {
         return failure(discover_acp_models("GEMINI", agent.string(), kNeverReached, stop));
       },
       discovery_text::kAcpNoCatalogue},
      {"the app server's initialisation", Json::array({{{"read_line", true}}, sleeps}), 1, codex,
       discovery_text::kCodexInitializeTimedOut},
      // Its initialize answered, the initialized note and the first page request read.
      {"the app server's page",
       Json::array({{{"answer_initialize", Json::object()}},
                    {{"read_line", true}},
                    {{"read_line", true}},
                    sleeps}),
       3, codex, discovery_text::kCodexNoCatalogue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgentDir agents;
    PrivateTmpdir tmp;
    const auto agent = agents.install("agent", Json{{"steps", c.steps}}.dump());
    // Declared before the thread that refers to it, so the thread is joined before the flag is
    // destroyed if the test leaves early.
    std::atomic<bool> stop{false};
    // The listing blocks the test's own thread, so the stop has to come from another. The result
    // of the wait is ignored on purpose: the flag is set even if the expected state was not seen,
    // or the listing could go on towards its one-hour limit.
    std::jthread stopper([&] {
      (void)::dravon::testing::eventually([&] {
        return first_start(agent) > 1 && FakeAgentDir::stdin_lines(agent).size() >= c.lines_read;
      });
      stop = true;
    });
    EXPECT_EQ(c.run(agent, &stop), c.expected);
    // If the listing ended early for some other reason the thread may still be polling the agent's
    // record, so it is finished before the checks that follow.
    stopper.join();
    const pid_t group = first_start(agent);
    ASSERT_GT(group, 1);
    EXPECT_TRUE(::dravon::testing::eventually([&] { return !group_has_live_member(group); }));
  }
}

}  // namespace
}  // namespace dravon::self_host
