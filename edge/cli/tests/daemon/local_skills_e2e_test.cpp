// The built `dravon daemon foreground` answering the local-skill requests of a heartbeat reply.
#include <gmock/gmock.h>
#include <signal.h>

#include <algorithm>

#include "base/json.hpp"
#include "daemon/task_worker_e2e_fixture.hpp"
#include "testing/agent_fixtures.hpp"

namespace dravon::self_host {
namespace {

using Route = testing::FakePlatform::Route;
using json::Json;

using ::dravon::testing::agent_fixture_path;
// This text is spliced into a result body and a heartbeat body that are both compared byte for
// byte, so it has no spaces and keeps the order of the recorded listing.
constexpr std::string_view kOpenCodeModels =
    R"(["opencode/beam-free","opencode/big-pickle","opencode/deepseek-v4.1-flash-free",)"
    R"("opencode/flint-40b-free","opencode/glm-5.3-flash-free","opencode/mimo-v2.6-flash-free",)"
    R"("opencode/nemotron-3-ultra-free","opencode/nemotron-3.5-lightning-free",)"
    R"("opencode/nemotron-3.5-super-vl-free"])";

// Completes an id of 36 characters: the literal holds 35 and `last` adds the final digit, so '1'
// gives an id ending in "b1".
std::string request_id(char last) {
  return std::string("0190a5b0-0000-7000-8000-0000000000b") + last;
}

TEST_F(WorkerE2e, AnswersLocalSkillRequestsAndReportsDiscoveredModels) {
  // The fake agent answers by its arguments: "--version" yields the version that the heartbeats
  // report, and "models" replays the recorded listing for the MODELS request.
  const Json opencode_scenario = {
      {"runs",
       Json::array(
           {{{"args", {"--version"}}, {"steps", {{{"stdout", "1.19.5\n"}}}}},
            {{"args", {"models"}},
             {"steps",
              {{{"stdout_file", agent_fixture_path("opencode/models.stdout").string()}}}}}})}};
  const auto opencode = agents_.install("opencode", opencode_scenario.dump());
  write(home_ / ".claude/skills/review/SKILL.md",
        "---\nname: Review\ndescription: Checks diffs\n---\nRead the diff.\n");
  write(home_ / ".claude/skills/review/scripts/check.sh", "#!/bin/sh\ngit diff --stat\n");
  write(home_ / ".claude/skills/review/LICENSE", "licence");
  // Has the same key as the copy under .claude, which wins: the listing below holds one "review",
  // named "Review" and not "Shared review".
  write(home_ / ".agents/skills/review/SKILL.md", "---\nname: Shared review\n---\n");
  write(home_ / ".agents/skills/shared/SKILL.md", "no front matter\n");
  write_device();
  // Queued before the worker starts so that its first heartbeat receives the requests. Four ids
  // are well formed; the fifth ends in "zzzz", which is not hexadecimal, so it gets a log line and
  // no result.
  platform_.enqueue(
      Route::kHeartbeat,
      testing::ScriptedResponse::json(
          200, testing::heartbeat_ack(
                   R"([{"id":")" + request_id('1') +
                   R"(","kind":"LIST","protocolFamily":"CLAUDE_CODE"},)"
                   R"({"id":")" +
                   request_id('2') +
                   R"(","kind":"IMPORT","protocolFamily":"CLAUDE_CODE","skillKey":"review"},)"
                   R"({"id":")" +
                   request_id('3') +
                   R"(","kind":"MODELS","protocolFamily":"OPENCODE"},)"
                   R"({"id":")" +
                   request_id('4') +
                   R"(","kind":"list","protocolFamily":"CLAUDE_CODE"},)"
                   R"({"id":"0190a5b0-0000-7000-8000-00000000zzzz","kind":"LIST",)"
                   R"("protocolFamily":"CLAUDE_CODE"}])")));
  auto worker = start();
  ASSERT_TRUE(platform_.wait_for(Route::kLocalSkillResult, 4));
  // The second heartbeat has to be in before the requests are read below, since it is the one
  // compared with the discovered models.
  ASSERT_TRUE(platform_.wait_for(Route::kHeartbeat, 2));

  const auto reports = platform_.requests(Route::kLocalSkillResult);
  ASSERT_EQ(reports.size(), 4u);
  // The first fileCount is 1 because SKILL.md and LICENSE are not counted, which leaves
  // scripts/check.sh; the bundle does carry SKILL.md. The lower-case kind "list" is not taken for
  // "LIST" and comes back as an error.
  const std::vector<std::string> bodies = {
      R"({"skills":[{"key":"review","name":"Review","description":"Checks diffs",)"
      R"("sourcePath":"~/.claude/skills/review","provider":"claude","root":"provider",)"
      R"("fileCount":1},{"key":"shared","name":"shared","description":"",)"
      R"("sourcePath":"~/.agents/skills/shared","provider":"claude","root":"universal",)"
      R"("fileCount":0}],"models":[]})",
      R"({"skills":[],"models":[],"bundle":{"name":"Review","description":"Checks diffs",)"
      R"("sourcePath":"~/.claude/skills/review","provider":"claude","files":[)"
      R"({"path":"SKILL.md","content":)"
      R"("LS0tCm5hbWU6IFJldmlldwpkZXNjcmlwdGlvbjogQ2hlY2tzIGRpZmZzCi0tLQpSZWFkIHRoZSBkaWZmLgo=",)"
      R"("mediaType":"text/markdown"},{"path":"scripts/check.sh",)"
      R"("content":"IyEvYmluL3NoCmdpdCBkaWZmIC0tc3RhdAo=","mediaType":"text/x-shellscript"}]}})",
      R"({"skills":[],"models":)" + std::string(kOpenCodeModels) + "}",
      R"({"skills":[],"models":[],"errorMessage":"不支持的本地技能请求类型"})",
  };
  for (std::size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    // Index 0 maps to '1', so the results must arrive in the order in which the heartbeat reply
    // listed the requests.
    EXPECT_EQ(reports[i].request.request_line,
              "POST /v1/runner-devices/" + std::string(kRunnerId) + "/local-skills/" +
                  request_id(static_cast<char>('1' + i)) + "/result HTTP/1.1");
    EXPECT_EQ(reports[i].request.header("X-Dravon-Runner-Secret"), kSecret);
    EXPECT_EQ(reports[i].request.body, bodies[i]);
  }

  // The heartbeat after the discovery reports the models with the tool.
  const auto heartbeats = platform_.requests(Route::kHeartbeat);
  const std::string tool_prefix = R"({"protocol":"OPENCODE","executablePath":")" +
                                  opencode.string() +
                                  R"(","version":"1.19.5","health":"HEALTHY","models":)";
  // The "[" before the prefix makes OPENCODE the first and only tool of the array. Its models are
  // still empty because this heartbeat went out before the reply that asks for them.
  EXPECT_THAT(heartbeats[0].request.body, ::testing::EndsWith("[" + tool_prefix + "[]}]}"));
  EXPECT_THAT(heartbeats[1].request.body,
              ::testing::EndsWith("[" + tool_prefix + std::string(kOpenCodeModels) + "}]}"));

  const auto ended = stop(worker, SIGTERM);
  EXPECT_EQ(ended.exit_code, 0);
  // Read once the worker has ended, so that nothing more can be added to the log while it is
  // counted.
  const auto messages = log_messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "忽略标识无效的本地技能请求"), 1);
}

}  // namespace
}  // namespace dravon::self_host
