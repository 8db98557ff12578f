// The built worker, against a fake platform, when a folder or an agent it relies on becomes
// unsafe while it runs: what it claims, what its heartbeat reports and what its log says.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/private_dir.hpp"
#include "daemon/daemon_log.hpp"
#include "daemon/task_worker_e2e_fixture.hpp"
#include "testing/file_fixtures.hpp"

namespace dravon::self_host {
namespace {

using GateRoute = testing::FakePlatform::Route;

constexpr std::string_view kGateClaudeVersion = R"({"steps":[{"stdout":"2.1.0 (Claude Code)\n"}]})";
constexpr std::string_view kGateCodexVersion = R"({"steps":[{"stdout":"codex-cli 0.5.0\n"}]})";
constexpr std::string_view kPaused = "执行认领已暂停，目录修复后自动恢复：";

class ClaimGateE2e : public WorkerE2e {
 protected:
  // The lines whose message starts with `start`, after the words that say the operator must act
  // if it has them, each as "LEVEL message".
  std::vector<std::string> lines_starting(std::string_view start) const {
    std::vector<std::string> found;
    for (const LogEntry& line : log_entries()) {
      std::string_view message = line.message;
      if (message.starts_with(kNeedsAction)) message.remove_prefix(kNeedsAction.size());
      if (message.starts_with(start)) found.push_back(line.level + " " + line.message);
    }
    return found;
  }

  std::size_t count(GateRoute route) const { return platform_.requests(route).size(); }

  // Each agent's protocol and health in the heartbeat, and its available slots.
  static std::string reported(const testing::FakePlatform::LoggedRequest& heartbeat) {
    const auto body = nlohmann::json::parse(heartbeat.request.body, nullptr, false);
    if (!body.is_object()) return "";
    std::string text = "slots " + std::to_string(body.value("availableSlots", -1));
    for (const auto& tool : body["detectedTools"]) {
      text += "; " + tool.value("protocol", "") + " " + tool.value("health", "");
    }
    return text;
  }

  std::string last_reported() const {
    const auto heartbeats = platform_.requests(GateRoute::kHeartbeat);
    return heartbeats.empty() ? "" : reported(heartbeats.back());
  }

  // A fake Codex in a folder of its own, first on PATH, the folder given `mode`.
  std::filesystem::path codex_in_folder(unsigned mode) {
    const auto codex = agents_.install_at("npm-global/bin/codex", kGateCodexVersion);
    EXPECT_EQ(::chmod(codex.parent_path().c_str(), mode), 0);
    path_ = codex.parent_path().string() + ":" + path_;
    return codex;
  }
};

// A folder another account may write into, made so while the worker runs: the next claim is not
// made, and the log says why in one line for the operator, the start's own refusal with its fix;
// heartbeats go on, with no slot offered. Once mended, one line says so and claims resume.
TEST_F(ClaimGateE2e, AFolderMadeUnsafeWhileRunningStopsClaimsUntilItIsMended) {
  agents_.install("claude", kGateClaudeVersion);
  write_device();
  struct stat before {};
  ASSERT_EQ(::stat(config_.c_str(), &before), 0);
  const struct {
    const char* name;
    std::function<std::string()> spoil;  // why the case cannot run here, or empty
    std::function<void()> mend;
  } cases[] = {
      {"every account may write",
       [&] { return ::chmod(config_.c_str(), 0777) == 0 ? "" : "chmod failed"; },
       [&] { ::chmod(config_.c_str(), before.st_mode & 07777); }},
      {"an ACL entry lets another account write",
       [&] {
         return testing::set_acl({"-m", "u:65534:rwx", config_.string()});
       },
       [&] {
         EXPECT_EQ(testing::set_acl({"-b", config_.string()}), "");
         ::chmod(config_.c_str(), before.st_mode & 07777);
       }},
  };
  auto worker = start();
  ASSERT_TRUE(platform_.wait_for(GateRoute::kClaim, 1));
  std::size_t mended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (const std::string why = c.spoil(); !why.empty()) {
      std::printf("[ skipped  ] %s: %s\n", c.name, why.c_str());
      continue;
    }
    const auto began = std::chrono::steady_clock::now();
    // What a worker starting now is refused with.
    const auto refused = run({"daemon", "foreground", "--output", "json"});
    EXPECT_EQ(refused.exit_code, 2);
    const auto envelope = nlohmann::json::parse(refused.stderr_text, nullptr, false);
    ASSERT_TRUE(envelope.is_object()) << refused.stderr_text;
    const std::string code = envelope["error"].value("code", "");
    const std::string message = envelope["error"].value("message", "");
    EXPECT_EQ(code, "CLI_CONFIG_DIRECTORY_UNSAFE");
    EXPECT_NE(message.find(config_.string()), std::string::npos) << message;

    const std::size_t told = lines_starting(kPaused).size();
    ASSERT_TRUE(testing::eventually([&] { return lines_starting(kPaused).size() > told; }));
    const std::size_t claims = count(GateRoute::kClaim);
    const std::size_t beats = count(GateRoute::kHeartbeat);
    ASSERT_TRUE(platform_.wait_for(GateRoute::kHeartbeat, beats + 3));
    EXPECT_EQ(count(GateRoute::kClaim), claims);
    EXPECT_EQ(last_reported(), "slots 0; CLAUDE_CODE UNAVAILABLE");

    c.mend();
    ++mended;
    ASSERT_TRUE(platform_.wait_for(GateRoute::kClaim, claims + 1));
    const auto paused = lines_starting(kPaused);
    ASSERT_GT(paused.size(), told);
    // Told once, and again only once a minute while it lasted.
    const auto minutes =
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
    EXPECT_LE(paused.size() - told, 1u + static_cast<std::size_t>(minutes.count()));
    for (std::size_t i = told; i < paused.size(); ++i) {
      EXPECT_EQ(paused[i], "INFO 需要处理：" + std::string(kPaused) + code + "：" + message);
    }
    EXPECT_EQ(lines_starting("执行认领已恢复：运行器的目录已修复").size(), mended);
    EXPECT_TRUE(
        testing::eventually([&] { return last_reported() == "slots 3; CLAUDE_CODE HEALTHY"; }));
  }
  EXPECT_EQ(stop(worker, SIGTERM).exit_code, 0);
}

// An agent in a folder its group may write (an npm prefix under umask 002) beside a trusted one:
// the heartbeat reports it UNAVAILABLE, claims offer only the other, and the log tells it once in
// a line for the operator naming the folder, its owner and mode and the fix, however many claims
// follow.
TEST_F(ClaimGateE2e, ARefusedAgentIsReportedUnavailableAndToldOnce) {
  agents_.install("claude", kGateClaudeVersion);
  const auto codex = codex_in_folder(0775);
  write_device();
  auto worker = start();
  ASSERT_TRUE(platform_.wait_for(GateRoute::kClaim, 3));
  EXPECT_EQ(stop(worker, SIGTERM).exit_code, 0);

  for (const auto& heartbeat : platform_.requests(GateRoute::kHeartbeat)) {
    EXPECT_EQ(reported(heartbeat), "slots 3; CLAUDE_CODE HEALTHY; CODEX UNAVAILABLE");
  }
  for (const auto& claim : platform_.requests(GateRoute::kClaim)) {
    const auto body = nlohmann::json::parse(claim.request.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << claim.request.body;
    EXPECT_EQ(body["capabilities"][0], "CLAUDE_CODE");
    EXPECT_EQ(std::count(body["capabilities"].begin(), body["capabilities"].end(), "CODEX"), 0);
  }
  const auto refused = lines_starting("提供商 CODEX（" + codex.string() + "）");
  ASSERT_EQ(refused.size(), 1u) << ::testing::PrintToString(log_messages());
  const std::string folder = codex.parent_path().string();
  EXPECT_TRUE(refused[0].starts_with("INFO 需要处理：提供商 CODEX（" + codex.string() +
                                     "）未通过受信检查，认领不提供它，心跳报告其为 UNAVAILABLE："))
      << refused[0];
  EXPECT_TRUE(refused[0].ends_with(folder + " 属于账户 " + private_dir::account_label(::geteuid()) +
                                   "，权限 0775；修复：chmod go-w " + folder))
      << refused[0];
  EXPECT_TRUE(lines_starting("本机没有可提供给认领的智能体").empty());
}

// The refused agent as the only one: nothing is claimed, and one line for the operator says so with
// the fix, however many cycles pass; no claim is tried and failed. Once the folder is mended, one
// line says an agent can be offered again and claims come, offering it.
TEST_F(ClaimGateE2e, WithNoAgentLeftToOfferNothingIsClaimedUntilOnePasses) {
  const auto codex = codex_in_folder(0777);
  write_device();
  auto worker = start();
  ASSERT_TRUE(platform_.wait_for(GateRoute::kHeartbeat, 4));
  EXPECT_EQ(count(GateRoute::kClaim), 0u);
  EXPECT_EQ(last_reported(), "slots 3; CODEX UNAVAILABLE");
  const std::string folder = codex.parent_path().string();
  EXPECT_EQ(lines_starting("本机没有可提供给认领的智能体"),
            std::vector<std::string>{"INFO 需要处理：本机没有可提供给认领的智能体：CODEX "
                                     "未通过受信检查，在有智能体通过之前不认领"
                                     "任何工作项；修复：chmod go-w " +
                                     folder + "，修复后自动恢复认领"});
  EXPECT_EQ(lines_starting("提供商 CODEX").size(), 1u);

  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_TRUE(platform_.wait_for(GateRoute::kClaim, 1));
  EXPECT_EQ(stop(worker, SIGTERM).exit_code, 0);
  const auto body = nlohmann::json::parse(
      platform_.requests(GateRoute::kClaim).front().request.body, nullptr, false);
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body["capabilities"][0], "CODEX");
  EXPECT_EQ(lines_starting("本机没有可提供给认领的智能体").size(), 1u);
  EXPECT_EQ(
      lines_starting("执行认领已恢复：已有可提供的智能体"),
      std::vector<std::string>{"INFO 执行认领已恢复：已有可提供的智能体，本机将继续认领工作项"});
  EXPECT_EQ(lines_starting("提供商 CODEX（" + codex.string() + "）已通过受信检查").size(), 1u);
  for (const LogEntry& line : log_entries()) {
    EXPECT_FALSE(line.message.starts_with("执行认领失败")) << line.message;
  }
}

}  // namespace
}  // namespace dravon::self_host
