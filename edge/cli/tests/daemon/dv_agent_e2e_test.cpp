// Whole claims of the platform's own agent through the built `dravon daemon foreground`: the
// fake DV agent runtime, the hand-off credential, and the model egress broker relaying to the
// fake platform.
#include <gtest/gtest.h>
#include <signal.h>

#include "daemon/dv_agent_worker_fixture.hpp"

namespace dravon::self_host {
namespace {

using Route = testing::FakePlatform::Route;
using json::Json;
using namespace dv_e2e;

const std::string kOutcomePrefix = "执行 " + std::string(kAttemptId) + " ";

// Everything the agent was given: its arguments, its environment and what it read.
std::string agent_inputs(const std::filesystem::path& runtime) {
  std::string inputs = testing::FakeAgentDir::dump(runtime);
  for (const std::string& line : testing::FakeAgentDir::stdin_lines(runtime)) inputs += line;
  return inputs;
}

// A plain turn: the agent's one model call goes through the broker, which alone sends the task
// token, to the platform's gateway.
TEST_F(DvWorkerE2e, APlainTurnSucceedsWithItsModelCallThroughTheBroker) {
  install_runtime(dv_scenario(
      Json::array({model_call_step("仓库里有什么？"), final_answer_step(kFinalAnswer)})));
  platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(
                                       200, dv_claim(kCredential, 7, "整理仓库。").dump()));
  auto worker = start();
  ASSERT_TRUE(await_logged(kOutcomePrefix + "成功：仓库已整理。"))
      << ::testing::PrintToString(log_messages());
  EXPECT_EQ(stop(worker, SIGTERM).exit_code, 0);

  EXPECT_EQ(request_sequence(), (std::vector<std::string>{
                                    "POST leases:claim",
                                    "POST leases/A:start",
                                    "POST attempts/A/guardrails:authorize",
                                    "POST attempts/A/guardrails:authorize",
                                    "POST attempts/A/guardrails:authorize",
                                    "PUT leases/A",
                                    "GET attempts/A/existing-artifact-delivery?fencingToken=7",
                                    "POST attempts/A/session:resolve",
                                    "POST attempts/A/events STARTED",
                                    "PUT attempts/A/session",
                                    "POST model-providers/gateway/GLM/chat/completions",
                                    "GET attempts/A/delegation-progress?fencingToken=7",
                                    "GET attempts/A/existing-artifact-delivery?fencingToken=7",
                                    "POST usage",
                                    "POST attempts/A/messages TEXT",
                                    "POST attempts/A/messages FINAL_RESPONSE",
                                    "POST attempts/A/events SUCCEEDED",
                                }));
  // The runtime was started through `agent acp` with the frozen model.
  const auto dump = Json::parse(testing::FakeAgentDir::dump(runtime_), nullptr, false);
  EXPECT_EQ(dump["argv"], Json::array({runtime_.string(), "acp", "--max-steps", "0", "--provider",
                                       "dravon-workspace", "--model", kModel}));

  // The agent reached the gateway through the broker only, and got the gateway's answer.
  const auto exchanges = broker_exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0]["status"], 200);
  EXPECT_EQ(exchanges[0]["body"], testing::chat_completion_answer("好的"));
  const auto gateway = platform_.requests(Route::kModelGateway);
  ASSERT_EQ(gateway.size(), 1u);
  EXPECT_EQ(gateway[0].request.header("Authorization"), "Bearer " + kTaskToken);
  EXPECT_EQ(gateway[0].request.body,
            R"({"messages":[{"content":"仓库里有什么？","role":"user"}],"model":"glm-4.6"})");
  // The task token and the worker's credential never reached the agent.
  const std::string inputs = agent_inputs(runtime_);
  EXPECT_FALSE(inputs.empty());
  for (const std::string& secret : {kTaskToken, kCredential, std::string(kTaskToken.substr(5))}) {
    EXPECT_EQ(inputs.find(secret), std::string::npos) << secret;
    EXPECT_EQ(exchanges[0].dump().find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace dravon::self_host
