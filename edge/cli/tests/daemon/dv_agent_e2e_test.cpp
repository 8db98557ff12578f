// Whole claims of the platform's own agent through the built `dravon daemon foreground`: the
// fake DV agent runtime, the hand-off credential, and the model egress broker relaying to the
// fake platform.
#include <gtest/gtest.h>
#include <signal.h>

#include "daemon/dv_agent_worker_fixture.hpp"
#include "lease/knowledge.hpp"
#include "testing/private_mounts.hpp"

// Helpers live in a namespace of their own: test files may be compiled together.
namespace dravon::self_host::dv_claims {
namespace {

using Route = testing::FakePlatform::Route;
using json::Json;
using namespace dv_e2e;

const std::string kOutcomePrefix = "执行 " + std::string(kAttemptId) + " ";

using Sequence = std::vector<std::string>;

Sequence operator+(Sequence a, const Sequence& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// From the claim to the agent's session, pinned by the platform, for the fence's lease; with a
// persisted wait to restore, its checkpoint is read after the guardrail.
Sequence started_requests(int fence, bool restored = false) {
  const std::string at = "?fencingToken=" + std::to_string(fence);
  const Sequence guardrail = {"POST leases/A:start", "POST attempts/A/guardrails:authorize",
                              "POST attempts/A/guardrails:authorize",
                              "POST attempts/A/guardrails:authorize"};
  const Sequence restore = {"GET attempts/A/human-resume" + at};
  const Sequence session = {"PUT leases/A", "GET attempts/A/existing-artifact-delivery" + at,
                            "POST attempts/A/session:resolve", "POST attempts/A/events STARTED",
                            "PUT attempts/A/session"};
  return Sequence{"POST leases:claim"} + guardrail + (restored ? restore : Sequence{}) + session;
}

// From the end of a turn that succeeded to the terminal report.
Sequence succeeded_requests(int fence) {
  const std::string at = "?fencingToken=" + std::to_string(fence);
  return {"GET attempts/A/delegation-progress" + at,
          "GET attempts/A/existing-artifact-delivery" + at, "POST usage",
          "POST attempts/A/events SUCCEEDED"};
}

// The agent's arguments, environment and everything it read hold none of the run's secrets.
void expect_no_secrets_reached(const std::filesystem::path& runtime) {
  std::string inputs = testing::FakeAgentDir::dump(runtime);
  for (const std::string& line : testing::FakeAgentDir::stdin_lines(runtime)) inputs += line;
  ASSERT_FALSE(inputs.empty());
  for (const std::string& secret :
       {kTaskToken, std::string(kTaskToken.substr(5)), kCredential, std::string(kBridgeToken)}) {
    EXPECT_EQ(inputs.find(secret), std::string::npos) << secret;
  }
}

Json body_of(const testing::FakePlatform::LoggedRequest& logged) {
  return Json::parse(logged.request.body, nullptr, false);
}

// A plain turn: the agent's one model call goes through the broker, which alone sends the task
// token, to the platform's gateway.
TEST_F(DvWorkerE2e, APlainTurnSucceedsWithItsModelCallThroughTheBroker) {
  install_runtime(dv_scenario(Json::array({{{"wait_for_file", session_pinned_flag().string()}},
                                           model_call_step("仓库里有什么？"),
                                           final_answer_step(kFinalAnswer)})));
  platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(
                                       200, dv_claim(kCredential, 7, "整理仓库。").dump()));
  auto worker = start();
  ASSERT_TRUE(await_logged(kOutcomePrefix + "成功：仓库已整理。"))
      << ::testing::PrintToString(log_messages());
  EXPECT_EQ(stop(worker, SIGTERM).exit_code, 0);

  EXPECT_EQ(request_sequence(),
            (started_requests(7) + Sequence{"POST model-providers/gateway/GLM/chat/completions"} +
             succeeded_requests(7)));
  EXPECT_EQ(message_kinds(), (Sequence{"TEXT", "FINAL_RESPONSE"}));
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
  expect_no_secrets_reached(runtime_);
}

// Runs whose wait is handed to the platform, and the later claim that takes it up again.
class DvWorkerWaits : public DvWorkerE2e {
 protected:
  // The first worker, until it has handed the wait over and stopped; the requests it caused.
  std::size_t run_until_wait_persisted() {
    auto first = start();
    EXPECT_TRUE(await_logged(kOutcomePrefix + "已持久化人工等待，释放本机执行槽位"))
        << ::testing::PrintToString(log_messages());
    EXPECT_EQ(stop(first, SIGTERM).exit_code, 0);
    return platform_.requests().size();
  }

  // A later worker's claim of the attempt (fence 8, with `brief`) whose agent plays `steps` after
  // loading its session: the platform names the first lease as the checkpoint's source and the
  // session to resume; the run ends in success. What the worker printed.
  testing::ProcessResult run_restored_claim(std::string_view brief, const Json& steps) {
    install_runtime(dv_scenario(steps, Json::object()));
    platform_.enqueue(Route::kClaim,
                      testing::ScriptedResponse::json(200, dv_claim(kCredential, 8, brief).dump()));
    platform_.set_default(Route::kHumanResume,
                          testing::ScriptedResponse::json(200, R"({"sourceFence":7})"));
    platform_.enqueue(Route::kSessionResolve,
                      testing::ScriptedResponse::json(
                          200, R"({"decision":"RESUME","sessionId":"dv-session-1"})"));
    auto second = start();
    EXPECT_TRUE(await_logged(kOutcomePrefix + "成功：仓库已整理。"))
        << ::testing::PrintToString(log_messages());
    auto ended = stop(second, SIGTERM);
    EXPECT_EQ(ended.exit_code, 0);
    return ended;
  }

  // The folder of the attempt's workspaces, one per lease.
  std::filesystem::path attempt_folder() const {
    return root_ / "workspaces" / std::string(kAttemptId);
  }

  // The prompt the resumed session was given.
  std::string resumed_prompt() const {
    const Sequence read = testing::FakeAgentDir::stdin_lines(runtime_);
    if (read.size() != 3) return "";
    return Json::parse(read[2], nullptr, false)["params"]["prompt"][0]["text"];
  }
};

// A turn that needs the user's answer becomes a human request; the platform takes the wait, the
// worker frees the attempt and stops. A later worker's claim of the same attempt restores the
// workspace the first left and resumes the agent's session, which finishes.
TEST_F(DvWorkerWaits, AHumanWaitIsPersistedAndALaterClaimRestoresItAndFinishes) {
  install_runtime(dv_scenario(Json::array(
      {{{"write_file", {{"path", "notes.md"}, {"text", "第一轮的笔记"}}}},
       final_answer_step("需要确认。\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n要整理哪个分支？"
                         "请回复分支名，例如 main。\nDRAVON_RESULT: BLOCKED")})));
  platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(
                                       200, dv_claim(kCredential, 7, "整理仓库。").dump()));
  platform_.set_default(Route::kHumanRequest,
                        testing::ScriptedResponse::json(200, R"({"requestId":"hr-1"})"));
  platform_.set_default(Route::kHumanPoll,
                        testing::ScriptedResponse::json(200, R"({"status":"PENDING"})"));
  platform_.set_default(Route::kHumanSuspend,
                        testing::ScriptedResponse::json(200, R"({"suspended":true})"));
  const std::size_t first_worker = run_until_wait_persisted();
  EXPECT_EQ(request_sequence(0, first_worker),
            (started_requests(7) + Sequence{"GET attempts/A/delegation-progress?fencingToken=7",
                                            "GET attempts/A/existing-artifact-delivery?"
                                            "fencingToken=7",
                                            "POST attempts/A/human-requests",
                                            "POST attempts/A/events INPUT_REQUESTED", "POST usage",
                                            "POST attempts/A/human-requests/hr-1:suspend"}));
  EXPECT_EQ(message_kinds(0, first_worker), (Sequence{"TEXT", "HUMAN_REQUEST"}));
  // The wait was handed over only once its request message had reached the platform.
  const auto first_log = platform_.requests();
  const auto is_message = [](const auto& logged) { return logged.route == Route::kMessages; };
  const auto suspension = std::find_if(first_log.begin(), first_log.end(), [](const auto& logged) {
    return logged.route == Route::kHumanSuspend;
  });
  ASSERT_NE(suspension, first_log.end());
  EXPECT_TRUE(std::none_of(
      suspension, first_log.begin() + static_cast<std::ptrdiff_t>(first_worker), is_message));
  const auto asked = platform_.requests(Route::kHumanRequest);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(body_of(asked[0])["kind"], "CLARIFICATION");
  EXPECT_EQ(body_of(asked[0])["resumeMode"], "RESUME_SESSION");
  EXPECT_EQ(body_of(asked[0])["prompt"], "要整理哪个分支？请回复分支名，例如 main。");
  // The workspace the wait was handed over with stays for the later lease, marked as a wait.
  EXPECT_EQ(read(attempt_folder() / "7" / "repo" / "app" / "notes.md"), "第一轮的笔记");
  EXPECT_TRUE(std::filesystem::exists(attempt_folder() / "7.wait"));

  // The second run reads the file the first left, from its own restored workspace.
  const std::string restored_brief = "【已持久化人工等待恢复】整理仓库。";
  run_restored_claim(restored_brief,
                     Json::array({{{"stat_file", "notes.md"}}, final_answer_step(kFinalAnswer)}));
  // Its end reported, the attempt leaves nothing: neither its workspace nor the restored one.
  EXPECT_FALSE(std::filesystem::exists(attempt_folder()));

  EXPECT_EQ(request_sequence(first_worker), (started_requests(8, true) + succeeded_requests(8)));
  EXPECT_EQ(message_kinds(first_worker), (Sequence{"TEXT", "FINAL_RESPONSE"}));
  EXPECT_EQ(read_lines(runtime_.string() + ".stat"), Sequence{"18"});  // "第一轮的笔记"
  const Sequence read = testing::FakeAgentDir::stdin_lines(runtime_);
  ASSERT_EQ(read.size(), 3u);
  const auto load = Json::parse(read[1], nullptr, false);
  EXPECT_EQ(load["method"], "session/load");
  EXPECT_EQ(load["params"]["sessionId"], kSessionId);
  EXPECT_TRUE(
      load["params"]["cwd"].get<std::string>().ends_with(std::string(kAttemptId) + "/8/repo/app"));
  EXPECT_EQ(Json::parse(read[2], nullptr, false)["params"]["sessionId"], kSessionId);
  const std::string text = resumed_prompt();
  EXPECT_TRUE(
      text.starts_with("请从人工等待处继续，保留已完成操作，根据用户本轮回复继续任务，"
                       "并遵守原有执行权限与工具边界。\n\n【本次任务】\n" +
                       restored_brief))
      << text;
}

// A kept wait whose earlier agent left a folder from outside the workspaces root bound into it:
// the later lease restores the rest of the workspace but nothing on the mount, and its worker
// says what it left out.
TEST_F(DvWorkerWaits, ARestoredWaitLeavesOutWhatWasMountedInIt) {
  if (const auto why = testing::enter_private_mount_namespace()) {
    GTEST_SKIP() << "mounts cannot be made here: " << *why;
  }
  const std::filesystem::path kept = attempt_folder() / "7" / "repo" / "app";
  write(kept / "notes.md", "第一轮的笔记");
  write(attempt_folder() / "7.wait", "");
  write(root_ / "outside" / "secret.txt", "OUTSIDE-DATA");
  std::filesystem::create_directories(kept / "mnt");
  auto mount = testing::TestMount::bind(root_ / "outside", kept / "mnt");
  ASSERT_TRUE(mount.has_value()) << mount.error();

  const auto ended = run_restored_claim("【已持久化人工等待恢复】整理仓库。",
                                        Json::array({{{"stat_file", "notes.md"}},
                                                     {{"stat_file", "mnt/secret.txt"}},
                                                     final_answer_step(kFinalAnswer)}));

  EXPECT_EQ(read_lines(runtime_.string() + ".stat"), (Sequence{"18", "missing"}));
  EXPECT_EQ(read(root_ / "outside" / "secret.txt"), "OUTSIDE-DATA");
  const std::string& err = ended.stderr_text;
  const std::size_t line = err.find("WORKSPACE_RESTORE_INCOMPLETE");
  ASSERT_NE(line, std::string::npos) << err;
  const std::string text = err.substr(line, err.find('\n', line) - line);
  EXPECT_NE(text.find((kept / "mnt").string() + " 是挂载点"), std::string::npos) << text;
}

// A kept wait whose workspace holds a symbolic link, as a package manager or a virtual
// environment leaves them: the later lease's workspace holds the link as it was (its agent reads
// the same target text and reaches what it names) and the run finishes. Nothing a link names
// outside the workspace is copied, changed or removed, the removal of both workspaces included.
struct KeptLink {
  const char* name;
  std::string file;    // a file of the kept workspace besides notes.md and docs/guide.md
  std::string link;    // in the workspace
  std::string target;  // its target text; "$OUTSIDE" the outside folder
  std::vector<std::string> through_it;  // files the agent looks at, through the link
  std::vector<std::string> sizes_seen;  // what it finds there
};

// The case's name in a test's name and messages, rather than its bytes.
void PrintTo(const KeptLink& link, std::ostream* out) { *out << link.name; }

class DvWorkerLinkedWaits : public DvWorkerWaits, public ::testing::WithParamInterface<KeptLink> {};

TEST_P(DvWorkerLinkedWaits, ARestoredWaitKeepsItsSymbolicLinks) {
  const KeptLink& c = GetParam();
  const std::filesystem::path kept = attempt_folder() / "7" / "repo" / "app";
  const std::filesystem::path outside = root_ / "outside";
  write(kept / "notes.md", "第一轮的笔记");
  write(kept / "docs" / "guide.md", "the guide");
  write(attempt_folder() / "7.wait", "");
  write(outside / "secret.txt", "OUTSIDE-DATA");
  if (!c.file.empty()) write(kept / c.file, "run();");
  std::string target = c.target;
  if (target.starts_with("$OUTSIDE")) target.replace(0, 8, outside.string());
  std::filesystem::create_directories((kept / c.link).parent_path());
  std::filesystem::create_symlink(target, kept / c.link);
  const auto before = testing::tree_snapshot(outside);

  Json steps = Json::array({{{"read_link", c.link}}});
  for (const std::string& path : c.through_it) steps.push_back({{"stat_file", path}});
  steps.push_back(final_answer_step(kFinalAnswer));
  run_restored_claim("【已持久化人工等待恢复】整理仓库。", steps);

  EXPECT_EQ(read_lines(runtime_.string() + ".stat"), Sequence{target} + c.sizes_seen);
  EXPECT_EQ(testing::tree_snapshot(outside), before);
  EXPECT_FALSE(std::filesystem::exists(attempt_folder()));
}

INSTANTIATE_TEST_SUITE_P(
    Links, DvWorkerLinkedWaits,
    ::testing::Values(
        KeptLink{"AFileInside", "", "README.md", "docs/guide.md", {"README.md"}, {"9"}},
        KeptLink{"AFolderInside", "", "current", "docs", {"current/guide.md"}, {"9"}},
        KeptLink{"RelativeIntoAFolder",
                 "node_modules/tool/cli.js",
                 "node_modules/.bin/tool",
                 "../tool/cli.js",
                 {"node_modules/.bin/tool"},
                 {"6"}},
        KeptLink{"OutsideTheWorkspace", "", "venv", "$OUTSIDE", {"venv/secret.txt"}, {"12"}},
        KeptLink{"Dangling", "", "later.md", "drafts/later.md", {"later.md"}, {"missing"}}),
    [](const ::testing::TestParamInfo<KeptLink>& link) { return std::string(link.param.name); });

// A permission request for a tool call of the session, offering to allow or reject it once.
Json permission_request(std::uint64_t id, const Json& extra_params, std::string_view call_id,
                        std::string_view title) {
  Json params{{"sessionId", kSessionId},
              {"toolCall", {{"toolCallId", call_id}, {"title", title}, {"kind", "execute"}}},
              {"options",
               {{{"optionId", "allow-once"}, {"kind", "allow_once"}, {"name", "允许"}},
                {{"optionId", "reject-once"}, {"kind", "reject_once"}, {"name", "拒绝"}}}}};
  params.update(extra_params);
  return {
      {"jsonrpc", "2.0"}, {"id", id}, {"method", "session/request_permission"}, {"params", params}};
}

// A denied request: the agent is told to go on without the action, and its turn still ends in
// success.
TEST_F(DvWorkerE2e, ADeniedApprovalLetsTheAgentContinueWithoutTheAction) {
  const Json request = permission_request(
      7, {{"_meta", {{"dravon", {{"freshApprovalRequired", true}}}}}}, "call-1", "rm -rf build");
  install_runtime(dv_scenario(Json::array(
      {{{"request", request}},
       final_answer_step("没有删除。\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n构建目录保留。\n"
                         "DRAVON_RESULT: SUCCEEDED")})));
  platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(
                                       200, dv_claim(kCredential, 7, "清理构建目录。").dump()));
  platform_.set_default(Route::kApprovalRequest,
                        testing::ScriptedResponse::json(200, R"({"approvalId":"ap-1"})"));
  platform_.set_default(
      Route::kApprovalPoll,
      testing::ScriptedResponse::json(200, R"({"status":"DENIED","reason":"构建目录还要用"})"));
  auto worker = start();
  ASSERT_TRUE(await_logged(kOutcomePrefix + "成功：构建目录保留。"))
      << ::testing::PrintToString(log_messages());
  EXPECT_EQ(stop(worker, SIGTERM).exit_code, 0);

  EXPECT_EQ(request_sequence(),
            (started_requests(7) +
             Sequence{"POST attempts/A/guardrails:authorize", "POST attempts/A/approvals",
                      "POST attempts/A/events APPROVAL_REQUESTED",
                      "GET attempts/A/approvals/ap-1?fencingToken=7",
                      "POST attempts/A/events APPROVAL_REJECTED"} +
             succeeded_requests(7)));
  EXPECT_EQ(message_kinds(),
            (Sequence{"APPROVAL_REQUEST", "APPROVAL_RESOLVED", "TEXT", "FINAL_RESPONSE"}));
  EXPECT_EQ(message_content("APPROVAL_RESOLVED"),
            R"({"approvalId":"ap-1","reason":"构建目录还要用","status":"DENIED"})");
  // The agent's request was answered with the denial and the word to go on.
  const Sequence read = testing::FakeAgentDir::stdin_lines(runtime_);
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(
      read[3],
      R"({"id":7,"jsonrpc":"2.0","result":{"_meta":{"dravon":{"approvalDecision":{"continueAfterDenial":true,"reason":"构建目录还要用","status":"DENIED"}}},"outcome":{"outcome":"cancelled"}}})");
}

// A request the agent marks as a durable checkpoint: its approval wait is handed to the platform
// as well, and a later claim resumes the session from the saved tool call.
TEST_F(DvWorkerWaits, ADurableApprovalWaitIsPersistedAndALaterClaimResumesIt) {
  const Json request = permission_request(
      9,
      {{"_meta",
        {{"dravon", {{"freshApprovalRequired", true}, {"durableApprovalCheckpoint", true}}}}}},
      "call-deploy", "deploy production");
  install_runtime(dv_scenario(Json::array({{{"request", request}}})));
  platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(
                                       200, dv_claim(kCredential, 7, "发布到生产。").dump()));
  platform_.set_default(Route::kApprovalRequest,
                        testing::ScriptedResponse::json(200, R"({"approvalId":"ap-2"})"));
  platform_.set_default(Route::kApprovalPoll,
                        testing::ScriptedResponse::json(200, R"({"status":"PENDING"})"));
  platform_.set_default(Route::kApprovalSuspend,
                        testing::ScriptedResponse::json(200, R"({"suspended":true})"));
  const std::size_t first_worker = run_until_wait_persisted();
  // Polls of the pending approval come every second until the wait is handed over.
  Sequence first_requests = request_sequence(0, first_worker);
  std::erase(first_requests, "GET attempts/A/approvals/ap-2?fencingToken=7");
  EXPECT_EQ(first_requests,
            (started_requests(7) + Sequence{"POST attempts/A/guardrails:authorize",
                                            "POST attempts/A/approvals",
                                            "POST attempts/A/events APPROVAL_REQUESTED",
                                            "POST attempts/A/approvals/ap-2:suspend"}));
  EXPECT_EQ(message_kinds(0, first_worker), (Sequence{"APPROVAL_REQUEST"}));
  const auto suspended = platform_.requests(Route::kApprovalSuspend);
  ASSERT_EQ(suspended.size(), 1u);
  EXPECT_EQ(suspended[0].request.body, R"({"checkpointSaved":true,"fencingToken":7})");

  EXPECT_TRUE(std::filesystem::is_directory(attempt_folder() / "7"));

  const std::string restored_brief = "【已持久化审批等待恢复】发布到生产。";
  run_restored_claim(restored_brief, Json::array({final_answer_step(kFinalAnswer)}));
  EXPECT_FALSE(std::filesystem::exists(attempt_folder()));
  EXPECT_EQ(request_sequence(first_worker), (started_requests(8, true) + succeeded_requests(8)));
  const std::string text = resumed_prompt();
  EXPECT_TRUE(
      text.starts_with("请从已保存的审批工具继续，使用原工具参数并保留所有已完成操作。"
                       "\n\n【本次任务】\n" +
                       restored_brief))
      << text;
}

// The E10 call the agent asks to make, and its approval request naming the call's digest.
const std::string kE10Call = R"({"method":"POST","path":"/api/orders","body":{"qty":2}})";

Json e10_permission_request() {
  return permission_request(
      8,
      {{"action", "e10_api_request"},
       {"target", "POST /api/orders"},
       {"_meta", {{"dravon", {{"e10RequestDigest", knowledge::sha256_hex(kE10Call)}}}}}},
      "call-e10", "E10 下单");
}

// The call through the broker's E10 route.
Json e10_call_step() {
  return {{"broker_request",
           {{"from", "origin"},
            {"path",
             "/v1/tenants/${DRAVON_TENANT_ID}/workspaces/${DRAVON_WORKSPACE_ID}"
             "/files/task-e10:invoke"},
            {"body", {{"name", "e10_api_request"}, {"request", kE10Call}}}}}};
}

class DvWorkerE10 : public DvWorkerE2e {
 protected:
  void SetUp() override {
    DvWorkerE2e::SetUp();
    platform_.set_default(Route::kApprovalRequest,
                          testing::ScriptedResponse::json(200, R"({"approvalId":"ap-e10"})"));
    platform_.set_default(Route::kApprovalPoll,
                          testing::ScriptedResponse::json(200, R"({"status":"APPROVED"})"));
    platform_.set_default(Route::kApprovalConsume, testing::ScriptedResponse::json(200, "{}"));
    platform_.set_default(Route::kE10Invoke,
                          testing::ScriptedResponse::json(200, R"({"orderId":"o-1"})"));
  }

  // From the agent's request to the platform's consumption of the granted approval.
  static Sequence approved_requests() {
    return {"POST attempts/A/guardrails:authorize",
            "POST attempts/A/approvals",
            "POST attempts/A/events APPROVAL_REQUESTED",
            "GET attempts/A/approvals/ap-e10?fencingToken=7",
            "POST attempts/A/events APPROVAL_GRANTED",
            "POST attempts/A/approvals/ap-e10:consume"};
  }
};

// An approved E10 write of a full-access run: the platform consumes the approval, the broker
// lets exactly that call through once, marked with its digest, and the agent's turn finishes.
TEST_F(DvWorkerE10, AnApprovedWriteGoesThroughTheBrokerOnce) {
  extra_environment_.push_back("DRAVON_DESKTOP_BRIDGE_TOKEN=" + std::string(kBridgeToken));
  install_runtime(dv_scenario(Json::array({{{"request", e10_permission_request()}},
                                           e10_call_step(),
                                           e10_call_step(),
                                           final_answer_step(kFinalAnswer)})));
  platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(
                                       200, dv_claim(kCredential, 7, "下一个订单。").dump()));
  auto worker = start();
  ASSERT_TRUE(await_logged(kOutcomePrefix + "成功：仓库已整理。"))
      << ::testing::PrintToString(log_messages());
  EXPECT_EQ(stop(worker, SIGTERM).exit_code, 0);

  EXPECT_EQ(request_sequence(),
            (started_requests(7) + approved_requests() +
             Sequence{"POST files/task-e10:invoke", "POST files/task-e10:invoke"} +
             succeeded_requests(7)));
  EXPECT_EQ(message_kinds(),
            (Sequence{"APPROVAL_REQUEST", "APPROVAL_RESOLVED", "TEXT", "FINAL_RESPONSE"}));
  const std::string digest = knowledge::sha256_hex(kE10Call);
  const auto consumed = platform_.requests(Route::kApprovalConsume);
  ASSERT_EQ(consumed.size(), 1u);
  EXPECT_EQ(body_of(consumed[0])["action"]["target"],
            "e10-request:" + digest + "\nPOST /api/orders");
  // Only the first call carries the approval; both carry the task token, which only the broker
  // holds.
  const auto calls = platform_.requests(Route::kE10Invoke);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request.header("X-Dravon-E10-Approved-Digest"), digest);
  EXPECT_EQ(calls[1].request.header("X-Dravon-E10-Approved-Digest"), std::nullopt);
  for (const auto& call : calls) {
    EXPECT_EQ(call.request.header("Authorization"), "Bearer " + kTaskToken);
    EXPECT_EQ(call.request.header("X-Dravon-Desktop-Bridge-Token"), kBridgeToken);
    EXPECT_EQ(call.request.body, Json({{"name", "e10_api_request"}, {"request", kE10Call}}).dump());
  }
  const Sequence read = testing::FakeAgentDir::stdin_lines(runtime_);
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(
      read[3],
      R"({"jsonrpc":"2.0","id":8,"result":{"outcome":{"outcome":"selected","optionId":"allow-once"}}})");
  const auto exchanges = broker_exchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[0]["status"], 200);
  EXPECT_EQ(exchanges[0]["body"], R"({"orderId":"o-1"})");
  expect_no_secrets_reached(runtime_);
}

// A V1 claim of a registered device runs without a broker: the approved E10 write cannot be let
// through, and the run stops with the adapter's own text.
TEST_F(DvWorkerE10, AnApprovedWriteWithoutABrokerFailsTheRun) {
  handoff_ = false;
  write_device();
  install_runtime(dv_scenario(
      Json::array({{{"request", e10_permission_request()}}, final_answer_step(kFinalAnswer)})));
  platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(
                                       200, dv_claim(kSecret, 7, "下一个订单。", false).dump()));
  auto worker = start();
  const std::string failure = "审批已通过但写回 Provider 失败:Execution(\"E10 任务宿主不可用\")";
  ASSERT_TRUE(await_logged(kOutcomePrefix + "失败")) << ::testing::PrintToString(log_messages());
  EXPECT_EQ(stop(worker, SIGTERM).exit_code, 0);

  EXPECT_EQ(request_sequence(), (started_requests(7) + approved_requests() +
                                 Sequence{"POST attempts/A/events FAILED"}));
  EXPECT_EQ(message_kinds(), (Sequence{"APPROVAL_REQUEST", "ERROR"}));
  EXPECT_EQ(message_content("ERROR"), failure);
  const Json terminal = body_of(platform_.requests(Route::kEvents).back())["event"];
  EXPECT_EQ(terminal["failure"]["code"], "APPROVAL_RESPONSE_FAILED");
  EXPECT_EQ(terminal["reason"], failure);
  // The agent's request went unanswered: it was stopped instead.
  EXPECT_EQ(testing::FakeAgentDir::stdin_lines(runtime_).size(), 3u);
  EXPECT_TRUE(platform_.requests(Route::kE10Invoke).empty());
}

}  // namespace
}  // namespace dravon::self_host::dv_claims
