// The built worker offers an agent with the version its probe printed, and a work item leased for
// that agent runs with it: the heartbeat and the claim read the version alike.
#include <signal.h>

#include <algorithm>
#include <string>

#include "base/json.hpp"
#include "daemon/task_worker_e2e_fixture.hpp"

namespace dravon::self_host {
namespace {

using Route = testing::FakePlatform::Route;
using json::Json;

constexpr std::string_view kVersionedAttempt = "01936f4e-8a2b-7c3d-9e4f-5a6b7c8d9e01";
constexpr std::string_view kVersionedSession = "6cb16ec1-2233-4317-a19d-a5c807648470";

// Claude Code that prints `version` for its probe and otherwise answers one short turn.
std::string claude_printing_version(const std::string& version) {
  const std::string answer =
      "看过了。\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n仓库是空的。\nDRAVON_RESULT: SUCCEEDED";
  const Json init{{"type", "system"},
                  {"subtype", "init"},
                  {"session_id", kVersionedSession},
                  {"model", "claude-x"}};
  const Json result{{"type", "result"},
                    {"subtype", "success"},
                    {"is_error", false},
                    {"result", answer},
                    {"session_id", kVersionedSession},
                    {"usage", {{"input_tokens", 3}, {"output_tokens", 2}}}};
  const std::string turn =
      init.dump() + "\n" + claude_text_line(kVersionedSession, answer) + result.dump() + "\n";
  return Json{{"runs", Json::array({{{"args", Json::array({"--version"})},
                                     {"steps", Json::array({{{"stdout", version}}})}}})},
              {"steps", Json::array({{{"log_stdin", true}}, {{"stdout", turn}}})}}
      .dump();
}

class AgentVersionE2e : public WorkerE2e {};

// Terminal colours and a tab in the version line: the heartbeat offers the agent with that line,
// and the work item leased for it runs.
TEST_F(AgentVersionE2e, AVersionWithControlCharactersIsOfferedAndUsedAlike) {
  const std::string version = "\x1b[32m2.1.0\x1b[0m\t(Claude Code)";
  agents_.install("claude", claude_printing_version("  " + version + "\n"));
  write_device();
  platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(
                                       200, claude_lease_answer(kVersionedAttempt, 7)));
  auto worker = start();
  ASSERT_TRUE(platform_.wait_for(Route::kHeartbeat, 1));
  const auto heartbeat = Json::parse(platform_.requests(Route::kHeartbeat)[0].request.body);
  ASSERT_EQ(heartbeat["detectedTools"].size(), 1U) << heartbeat.dump();
  EXPECT_EQ(heartbeat["detectedTools"][0]["version"], version);
  EXPECT_EQ(heartbeat["detectedTools"][0]["health"], "HEALTHY");

  const auto terminal = [&]() -> std::optional<Json> {
    for (const auto& request : platform_.requests(Route::kEvents)) {
      const auto body = Json::parse(request.request.body, nullptr, false);
      const std::string kind = body.is_object() ? body["event"].value("kind", "") : "";
      if (kind == "SUCCEEDED" || kind == "FAILED") return body;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(testing::eventually([&] { return terminal().has_value(); }));
  EXPECT_EQ((*terminal())["event"]["kind"], "SUCCEEDED") << terminal()->dump();
  EXPECT_EQ(stop(worker, SIGTERM).exit_code, 0);
}

}  // namespace
}  // namespace dravon::self_host
