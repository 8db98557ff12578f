// What the running worker tells of its folders and agents, and what it offers a claim.
#include "daemon/claim_gate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/private_dir.hpp"
#include "base/text_forms.hpp"
#include "daemon/daemon_codes.hpp"
#include "terminal_run.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;
using GateClock = ClaimGate::Clock;

class ClaimGateTest : public dravon::test::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    ::chmod(root_.c_str(), 0755);
  }

  // An agent executable in its own folder of the given mode.
  fs::path agent(std::string_view folder, std::string_view name, unsigned mode) const {
    const fs::path dir = root_ / folder;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), mode);
    const fs::path path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  static RunnerDetectedTool detected(std::string protocol, const fs::path& path) {
    return RunnerDetectedTool{std::move(protocol), path.string(), "1.0", "HEALTHY", {}, {}};
  }

  // Lines told since the last call, each with its level first.
  std::vector<std::string> told() { return std::exchange(lines_, {}); }

  ClaimGate gate(FolderJudge folders = [] { return Result<void>(); }) {
    return ClaimGate(
        [this](std::string_view line) { lines_.push_back("INFO " + std::string(line)); },
        [this](std::string_view line) { lines_.push_back("WARN " + std::string(line)); },
        std::move(folders));
  }

  std::vector<std::string> lines_;
};

std::vector<std::string> health_of(const std::vector<RunnerDetectedTool>& tools) {
  std::vector<std::string> health;
  for (const auto& tool : tools) health.push_back(tool.protocol + " " + tool.health);
  return health;
}

// An agent's path is the file system's text: its lines, refused and mended, show it escaped, so
// no control character or byte that is not UTF-8 reaches a terminal through them.
TEST_F(ClaimGateTest, AnAgentsPathIsShownEscaped) {
  const struct {
    const char* name;
    std::string folder;
  } cases[] = {
      {"escape sequences and a bell", "\x1b[2J\x1b]0;title\x07X"},
      {"C1 characters", "\u009b31m\u0085\u009d0;t\u009c"},
      {"line breaks, tab, backspace, delete",
       "a\nb\rc\td\x08"
       "e\x7f"},
      {"bytes that are not UTF-8",
       "\x9b"
       "2J\xff\xc3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path codex = agent(c.folder, "codex", 0777);
    const std::string named = "提供商 CODEX（" + text_forms::shown_text(codex.string()) + "）";
    ClaimGate judged = gate();
    EXPECT_EQ(health_of(judged.judge_agents({detected("CODEX", codex)})),
              std::vector<std::string>{"CODEX UNAVAILABLE"});
    ASSERT_EQ(::chmod(codex.parent_path().c_str(), 0755), 0);
    EXPECT_EQ(health_of(judged.judge_agents({detected("CODEX", codex)})),
              std::vector<std::string>{"CODEX HEALTHY"});
    const auto lines = told();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].contains(named + "未通过受信检查")) << lines[0];
    EXPECT_TRUE(lines[1].contains(named + "已通过受信检查")) << lines[1];
    for (const std::string& line : lines) {
      EXPECT_EQ(test::terminal_controls(line), std::vector<std::string>{}) << line;
    }
  }
}

// A folder at fault is told when it begins, again at most once a minute while it lasts and at
// once when what is at fault changes; the first pass after it says claims go on.
TEST_F(ClaimGateTest, AFolderAtFaultIsToldWhenItBeginsChangesAndOnceAMinute) {
  std::optional<std::string> fault;
  ClaimGate judged = gate([&]() -> Result<void> {
    if (!fault) return {};
    return std::unexpected(daemon_error(DaemonCode::kConfigDirectoryUnsafe, *fault));
  });
  const std::string paused =
      "WARN 执行认领已暂停，目录修复后自动恢复：CLI_CONFIG_DIRECTORY_UNSAFE：";
  const std::string resumed = "INFO 执行认领已恢复：运行器的目录已修复，本机将继续认领工作项";
  const struct {
    int second;
    std::optional<std::string> fault;
    std::vector<std::string> told;
  } steps[] = {
      {0, std::nullopt, {}},
      {2, "拒绝使用配置目录 A", {paused + "拒绝使用配置目录 A"}},
      {4, "拒绝使用配置目录 A", {}},
      {61, "拒绝使用配置目录 A", {}},
      {62, "拒绝使用配置目录 A", {paused + "拒绝使用配置目录 A"}},
      {64, "拒绝使用配置目录 A 和 B", {paused + "拒绝使用配置目录 A 和 B"}},
      {66, std::nullopt, {resumed}},
      {68, std::nullopt, {}},
      {70, "拒绝使用配置目录 A", {paused + "拒绝使用配置目录 A"}},
  };
  const auto start = GateClock::now();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.second);
    fault = step.fault;
    EXPECT_EQ(judged.folders_allow(start + std::chrono::seconds(step.second)), !step.fault);
    EXPECT_EQ(judged.folders_safe(), !step.fault);
    EXPECT_EQ(told(), step.told);
  }
}

// An agent in a folder others may write is reported UNAVAILABLE with one WARN line naming the
// folder, its owner and mode and the fix; judged again it says nothing more, mended it is
// offered again with one line, and opened again it is told again.
TEST_F(ClaimGateTest, ARefusedAgentIsUnavailableAndToldOnlyWhenThatChanges) {
  const fs::path claude = agent("bin", "claude", 0755);
  const fs::path codex = agent("npm-global/bin", "codex", 0775);
  const fs::path open = codex.parent_path();
  const std::vector<RunnerDetectedTool> tools = {detected("CLAUDE_CODE", claude),
                                                 detected("CODEX", codex)};
  ClaimGate judged = gate();
  const std::string refused = "WARN 提供商 CODEX（" + codex.string() +
                              "）未通过受信检查，认领不提供它，心跳报告其为 UNAVAILABLE：";
  const std::string named =
      open.string() + " 属于账户 " + private_dir::account_label(::geteuid()) + "，权限 ";
  const struct {
    const char* name;
    unsigned mode;
    std::vector<std::string> health;
    std::vector<std::string> told;  // each line's start, and its end when not empty
  } steps[] = {
      {"open to the group",
       0775,
       {"CLAUDE_CODE HEALTHY", "CODEX UNAVAILABLE"},
       {refused, named + "0775；修复：chmod go-w " + open.string()}},
      {"judged again", 0775, {"CLAUDE_CODE HEALTHY", "CODEX UNAVAILABLE"}, {}},
      {"mended",
       0755,
       {"CLAUDE_CODE HEALTHY", "CODEX HEALTHY"},
       {"INFO 提供商 CODEX（" + codex.string() + "）已通过受信检查，认领将提供它", ""}},
      {"open to every account",
       0777,
       {"CLAUDE_CODE HEALTHY", "CODEX UNAVAILABLE"},
       {refused, named + "0777；修复：chmod go-w " + open.string()}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_EQ(::chmod(open.c_str(), step.mode), 0);
    EXPECT_EQ(health_of(judged.judge_agents(tools)), step.health);
    const auto lines = told();
    if (step.told.empty()) {
      EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with(step.told[0])) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(step.told[1])) << lines[0];
  }
  // An agent gone from the inventory is forgotten; found again while still refused, it is told.
  EXPECT_EQ(health_of(judged.judge_agents({tools[0]})),
            std::vector<std::string>{"CLAUDE_CODE HEALTHY"});
  EXPECT_TRUE(told().empty());
  EXPECT_EQ(health_of(judged.judge_agents(tools)).back(), "CODEX UNAVAILABLE");
  EXPECT_EQ(told().size(), 1u);
}

// With no agent to offer, one WARN line says nothing is claimed and what to do: for agents the
// trust checks refuse, their fix; with none found, how to install one. It is told again only when
// it changes, and once an agent can be offered, one line says so.
TEST_F(ClaimGateTest, NoAgentLeftToOfferIsToldOnceWithTheFix) {
  const fs::path codex = agent("npm-global/bin", "codex", 0775);
  const fs::path claude = agent("local/bin", "claude", 0777);
  ClaimGate judged = gate();
  const auto offer = [&](const std::vector<RunnerDetectedTool>& tools) {
    judged.note_offered(judged.judge_agents(tools));
    std::vector<std::string> lines = told();
    // The agents' own lines are the other test's.
    std::erase_if(lines, [](const std::string& line) { return line.contains("提供商 "); });
    return lines;
  };
  const std::vector<std::string> none_found = {
      "WARN 本机没有可提供给认领的智能体：未发现任何智能体，在发现智能体之前不认领任何工作项；"
      "修复：安装受支持的智能体命令行工具（如 claude、codex），使其可在 PATH 中找到，任务 Worker "
      "每分钟重新查找一次"};
  EXPECT_EQ(offer({}), none_found);
  EXPECT_EQ(offer({}), std::vector<std::string>{});

  const std::vector<RunnerDetectedTool> both = {detected("CODEX", codex),
                                                detected("CLAUDE_CODE", claude)};
  const std::vector<std::string> refused = {
      "WARN 本机没有可提供给认领的智能体：CLAUDE_CODE、CODEX 未通过受信检查，在有智能体通过之前"
      "不认领任何工作项；修复：chmod go-w " +
      claude.parent_path().string() + "；chmod go-w " + codex.parent_path().string() +
      "，修复后自动恢复认领"};
  EXPECT_EQ(offer(both), refused);
  EXPECT_EQ(offer(both), std::vector<std::string>{});

  ASSERT_EQ(::chmod(claude.parent_path().c_str(), 0755), 0);
  EXPECT_EQ(offer(both), std::vector<std::string>{
                             "INFO 执行认领已恢复：已有可提供的智能体，本机将继续认领工作项"});
  EXPECT_EQ(offer(both), std::vector<std::string>{});
  ASSERT_EQ(::chmod(claude.parent_path().c_str(), 0775), 0);
  EXPECT_EQ(offer(both), refused);
  EXPECT_EQ(offer({}), none_found);
}

}  // namespace
}  // namespace dravon::self_host
