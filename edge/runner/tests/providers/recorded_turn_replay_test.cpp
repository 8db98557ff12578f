// Recorded Pi and Copilot CLI turns (testing/fixtures/agents) replayed by the fake agent through
// provider_probe's whole run: what the run reports, the session it pins, how it ends, and what a
// resume hands the agent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "providers/probe_process.hpp"
#include "testing/agent_fixtures.hpp"
#include "testing/fake_agent.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::providers {
namespace {

namespace fs = std::filesystem;
using json::Json;

// One text per reported event (Ignored left out) and one for the run's end: the type and what
// tells two events of that type apart.
std::vector<std::string> replayed_events(const std::vector<Json>& lines) {
  std::vector<std::string> texts;
  for (const Json& line : lines) {
    if (line.contains("end")) {
      texts.push_back(line["error"].is_null() ? "end" : "end: " + line["error"].get<std::string>());
      continue;
    }
    const std::string type = line.value("type", std::string("?"));
    if (type == "Ignored") continue;
    if (type == "Started") {
      texts.push_back("Started " + line["session_id"].get<std::string>());
    } else if (type == "Output") {
      texts.push_back("Output " + line["text"].get<std::string>());
    } else if (type == "Usage") {
      texts.push_back("Usage " + line["model"].get<std::string>() + " " +
                      std::to_string(line["input_tokens"].get<std::uint64_t>()) + "/" +
                      std::to_string(line["output_tokens"].get<std::uint64_t>()));
    } else if (type == "ToolCall") {
      texts.push_back("ToolCall " + line["tool"].get<std::string>() + ": " +
                      line["input"].get<std::string>());
    } else if (type == "ToolResult") {
      texts.push_back("ToolResult " + line["tool"].get<std::string>() + ": " +
                      line["output"].get<std::string>());
    } else if (type == "Failed") {
      texts.push_back("Failed " + line["code"].get<std::string>() + ": " +
                      line["message"].get<std::string>());
    } else {
      texts.push_back(type);
    }
  }
  return texts;
}

std::string recording_path(std::string_view agent, std::string_view file) {
  return (dravon::testing::agent_fixture_path(agent) / file).string();
}

class RecordedTurnReplay : public test::ScratchDirTest {
 protected:
  // The fake agent under `executable`: it logs its arguments and standard input, writes
  // `extra_steps`, the standard-error text and the recording, and exits with the status.
  fs::path install_replay(const char* executable, const std::string& recording,
                          const std::string& stderr_text, int exit_status,
                          Json extra_steps = Json::array()) {
    Json steps = {{{"dump", true}}, {{"log_stdin", true}}};
    for (Json& step : extra_steps) steps.push_back(std::move(step));
    steps.push_back({{"stderr", stderr_text}});
    steps.push_back({{"stdout_file", recording}});
    steps.push_back({{"exit", exit_status}});
    return agents_.install(executable, Json{{"steps", steps}}.dump());
  }

  // A run of the kind's table record (`extra` adds to the run file); the probe's lines.
  std::vector<Json> run(const char* kind, const char* version_key, const std::string& model,
                        const Json& extra) {
    Json file = {{"record", kind},
                 {"bin_dir", agents_.root().string()},
                 {"known_versions", {{version_key, "1.0"}}},
                 {"execution_id", "exec-replay"},
                 {"prompt", "say hello"},
                 {"model", model},
                 {"timeout_ms", 10000}};
    file.update(extra);
    const fs::path path = root_ / ("run-" + std::to_string(++runs_) + ".json");
    std::ofstream(path) << file.dump();
    const auto result = probe_process::probe({"run", path.string()}, "");
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    auto lines = probe_process::json_lines(result.stdout_text);
    if (!lines.empty() && lines.back().contains("workspace")) {
      workspaces_.push_back(lines.back()["workspace"].get<std::string>());
    }
    return lines;
  }

  void TearDown() override {
    for (const fs::path& workspace : workspaces_) fs::remove_all(workspace.parent_path());
    test::ScratchDirTest::TearDown();
  }

  static std::vector<std::string> arguments(const fs::path& agent) {
    const auto dump = json::parse(testing::FakeAgentDir::dump(agent));
    if (!dump) return {};
    auto argv = (*dump)["argv"].get<std::vector<std::string>>();
    argv.erase(argv.begin());
    return argv;
  }

  testing::FakeAgentDir agents_;
  std::vector<fs::path> workspaces_;
  int runs_ = 0;
};

// The launch pins Pi's session file, the one thing a resume can continue from; Pi exits 0 even
// when its model call failed.
TEST_F(RecordedTurnReplay, PiTurnsEndAsTheAgentsTurnEnded) {
  const std::string pinned = "Started .dravon-session-exec-replay.json";
  const std::string answered = "Usage fake-model 11/7";
  const std::string refused = "Usage fake-model 0/0";
  struct Recording {
    const char* file;
    std::vector<std::string> expected;
  };
  const Recording recordings[] = {
      {"pi-0.73.1-start_text.jsonl",
       {pinned, "Output hello from t", "Output he fake model", answered, "Completed", "end"}},
      {"pi-0.73.1-start_tool.jsonl",
       {pinned,
        "ToolCall bash: callId=call_fake1\n"
        R"({"command":"echo ok > proof.txt","description":"run the requested command"})",
        R"j(ToolResult bash: {"content":[{"text":"(no output)","type":"text"}]})j", answered,
        "Output hello from t", "Output he fake model", answered, "Completed", "end"}},
      {"pi-0.73.1-error_http400.jsonl",
       {pinned, refused, "Failed pi_error: 400 fake failure 400", "end"}},
      {"pi-0.73.1-error_http500_retries.jsonl",
       {pinned, refused, refused, refused, refused,
        "Failed pi_retry_exhausted: 500 fake failure 500", "end"}},
  };
  for (const Recording& r : recordings) {
    SCOPED_TRACE(r.file);
    install_replay("pi", recording_path("pi", r.file), "", 0);
    EXPECT_EQ(replayed_events(run("Pi", "PI", "fake/fake-model", Json::object())), r.expected);
  }
}

TEST_F(RecordedTurnReplay, APiResumeContinuesFromTheFileItsStartPinned) {
  // The started Pi writes its session into the file named after --session, as Pi does.
  const std::string session_text = "{\"type\":\"session\",\"version\":3}\n";
  install_replay(
      "pi", recording_path("pi", "pi-0.73.1-start_text.jsonl"), "", 0,
      Json::array({{{"append_after", {{"flag", "--session"}, {"text", session_text}}}}}));
  const auto started = run("Pi", "PI", "fake/fake-model", Json::object());
  ASSERT_FALSE(started.empty());
  ASSERT_EQ(replayed_events(started).front(), "Started .dravon-session-exec-replay.json");
  const std::string workspace = started.back()["workspace"].get<std::string>();

  // The resumed attempt runs in its workspace with the pinned session: the agent finds the file
  // through the --session argument alone.
  const fs::path agent =
      install_replay("pi", recording_path("pi", "pi-0.73.1-resume_session_path.jsonl"), "", 0,
                     Json::array({{{"stat_after", "--session"}}}));
  const auto resumed = run("Pi", "PI", "fake/fake-model",
                           {{"session_id", ".dravon-session-exec-replay.json"},
                            {"resume_prompt", "continue please"},
                            {"workspace", workspace}});
  EXPECT_EQ(replayed_events(resumed),
            (std::vector<std::string>{"Output resumed", "Output  answer", "Usage fake-model 11/7",
                                      "Completed", "end"}));
  EXPECT_EQ(arguments(agent),
            (std::vector<std::string>{"-p", "--mode", "json", "--provider", "fake", "--model",
                                      "fake-model", "--session", ".dravon-session-exec-replay.json",
                                      "continue please"}));
  std::ifstream stat(agent.string() + ".stat");
  std::string size;
  std::getline(stat, size);
  EXPECT_EQ(size, std::to_string(session_text.size()));
}

// Copilot CLI names its session only on its result line; a failed model call exits 1 with the
// reason on standard error alone.
TEST_F(RecordedTurnReplay, CopilotTurnsEndAsTheAgentsTurnEnded) {
  const std::string text_session = "dd32598d-5fd2-416b-90bc-010ffec20999";
  struct Recording {
    const char* file;
    std::optional<std::string> resumed;  // the session a resume names
    std::string stderr_text;             // not recorded: a stand-in of the agent's report
    int exit_status;
    std::vector<std::string> expected;
    std::vector<std::string> arguments;
    std::vector<std::string> stdin_lines;
  };
  const std::vector<std::string> start_arguments = {"--output-format", "json", "--no-ask-user"};
  const Recording recordings[] = {
      {"copilot-1.0.102-start_text.jsonl",
       std::nullopt,
       "",
       0,
       {"Output hello from t", "Output he fake model", "Started " + text_session, "Completed",
        "end"},
       start_arguments,
       {"say hello", "EOF"}},
      // The agent refuses its own shell tool and asks nobody.
      {"copilot-1.0.102-start_tool.jsonl",
       std::nullopt,
       "",
       0,
       {"ToolCall bash: run the requested command\n"
        R"({"command":"echo ok > proof.txt","description":"run the requested command"})",
        "ToolResult copilot_tool: 工具执行失败：Permission denied because no interactive user "
        "response was available. Retry in an interactive session so the user can approve it, or "
        "try an alternative that does not require this permission.",
        "Output hello from t", "Output he fake model",
        "Started be9b3677-8aa8-46d2-bacf-ae4620160047", "Completed", "end"},
       start_arguments,
       {"say hello", "EOF"}},
      {"copilot-1.0.102-error_http400.jsonl",
       std::nullopt,
       "Warning: retrying\nError: 400 fake failure 400\n\n",
       1,
       {"Started f64933d4-8dd3-42b2-941f-b76e069ba574",
        "Failed copilot_exit: Copilot 执行退出码 1：Error: 400 fake failure 400", "end"},
       start_arguments,
       {"say hello", "EOF"}},
      {"copilot-1.0.102-resume.jsonl",
       text_session,
       "",
       0,
       {"Output resumed", "Output  answer", "Started " + text_session, "Completed", "end"},
       {"--output-format", "json", "--no-ask-user", "--resume", text_session},
       {"continue please", "EOF"}},
  };
  for (const Recording& r : recordings) {
    SCOPED_TRACE(r.file);
    const fs::path agent =
        install_replay("copilot", recording_path("copilot", r.file), r.stderr_text, r.exit_status);
    fs::remove(agent.string() + ".stdin");
    Json extra = Json::object();
    if (r.resumed) extra = {{"session_id", *r.resumed}, {"resume_prompt", "continue please"}};
    const auto lines = run("CopilotCli", "GITHUB_COPILOT_CLI", "default", extra);
    for (const Json& line : lines) {
      // No usage is printed, and none is made up.
      EXPECT_NE(line.value("type", std::string()), "Usage");
    }
    EXPECT_EQ(replayed_events(lines), r.expected);
    EXPECT_EQ(arguments(agent), r.arguments);
    EXPECT_EQ(testing::FakeAgentDir::stdin_lines(agent), r.stdin_lines);
  }
}

}  // namespace
}  // namespace dravon::providers
