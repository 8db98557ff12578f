// What published agents really printed (testing/fixtures/agents), through provider_probe: each
// recording decoded by its kind's record of the provider table, and replayed by the fake agent in
// a whole run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "providers/agents/openclaw.hpp"
#include "providers/probe_process.hpp"
#include "testing/agent_fixtures.hpp"
#include "testing/fake_agent.hpp"
#include "testing/fake_programs.hpp"
#include "testing/process_harness.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::providers {
namespace {

using probe_process::json_lines;
using probe_process::probe;

namespace fs = std::filesystem;
using json::Json;

// Lines come back without their line ends, and callers add them again. A file that cannot be
// opened gives an empty list, not an error.
std::vector<std::string> file_lines(const std::string& relative) {
  std::ifstream file(dravon::testing::agent_fixture_path(relative));
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// What a run makes of a stream of events: what the pump would see and keep.
struct Summary {
  std::string types;    // in order, Ignored left out, a type repeated at once written once
  std::string output;   // the Output texts joined
  std::string session;  // the first Started's: the one a run pins
  std::string usage;    // input/output tokens over every Usage event
  std::string ending;   // "Completed", "Failed CODE: MESSAGE", "error TEXT" or "none"

  // Compares all five fields, so a new one takes part at once. The printer below and the brace
  // lists of the cases, which give the values in declaration order, have to be extended by hand.
  friend bool operator==(const Summary&, const Summary&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Summary& s) {
    return out << "{types=\"" << s.types << "\", output=\"" << s.output << "\", session=\""
               << s.session << "\", usage=\"" << s.usage << "\", ending=\"" << s.ending << "\"}";
  }
};

// Folds the lines of a decode or of a whole run into one Summary. A line is the end of a run, a
// bare error or an event, and is tested in that order because an end line carries an "error" field
// too.
Summary summary_of(const std::vector<Json>& lines) {
  Summary s;
  std::string last_type;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  s.ending = "none";
  for (const Json& line : lines) {
    if (line.contains("end")) {
      // An error on the end line replaces whatever ending the events gave, even Completed. A null
      // error leaves that ending as it is.
      if (!line["error"].is_null()) s.ending = "error " + line["error"].get<std::string>();
      continue;
    }
    if (line.contains("error") && !line.contains("type")) {
      // The first bare error is kept and never overrides an ending already found, but a Completed
      // or Failed event after it still replaces it.
      if (s.ending == "none") s.ending = "error " + line["error"].get<std::string>();
      continue;
    }
    if (!line.contains("type")) continue;
    const std::string type = line["type"].get<std::string>();
    if (type == "Ignored") continue;
    // Output, Output, Usage, Output becomes "Output Usage Output". Ignored lines are skipped
    // before last_type is set, so Output, Ignored, Output still counts as one stretch.
    if (type != last_type) s.types += (s.types.empty() ? "" : " ") + type;
    last_type = type;
    if (type == "Output") s.output += line["text"].get<std::string>();
    // Later Started events do not change the session once an id has been taken.
    if (type == "Started" && s.session.empty()) s.session = line["session_id"].get<std::string>();
    // Counts add up over the stream: two events of 11 and 7 tokens give "22/14".
    if (type == "Usage") {
      input += line["input_tokens"].get<std::uint64_t>();
      output += line["output_tokens"].get<std::uint64_t>();
    }
    // The last of the ending events decides, so a Failed after a Completed is reported as Failed.
    if (type == "Completed") s.ending = "Completed";
    if (type == "Failed") {
      s.ending =
          "Failed " + line["code"].get<std::string>() + ": " + line["message"].get<std::string>();
    }
  }
  // Without any Usage event this is "0/0" and not an empty text, which is what the cases of agents
  // that print no usage expect.
  s.usage = std::to_string(input) + "/" + std::to_string(output);
  return s;
}

// The runner's OpenClaw script as a recording's written lines: the decoder then knows, as a run
// does, that the session request was a load.
std::string openclaw_script(const std::string& key) {
  // The key names the session to load, and the cases expect the same text back as the session of
  // the decoded stream.
  std::string lines;
  std::istringstream script(openclaw::resume_input(key, "exec", "write a proof file"));
  for (std::string line; std::getline(script, line);) {
    // The request is stored as a string inside the wrapping object, so it is escaped and not
    // nested as JSON.
    lines += json::dump_compact(Json{{"dir", "in"}, {"line", line}}) + "\n";
  }
  return lines;
}

// One recording, the kind whose record decodes it, and the summary it must give. Only the OpenClaw
// cases fill in written; the others leave it empty.
struct Transcript {
  const char* file;
  const char* kind;
  std::string written;  // recorded input put before the file's lines
  Summary expected;
};

// Each recording is decoded by a process of its own, so no decoder state passes from one case to
// the next.
TEST(RecordedTranscripts, EachDecodedByItsKindsRecord) {
  // OpenCode's run output has no terminal line: its run completes on exit 0. The ACP recordings
  // of OpenCode are read as any ACP agent's.
  const std::string kDone =
      "<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n已完成：proof 已写入\nDRAVON_RESULT: SUCCEEDED";
  // An ending of "none" means that the stream alone has no ending event, not that the turn failed.
  // The tool turns of Claude Code and Codex both total 22/14, although Usage shows once in the one
  // and twice in the other, because usage is a sum over all such events. The denied ACP turn ends
  // as Completed with no output: refusing a tool does not fail the turn.
  const Transcript cases[] = {
      {"claude_code/claude-code-2.1.346-stream-json-text-turn.jsonl",
       "ClaudeCode",
       "",
       {"Started Output Usage Completed", "hello from the fake model",
        "6cb16ec1-2233-4317-a19d-a5c80764847b", "11/7", "Completed"}},
      {"claude_code/claude-code-2.1.346-stream-json-tool-turn.jsonl",
       "ClaudeCode",
       "",
       {"Started ToolCall ToolResult Output Usage Completed", "hello from the fake model",
        "5e5c30a4-ea53-4296-bb0d-89d5b3d67ed7", "22/14", "Completed"}},
      {"codex/app-server-text.jsonl",
       "Codex",
       "",
       {"Model Started Thinking Output Usage Completed", kDone,
        "01a26a81-ad7e-76c0-a71a-ace970d0f92a", "11/7", "Completed"}},
      {"codex/app-server-tool.jsonl",
       "Codex",
       "",
       {"Model Started ToolCall ToolResult Usage Output Usage Completed", kDone,
        "01a26a81-a947-7de0-98ec-54abe114980d", "22/14", "Completed"}},
      {"codex/app-server-approval.jsonl",
       "Codex",
       "",
       {"Model Started ToolCall Approval ToolResult Usage Output Usage Completed", kDone,
        "01a26a81-b0d1-7380-83cd-c8deedc2b83a", "22/14", "Completed"}},
      {"codex/app-server-resume.jsonl",
       "Codex",
       "",
       {"Model Started ToolCall ToolResult Usage Output Usage Completed", kDone,
        "01a26a81-7543-7031-9fc6-f7b26159f7a3", "22/14", "Completed"}},
      {"codex/app-server-error500-retries.jsonl",
       "Codex",
       "",
       {"Model Started Failed", "", "01a26a81-a946-7db0-b636-23e0cf341da7", "0/0",
        "Failed codex_error: We’re currently experiencing high demand, which may cause temporary "
        "errors."}},
      {"gemini/gemini-cli-0.61-stream-json-start-text.jsonl",
       "Gemini",
       "",
       {"Started Output Usage Completed", "hello from the fake model",
        "ff9e24fa-6bbf-4277-a89f-f70d5f494ad9", "11/7", "Completed"}},
      {"gemini/gemini-cli-0.61-stream-json-start-tool-policy-allow.jsonl",
       "Gemini",
       "",
       {"Started ToolCall ToolResult Output Usage Completed", kDone,
        "a6ab8cb2-ab9b-47c9-8ede-dc5a3185ef99", "22/14", "Completed"}},
      {"gemini/gemini-cli-0.61-stream-json-error-http400.jsonl",
       "Gemini",
       "",
       {"Started Failed", "", "8391be8d-098d-48d3-87f1-e1ffe45cc33c", "0/0",
        "Failed gemini_error: [API Error: {\"error\":{\"code\":400,\"message\":\"fake failure "
        "400\",\"status\":\"INVALID_ARGUMENT\"}}]"}},
      {"opencode/opencode-1.19.5-run-json-start-tool.jsonl",
       "OpenCode",
       "",
       {"Started ToolCall ToolResult Usage Output Usage", kDone, "ses_d9584d7feffeqAbv0ibTk91INr",
        "22/14", "none"}},
      {"opencode/opencode-1.19.5-run-json-resume.jsonl",
       "OpenCode",
       "",
       {"Started Output Usage", kDone, "ses_d9584d7feffeqAbv0ibTk91INr", "11/7", "none"}},
      {"opencode/opencode-1.19.5-run-json-error-model-unreachable.jsonl",
       "OpenCode",
       "",
       {"Failed", "", "", "0/0",
        "Failed opencode_error: Cannot connect to API: ECONNREFUSED: Unable to connect. Is the "
        "computer able to access the url?"}},
      {"acp/acp-opencode-1.19.5-start-tool-allow.jsonl",
       "Hermes",
       "",
       {"Started ToolCall Approval ToolResult Output Usage Completed", "Done: proof written",
        "ses_d95754d13ffeXzvCYtnbimYu6t", "11/7", "Completed"}},
      {"acp/acp-opencode-1.19.5-start-tool-deny.jsonl",
       "Hermes",
       "",
       {"Started ToolCall Approval ToolResult Usage Completed", "",
        "ses_d95750340ffeVv6zVd40gcx0Yd", "11/7", "Completed"}},
      {"acp/acp-opencode-1.19.5-resume-load.jsonl",
       "Hermes",
       "",
       {"Started Output Usage Completed", "Done: proof written", "ses_d95754d13ffeXzvCYtnbimYu6t",
        "11/7", "Completed"}},
      {"openclaw/openclaw-2026.9.6-acp-start_text.jsonl",
       "OpenClaw",
       openclaw_script("dravon-exec-oc-1"),
       {"Started Output Completed", "hello from the fake model", "dravon-exec-oc-1", "0/0",
        "Completed"}},
      {"openclaw/openclaw-2026.9.6-acp-start_tool.jsonl",
       "OpenClaw",
       openclaw_script("dravon-exec-oc-2"),
       {"Started ToolCall ToolResult Output Completed", "hello from the fake model",
        "dravon-exec-oc-2", "0/0", "Completed"}},
      // The load replays the earlier turn before its answer: its text is not reported again.
      {"openclaw/openclaw-2026.9.6-acp-resume.jsonl",
       "OpenClaw",
       openclaw_script("dravon-exec-oc-2"),
       {"Started Output Completed", "hello from the fake model", "dravon-exec-oc-2", "0/0",
        "Completed"}},
      // Pi's pinned session is its session file and its ending follows its exit status, which
      // decoding alone does not see (its replayed runs show both); its session line is no event.
      {"pi/pi-0.73.1-start_text.jsonl",
       "Pi",
       "",
       {"Output Usage", "hello from the fake model", "", "11/7", "none"}},
      {"pi/pi-0.73.1-start_tool.jsonl",
       "Pi",
       "",
       {"ToolCall ToolResult Usage Output Usage", "hello from the fake model", "", "22/14",
        "none"}},
      {"pi/pi-0.73.1-error_http400.jsonl", "Pi", "", {"Usage", "", "", "0/0", "none"}},
      {"pi/pi-0.73.1-error_http500_retries.jsonl",
       "Pi",
       "",
       {"Usage Failed", "", "", "0/0", "Failed pi_retry_exhausted: 500 fake failure 500"}},
      {"pi/pi-0.73.1-resume_session_path.jsonl",
       "Pi",
       "",
       {"Output Usage", "resumed answer", "", "11/7", "none"}},
      // Copilot CLI names its session only on its last line; it prints no usage.
      {"copilot/copilot-1.0.102-start_text.jsonl",
       "CopilotCli",
       "",
       {"Output Started Completed", "hello from the fake model",
        "dd32598d-5fd2-416b-90bc-010ffec20999", "0/0", "Completed"}},
      {"copilot/copilot-1.0.102-start_tool.jsonl",
       "CopilotCli",
       "",
       {"ToolCall ToolResult Output Started Completed", "hello from the fake model",
        "be9b3677-8aa8-46d2-bacf-ae4620160047", "0/0", "Completed"}},
      {"copilot/copilot-1.0.102-error_http400.jsonl",
       "CopilotCli",
       "",
       {"Started Failed", "", "f64933d4-8dd3-42b2-941f-b76e069ba574", "0/0",
        "Failed copilot_exit: Copilot 执行退出码 1"}},
      {"copilot/copilot-1.0.102-resume.jsonl",
       "CopilotCli",
       "",
       {"Output Started Completed", "resumed answer", "dd32598d-5fd2-416b-90bc-010ffec20999", "0/0",
        "Completed"}},
  };
  for (const Transcript& c : cases) {
    // Adds the file name to every failure message in this round, as the assertions below are the
    // same for all cases.
    SCOPED_TRACE(c.file);
    // The written requests must come before the recorded lines, because the decoder reads the
    // answers in the light of what was asked.
    std::string input = c.written;
    const auto lines = file_lines(c.file);
    // A missing recording reads as empty too and is caught here instead of showing up as a wrong
    // summary. ASSERT leaves the whole test, so later cases are then not run, while a wrong
    // summary below lets them go on.
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) input += line + "\n";
    const auto result = probe({"decode", c.kind}, input);
    ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_EQ(summary_of(json_lines(result.stdout_text)), c.expected);
  }
}

// The agent's side of a recorded turn: an ACP agent reads each request before what answers it;
// the others read their input, print the turn and exit as the real agent did.
Json replay_steps(const std::vector<std::string>& lines, bool acp, int exit_code) {
  Json steps = Json::array();
  // Without a dialogue there is no order to keep between reading and printing, so the whole turn
  // is one write followed by the exit status. The exit code is used in this branch alone.
  if (!acp) {
    steps.push_back({{"log_stdin", true}});
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    steps.push_back({{"stdout", all}});
    steps.push_back({{"exit", exit_code}});
    return steps;
  }
  // The first request has to arrive before anything is printed, or the replay would answer a
  // question not yet asked.
  steps.push_back({{"read_line", true}});
  for (const std::string& line : lines) {
    steps.push_back({{"stdout", line + "\n"}});
    const auto message = json::parse(line);
    // After the answers to ids 1 and 2 the runner sends its next request, so the agent reads one
    // line before going on. With the read above, a recording with one answer to each makes three
    // reads. The answer to the last request gets no read, as the agent would wait there for a line
    // that need not come. Requests and notices from the agent have no result, and a line that is
    // not JSON is printed without a read.
    if (message && message->contains("result") && message->contains("id") &&
        ((*message)["id"] == 1 || (*message)["id"] == 2)) {
      steps.push_back({{"read_line", true}});
    }
  }
  return steps;
}

// Keeps the configuration files and the fake agents of one test; all cases of that test share
// both.
class RecordedRunTest : public test::ScratchDirTest {
 protected:
  std::string write(const Json& value) {
    // The number keeps the cases apart: the first writes run-1.json, the third run-3.json.
    const fs::path file = root_ / ("run-" + std::to_string(++files_) + ".json");
    std::ofstream(file) << value.dump();
    return file.string();
  }

  testing::FakeAgentDir agents_;
  int files_ = 0;
};

// Replays recordings through a complete run, with a live process, a timeout and a workspace, and
// expects the same kind of summary as decoding them does. Here the session and the ending come
// from the run itself.
TEST_F(RecordedRunTest, RecordedTurnsEndAsTheRealAgentsTurnEnded) {
  struct Case {
    const char* file;
    const char* kind;
    const char* executable;
    // The key of this kind in known_versions, in capitals, unlike the name in kind.
    const char* version_key;
    std::optional<std::string> session;  // a resume of this session
    // Has no effect for an agent replayed as ACP, since replay_steps returns before using it only
    // in the other branch.
    int exit_code;
    Summary expected;
  };
  const Case cases[] = {
      {"openclaw/openclaw-2026.9.6-acp-start_text.jsonl",
       "OpenClaw",
       "openclaw",
       "OPENCLAW",
       std::nullopt,
       0,
       {"Started Output Completed", "hello from the fake model", "dravon-exec-oc-1", "0/0",
        "Completed"}},
      {"openclaw/openclaw-2026.9.6-acp-start_tool.jsonl",
       "OpenClaw",
       "openclaw",
       "OPENCLAW",
       std::nullopt,
       0,
       {"Started ToolCall ToolResult Output Completed", "hello from the fake model",
        "dravon-exec-oc-1", "0/0", "Completed"}},
      {"openclaw/openclaw-2026.9.6-acp-resume.jsonl",
       "OpenClaw",
       "openclaw",
       "OPENCLAW",
       "dravon-exec-oc-2",
       0,
       {"Started Output Completed", "hello from the fake model", "dravon-exec-oc-2", "0/0",
        "Completed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto lines = file_lines(c.file);
    // The string_view makes this a comparison of text; comparing the two char pointers would
    // compare addresses.
    const bool acp = std::string_view(c.kind) == "OpenClaw";
    // The cases use the same executable name, so each installs its own script in place of the one
    // before.
    const fs::path agent = agents_.install(
        c.executable, Json{{"steps", replay_steps(lines, acp, c.exit_code)}}.dump());
    // The record is given by its kind's name here and not as a whole object. Every case runs as
    // exec-oc-1, so a new session is called dravon-exec-oc-1, even for the tool recording that is
    // decoded as dravon-exec-oc-2 in the test above.
    Json file = {{"record", c.kind},
                 {"bin_dir", agents_.root().string()},
                 {"known_versions", {{c.version_key, "1.0"}}},
                 {"execution_id", "exec-oc-1"},
                 {"prompt", "write a proof file"},
                 {"model", "default"},
                 {"timeout_ms", 10000}};
    // The field is written only for a resume, which must keep the session it was given; without it
    // the run starts a new one.
    if (c.session) file["session_id"] = *c.session;
    const auto result = probe({"run", write(file)}, "");
    ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
    const auto events = json_lines(result.stdout_text);
    ASSERT_FALSE(events.empty());
    // The events include the end line, so an error reported there would replace the expected
    // Completed.
    EXPECT_EQ(summary_of(events), c.expected) << result.stdout_text;
    // The path comes from the end line, the last one printed, and its parent is the run's own
    // directory.
    fs::remove_all(fs::path(events.back()["workspace"].get<std::string>()).parent_path());
    // The logs lie beside the agent under its name plus a suffix. Removing them lets the next case
    // start with none, and remove does not treat a missing log as an error.
    for (const char* log : {".stdin", ".starts"}) fs::remove(agent.string() + log);
  }
}

}  // namespace
}  // namespace dravon::providers
