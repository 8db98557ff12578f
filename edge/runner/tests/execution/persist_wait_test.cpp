// Handing a wait of the platform's own agent to the platform: when it is offered, what the
// platform's answers do, and when it is never offered again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "execution/attempt_fixture.hpp"
#include "execution/pump.hpp"

namespace dravon::execution_loop {
namespace {

using namespace std::chrono_literals;
using namespace attempt_fixture;

// Drives persist_wait_step against a scripted control plane and checks both what each run of the
// step returns and which suspend requests reach the server. Each case gets a fresh WaitRig, puts a
// human or approval wait into its pump state, scripts the answers of the matching suspend route
// and then runs the step at chosen offsets from one start instant. An accepted offer ends the step
// with HumanWaitPersisted for the leased attempt; otherwise the step returns no ending. The lease
// built here supplies the attempt id and the fencing token that the offers carry.
control_plane::ClaimedLease waiting_lease() {
  control_plane::ClaimedLease lease;
  lease.attempt_id = std::string(kAttemptId);
  lease.fencing_token = kFence;
  return lease;
}

// Members are initialised in declaration order, whatever the order of the initialiser list, and
// several need earlier ones: client uses cp, spool uses root, inputs uses nearly everything above
// it, and target reads inputs.provider. The provider text is moved into inputs only after cp has
// built its claim from it, so declaring inputs before cp would hand claim() a moved-from string.
struct WaitRig {
  explicit WaitRig(std::string provider_text)
      : cp(claim(provider_text, "任务")),
        client(cp.exchange(), std::string(kTenantId), std::string(kRunnerId)),
        adapter(probe::record(ProviderKind::kDvAgent)),
        run(std::make_unique<providers::adapter::RunningProvider>()),
        spool(usage_spool::UsageSpool::create(root.path(), kTenantId, kRunnerId)),
        inputs{.client = client,
               .claim = lease,
               .adapter = adapter,
               .run = run,
               .config = {},
               .detection = {},
               .workspace = {},
               .deadline = 0,
               .claim_has_deadline = false,
               .provider = std::move(provider_text),
               .model = "m",
               .protocol_version = "v1",
               .working_directory = "/w",
               .stop = stop,
               .spool = spool,
               .keepalive = keepalive,
               .note = {}},
        state(PumpState::entering(start, "m", "sess-1")),
        target{client, lease.attempt_id, lease.fencing_token, inputs.provider, {}} {
    // Sets the last try to the start instant, so the one-second spacing already holds for the
    // first offer: a step at 0 s offers nothing and a step at 1 s does.
    state.interaction.suspension_tried = start;
  }

  // The offset counts from the rig's start, not from the previous step, and nothing sleeps: the
  // instant is passed in. Offsets 1, 1, 2 therefore mean two runs at the same moment and one a
  // second later.
  StepEnding step(std::chrono::seconds after) {
    return persist_wait_step({inputs, state, clock, target, client}, start + after);
  }

  dravon::test::TempDir root;
  RoutingControlPlane cp;
  control_plane::ControlPlaneClient client;
  control_plane::ClaimedLease lease = waiting_lease();
  providers::adapter::SharedProviderAdapter adapter;
  std::unique_ptr<providers::adapter::RunningProvider> run;
  std::atomic<bool> stop{false};
  usage_spool::UsageSpool spool;
  LeaseKeepaliveState keepalive;
  PumpInputs inputs;
  Instant start = Clock::now();
  PumpState state;
  ReportTarget target;
  GuardrailClock& clock = steady_guardrail_clock();
};

// The request id must agree with the "hr-1" in the route that the test scripts, or the offer would
// miss its scripted answers.
PendingHumanRequest human_wait() {
  PendingHumanRequest wait;
  wait.request_id = "hr-1";
  wait.resume_mode = "RESUME_SESSION";
  return wait;
}

TEST(PersistWaitStep, Offers) {
  struct Case {
    std::string name;
    std::string provider = "DV_AGENT";
    bool human = true;
    // Three states: unset means no approval wait at all, false means one without a durable
    // checkpoint, true means one with it.
    std::optional<bool> durable_approval{};  // an approval wait instead of a human one
    bool message_waiting = false;
    // An answer left over is deliberate: where a second offer would be wrong, the next answer is a
    // successful suspension, so a repeated offer would show up as a persisted step as well as in
    // the count.
    std::vector<ScriptedResponse> answers;  // of the suspension route, in order
    std::vector<int> seconds;               // when the step runs
    // Read by the same index as seconds, so both lists must have the same length.
    std::vector<bool> persisted;            // what each run of the step ends with
    std::size_t offers = 0;
  };
  const auto suspended = [](bool yes) {
    return ScriptedResponse::json(200, yes ? R"({"suspended":true})" : R"({"suspended":false})");
  };
  // The retry case traced: the run at 1 s gets the 500, the second run at 1 s makes no offer
  // because no time has passed since the failed one, and the run at 2 s offers again and is
  // accepted, which gives two offers over three runs. A 404 or a suspended:false answer, by
  // contrast, stops the offers for good.
  const std::vector<Case> cases = {
      {.name = "suspended",
       .answers = {suspended(true)},
       .seconds = {1},
       .persisted = {true},
       .offers = 1},
      {.name = "not before a second has passed",
       .answers = {suspended(true)},
       .seconds = {0, 1},
       .persisted = {false, true},
       .offers = 1},
      {.name = "kept local: a human wait is never offered again",
       .answers = {suspended(false), suspended(true)},
       .seconds = {1, 3, 5},
       .persisted = {false, false, false},
       .offers = 1},
      {.name = "no such route",
       .answers = {ScriptedResponse::text(404, "none"), suspended(true)},
       .seconds = {1, 3},
       .persisted = {false, false},
       .offers = 1},
      {.name = "a failed offer is made again a second later",
       .answers = {ScriptedResponse::text(500, "down"), suspended(true)},
       .seconds = {1, 1, 2},
       .persisted = {false, false, true},
       .offers = 2},
      {.name = "messages still to send",
       .message_waiting = true,
       .answers = {suspended(true)},
       .seconds = {1, 2},
       .persisted = {false, false},
       .offers = 0},
      {.name = "another agent",
       .provider = "CLAUDE_CODE",
       .answers = {suspended(true)},
       .seconds = {1},
       .persisted = {false},
       .offers = 0},
      {.name = "a durable approval wait",
       .human = false,
       .durable_approval = true,
       .answers = {suspended(true)},
       .seconds = {1},
       .persisted = {true},
       .offers = 1},
      {.name = "an approval wait that is not durable",
       .human = false,
       .durable_approval = false,
       .answers = {suspended(true)},
       .seconds = {1},
       .persisted = {false},
       .offers = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitRig rig(c.provider);
    if (c.human) rig.state.interaction.human = human_wait();
    // Tests whether the optional is set, not the value in it, so the non-durable case still gets
    // its approval wait; the value goes into durable_checkpoint.
    if (c.durable_approval) {
      PendingApproval wait;
      wait.approval_id = "ap-1";
      wait.durable_checkpoint = *c.durable_approval;
      rig.state.interaction.approval = wait;
    }
    // One queued message is enough to hold the offer back, at 2 s as well as at 1 s.
    if (c.message_waiting) {
      rig.state.outbox.queued.push_back({.kind = "TEXT", .tool = std::nullopt, .content = "x"});
    }
    // Again chosen by whether the optional is set. The same string scripts the answers and later
    // counts the requests, so the zero-offer cases look at the route their wait would have used.
    const std::string route =
        "POST " + kAttempt +
        (c.durable_approval ? "/approvals/ap-1:suspend" : "/human-requests/hr-1:suspend");
    rig.cp.answer_first(route, c.answers);
    for (std::size_t i = 0; i < c.seconds.size(); ++i) {
      const StepEnding ended = rig.step(std::chrono::seconds(c.seconds[i]));
      EXPECT_EQ(ended.has_value(), c.persisted[i]) << "step " << i;
      if (ended) {
        // The ending is nested: the outer level says that the step ended, the inner one that it
        // ended with an outcome. The inner level is asserted before the double dereference below.
        ASSERT_TRUE(ended->has_value());
        EXPECT_EQ(
            **ended,
            (ExecutionOutcome{ExecutionOutcome::HumanWaitPersisted{std::string(kAttemptId)}}));
      }
    }
    const auto offers = rig.cp.requests_to(route);
    EXPECT_EQ(offers.size(), c.offers);
    // Cases without an offer have no first request to index. The body differs by wait: an approval
    // reports its saved checkpoint, a human wait sends maxConcurrent, and both carry the fencing
    // token.
    if (!offers.empty()) {
      EXPECT_EQ(offers[0].body, c.durable_approval ? R"({"checkpointSaved":true,"fencingToken":7})"
                                                   : R"({"fencingToken":7,"maxConcurrent":1})");
    }
  }
}

}  // namespace
}  // namespace dravon::execution_loop
