// What the built worker writes to a terminal when the names it tells of are hostile: its standard
// error on a pseudo-terminal, its agents found in folders whose names hold control characters.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text_forms.hpp"
#include "daemon/task_worker_e2e_fixture.hpp"
#include "terminal_run.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHostileFolderAgentVersion = R"({"steps":[{"stdout":"1.0.0\n"}]})";

class TerminalOutputE2e : public WorkerE2e {};

// Folders that clear the screen, set the window title, ring the bell or move the cursor when
// written to a terminal as they are, each holding an agent the worker finds and refuses (every
// account may write into the folder). The terminal receives no control byte but line feeds, the
// log no control character, and both name each agent's path in its escaped form.
TEST_F(TerminalOutputE2e, AgentsInHostileFoldersAreToldWithoutAControlByte) {
  const struct {
    const char* protocol;
    const char* executable;
    std::string folder;
    const char* variable;  // the agent is named by this variable, not found on PATH
  } agents[] = {
      {"CLAUDE_CODE", "claude", "\x1b[2J\x1b]0;title\x07X", nullptr},
      // CSI, OSC and ST as C1 characters in UTF-8.
      {"CODEX", "codex", "\u009b31m\u009d0;title\u009cY", nullptr},
      // PATH cannot name a folder with a line feed in it; the agent's own variable can.
      {"GEMINI", "gemini",
       "a\nb\rc\td\x08"
       "e\x7f"
       "f\x1b",
       "DRAVON_GEMINI_PATH"},
  };
  std::vector<std::string> extra_environment;
  std::vector<std::string> told;
  for (const auto& agent : agents) {
    const fs::path path =
        agents_.install_at(fs::path(agent.folder) / agent.executable, kHostileFolderAgentVersion);
    ASSERT_EQ(::chmod(path.parent_path().c_str(), 0777), 0);
    if (agent.variable != nullptr) {
      extra_environment.push_back(std::string(agent.variable) + "=" + path.string());
    } else {
      path_ = path.parent_path().string() + ":" + path_;
    }
    told.push_back("提供商 " + std::string(agent.protocol) + "（" +
                   text_forms::shown_text(path.string()) + "）未通过受信检查");
  }
  write_device();
  std::vector<std::string> env = environment();
  env.insert(env.end(), extra_environment.begin(), extra_environment.end());

  const auto all_told = [&](const std::string& terminal) {
    return std::all_of(told.begin(), told.end(),
                       [&](const std::string& line) { return terminal.contains(line); });
  };
  // The worker says it has no agent to offer once it has judged every one it found.
  const auto judged = [](const std::string& terminal) {
    return terminal.contains("本机没有可提供给认领的智能体");
  };
  const test::TerminalRun run = test::run_with_terminal_stderr(
      {"daemon", "foreground"}, env, [](const std::string&) {}, judged);
  ASSERT_TRUE(run.finished) << run.terminal;
  EXPECT_EQ(run.exit_code, 0) << run.terminal;
  EXPECT_TRUE(all_told(run.terminal)) << run.terminal;
  EXPECT_EQ(test::terminal_controls(run.terminal), std::vector<std::string>{}) << run.terminal;

  const std::string log = read(config_ / "daemon.log");
  EXPECT_EQ(test::terminal_controls(log), std::vector<std::string>{}) << log;
  const std::vector<std::string> messages = log_messages();
  for (const std::string& line : told) {
    SCOPED_TRACE(line);
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [&](const std::string& message) { return message.contains(line); }),
              1);
  }
  for (const std::string& message : messages) {
    EXPECT_EQ(test::terminal_controls(message), std::vector<std::string>{}) << message;
  }
}

}  // namespace
}  // namespace dravon::self_host
