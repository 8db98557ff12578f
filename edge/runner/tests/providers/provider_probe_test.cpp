/*
 * Runs the provider_probe program with its acp-decode, mcp, detect, run and redact commands and
 * checks the exit code and what it prints. Tests that need a configuration write it as JSON into a
 * scratch directory and pass its path; for detect and run they also install a scripted fake agent
 * and point the probe at its directory. The printed lines show the probe's view, and the logs kept
 * beside the fake agent show what really reached it. Some tests start the same agent more than
 * once, so the order of their runs and log checks matters. A run names its workspace on its last
 * line, and the test removes that directory itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "providers/acp_recorded_lines.hpp"
#include "providers/probe_process.hpp"
#include "testing/fake_agent.hpp"
#include "testing/fake_programs.hpp"
#include "testing/process_harness.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::providers {
namespace {

using probe_process::json_lines;
using probe_process::probe;

// The broken line goes in last, so the expected count is the size of the recording plus one, and
// lines.back() is the answer to the broken line.
TEST(ProviderProbe, AcpDecodeGivesOneLinePerInputLine) {
  std::string input;
  for (const std::string_view line : acp_trace::recorded::kStartAllow) {
    input += std::string(line) + "\n";
  }
  input += "{not json\n";
  const auto result = probe({"acp-decode", "hermes_error"}, input);
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
  std::vector<json::Json> lines;
  std::size_t start = 0;
  while (start < result.stdout_text.size()) {
    // Every printed line must end with a newline: end is that newline's position, end - start
    // leaves it out of the JSON, and end + 1 is where the next line begins.
    const std::size_t end = result.stdout_text.find('\n', start);
    lines.push_back(json::parse(result.stdout_text.substr(start, end - start)).value());
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), acp_trace::recorded::kStartAllow.size() + 1);
  // Output line i belongs to input line i, so index 3 is the fourth recorded line. A decoded line
  // is an array of events, here of one. The \n inside the raw string is a JSON escape, so the
  // expected input is two lines of text: bash, then its arguments.
  EXPECT_EQ(lines[3],
            json::parse(
                R"([{"type":"ToolCall","tool":"bash","input":"bash\n{\"cwd\":\".\"}","paths":[]}])")
                .value());
  EXPECT_EQ(lines[5][0]["type"], "Approval");
  // Zero is a real request id and must come through as a number, not be taken for a missing one.
  EXPECT_EQ(lines[5][0]["request_id"], 0);
  EXPECT_EQ(lines[5][0]["option_id"], "once");
  EXPECT_EQ(lines[5][0]["e10_fields"], nullptr);
  // A line that cannot be decoded gives an object with an error, where a decoded line gives an
  // array. The command still exits with 0, as checked above.
  EXPECT_EQ(lines.back(), json::Json({{"error", R"(InvalidOutput("ACP 输出不是有效 JSON"))"}}));
  // The last recorded line yields two events in one array, and the order counts: the token usage
  // has to be reported before the event that completes the turn.
  EXPECT_EQ(lines[lines.size() - 2],
            json::parse(R"([{"type":"Usage","model":null,"input_tokens":11,"output_tokens":7,)"
                        R"("cache_read_tokens":0,"cache_write_tokens":0,"cost_micros":0},)"
                        R"({"type":"Completed"}])")
                .value());
}

// Joins parsed lines again for the message of a failed assertion. The text is written anew from
// the values, so spacing and key order may differ from what the probe printed.
std::string result_text(const std::vector<json::Json>& lines) {
  std::string text;
  for (const json::Json& line : lines) text += line.dump() + "\n";
  return text;
}

// Gives each test a scratch directory for its input files and a place to install fake agents. The
// framework builds a new fixture for each test, so file numbers and agent logs do not carry over
// from one test to another.
class ProviderProbeFileTest : public test::ScratchDirTest {
 protected:
  std::string write(const json::Json& value) {
    // The counter rises before use, so the first file is input-1.json and a second configuration
    // in the same test becomes input-2.json beside it. The temporary stream below closes at the
    // end of its statement, so the content is written out before the probe starts.
    const std::filesystem::path file = root_ / ("input-" + std::to_string(++files_) + ".json");
    std::ofstream(file) << value.dump();
    return file.string();
  }

  // An ACP agent record whose script is the usual three requests.
  static json::Json acp_record() {
    // The requests have the ids 1, 2 and 3, and a fake agent ends the turn by answering id 3. The
    // third request holds a placeholder because the session id is known only once the second has
    // been answered.
    return {{"kind", "Hermes"},
            {"executable", "hermes"},
            {"version_args", {"acp", "--version"}},
            {"parse_mode", "Acp"},
            {"start_args", {"acp"}},
            {"resume_args", {"acp"}},
            {"start_input",
             "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n"
             "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"session/new\",\"params\":{}}\n"
             "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"session/prompt\",\"params\":"
             "{\"sessionId\":\"__DRAVON_SESSION_ID__\"}}\n"},
            {"decoder", "acp:hermes_error"}};
  }

  // The root of this directory is also the bin_dir that the configurations give the probe to
  // search.
  testing::FakeAgentDir agents_;
  int files_ = 0;
};

// The output is read by position: the first line is the verdict, the second the entries as JSON,
// and the rest is the digest.
TEST_F(ProviderProbeFileTest, McpPrintsTheCheckTheEntriesAndTheDigest) {
  const json::Json good = json::Json::array({{{"name", "files"},
                                              {"transport", "STDIO"},
                                              {"command", "/bin/cat"},
                                              {"args", {"-u"}},
                                              {"timeout_ms", 3000}},
                                             {{"name", "web"},
                                              {"transport", "SSE"},
                                              {"command", "https://mcp.example/sse"},
                                              {"env", {{"Authorization", "Bearer x"}}},
                                              {"timeout_ms", 5000}}});
  const auto ok = probe({"mcp", write(good)}, "");
  ASSERT_EQ(ok.exit_code, 0) << ok.stderr_text;
  const std::string first = ok.stdout_text.substr(0, ok.stdout_text.find('\n'));
  EXPECT_EQ(first, "ok");
  // The search starts just after the first newline. With "ok" as the first line, the entries begin
  // at offset 3 and are second_end - 3 characters long.
  std::size_t second_end = ok.stdout_text.find('\n', first.size() + 1);
  const auto entries =
      json::parse(ok.stdout_text.substr(first.size() + 1, second_end - first.size() - 1));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2U);
  EXPECT_EQ((*entries)[0]["name"], "files");
  const std::string digest = ok.stdout_text.substr(second_end + 1);
  EXPECT_EQ(digest.size(), 65U) << digest;  // 64 hex digits and the line end

  // The same servers listed the other way round keep their digest.
  const json::Json reversed = json::Json::array({good[1], good[0]});
  const auto again = probe({"mcp", write(reversed)}, "");
  // Only the end of the output is compared, as the entries line before the digest may follow the
  // order in which the servers were given.
  EXPECT_TRUE(again.stdout_text.ends_with(digest));

  const json::Json bad = json::Json::array({{{"name", "x"}, {"transport", "FTP"}}});
  const auto refused = probe({"mcp", write(bad)}, "");
  // A refused configuration is a result and not a failure of the program, so the exit code stays 0
  // and the verdict line carries the error's name.
  ASSERT_EQ(refused.exit_code, 0) << refused.stderr_text;
  EXPECT_TRUE(refused.stdout_text.starts_with("InvalidConfig(")) << refused.stdout_text;
}

// Each later configuration changes one thing in the first. The number of recorded starts tells
// whether the probe ran the agent or answered without it.
TEST_F(ProviderProbeFileTest, DetectFindsProbesOrRefusesTheDirectory) {
  // The agent prints its version with a line end, and the version expected below has none.
  const auto hermes = agents_.install("hermes", R"({"steps":[{"stdout":"hermes 1.2\n"}]})");
  const json::Json file = {{"record", acp_record()}, {"bin_dir", agents_.root().string()}};
  const auto found = probe({"detect", write(file)}, "");
  ASSERT_EQ(found.exit_code, 0) << found.stderr_text;
  const auto detection = json_lines(found.stdout_text);
  ASSERT_EQ(detection.size(), 1U);
  EXPECT_EQ(detection[0]["available"], true);
  EXPECT_EQ(detection[0]["version"], "hermes 1.2");
  EXPECT_EQ(detection[0]["kind"], "Hermes");
  EXPECT_EQ(detection[0]["path"], hermes.string());
  EXPECT_EQ(testing::FakeAgentDir::starts(hermes).size(), 1U);

  // A version the inventory knows is used as it is, without a process.
  json::Json known = file;
  known["known_versions"] = {{"HERMES", "9.9"}};
  const auto from_inventory = json_lines(probe({"detect", write(known)}, "").stdout_text);
  EXPECT_EQ(from_inventory.at(0)["version"], "9.9");
  // Still the one start from the first detection; a second would mean that the agent had been
  // asked for its version again.
  EXPECT_EQ(testing::FakeAgentDir::starts(hermes).size(), 1U);

  // Not there: absent fields are null.
  json::Json absent = file;
  // This directory exists but does not hold the agent, which is an ordinary answer: available is
  // false and there is no error.
  absent["bin_dir"] = root_.string();
  const auto nothing = json_lines(probe({"detect", write(absent)}, "").stdout_text);
  EXPECT_EQ(nothing.at(0)["available"], false);
  EXPECT_EQ(nothing.at(0)["path"], nullptr);

  json::Json untrusted = file;
  // A directory that does not exist is refused with an error line instead of being reported as an
  // agent that is not available.
  untrusted["bin_dir"] = (root_ / "missing").string();
  const auto refused = json_lines(probe({"detect", write(untrusted)}, "").stdout_text);
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_TRUE(refused[0].contains("error")) << refused[0].dump();
}

TEST_F(ProviderProbeFileTest, RunDrivesAnAcpAgentToTheEndAndAnswersItsApprovals) {
  // The agent numbers its own requests, so id 0 here has nothing to do with the ids 1 to 3 of the
  // script. The one option offered is "go", the id that the reply must name.
  const json::Json permission = {
      {"jsonrpc", "2.0"},
      {"id", 0},
      {"method", "session/request_permission"},
      {"params",
       {{"toolCall", {{"toolCallId", "c1"}, {"title", "ls"}, {"kind", "execute"}}},
        {"options", {{{"optionId", "go"}, {"kind", "allow_once"}}}}}}};
  const json::Json done = {{"jsonrpc", "2.0"}, {"id", 3}, {"result", {{"stopReason", "end_turn"}}}};
  // The steps follow the script: two answers for initialize and session/new, a read for the
  // prompt, then the agent's own question, and last the result for id 3 that ends the turn.
  const json::Json steps = {{{"answer", {{"protocolVersion", 1}}}},
                            {{"answer", {{"sessionId", "s-1"}}}},
                            {{"read_line", true}},
                            {{"request", permission}},
                            {{"stdout", done.dump() + "\n"}}};
  const auto hermes = agents_.install("hermes", json::Json{{"steps", steps}}.dump());
  // The agent has a single script, made for the run. With a known version it need not be started
  // first to be asked for one.
  const json::Json file = {{"record", acp_record()},
                           {"bin_dir", agents_.root().string()},
                           {"known_versions", {{"HERMES", "1.0"}}},
                           {"execution_id", "exec-1"},
                           {"prompt", "do it"},
                           {"model", "default"},
                           {"approve", true}};
  const auto result = probe({"run", write(file)}, "");
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
  const auto lines = json_lines(result.stdout_text);
  ASSERT_GE(lines.size(), 3U) << result.stdout_text;
  std::vector<std::string> types;
  // The last line tells how the run ended and is not an event, so the loop stops one short of it.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i]["type"] != "Ignored") types.push_back(lines[i]["type"]);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"Started", "Approval", "Completed"}));
  const json::Json& end = lines.back();
  EXPECT_EQ(end["end"], "terminal");
  EXPECT_EQ(end["error"], nullptr);
  const std::filesystem::path workspace = end["workspace"].get<std::string>();
  EXPECT_EQ(workspace.filename(), "workspace");
  // The workspace is a folder inside the run's own directory, so the parent is removed to take
  // everything with it.
  std::filesystem::remove_all(workspace.parent_path());
  const auto answers = testing::FakeAgentDir::stdin_lines(hermes);
  // Three script requests and then the reply to the permission request, which is therefore at
  // index 3.
  ASSERT_EQ(answers.size(), 4U);
  const auto answer = json::parse(answers[3]).value();
  EXPECT_EQ(answer["id"], 0);
  EXPECT_EQ(answer["result"]["outcome"]["optionId"], "go");

  // A refused configuration ends the run before anything starts.
  json::Json bad_model = file;
  // A model name of 300 characters is refused. No event is printed then, and the end line is the
  // whole output.
  bad_model["model"] = std::string(300, 'm');
  const auto refused = json_lines(probe({"run", write(bad_model)}, "").stdout_text);
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_EQ(refused[0]["end"], "error");
  EXPECT_TRUE(refused[0]["error"].get<std::string>().starts_with("InvalidConfig("));
  // Even a refused run names a workspace, so its directory has to be removed as well.
  std::filesystem::remove_all(
      std::filesystem::path(refused[0]["workspace"].get<std::string>()).parent_path());
}

// A refusal reaches the agent in its own protocol and the agent goes on to its end; without
// "approve" the request stays unanswered.
TEST_F(ProviderProbeFileTest, RunAnswersRefusalsOnlyWhenAskedTo) {
  // Both an allowing and a rejecting option are offered, so the reply shows which way a refusal
  // takes.
  const json::Json permission = {
      {"jsonrpc", "2.0"},
      {"id", 0},
      {"method", "session/request_permission"},
      {"params",
       {{"toolCall", {{"toolCallId", "c1"}, {"title", "rm -rf build"}, {"kind", "execute"}}},
        {"options",
         {{{"optionId", "go"}, {"kind", "allow_once"}},
          {{"optionId", "no"}, {"kind", "reject_once"}}}}}}};
  const json::Json done = {{"jsonrpc", "2.0"}, {"id", 3}, {"result", {{"stopReason", "end_turn"}}}};
  const json::Json steps = {{{"answer", {{"protocolVersion", 1}}}},
                            {{"answer", {{"sessionId", "s-1"}}}},
                            {{"read_line", true}},
                            {{"request", permission}},
                            {{"stdout", done.dump() + "\n"}}};
  const auto hermes = agents_.install("hermes", json::Json{{"steps", steps}}.dump());
  json::Json file = {{"record", acp_record()},
                     {"bin_dir", agents_.root().string()},
                     {"known_versions", {{"HERMES", "1.0"}}},
                     {"execution_id", "exec-1"},
                     {"prompt", "do it"},
                     {"model", "default"},
                     {"timeout_ms", 5000},
                     {"approve", false}};
  auto lines = json_lines(probe({"run", write(file)}, "").stdout_text);
  ASSERT_FALSE(lines.empty());
  // The line before the end line is the last event. Completed here means that a refused request
  // does not fail the run.
  EXPECT_EQ(lines[lines.size() - 2]["type"], "Completed") << lines[lines.size() - 2].dump();
  std::filesystem::remove_all(
      std::filesystem::path(lines.back()["workspace"].get<std::string>()).parent_path());
  auto answers = testing::FakeAgentDir::stdin_lines(hermes);
  ASSERT_EQ(answers.size(), 4U);
  // The refusal is sent as a cancelled outcome and does not pick the offered "no" option. The line
  // is compared as text, so its key order and spacing count too.
  EXPECT_EQ(answers[3], R"({"jsonrpc":"2.0","id":0,"result":{"outcome":{"outcome":"cancelled"}}})");

  // The log of the first run holds an answer with a result. It is removed so that the lines read
  // after the second run can come only from that run.
  std::filesystem::remove(hermes.string() + ".stdin");
  // A missing "approve" differs from false: nobody replies, the agent keeps waiting, and the short
  // timeout of 300 ms is what ends the run, with Failed as its last event.
  file.erase("approve");
  file["timeout_ms"] = 300;
  lines = json_lines(probe({"run", write(file)}, "").stdout_text);
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[lines.size() - 2]["type"], "Failed") << lines[lines.size() - 2].dump();
  std::filesystem::remove_all(
      std::filesystem::path(lines.back()["workspace"].get<std::string>()).parent_path());
  // At most the three script lines, and no answer: a busy machine may end the agent before it
  // has read them all.
  answers = testing::FakeAgentDir::stdin_lines(hermes);
  EXPECT_LE(answers.size(), 3U);
  for (const std::string& answer : answers) {
    // The script lines are requests and have no result field, so finding one would mean that the
    // permission request had been answered.
    EXPECT_EQ(answer.find("\"result\""), std::string::npos) << answer;
  }
}

// The agent asks through the bridge configured on its command line, is refused, and still prints a
// line and exits with 0, so the run has to end as Completed.
TEST_F(ProviderProbeFileTest, RunRefusesAClaudePermissionPromptThroughTheBridge) {
  const json::Json prompt = {{"tool_name", "Bash"}, {"input", {{"command", "rm -rf build"}}}};
  const json::Json steps = {
      {{"permission_prompt", {{"flag", "--mcp-config"}, {"arguments", prompt}}}},
      {{"stdout", "after the answer\n"}},
      {{"exit", 0}}};
  const auto claude = agents_.install("claude", json::Json{{"steps", steps}}.dump());
  // Raw lines have no line that ends the turn, so exit_zero_completes lets the exit status do it.
  // The flag in start_args must be the one named in the agent's permission_prompt step, which uses
  // it to find the bridge.
  const json::Json record = {{"kind", "ClaudeCode"},
                             {"executable", "claude"},
                             {"parse_mode", "RawLines"},
                             {"exit_zero_completes", true},
                             {"start_args", {"--mcp-config", "__DRAVON_PERMISSION_MCP_CONFIG__"}},
                             {"start_input", "go\n"},
                             {"decoder", "raw"}};
  const json::Json file = {{"record", record},
                           {"bin_dir", agents_.root().string()},
                           {"known_versions", {{"CLAUDE_CODE", "1.0"}}},
                           {"execution_id", "exec-3"},
                           {"prompt", "p"},
                           {"model", "default"},
                           {"timeout_ms", 5000},
                           {"approve", false}};
  const auto lines = json_lines(probe({"run", write(file)}, "").stdout_text);
  std::vector<json::Json> events;
  for (const json::Json& line : lines) {
    // The end line has no type, so contains comes first and keeps the comparisons from reading a
    // missing key.
    if (line.contains("type") && line["type"] != "Ignored" && line["type"] != "Started") {
      events.push_back(line);
    }
  }
  ASSERT_EQ(events.size(), 3U) << result_text(lines);
  EXPECT_EQ(events[0]["type"], "Approval");
  // The action joins the agent and the tool name, and the target is the command from the tool's
  // input: Bash with "rm -rf build" gives "claude/Bash" and "rm -rf build".
  EXPECT_EQ(events[0]["action"], "claude/Bash");
  EXPECT_EQ(events[0]["target"], "rm -rf build");
  EXPECT_EQ(events[1], json::Json({{"type", "Output"}, {"text", "after the answer"}}));
  EXPECT_EQ(events[2]["type"], "Completed");
  std::filesystem::remove_all(
      std::filesystem::path(lines.back()["workspace"].get<std::string>()).parent_path());
  // What the agent's side received is kept in a file beside its executable, so this checks the
  // reply itself and not just the probe's report of it.
  std::ifstream bridge(claude.string() + ".bridge");
  std::string answer;
  std::getline(bridge, answer);
  EXPECT_EQ(answer, R"({"granted":false})");
}

// One write of two lines has to come out as two Output events without their line ends, and exit 0
// then adds Completed.
TEST_F(ProviderProbeFileTest, RunOfRawLinesCompletesOnExitZero) {
  const auto agent = agents_.install(
      "agy", R"({"steps":[{"read_line":true},{"stdout":"first\nsecond\n"},{"exit":0}]})");
  // The executable names the file to look for, while the kind goes with the key in known_versions,
  // so the two need not resemble each other.
  const json::Json record = {{"kind", "OpenCode"},       {"executable", "agy"},
                             {"parse_mode", "RawLines"}, {"exit_zero_completes", true},
                             {"start_args", {"run"}},    {"start_input", "go\n"},
                             {"resume_args", {"run"}},   {"decoder", "raw"}};
  const json::Json file = {{"record", record},
                           {"bin_dir", agents_.root().string()},
                           {"known_versions", {{"OPENCODE", "1.0"}}},
                           {"execution_id", "exec-2"},
                           {"prompt", "p"},
                           {"model", "default"}};
  const auto lines = json_lines(probe({"run", write(file)}, "").stdout_text);
  std::vector<json::Json> events;
  for (const json::Json& line : lines) {
    if (line.contains("type") && line["type"] != "Ignored" && line["type"] != "Started") {
      events.push_back(line);
    }
  }
  ASSERT_EQ(events.size(), 3U) << lines.back().dump();
  EXPECT_EQ(events[0], json::Json({{"type", "Output"}, {"text", "first"}}));
  EXPECT_EQ(events[1], json::Json({{"type", "Output"}, {"text", "second"}}));
  EXPECT_EQ(events[2]["type"], "Completed");
  EXPECT_EQ(lines.back()["end"], "terminal");
  std::filesystem::remove_all(
      std::filesystem::path(lines.back()["workspace"].get<std::string>()).parent_path());
  // The start_input reached the agent's standard input; at(0) throws, and so fails the test, if
  // nothing was logged.
  EXPECT_EQ(testing::FakeAgentDir::stdin_lines(agent).at(0), "go");
}

// The input has no line end and the output must not gain one, or the check for " end" at the very
// end would fail. The secret value goes, while its key and the text around it stay.
TEST(ProviderProbe, RedactAppendsNothing) {
  const auto result = probe({"redact"}, "key token=abc123 end");
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_EQ(result.stdout_text.find("abc123"), std::string::npos);
  EXPECT_TRUE(result.stdout_text.starts_with("key token="));
  EXPECT_TRUE(result.stdout_text.ends_with(" end"));
  // An unknown command exits with 2, which sets it apart from refused input, where the exit code
  // is 0.
  EXPECT_EQ(probe({"bogus"}, "").exit_code, 2);
}

}  // namespace
}  // namespace dravon::providers
