// The claim driver and the lease keep-alive against a control plane played by the loopback
// server.
#include "execution/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "control_plane/test_support.hpp"
#include "execution/diagnostic_lines.hpp"
#include "execution/report_fixture.hpp"
#include "execution/settled_attempts.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/process_checks.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::execution_loop {
namespace {

using namespace std::chrono_literals;
using control_plane::test::FakeControlPlane;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// The attempt id and fence 7 in this answer come back in kRelease, in the expected outcomes and in
// the log lines the tests compare, so a change here has to be carried through all of those.
constexpr std::string_view kClaim =
    R"({"attemptId":"a-1","fencingToken":7,"signedManifest":"m","provider":"CLAUDE_CODE"})";
// Tenant t-1 and runner r-1 must match what environment() and drive() pass. With another id
// route() would strip nothing, and the route comparisons would fail on the full path.
const std::string kBase = "/v1/tenants/t-1/runners/r-1/";
// Compared whole, query included. The runs that expect it go through drive() with its default
// maximum of 2, yet the release carries maxConcurrent=1, so changing that default means looking at
// this text too.
const std::string kRelease = "DELETE leases/a-1?fencingToken=7&maxConcurrent=1";

// Refuses to build a verifier. The steps in these tests are plain lambdas that never ask for one,
// so code that does reach the factory gets the error "not used".
struct NoVerifiers final : lease::AttemptManifestVerifierFactory {
  std::expected<std::unique_ptr<lease::AttemptManifestVerifier>, std::string> create(
      const lease::ExecutionBinding&, std::uint64_t) const override {
    return std::unexpected("not used");
  }
};

// Lets any manifest through, so the gate never decides how a test ends and the claim can carry the
// bare text "m" as its manifest.
struct OpenGate final : sandbox::SandboxExecutionGate {
  std::expected<void, sandbox::SandboxError> authorize_manifest(const lease::SignedAttemptManifest&,
                                                                std::string_view,
                                                                std::uint64_t) const override {
    return {};
  }
};

// "METHOD route" with the runner's base path left out.
std::string route(const RecordedRequest& request) {
  // The query string stays in the result, so fence and concurrency take part in comparisons. A
  // POST to "/v1/tenants/t-1/runners/r-1/leases:claim" becomes "POST leases:claim"; a target
  // outside the base path is left whole and so shows up as a mismatch.
  std::string target = request.target;
  if (target.starts_with(kBase)) target.erase(0, kBase.size());
  return request.method + " " + target;
}

// Keeps the order in which the server recorded the requests; the tests compare that order as well
// as the routes.
std::vector<std::string> routes(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& request : requests) out.push_back(route(request));
  return out;
}

// Flattens a result into one line, so that a single string comparison checks the kind of ending,
// the attempt and the text together. An error from the claim itself, which has no outcome, becomes
// "claim-failed:" and its text.
std::string describe_with_attempt(const std::expected<ExecutionOutcome, std::string>& result) {
  if (!result) return "claim-failed:" + result.error();
  struct Show {
    std::string operator()(const ExecutionOutcome::Idle&) const { return "idle"; }
    std::string operator()(const ExecutionOutcome::Completed& c) const {
      // A finished run with success set gives "completed:a-1|好了|1"; a failure that was reported to
      // the platform ends in "|0" instead.
      return "completed:" + c.attempt_id + "|" + c.message + "|" + (c.success ? "1" : "0");
    }
    std::string operator()(const ExecutionOutcome::HumanWaitPersisted& h) const {
      return "waiting:" + h.attempt_id;
    }
    std::string operator()(const ExecutionOutcome::Released& r) const {
      // released_reason joins the reason with what became of the release. The expected texts are
      // therefore built as reason plus kReleaseTaken, or reason plus kReleaseRefused and the
      // failure text.
      return "released:" + r.attempt_id + "|" + released_reason(r);
    }
  };
  // Each alternative of the variant needs an overload in Show: a new kind of outcome stops this
  // from compiling until it has a text of its own.
  return std::visit(Show{}, result->value);
}

// googletest builds a new fixture for each test, but the table tests run many cases on one
// fixture. Flags and counters must be reset per case, and the logs, which only grow, are read from
// a remembered position.
class DriverTest : public dravon::test::ScratchDirTest {
 protected:
  // Uses the fixture's own flag. Tests set stop_ while a drive is under way, from the server's
  // handler or from the step, and expect the driver to notice it.
  ExecutionEnvironment environment(const FakeControlPlane& cp) { return environment(cp, stop_); }
  // The same with a stop flag of its own.
  ExecutionEnvironment environment(const FakeControlPlane& cp, const std::atomic<bool>& stop) {
    // Built anew for each drive, so a window or attempt memory that a test swapped in beforehand
    // is the one used. The clock returns the same second on every call. Designated initialisers
    // must stay in the order in which the struct declares its members.
    return ExecutionEnvironment{.tenant_id = "t-1",
                                .control_plane_endpoint = cp.server.base_url(),
                                .workspaces_root = root_,
                                .verifier_factory = verifiers_,
                                .git_program = "git",
                                .capabilities = {"CLAUDE_CODE"},
                                .execution_gate = gate_,
                                .clock = [] { return std::uint64_t{1700000000}; },
                                .stop = stop,
                                .v2_requirement = kV2Unset,
                                .note = notes_.sink(),
                                .stop_window = stop_window_,
                                .attempts = attempts_};
  }

  // The common way to run one claim: the hook only counts its calls, and the driver's diagnostics
  // go to lines_ while the worker's log goes to notes_. Tests that need another hook or stop flag
  // call drive_claim themselves.
  std::expected<ExecutionOutcome, std::string> drive(const FakeControlPlane& cp,
                                                     const AttemptStep& step,
                                                     std::int64_t max_concurrent = 2,
                                                     KeepaliveTiming timing = {}) {
    return drive_claim(
        cp.exchange, "r-1", environment(cp), max_concurrent, 30000, [this] { ++hook_calls_; }, step,
        DriverSettings{timing, lines_.sink()});
  }

  NoVerifiers verifiers_;
  OpenGate gate_;
  std::atomic<bool> stop_{false};
  // Shut by a test as the daemon shuts it when it stops; the stop flag alone ends no request.
  std::shared_ptr<control_plane::RequestWindow> stop_window_ =
      std::make_shared<control_plane::RequestWindow>();
  // Atomic because the hook runs on whichever thread drives the claim, and one test drives from a
  // second thread.
  std::atomic<int> hook_calls_{0};
  // The worker's memory of attempts; none unless a test gives one.
  AttemptMemory* attempts_ = nullptr;
  // Receives what DriverSettings' sink is given, such as the note about an unreadable outbox. It
  // is kept apart from notes_ so that a test can show a line went to one and not to the other.
  Lines lines_;
  // The worker's log.
  Lines notes_;
};

AttemptStep returning(std::expected<ExecutionOutcome, RunFailure> result) {
  // Captures the result by value, so the step can outlive the argument and gives the same answer
  // however often it is called. It also serves tests in which the step is not meant to run at all.
  return [result](const AttemptContext&) { return result; };
}

TEST_F(DriverTest, SettlesEveryEndingOfAClaim) {
  const auto ok = ScriptedResponse::json(200, "{}");
  const auto refused = ScriptedResponse::json(409, R"({"code":"EXECUTION_NOT_STARTABLE"})");
  // Made up of the status and the code in `refused` above; the two have to change together.
  const std::string refused_start_text = "启动确认失败：HTTP 409（EXECUTION_NOT_STARTABLE）";
  // The route of an event report. Despite the variable's name, the cases that expect it send a
  // FAILED event, which the loop at the end checks in the body.
  const std::string completed = "POST attempts/a-1/events";
  struct Case {
    std::string name;
    std::vector<ScriptedResponse> answers;  // in request order
    // Has no effect in the cases that end before the step: those that stop during the claim or
    // have their start refused expect zero hook and step calls.
    std::expected<ExecutionOutcome, RunFailure> step_result;
    bool set_stop_during_claim = false;
    std::string outcome;
    std::vector<std::string> requests;
    // Also the expected number of step calls: the hook and the step either both run once or
    // neither runs.
    int hook_calls;
    std::string failure_code;  // sent in the FAILED event, when one is sent
  };
  const auto done = ExecutionOutcome{ExecutionOutcome::Completed{"a-1", "好了", true}};
  // Holds just the attempt and the reason. The outcome that comes back also tells how the platform
  // answered the release, which the driver adds after sending it.
  const auto step_released = ExecutionOutcome{ExecutionOutcome::Released{"a-1", "租约丢失"}};
  const std::string taken(kReleaseTaken);
  // Answers are used up one per request. In the last case they go to the claim (200), the start
  // (200), a release whose connection is reset, and its repeat (409). That makes two DELETE
  // requests and the "lost, then refused" text, where a single 409 gives the plain "refused" one.
  const std::vector<Case> cases = {
      {"stop flag set while the claim was polling",
       {ScriptedResponse::json(200, std::string(kClaim)), ScriptedResponse::no_content()},
       done,
       true,
       "released:a-1|daemon 正在关闭，已释放刚领取的执行" + taken,
       {"POST leases:claim", kRelease},
       0,
       ""},
      {"start refused is reported as the attempt's failure",
       {ScriptedResponse::json(200, std::string(kClaim)), refused, ok},
       done,
       false,
       "completed:a-1|" + refused_start_text + "|0",
       {"POST leases:claim", "POST leases/a-1:start", completed},
       0,
       "CONTROL_PLANE_UNAVAILABLE"},
      {"the failure report refused too: the lease is released",
       {ScriptedResponse::json(200, std::string(kClaim)), refused, refused,
        ScriptedResponse::no_content()},
       done,
       false,
       "released:a-1|" + refused_start_text + taken,
       {"POST leases:claim", "POST leases/a-1:start", completed, kRelease},
       0,
       "CONTROL_PLANE_UNAVAILABLE"},
      {"an outcome of the step is returned as it is",
       {ScriptedResponse::json(200, std::string(kClaim)), ok},
       done,
       false,
       "completed:a-1|好了|1",
       {"POST leases:claim", "POST leases/a-1:start"},
       1,
       ""},
      {"a step that released is released once",
       {ScriptedResponse::json(200, std::string(kClaim)), ok, ScriptedResponse::no_content()},
       step_released,
       false,
       "released:a-1|租约丢失" + taken,
       {"POST leases:claim", "POST leases/a-1:start", kRelease},
       1,
       ""},
      {"a reportable failure of the step is reported",
       {ScriptedResponse::json(200, std::string(kClaim)), ok, ok},
       std::unexpected(RunFailure::create(codes::kRepositoryCheckoutFailed, "仓库检出超时")),
       false,
       "completed:a-1|仓库检出超时|0",
       {"POST leases:claim", "POST leases/a-1:start", completed},
       1,
       "REPOSITORY_CHECKOUT_FAILED"},
      {"a failure that is not reportable releases",
       {ScriptedResponse::json(200, std::string(kClaim)), ok, ScriptedResponse::no_content()},
       std::unexpected(
           RunFailure::release(codes::kRunnerShutdown, "daemon 正在关闭，已停止启动准备")),
       false,
       "released:a-1|daemon 正在关闭，已停止启动准备" + taken,
       {"POST leases:claim", "POST leases/a-1:start", kRelease},
       1,
       ""},
      {"a refused release does not change the outcome, only says so",
       {ScriptedResponse::json(200, std::string(kClaim)), ok, ScriptedResponse::json(409, "{}")},
       step_released,
       false,
       "released:a-1|租约丢失" + std::string(kReleaseRefused) + "释放租约失败：HTTP 409",
       {"POST leases:claim", "POST leases/a-1:start", kRelease},
       1,
       ""},
      {"a release cut off before its answer, then refused, may have been taken",
       {ScriptedResponse::json(200, std::string(kClaim)), ok, ScriptedResponse::reset(),
        ScriptedResponse::json(409, "{}")},
       step_released,
       false,
       "released:a-1|租约丢失" + std::string(kReleaseLostThenRefused) + "释放租约失败：HTTP 409",
       {"POST leases:claim", "POST leases/a-1:start", kRelease, kRelease},
       1,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so its record of requests starts empty and can be compared
    // whole.
    FakeControlPlane cp;
    stop_ = false;
    hook_calls_ = 0;
    std::size_t next = 0;
    std::mutex mutex;
    cp.server.set_handler([&](const RecordedRequest& request) {
      const std::lock_guard lock(mutex);
      // Set before the claim's answer goes out, so the driver holds a granted lease with the stop
      // already in force and must give it back without starting it.
      if (c.set_stop_during_claim && request.target.ends_with("leases:claim")) stop_ = true;
      // Once the scripted answers are used up, a further request gets 599 and still lands in the
      // server's record, so an unexpected request fails the route comparison.
      return next < c.answers.size() ? c.answers[next++] : ScriptedResponse::json(599, "{}");
    });
    int step_calls = 0;
    const auto result = drive(cp, [&](const AttemptContext& context) {
      ++step_calls;
      // The hook must already have run when the step begins, not merely by the end of the drive.
      EXPECT_EQ(hook_calls_.load(), 1);
      EXPECT_EQ(context.claim.attempt_id, "a-1");
      return c.step_result;
    });
    EXPECT_EQ(describe_with_attempt(result), c.outcome);
    const auto requests = cp.server.requests();
    // The lists contain no renewal. That holds as long as the default keep-alive timing lets none
    // fall due while a case runs.
    EXPECT_EQ(routes(requests), c.requests);
    EXPECT_EQ(hook_calls_.load(), c.hook_calls);
    EXPECT_EQ(step_calls, c.hook_calls);
    // Checks whichever event reports were sent. In cases without one the loop compares nothing,
    // which is why their failure_code can stay blank.
    for (const auto& request : requests) {
      if (!request.target.ends_with("/events")) continue;
      const auto body = json::parse(request.body);
      ASSERT_TRUE(body.has_value());
      EXPECT_EQ((*body)["event"]["kind"], "FAILED");
      EXPECT_EQ((*body)["event"]["failure"]["code"], c.failure_code);
    }
  }
}

TEST_F(DriverTest, ClaimFailureTextIsReturnedUnchanged) {
  FakeControlPlane cp;
  const auto answer = ScriptedResponse::json(403, R"({"code":"RUNNER_DISABLED","detail":"停用"})");
  cp.server.enqueue(answer);
  cp.server.enqueue(answer);
  // Asks for the claim through the client directly, to get the failure text the driver is then
  // expected to pass on. The test thus follows the client's wording instead of repeating it.
  const auto direct = cp.client.claim_wait(1, {}, 0);
  ASSERT_FALSE(direct.has_value());
  const auto result = drive(cp, returning(ExecutionOutcome{}));
  EXPECT_EQ(describe_with_attempt(result), "claim-failed:" + direct.error().text);
  // One request from the direct call and one from the driver: a claim refused with 403 is not
  // tried again within the drive.
  EXPECT_EQ(cp.server.requests().size(), 2u);
  EXPECT_EQ(hook_calls_.load(), 0);
}

// What the daemon's stop window ends: a claim still out brings nothing (nor a failure to back off
// from) and leaves one line in the worker's log, as whatever lease it may have brought is left to
// expire; a start confirmation still out is given up for a release, tried no more and reported
// nowhere, whatever the platform did with it. A claim answered as the stop comes, or none sent,
// leaves no line.
TEST_F(DriverTest, TheStopWindowEndsTheClaimAndTheStartStillOut) {
  struct Case {
    std::string name;
    // The request the platform holds, cuts off or answers as the stop comes; empty: the runner
    // stopped before the claim.
    std::string held_route;
    ScriptedResponse answer;
    std::string outcome;
    std::vector<std::string> requests;
    std::vector<std::string> notes;
    // The answer goes out as the stop comes and is read within the window's grace, as a worker
    // grants one; otherwise the window shuts at once.
    bool answered = false;
  };
  // The start was cut short by the stop, yet the lease had been granted, so the outcome is a
  // release with the stopping reason, and the platform took it back.
  const std::string stopped_release =
      "released:a-1|" + std::string(kStoppingAfterClaim) + std::string(kReleaseTaken);
  const std::vector<std::string> cut{std::string(kClaimCutAtStop)};
  // Held, cut off and half answered are three ways for a request to have no usable answer. For a
  // claim they end idle with one log line, for a start in a release. The two claims answered in
  // full, busy or empty, end idle without a line.
  const std::vector<Case> cases = {
      {"a claim held",
       "leases:claim",
       ScriptedResponse::never_answer(),
       "idle",
       {"POST leases:claim"},
       cut},
      {"a claim cut off",
       "leases:claim",
       ScriptedResponse::reset(),
       "idle",
       {"POST leases:claim"},
       cut},
      {"a claim half answered",
       "leases:claim",
       ScriptedResponse::stall_after("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a"),
       "idle",
       {"POST leases:claim"},
       cut},
      {"a claim answered busy",
       "leases:claim",
       ScriptedResponse::json(503, R"({"code":"BUSY"})"),
       "idle",
       {"POST leases:claim"},
       {},
       true},
      {"a claim answered empty",
       "leases:claim",
       ScriptedResponse::json(200, "null"),
       "idle",
       {"POST leases:claim"},
       {},
       true},
      {"stopped before the claim", "", ScriptedResponse::never_answer(), "idle", {}, {}},
      {"a start held",
       ":start",
       ScriptedResponse::never_answer(),
       stopped_release,
       {"POST leases:claim", "POST leases/a-1:start", kRelease},
       {}},
      {"a start cut off",
       ":start",
       ScriptedResponse::reset(),
       stopped_release,
       {"POST leases:claim", "POST leases/a-1:start", kRelease},
       {}},
      {"a start half answered",
       ":start",
       ScriptedResponse::stall_after("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a"),
       stopped_release,
       {"POST leases:claim", "POST leases/a-1:start", kRelease},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeControlPlane cp;
    stop_ = false;
    hook_calls_ = 0;
    // The previous case shut its window or put an end time on it, so each case starts with a fresh
    // one. drive() picks it up through environment().
    stop_window_ = std::make_shared<control_plane::RequestWindow>();
    // The handler holds its own share of the window, so it works on this case's window whatever
    // the fixture member points to later.
    const auto window = stop_window_;
    if (c.held_route.empty()) {
      stop_ = true;
      window->shut();
    }
    cp.server.set_handler([&, window](const RecordedRequest& request) {
      // The check for an empty route is needed: every string ends with the empty string, so
      // without it the case stopped before its claim would match any request.
      if (!c.held_route.empty() && request.target.ends_with(c.held_route)) {
        // The flag goes first. Once the window shuts, the driver may wake from its request at any
        // moment, and it must find the stop already set to treat the cut as a stop and not as a
        // failure.
        stop_ = true;
        if (c.answered) {
          // Gives the window an end in the future instead of shutting it, so the answer returned
          // below can still be read although the runner is stopping.
          window->end_by(std::chrono::steady_clock::now() + testing::kPatience);
        } else {
          window->shut();
        }
        return c.answer;
      }
      if (request.target.ends_with("leases:claim")) {
        return ScriptedResponse::json(200, std::string(kClaim));
      }
      // Reached for the requests around the held one: the start gets 200 and the release 204,
      // which the driver counts as taken.
      return request.method == "DELETE" ? ScriptedResponse::no_content()
                                        : ScriptedResponse::json(200, "{}");
    });
    // notes_ collects over all cases, so only the lines after this position belong to the present
    // one.
    const std::size_t notes_before = notes_.copy().size();
    const auto result = drive(cp, returning(ExecutionOutcome{}));
    EXPECT_EQ(describe_with_attempt(result), c.outcome);
    EXPECT_EQ(routes(cp.server.requests()), c.requests);
    // No case gets as far as the hook, because each ends at the latest with the start unconfirmed.
    EXPECT_EQ(hook_calls_.load(), 0);
    const auto notes = notes_.copy();
    EXPECT_EQ(std::vector<std::string>(notes.begin() + static_cast<std::ptrdiff_t>(notes_before),
                                       notes.end()),
              c.notes);
  }
}

// A release that fails at once goes out again within what is left of its wait; the outcome says
// whether the platform took the lease back, refused it, refused a repeat of a try whose answer was
// lost, or never answered, and why.
TEST_F(DriverTest, AReleaseThatFailsAtOnceGoesOutAgainWithinItsWait) {
  using Answer = ExecutionOutcome::ReleaseAnswer;
  struct Case {
    std::string name;
    bool stopping;
    std::vector<ScriptedResponse> answers;  // to the release, in order, the last one again after
    // A range, since the number of repeats is fixed only where some answer ends the release. Cut
    // off throughout, it goes out again as often as its wait allows: at least 2 tries, with no
    // upper limit.
    std::size_t fewest_tries;
    std::size_t most_tries;
    Answer answer;
    std::string failure;  // empty: any text
  };
  // What counts is whether any earlier try went unanswered. Closed, 503, 409 gives
  // kLostThenRefused, as the first try may have taken effect; 503, 409 gives kRefused, as the
  // platform answered both. A 503 leads to another try, a 409 ends the release at once.
  const std::vector<Case> cases = {
      {"taken at once", false, {ScriptedResponse::no_content()}, 1, 1, Answer::kTaken, ""},
      {"cut off twice, then taken",
       true,
       {ScriptedResponse::reset(), ScriptedResponse::close_without_answer(),
        ScriptedResponse::no_content()},
       3,
       3,
       Answer::kTaken,
       ""},
      {"busy, then taken",
       false,
       {ScriptedResponse::json(503, R"({"code":"BUSY"})"), ScriptedResponse::no_content()},
       2,
       2,
       Answer::kTaken,
       ""},
      {"refused",
       true,
       {ScriptedResponse::json(409, "{}")},
       1,
       1,
       Answer::kRefused,
       "释放租约失败：HTTP 409"},
      {"cut off, then refused",
       true,
       {ScriptedResponse::reset(), ScriptedResponse::json(409, "{}")},
       2,
       2,
       Answer::kLostThenRefused,
       "释放租约失败：HTTP 409"},
      {"closed without an answer, busy, then refused",
       false,
       {ScriptedResponse::close_without_answer(), ScriptedResponse::json(503, R"({"code":"BUSY"})"),
        ScriptedResponse::json(409, "{}")},
       3,
       3,
       Answer::kLostThenRefused,
       "释放租约失败：HTTP 409"},
      {"busy, then refused: every try was answered",
       false,
       {ScriptedResponse::json(503, R"({"code":"BUSY"})"), ScriptedResponse::json(409, "{}")},
       2,
       2,
       Answer::kRefused,
       "释放租约失败：HTTP 409"},
      {"cut off throughout a stopping release's wait",
       true,
       {ScriptedResponse::reset()},
       2,
       SIZE_MAX,
       Answer::kUnanswered,
       ""},
      {"held through a stopping release's wait",
       true,
       {ScriptedResponse::never_answer()},
       1,
       1,
       Answer::kUnanswered,
       std::string(
           http_client_transport::code(http_client_transport::TransportFailure::RequestTimeout))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeControlPlane cp;
    stop_ = false;
    std::size_t next = 0;
    std::mutex mutex;
    cp.server.set_handler([&](const RecordedRequest& request) {
      if (request.target.ends_with("leases:claim")) {
        return ScriptedResponse::json(200, std::string(kClaim));
      }
      if (request.method != "DELETE") return ScriptedResponse::json(200, "{}");
      const std::lock_guard lock(mutex);
      // Repeats the last answer once the list is used up. With three answers the indexes run 0, 1,
      // 2, 2 and so on; with the single reset they stay at 0, which cuts off every try.
      return c.answers[std::min(next++, c.answers.size() - 1)];
    });
    const auto result = drive(cp, [&](const AttemptContext&) {
      // Set inside the step, so claim and start have gone through normally and only the release
      // runs under the stop.
      if (c.stopping) stop_ = true;
      return ExecutionOutcome{ExecutionOutcome::Released{"a-1", "租约丢失"}};
    });
    ASSERT_TRUE(result.has_value());
    const auto* released = std::get_if<ExecutionOutcome::Released>(&result->value);
    ASSERT_NE(released, nullptr) << describe_with_attempt(result);
    EXPECT_EQ(released->reason, "租约丢失");
    // The kind of answer is checked as a value here, apart from its text, and the reason above
    // must stay as the step gave it.
    EXPECT_EQ(released->release, c.answer);
    if (c.answer == Answer::kTaken) {
      EXPECT_EQ(released->release_failure, "");
    } else if (c.failure.empty()) {
      // The text of a cut connection can vary with the way it was cut, so it only has to say
      // something.
      EXPECT_NE(released->release_failure, "");
    } else {
      EXPECT_EQ(released->release_failure, c.failure);
    }
    std::size_t tries = 0;
    for (const auto& request : cp.server.requests()) {
      if (request.method == "DELETE") {
        // A repeat has to be the same request, with the same fence and concurrency, as the first
        // try.
        EXPECT_EQ(route(request), kRelease);
        ++tries;
      }
    }
    EXPECT_GE(tries, c.fewest_tries);
    EXPECT_LE(tries, c.most_tries);
  }
}

// An empty claim, and only an empty claim, sends the usage still waiting in the outbox.
TEST_F(DriverTest, AnEmptyClaimReplaysTheOutbox) {
  FakeControlPlane cp;
  // Opened on the same directory, tenant and runner as the environment uses, so the driver finds
  // this entry as left over from earlier work.
  const auto spool = usage_spool::UsageSpool::create(root_, "t-1", "r-1");
  // Usage of another attempt, a-0, so what is sent later can come only from the outbox and not
  // from the run of a-1.
  ASSERT_TRUE(spool.persist("a-0", 3, "CLAUDE_CODE", {"ev-1", "m", 1, 2, 3, 4, 5, 6}).has_value());
  cp.server.enqueue(ScriptedResponse::json(200, std::string(kClaim)));
  cp.server.enqueue(ScriptedResponse::json(200, "{}"));  // start
  auto result = drive(cp, returning(ExecutionOutcome{ExecutionOutcome::HumanWaitPersisted{"a-1"}}));
  EXPECT_EQ(describe_with_attempt(result), "waiting:a-1");
  // The whole list, with no "POST usage": a claim that brings work leaves the outbox alone.
  EXPECT_EQ(routes(cp.server.requests()),
            (std::vector<std::string>{"POST leases:claim", "POST leases/a-1:start"}));

  // The body null is the empty claim. The answer queued after it is for the usage request that the
  // empty claim sets off.
  cp.server.enqueue(ScriptedResponse::json(200, "null"));
  cp.server.enqueue(ScriptedResponse::json(200, R"({"pricingStatus":"PRICED"})"));
  result = drive(cp, returning(ExecutionOutcome{}));
  EXPECT_EQ(describe_with_attempt(result), "idle");
  EXPECT_EQ(route(cp.server.requests().back()), "POST usage");
  // Once the platform has accepted the usage its file is gone, so the next empty claim does not
  // send it again.
  EXPECT_FALSE(std::filesystem::exists(spool.path("ev-1")));

  // A replay that cannot read the outbox is noted; the claim is still idle.
  std::filesystem::remove_all(spool.directory());
  // Puts a plain file where the directory was, so that listing the outbox fails.
  testing::write_file(spool.directory(), "not a directory");
  cp.server.enqueue(ScriptedResponse::json(200, "null"));
  result = drive(cp, returning(ExecutionOutcome{}));
  EXPECT_EQ(describe_with_attempt(result), "idle");
  // The only line of the whole test, so the two drives before it, including the successful replay,
  // wrote none.
  EXPECT_EQ(lines_.copy(), std::vector<std::string>{"用量补传保留待核对事实：无法读取用量发件箱"});
}

TEST_F(DriverTest, MaximumConcurrencyBelowOneIsSentAsOne) {
  // Sent as 1, 1 and 3: zero and negative values are raised to one, and larger ones pass
  // unchanged.
  for (const std::int64_t asked : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{3}}) {
    SCOPED_TRACE(asked);
    FakeControlPlane cp;
    cp.server.enqueue(ScriptedResponse::json(200, "null"));
    ASSERT_EQ(describe_with_attempt(drive(cp, returning(ExecutionOutcome{}), asked)), "idle");
    const auto body = json::parse(cp.server.requests().at(0).body);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*body)["maxConcurrent"], std::max<std::int64_t>(asked, 1));
  }
}

// The hook frees the daemon's claim slot: only once the lease is already being kept alive.
TEST_F(DriverTest, TheHookRunsOnceTheKeepAliveRuns) {
  FakeControlPlane cp;
  cp.server.set_handler([](const RecordedRequest& request) {
    return request.target.ends_with("leases:claim")
               ? ScriptedResponse::json(200, std::string(kClaim))
               : ScriptedResponse::json(200, "{}");
  });
  bool renewal_seen_by_hook = false;
  const auto result = drive_claim(
      cp.exchange, "r-1", environment(cp), 1, 0,
      [&] {
        ++hook_calls_;
        // The driver waits in this hook, so a third request, after claim and start, can come only
        // from a keep-alive already running on its own. Were the hook called first, the wait would
        // end without one and leave the flag false.
        renewal_seen_by_hook = cp.server.wait_for_requests(3);
      },
      returning(ExecutionOutcome{ExecutionOutcome::Completed{"a-1", "好了", true}}),
      DriverSettings{KeepaliveTiming{.renewal_interval = 5ms}, lines_.sink()});
  EXPECT_EQ(describe_with_attempt(result), "completed:a-1|好了|1");
  EXPECT_EQ(hook_calls_.load(), 1);
  EXPECT_TRUE(renewal_seen_by_hook);
  // Shows that the third request was a renewal and not something else that happened to arrive.
  EXPECT_EQ(route(cp.server.requests().at(2)), "POST leases/a-1:keepalive");
}

// A claim answer naming the attempt that runs already, under its fence or a later one, even as the
// runner stops: nothing is sent for it (no start, and no release, which would end the running
// lease), neither its step nor its hook runs, and the worker's log says why; the running attempt
// ends as it would have. Once it has ended its attempt may run again.
TEST_F(DriverTest, AnAnswerNamingARunningAttemptStartsNothing) {
  FakeControlPlane cp;
  std::mutex mutex;
  std::deque<std::string> answers{std::string(kClaim)};
  // Points at the stop flag of the case being run, or is null when the claim should not stop
  // anything. The mutex guards it together with the queue, since the handler reads both.
  std::atomic<bool>* stop_at_claim = nullptr;
  cp.server.set_handler([&](const RecordedRequest& request) {
    if (!request.target.ends_with("leases:claim")) return ScriptedResponse::json(200, "{}");
    const std::lock_guard lock(mutex);
    if (stop_at_claim != nullptr) *stop_at_claim = true;
    // The queue must not be empty here, so each drive in this test needs its answer queued
    // beforehand.
    std::string answer = std::move(answers.front());
    answers.pop_front();
    return ScriptedResponse::json(200, answer);
  });
  // Other than the running lease's renewals, which come as they fall due.
  const auto sent_since = [&](std::size_t from) {
    // `from` counts raw requests, renewals included, so the older part is cut off first and
    // renewals are removed only from the rest. The other way round the position would be wrong.
    auto sent = routes(cp.server.requests());
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(from));
    std::erase(sent, std::string("POST leases/a-1:keepalive"));
    return sent;
  };
  std::atomic<int> steps{0};
  std::atomic<bool> go_on{false};
  // Keeps the first attempt running until go_on is set. The later drives get the same step, so if
  // one of them did start the attempt, `steps` would rise above 1.
  const AttemptStep waiting =
      [&](const AttemptContext&) -> std::expected<ExecutionOutcome, RunFailure> {
    ++steps;
    (void)testing::eventually([&] { return go_on.load(); });
    return ExecutionOutcome{ExecutionOutcome::Completed{"a-1", "好了", true}};
  };
  std::expected<ExecutionOutcome, std::string> first = std::unexpected("not ended");
  // Writes `first` from its own thread, so that variable may be read only after the join.
  // attempts_ stays null in this test: the running attempt is recognised without a memory from the
  // fixture.
  std::jthread running([&] { first = drive(cp, waiting); });
  // Waits until the step is inside the attempt. Before that, a second answer could arrive ahead of
  // the first and become the running one itself.
  ASSERT_TRUE(testing::eventually([&] { return steps.load() == 1; }));

  struct Case {
    std::string name;
    std::string answer;
    bool stopping;
    std::string note;
  };
  const std::string end(kAlreadyRunningEnd);
  const std::vector<Case> cases = {
      {"the same answer again", std::string(kClaim), false,
       "认领应答给出的执行 a-1（租约令牌 7）已在本机运行（租约令牌 7）" + end},
      {"a later fence",
       R"({"attemptId":"a-1","fencingToken":8,"signedManifest":"m","provider":"CLAUDE_CODE"})",
       false, "认领应答给出的执行 a-1（租约令牌 8）已在本机运行（租约令牌 7）" + end},
      {"the runner stopping as it came", std::string(kClaim), true,
       "认领应答给出的执行 a-1（租约令牌 7）已在本机运行（租约令牌 7）" + end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A flag for this drive alone. Setting stop_ would also stop the attempt still running in the
    // other thread, which has to end normally.
    std::atomic<bool> stop{false};
    {
      const std::lock_guard lock(mutex);
      answers.push_back(c.answer);
      stop_at_claim = c.stopping ? &stop : nullptr;
    }
    const std::size_t sent = cp.server.requests().size();
    const std::size_t noted = notes_.copy().size();
    // Counted apart from hook_calls_, which at the end must show exactly the one call of the first
    // drive.
    int hooks = 0;
    const auto result = drive_claim(
        cp.exchange, "r-1", environment(cp, stop), 2, 0, [&] { ++hooks; }, waiting,
        DriverSettings{{}, lines_.sink()});
    EXPECT_EQ(describe_with_attempt(result), "idle");
    EXPECT_EQ(sent_since(sent), std::vector<std::string>{"POST leases:claim"});
    EXPECT_EQ(hooks, 0);
    EXPECT_EQ(steps.load(), 1);
    const auto notes = notes_.copy();
    // The line names both fences, the answer's first and the running lease's second: for the later
    // fence that is 8 and then 7.
    EXPECT_EQ(
        std::vector<std::string>(notes.begin() + static_cast<std::ptrdiff_t>(noted), notes.end()),
        std::vector<std::string>{c.note});
  }
  {
    const std::lock_guard lock(mutex);
    // The pointer may still lead to the last case's flag, which is gone with its loop iteration,
    // so it is cleared before another claim is answered.
    stop_at_claim = nullptr;
  }

  go_on = true;
  running.join();
  EXPECT_EQ(describe_with_attempt(first), "completed:a-1|好了|1");
  EXPECT_EQ(hook_calls_.load(), 1);
  const auto all = sent_since(0);
  // Counted over the whole test so far: four claims were answered with a-1, but one start was
  // sent.
  EXPECT_EQ(std::count(all.begin(), all.end(), "POST leases/a-1:start"), 1);
  EXPECT_TRUE(lines_.copy().empty());

  {
    const std::lock_guard lock(mutex);
    // The same fence 7 runs again here because no attempt memory is in use. With one, the same
    // answer is turned down, as the tests on settled attempts show.
    answers.push_back(std::string(kClaim));
  }
  const std::size_t sent = cp.server.requests().size();
  EXPECT_EQ(describe_with_attempt(drive(cp, waiting)), "completed:a-1|好了|1");
  EXPECT_EQ(sent_since(sent),
            (std::vector<std::string>{"POST leases:claim", "POST leases/a-1:start"}));
}

// The claim answer granting a-1 under `fence`.
std::string claim_of_a1(std::uint64_t fence) {
  // For fence 7 this is the same text as kClaim.
  return R"({"attemptId":"a-1","fencingToken":)" + std::to_string(fence) +
         R"(,"signedManifest":"m","provider":"CLAUDE_CODE"})";
}

// A fake control plane that answers claims from a queue, and every other request with 200 {}.
struct QueuedClaims {
  FakeControlPlane cp;
  std::mutex mutex;
  std::deque<std::string> answers;

  QueuedClaims() {
    // The handler keeps a pointer to this object, so it has to stay where it was built; the mutex
    // member already prevents copying and moving.
    cp.server.set_handler([this](const RecordedRequest& request) {
      if (!request.target.ends_with("leases:claim")) return ScriptedResponse::json(200, "{}");
      const std::lock_guard lock(mutex);
      // With no claim queued the answer is 204, so an extra claim does not touch an empty queue.
      if (answers.empty()) return ScriptedResponse::no_content();
      std::string answer = std::move(answers.front());
      answers.pop_front();
      return ScriptedResponse::json(200, answer);
    });
  }
  void answer(std::string text) {
    const std::lock_guard lock(mutex);
    answers.push_back(std::move(text));
  }
  // The requests sent from the `from`th on.
  std::vector<std::string> sent_since(std::size_t from) const {
    // Unlike the helper in the test above, this one leaves renewals in, so it suits runs too short
    // for one to fall due.
    auto sent = routes(cp.server.requests());
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(from));
    return sent;
  }
};

// Once a-1 is settled here, however its run ended, an answer naming it again under the settled
// fence or an earlier one, to this worker or to the next of its installation (which knows it from
// the record on disk), sends nothing but the claim (no start, report, release or usage), runs
// no step, takes no slot and says why in one line; a later fence, a new lease, runs as any.
TEST_F(DriverTest, AnAnswerNamingASettledAttemptStartsNothingUnlessItsFenceIsLater) {
  const auto done = ExecutionOutcome{ExecutionOutcome::Completed{"a-1", "好了", true}};
  struct Case {
    std::string name;
    std::expected<ExecutionOutcome, RunFailure> step_result;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"completed", done, "completed:a-1|好了|1"},
      {"given back", ExecutionOutcome{ExecutionOutcome::Released{"a-1", "租约丢失"}},
       "released:a-1|租约丢失" + std::string(kReleaseTaken)},
      {"failed and reported",
       std::unexpected(RunFailure::create(codes::kRepositoryCheckoutFailed, "仓库检出超时")),
       "completed:a-1|仓库检出超时|0"},
  };
  const std::string end(kAlreadySettledEnd);
  const std::vector<std::string> no_lines;
  for (const Case& c : cases) {
    for (const bool next_worker : {false, true}) {
      SCOPED_TRACE(c.name + (next_worker ? ", next worker" : ", same worker"));
      // Each round ends by settling fence 8, which the record keeps. Left in place, that record
      // would make the next round's first claim, under fence 7, look settled already.
      std::filesystem::remove(root_ / kSettledAttemptsFile);
      Lines record_lines;
      auto memory = std::make_unique<AttemptMemory>();
      memory->keep_on_disk(root_, record_lines.sink());
      // The fixture holds a plain pointer and the memory belongs to this loop, so the pointer must
      // be set again whenever the memory is replaced.
      attempts_ = memory.get();
      hook_calls_ = 0;
      QueuedClaims platform;
      int steps = 0;
      const AttemptStep step = [&](const AttemptContext&) {
        ++steps;
        return c.step_result;
      };
      platform.answer(claim_of_a1(7));
      EXPECT_EQ(describe_with_attempt(drive(platform.cp, step)), c.outcome);
      ASSERT_EQ(steps, 1);
      if (next_worker) {
        // A later worker of the installation knows the attempt from the record alone.
        memory = std::make_unique<AttemptMemory>();
        memory->keep_on_disk(root_, record_lines.sink());
        attempts_ = memory.get();
      }
      // Neither writing the record nor reading it back had anything to report.
      EXPECT_EQ(record_lines.copy(), no_lines);

      const std::size_t noted = notes_.copy().size();
      // With 7 settled, both 7 and 6 are turned down. The second log line still names 7 as the
      // settled fence: the lower one did not replace it.
      for (const std::uint64_t fence : {7, 6}) {
        platform.answer(claim_of_a1(fence));
        const std::size_t sent = platform.cp.server.requests().size();
        EXPECT_EQ(describe_with_attempt(drive(platform.cp, step)), "idle");
        EXPECT_EQ(platform.sent_since(sent), std::vector<std::string>{"POST leases:claim"});
      }
      EXPECT_EQ(steps, 1);
      // Still the one call from the first run, so the answers turned down took no claim slot.
      EXPECT_EQ(hook_calls_.load(), 1);
      const auto notes = notes_.copy();
      EXPECT_EQ(
          std::vector<std::string>(notes.begin() + static_cast<std::ptrdiff_t>(noted), notes.end()),
          (std::vector<std::string>{
              "认领应答给出的执行 a-1（租约令牌 7）已在本机结束（租约令牌 7）" + end,
              "认领应答给出的执行 a-1（租约令牌 6）已在本机结束（租约令牌 7）" + end}));

      platform.answer(claim_of_a1(8));
      const std::size_t sent = platform.cp.server.requests().size();
      (void)drive(platform.cp, step);
      EXPECT_EQ(steps, 2);
      // The request after the claim is the start, which shows that fence 8 passed the check
      // against the settled 7.
      EXPECT_EQ(platform.sent_since(sent).at(1), "POST leases/a-1:start");
    }
  }
  // The memory it pointed to went away with the loop iteration.
  attempts_ = nullptr;
}

// The lease an earlier worker of the installation was running when it ended (its run mark found
// as this one started) is given back unrun: nothing is sent for it but its release, and a repeat
// then sends nothing at all. An older lease of the attempt sends nothing either; a later one runs.
TEST_F(DriverTest, TheLeaseAnEarlierWorkerWasRunningIsGivenBackUnrun) {
  AttemptMemory memory;
  // The marks are given out of order on purpose: 5, 7, 6. The cases below expect 7 to count, so
  // the highest fence wins and a lower one arriving later does not replace it.
  memory.left_by_earlier_worker("a-1", 5);
  memory.left_by_earlier_worker("a-1", 7);
  memory.left_by_earlier_worker("a-1", 6);
  attempts_ = &memory;
  QueuedClaims platform;
  int steps = 0;
  const AttemptStep step =
      [&](const AttemptContext&) -> std::expected<ExecutionOutcome, RunFailure> {
    ++steps;
    return ExecutionOutcome{ExecutionOutcome::Completed{"a-1", "好了", true}};
  };
  const std::string prefix = "认领应答给出的执行 a-1（租约令牌 ";
  struct Case {
    std::uint64_t fence;
    std::vector<std::string> sent;
    std::string note;
  };
  // The order matters, as the memory carries over. Fence 6 is older than the 7 left behind and
  // sends only the claim. The first 7 is released, which settles it, so the second 7 gets the line
  // for a settled attempt and no release.
  const std::vector<Case> cases = {
      {6,
       {"POST leases:claim"},
       prefix + "6）" + std::string(kEarlierWorkerRan) + "7" + std::string(kEarlierWorkerEnd)},
      {7,
       {"POST leases:claim", kRelease},
       prefix + "7）" + std::string(kEarlierWorkerSameFence) + std::string(kReleaseTaken)},
      {7,
       {"POST leases:claim"},
       prefix + "7）已在本机结束（租约令牌 7）" + std::string(kAlreadySettledEnd)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fence);
    platform.answer(claim_of_a1(c.fence));
    const std::size_t sent = platform.cp.server.requests().size();
    const std::size_t noted = notes_.copy().size();
    EXPECT_EQ(describe_with_attempt(drive(platform.cp, step)), "idle");
    EXPECT_EQ(platform.sent_since(sent), c.sent);
    const auto notes = notes_.copy();
    EXPECT_EQ(
        std::vector<std::string>(notes.begin() + static_cast<std::ptrdiff_t>(noted), notes.end()),
        std::vector<std::string>{c.note});
  }
  EXPECT_EQ(steps, 0);
  // None of the three answers took a slot; the later lease below is the first to run the hook.
  EXPECT_EQ(hook_calls_.load(), 0);

  platform.answer(claim_of_a1(8));
  const std::size_t sent = platform.cp.server.requests().size();
  EXPECT_EQ(describe_with_attempt(drive(platform.cp, step)), "completed:a-1|好了|1");
  EXPECT_EQ(platform.sent_since(sent).at(1), "POST leases/a-1:start");
  EXPECT_EQ(steps, 1);
  // The memory is local to this test and the fixture outlives it.
  attempts_ = nullptr;
}

// ---- The keep-alive on its own ----

constexpr KeepaliveTiming kShort{
    .renewal_interval = 20ms, .retry_interval = 10ms, .give_up_window = 120ms};

TEST(LeaseKeepalive, RetryableFailuresRetryUntilTheWindowSinceTheStartHasPassed) {
  // A window wide enough for several tries even when each request takes most of a second on a
  // loaded machine; where a busier one left no time for a retry, the window doubles.
  for (std::chrono::seconds window = 3s;; window *= 2) {
    SCOPED_TRACE(window.count());
    FakeControlPlane cp;
    cp.server.set_handler(
        [](const RecordedRequest&) { return ScriptedResponse::json(503, R"({"code":"BUSY"})"); });
    AttemptStop local_stop;
    std::atomic<bool> runner_stop{false};
    LeaseKeepaliveState state;
    Lines lines;
    KeepaliveTiming timing = kShort;
    timing.give_up_window = window;
    const auto started = std::chrono::steady_clock::now();
    // Runs on the test's own thread and returns only when it gives up, so everything below reads
    // finished state.
    keep_lease_alive(cp.client, "a-1", 7, local_stop, runner_stop, state, timing, lines.sink());
    EXPECT_GE(std::chrono::steady_clock::now() - started, timing.give_up_window);

    const auto requests = cp.server.requests();
    const auto written = lines.copy();
    // No line means that no retry was announced within the window, so there is nothing to check
    // yet. At 48 seconds this no longer applies and the assertion below fails instead.
    if (written.empty() && window < 48s) continue;
    ASSERT_GE(written.size(), 1u);
    // Each retry is announced by one line before it goes out, while the last try ends in the
    // failure and writes none: three lines mean four requests.
    EXPECT_EQ(requests.size(), written.size() + 1);
    for (const auto& request : requests) EXPECT_EQ(route(request), "POST leases/a-1:keepalive");
    const auto failure_text = state.failure();
    ASSERT_TRUE(failure_text.has_value());
    EXPECT_TRUE(failure_text->starts_with("续约超过安全窗口仍未确认：")) << *failure_text;
    // The part after the prefix is the client's own text for the failed renewal. Each retry line
    // must carry the same text, so it is taken from here rather than written out again.
    const std::string renewal_text =
        failure_text->substr(std::string("续约超过安全窗口仍未确认：").size());
    for (const auto& line : written) {
      const auto parsed = json::parse(line);
      ASSERT_TRUE(parsed.has_value()) << line;
      EXPECT_EQ((*parsed)["attemptId"], "a-1");
      EXPECT_EQ((*parsed)["code"], "EXECUTION_RENEW_RETRY");
      EXPECT_EQ((*parsed)["message"], "独立续租暂时失败，将在安全窗口内重试：" + renewal_text);
    }
    return;
  }
}

TEST(LeaseKeepalive, ARefusedRenewalEndsAfterOneTryAndStopsThePreparation) {
  FakeControlPlane cp;
  cp.server.set_handler([](const RecordedRequest&) {
    return ScriptedResponse::json(409, R"({"code":"EXECUTION_STALE_FENCE"})");
  });
  AttemptStop local_stop;
  std::atomic<bool> runner_stop{false};
  LeaseKeepaliveState state;
  Lines lines;
  // With no failure recorded and no stop, preparation may go on. This is the state that the
  // refusal below has to change.
  EXPECT_TRUE(require_preparation_active(state, runner_stop).has_value());
  keep_lease_alive(cp.client, "a-1", 7, local_stop, runner_stop, state, kShort, lines.sink());
  EXPECT_EQ(cp.server.requests().size(), 1u);
  // A retry line belongs to failures worth retrying. A 409 ends the keep-alive through its state
  // alone.
  EXPECT_TRUE(lines.copy().empty());
  const auto failure_text = lease_keepalive_failure(state);
  ASSERT_TRUE(failure_text.has_value());
  EXPECT_EQ(*failure_text, "独立续租被服务端拒绝：续约失败：HTTP 409（EXECUTION_STALE_FENCE）");

  const auto blocked = require_preparation_active(state, runner_stop);
  ASSERT_FALSE(blocked.has_value());
  // The failure is of the kind that releases the lease rather than reporting the attempt as
  // failed, and it carries the keep-alive's text unchanged.
  EXPECT_EQ(blocked.error(), RunFailure::release(codes::kControlPlaneUnavailable, *failure_text));
  runner_stop = true;  // stopping the runner is said first
  EXPECT_EQ(require_preparation_active(state, runner_stop).error(),
            RunFailure::release(codes::kRunnerShutdown, "daemon 正在关闭，已停止启动准备"));
}

TEST(LeaseKeepalive, AnAttemptEndingBetweenRenewalsStopsItAtOnce) {
  FakeControlPlane cp;
  cp.server.set_handler([](const RecordedRequest&) { return ScriptedResponse::json(200, "{}"); });
  std::atomic<bool> runner_stop{false};
  LeaseKeepaliveState state;
  {
    // Declared before the thread that uses it, so at the end of the block the thread is joined
    // first and the stop is destroyed after it.
    AttemptStop local_stop;
    std::jthread keepalive([&] {
      keep_lease_alive(cp.client, "a-1", 7, local_stop, runner_stop, state,
                       KeepaliveTiming{.renewal_interval = 300ms});
    });
    ASSERT_TRUE(cp.server.wait_for_requests(1));
    // Needed before the block ends: the jthread's destructor waits for the thread, and its own
    // stop request does not reach this lambda, which takes no stop token.
    local_stop.set();
  }
  // A loaded machine may let one more renewal fall due before the stop; none follows the join.
  const std::size_t renewals = cp.server.requests().size();
  EXPECT_GE(renewals, 1u);
  EXPECT_FALSE(state.failure().has_value());

  // The thread sleeps until its next renewal, a minute away, and still ends with its attempt.
  {
    // A new stop, since the first one is already set and would end the keep-alive before it could
    // sleep.
    AttemptStop local_stop;
    const auto started = std::chrono::steady_clock::now();
    std::jthread keepalive([&] {
      keep_lease_alive(cp.client, "a-1", 7, local_stop, runner_stop, state,
                       KeepaliveTiming{.renewal_interval = 60s});
    });
    local_stop.set();
    // Joined by hand so that the time below covers the end of the thread. Thirty seconds leaves a
    // slow machine plenty of room and is still half the renewal interval.
    keepalive.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }
  // The second keep-alive was stopped long before its first renewal, so it added no request.
  EXPECT_EQ(cp.server.requests().size(), renewals);
}

// A stopping runner renews nothing more: stopped before the thread starts, it ends at once; stopped
// while it sleeps, it ends when the renewal falls due, without sending it.
TEST(LeaseKeepalive, AStoppingRunnerRenewsNothingMore) {
  FakeControlPlane cp;
  std::atomic<bool> runner_stop{false};
  // The runner stops while the first renewal is answered, so the keep-alive sleeps stopped
  // however slowly this test's own thread is scheduled.
  cp.server.set_handler([&runner_stop](const RecordedRequest&) {
    runner_stop = true;
    return ScriptedResponse::json(200, "{}");
  });
  LeaseKeepaliveState state;
  const KeepaliveTiming timing{.renewal_interval = 200ms};
  AttemptStop local_stop;
  // local_stop is never set here, so only the runner's flag can end this thread.
  std::jthread keepalive(
      [&] { keep_lease_alive(cp.client, "a-1", 7, local_stop, runner_stop, state, timing); });
  keepalive.join();
  EXPECT_EQ(cp.server.requests().size(), 1u);

  AttemptStop fresh;
  // Called directly on this thread: with the runner stopped already, it returns without the
  // request that would make the count 2.
  keep_lease_alive(cp.client, "a-1", 7, fresh, runner_stop, state, timing);
  EXPECT_EQ(cp.server.requests().size(), 1u);
  // Ending because of a stop is not a lease failure, so nothing is recorded that would be taken
  // for a lost lease.
  EXPECT_FALSE(state.failure().has_value());
}

// A renewal still out when the runner stops ends then, through a client that would wait an hour:
// the run's release waits for the keep-alive.
TEST(LeaseKeepalive, ARenewalOutWhenTheRunnerStopsEndsWithTheStop) {
  FakeControlPlane cp;
  std::atomic<bool> runner_stop{false};
  // Shared with the handler by value, so it stays valid for a handler still waiting on it when the
  // test is on its way out.
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  cp.server.set_handler([&runner_stop, let_go](const RecordedRequest&) {
    // The renewal is already with the server when the runner stops, and its answer is then held
    // back. The keep-alive can end early only by giving up the request.
    runner_stop = true;
    (void)testing::eventually([&] { return let_go->load(); }, testing::kPatience);
    return ScriptedResponse::json(200, "{}");
  });
  const control_plane::SecretExchange patient = test::patient_exchange(cp.server.base_url());
  const control_plane::ControlPlaneClient client(patient, "t-1", "r-1");
  LeaseKeepaliveState state;
  // A plain vector is enough, as only the keep-alive thread writes to it and the test reads it
  // after the join.
  std::vector<std::string> lines;
  AttemptStop local_stop;
  std::atomic<bool> ended{false};
  std::jthread keepalive([&] {
    keep_lease_alive(client, "a-1", 7, local_stop, runner_stop, state,
                     KeepaliveTiming{.renewal_interval = 50ms},
                     [&](std::string_view line) { lines.emplace_back(line); });
    ended = true;
  });
  // Checked before let_go is set. Afterwards the answer would arrive and the keep-alive could end
  // for that reason, which would prove nothing.
  EXPECT_TRUE(testing::eventually([&] { return ended.load(); }))
      << "the keep-alive still waits for the renewal it sent before the stop";
  *let_go = true;
  keepalive.join();
  // The renewal cut off by the stop is not repeated, and the checks below show that it counts
  // neither as a failure nor as something to retry.
  EXPECT_EQ(cp.server.requests().size(), 1u);
  EXPECT_FALSE(state.failure().has_value());
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
}

TEST(RemainingExecutionTime, TheDeadlinesOwnSecondHasNoTimeLeft) {
  // Taken from the system clock, not from the fixture's fixed one, because
  // remaining_execution_time is given just a deadline and compares it with the present time.
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  const auto expired = remaining_execution_time(now);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error(),
            RunFailure::create(codes::kExecutionHardTimeout, "执行在用户补充后已到统一截止时间"));
  // A deadline of zero lies far in the past and gives an error as well, rather than meaning that
  // there is no limit.
  EXPECT_FALSE(remaining_execution_time(0).has_value());
  const auto left = remaining_execution_time(now + 100);
  ASSERT_TRUE(left.has_value());
  // The clock may pass into the next second between reading `now` and the call, which leaves 99
  // instead of 100.
  EXPECT_GE(left->count(), 99);
  EXPECT_LE(left->count(), 100);
}

}  // namespace
}  // namespace dravon::execution_loop
