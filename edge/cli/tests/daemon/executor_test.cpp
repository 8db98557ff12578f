// The claim pump: its classifiers, back-off, the stops of a tick and the claim thread's
// book-keeping.
#include "daemon/executor.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <latch>
#include <mutex>

#include "daemon/execution_health.hpp"
#include "daemon/heartbeat.hpp"
#include "daemon/task_worker.hpp"
#include "testing/process_checks.hpp"

namespace dravon::executor {
namespace {

using execution_loop::ExecutionOutcome;

// Messages the pump logged, from any thread.
struct Lines {
  // The mutex and the list are shared with every sink made from this object, so a claim thread can
  // still log after the Lines itself is gone. Calls such as Lines().sink() depend on that.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  [[nodiscard]] LogFunction sink() const {
    return [m = mutex, l = lines](std::string_view line) {
      const std::lock_guard lock(*m);
      l->emplace_back(line);
    };
  }
  // Returns a copy made under the lock, so a test can inspect the messages while a claim thread
  // may still be adding to them.
  [[nodiscard]] std::vector<std::string> copy() const {
    const std::lock_guard lock(*mutex);
    return *lines;
  }
};

// Sets or clears a variable for the length of a scope.
class ScopedVariable {
 public:
  // The old value is copied before the change, because the pointer getenv returns may not survive
  // setenv. A null value removes the variable, which is a different case from setting it to an
  // empty string.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) saved_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again rather than left empty. Nested objects
  // for the same name unwind correctly, since destructors run in reverse order of construction.
  ~ScopedVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly over a newer value.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  // Empty when the variable was not set at all, as opposed to set to an empty string.
  std::optional<std::string> saved_;
};

// Each call creates new shared counters, so no count, flag or back-off leaks from one test into
// the next. The members are pointers, which is why tests can store through a const state.
ExecutorState fresh_state() {
  return ExecutorState::with_shared_runtime(std::make_shared<std::atomic<std::uint64_t>>(0),
                                            std::make_shared<std::atomic<bool>>(false));
}

// The secret has 32 characters, the shortest load_config accepts. The requester flag and execution
// mode keep their defaults, which agree with each other; a tick refuses to claim when they do not.
ExecutorConfig device_config() {
  ExecutorConfig config;
  config.control_plane_url = "http://127.0.0.1:1";
  config.secret = std::string(32, 's');
  config.max_slots = 3;
  return config;
}

// A tick with an empty tool list stops before claiming, so tests that expect a claim need at least
// one entry.
const std::vector<DetectedTool> kTools = {{"CLAUDE_CODE", "/opt/claude", "2.1.0"}};

TEST(ExecutorSettings, MaxConcurrentFromTheEnvironment) {
  // Values from 1 to 100 are taken as they are; anything else falls back to 20 rather than to the
  // nearest bound, so 101 gives 20 and not 100. A leading plus sign is accepted, a leading space
  // is not.
  const struct {
    const char* value;
    std::uint64_t expected;
  } cases[] = {{"100", 100}, {"101", 20}, {"0", 20},  {"ten", 20}, {"+7", 7},
               {"1", 1},     {"", 20},    {" 5", 20}, {"-3", 20},  {nullptr, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    const ScopedVariable variable("DRAVON_RUNNER_MAX_CONCURRENT", c.value);
    EXPECT_EQ(configured_max_concurrent(), c.expected);
  }
}

TEST(ExecutorSettings, ConfigurationsNeedALongSecretAndAWorkspacesRoot) {
  const ScopedVariable home("HOME", "/home/me");
  // An empty value counts as not set, so the workspaces root is derived from HOME below.
  const ScopedVariable workspaces("DRAVON_RUNNER_WORKSPACES", "");
  const ScopedVariable slots("DRAVON_RUNNER_MAX_CONCURRENT", "4");
  const std::string secret(32, 'k');
  // Both trailing slashes must go from the address.
  const auto config = load_config("https://api.example//", "t-1", "r-1", secret);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->control_plane_url, "https://api.example");
  EXPECT_EQ(config->workspaces_root, "/home/me/.dravon/workspaces");
  EXPECT_EQ(config->verifier_key, secret);
  EXPECT_EQ(config->max_slots, 4u);
  EXPECT_FALSE(config->requester);
  EXPECT_EQ(config->execution_mode, kDeviceMode);
  // With 31 characters the secret is one short of the minimum, and no configuration results.
  EXPECT_FALSE(load_config("https://api.example", "t-1", "r-1", std::string(31, 'k')));

  // A handed-over credential brings its own slot count: 7 is used although the environment still
  // says 4. The logical runtime id of the binding becomes the runner id, and the result is marked
  // as requester with the hand-off mode, the pairing a tick insists on.
  runtime_handoff::RequesterRuntimeCredential credential;
  credential.server_url = "http://127.0.0.1:8/";
  credential.credential = secret;
  credential.total_slots = 7;
  credential.binding.tenant_id = "tenant";
  credential.binding.logical_runtime_id = "logical";
  const auto handed = load_requester_runtime_config(credential);
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->control_plane_url, "http://127.0.0.1:8");
  EXPECT_EQ(handed->runner_id, "logical");
  EXPECT_EQ(handed->tenant_id, "tenant");
  EXPECT_EQ(handed->max_slots, 7u);
  EXPECT_TRUE(handed->requester);
  EXPECT_EQ(handed->execution_mode, kHandoffMode);

  // With HOME and USERPROFILE removed and the workspaces variable still empty, there is nothing to
  // derive a root from, so a secret that was accepted above no longer yields a configuration.
  const ScopedVariable no_home("HOME", nullptr);
  const ScopedVariable no_profile("USERPROFILE", nullptr);
  EXPECT_FALSE(load_config("https://api.example", "t-1", "r-1", secret));
}

TEST(ClaimFailureCode, OnlyTheAnsweredStatusAndCodeCount) {
  // Code 0 means the claim may be retried, 1 that authentication was refused, 2 another final
  // refusal. Statuses 408, 425, 429 and 5xx stay retryable. RUNTIME_REGISTRATION_STATE_CHANGED
  // makes a 400 or 409 retryable but not a 403, so status and code have to be judged together.
  // Text without the full-width colon before HTTP, or without a plausible status after it, gives
  // 0.
  const struct {
    std::string text;
    std::uint8_t code;
  } cases[] = {
      {"领取执行失败：HTTP 401（RUNNER_AUTH_REQUIRED）", 1},
      {"领取执行失败：HTTP 404", 2},
      {"领取执行失败：HTTP 403（FORBIDDEN）：停用", 2},
      {"领取执行失败：HTTP 400（BAD）", 2},
      {"领取执行失败：HTTP 409（RUNTIME_REGISTRATION_STATE_CHANGED）", 0},
      {"领取执行失败：HTTP 400（RUNTIME_REGISTRATION_STATE_CHANGED）", 0},
      {"领取执行失败：HTTP 403（RUNTIME_REGISTRATION_STATE_CHANGED）", 2},
      {"领取执行失败：HTTP 409（OTHER）", 2},
      {"领取执行失败：HTTP 408", 0},
      {"领取执行失败：HTTP 425", 0},
      {"领取执行失败：HTTP 429（RATE_LIMITED）", 0},
      {"领取执行失败：HTTP 500", 0},
      {"领取执行失败：HTTP 204", 0},
      // The server's own detail and trace id never decide.
      {"领取执行失败：HTTP 503（UPSTREAM）：upstream said HTTP 401，traceId=HTTP 404", 0},
      {"领取执行失败：HTTP 409（RUNTIME_REGISTRATION_STATE_CHANGED）：was HTTP 403", 0},
      {"CLI_HTTP_TIMEOUT", 0},
      {"HTTP 401 without the marker", 0},
      {"上下文：HTTP ", 0},
      {"上下文：HTTP 99999", 0},
      {"本机提供商可执行文件未通过生产门禁", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(terminal_claim_failure_code(c.text), c.code);
  }
}

TEST(ClaimBackOff, DoublesFromTheCountBeforeTheFailureUpToThirtySeconds) {
  // The delay is 2000 ms doubled once per earlier failure: 3 gives 16000, and 4 would give 32000
  // but is capped at 30000. The largest count checks that the doubling cannot overflow into a
  // short delay.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 2000}, {1, 4000}, {2, 8000}, {3, 16000}, {4, 30000}, {9, 30000}, {UINT64_MAX, 30000}};
  for (const auto& [before, millis] : cases) {
    SCOPED_TRACE(before);
    EXPECT_EQ(claim_retry_delay_millis(before), millis);
  }
}

TEST(HeartbeatBackOff, SleepsGrowWithConsecutiveFailures) {
  // Unlike the claim back-off, the first failure does not lengthen the sleep: 0 and 1 both give 2
  // seconds. From there it doubles, and 5 failures would give 32 but are held at 30.
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {
      {0, 2}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 30}, {6, 30}, {UINT32_MAX, 30}};
  for (const auto& [failures, seconds] : cases) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(self_host::heartbeat_sleep_seconds(failures), seconds);
  }
}

TEST(HeartbeatFailure, CodesAreClassedByTrimmedUpperCaseSubstrings) {
  using C = self_host::HeartbeatFailureClass;
  // A code that matches both classes counts as authentication, as UNSUPPORTED_AND_UNAUTHENTICATED
  // shows. The underscore is part of the match, so "AUTH REQUIRED" with a space falls through to
  // the other class.
  const std::pair<const char*, C> cases[] = {
      {" auth_required ", C::kAuthentication},
      {"RUNNER_UNAUTHENTICATED", C::kAuthentication},
      {"credential_invalid", C::kAuthentication},
      {"UNSUPPORTED_AND_UNAUTHENTICATED", C::kAuthentication},
      {"RUNNER_INCOMPATIBLE", C::kIncompatible},
      {"unsupported", C::kIncompatible},
      {"VERSION_MISMATCH", C::kIncompatible},
      {"RATE_LIMITED", C::kOther},
      {"", C::kOther},
      {"AUTH REQUIRED", C::kOther},
  };
  for (const auto& [code, expected] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(self_host::heartbeat_terminal_failure(code), expected);
  }
}

TEST(ClaimThread, FailuresBackOffOrBlockForGood) {
  // The clock is fixed at 1000000, so the first failure allows the next claim at 1002000 and the
  // fifth at 1030000. A final refusal stores a block code and kNeverMillis instead of a time.
  const struct {
    std::uint64_t failures_before;
    std::string text;
    std::uint8_t block;
    std::uint64_t next;
    std::string line;
  } cases[] = {
      {0, "x：HTTP 503", 0, 1002000, "执行认领失败：x：HTTP 503；2 秒后重试"},
      {4, "x：HTTP 429", 0, 1030000, "执行认领失败：x：HTTP 429；30 秒后重试"},
      {0, "x：HTTP 401", 1, kNeverMillis, "执行认领失败：x：HTTP 401；权威拒绝已停止自动重试"},
      {2, "x：HTTP 404", 2, kNeverMillis, "执行认领失败：x：HTTP 404；权威拒绝已停止自动重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ExecutorState state = fresh_state();
    state.failures->store(c.failures_before);
    Lines lines;
    // The delay follows from the count before this failure, while the stored count includes it:
    // starting at 4, the wait is 30 seconds and the count becomes 5.
    record_claim_failure(state, c.text, 1000000, lines.sink());
    EXPECT_EQ(state.failures->load(), c.failures_before + 1);
    EXPECT_EQ(state.block_code->load(), c.block);
    EXPECT_EQ(state.next_claim_millis->load(), c.next);
    EXPECT_EQ(lines.copy(), std::vector<std::string>{c.line});
  }
  // The clock far in the future saturates instead of wrapping to a time already passed.
  const ExecutorState state = fresh_state();
  // Adding the 2000 ms delay to this time in plain unsigned arithmetic would wrap round to 1994.
  record_claim_failure(state, "x", UINT64_MAX - 5, Lines().sink());
  EXPECT_EQ(state.next_claim_millis->load(), kNeverMillis);
}

TEST(ClaimThread, OutcomesResetTheStateAndAreLogged) {
  using O = ExecutionOutcome;
  // Any outcome, even an idle one, proves that the claim got through. The recovery line appears
  // only for an idle outcome after failures; the completed case with 2 earlier failures logs just
  // its own result. For a claim that leads to an execution, the recovery line comes from the hook,
  // as a later test shows.
  const struct {
    ExecutionOutcome outcome;
    std::uint64_t failures_before;
    std::vector<std::string> lines;
  } cases[] = {
      {O{O::Idle{}}, 0, {}},
      {O{O::Idle{}}, 3, {"执行认领已恢复：已重新通过控制面身份与领取校验"}},
      {O{O::Completed{"a-1", "完成了", true}}, 0, {"执行 a-1 成功：完成了"}},
      {O{O::Completed{"a-2", "坏了", false}}, 2, {"执行 a-2 失败：坏了"}},
      {O{O::HumanWaitPersisted{"a-3"}}, 0, {"执行 a-3 已持久化人工等待，释放本机执行槽位"}},
      {O{O::Released{"a-4", "过期"}}, 0, {"执行 a-4 租约失效（过期），提供商进程已终止"}},
      // What the platform made of the release, when one went out.
      {O{O::Released{"a-5", "过期", O::ReleaseAnswer::kTaken}},
       0,
       {"执行 a-5 租约失效（过期；平台已收回租约），提供商进程已终止"}},
      {O{O::Released{"a-6", "过期", O::ReleaseAnswer::kRefused, "释放租约失败：HTTP 409"}},
       0,
       {"执行 a-6 租约失效（过期；平台拒绝了租约释放：释放租约失败：HTTP 409），提供商进程已终止"}},
      {O{O::Released{"a-7", "过期", O::ReleaseAnswer::kUnanswered, "CLI_HTTP_REQUEST_TIMEOUT"}},
       0,
       {"执行 a-7 租约失效（过期；租约释放未获平台应答（CLI_HTTP_REQUEST_TIMEOUT），"
        "工作项保持租用直至平台的租约到期），提供商进程已终止"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.empty() ? "idle" : c.lines.front());
    const ExecutorState state = fresh_state();
    state.failures->store(c.failures_before);
    // A leftover back-off time, which the outcome has to clear to 0 so that the next tick may
    // claim at once.
    state.next_claim_millis->store(99);
    Lines lines;
    record_claim_outcome(state, c.outcome, 777, lines.sink());
    EXPECT_EQ(state.failures->load(), 0u);
    EXPECT_EQ(state.next_claim_millis->load(), 0u);
    EXPECT_EQ(state.last_success_millis->load(), 777u);
    EXPECT_EQ(lines.copy(), c.lines);
  }
}

// A claim function that counts its calls and records what it was given.
struct ClaimDouble {
  // The counters are shared pointers because the returned function holds a copy of this struct;
  // calls made through that copy still show up in the test's own object.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::uint64_t>> waits =
      std::make_shared<std::vector<std::uint64_t>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

  // Captures the struct and the result by value, so the function may run on a claim thread without
  // referring back to the double.
  [[nodiscard]] ClaimFunction returning(ClaimResult result) const {
    return [*this, result](const ClaimRequest& request) {
      {
        const std::lock_guard lock(*mutex);
        waits->push_back(request.wait_millis);
      }
      // Counted after the wait has been recorded, so a test that sees the second call also finds
      // two entries in waits.
      ++*calls;
      return result;
    };
  }
};

TEST(Tick, EveryStopReturnsWithoutClaiming) {
  // Each case changes one thing in an otherwise claimable set-up. Only the mismatch between
  // requester flag and execution mode is logged; the other stops are ordinary states that can hold
  // for many ticks and stay silent.
  const struct {
    const char* name;
    std::function<void(ExecutorState&, ExecutorConfig&, std::vector<DetectedTool>&)> arrange;
    bool logged;
  } cases[] = {
      {"requester flag against device mode",
       [](ExecutorState&, ExecutorConfig& config, auto&) { config.requester = true; }, true},
      {"device flag against hand-off mode",
       [](ExecutorState&, ExecutorConfig& config, auto&) { config.execution_mode = kHandoffMode; },
       true},
      {"no tools", [](ExecutorState&, ExecutorConfig&, auto& tools) { tools.clear(); }, false},
      {"stopping", [](ExecutorState& state, ExecutorConfig&, auto&) { state.stop->store(true); },
       false},
      {"blocked", [](ExecutorState& state, ExecutorConfig&, auto&) { state.block_code->store(2); },
       false},
      {"backing off",
       [](ExecutorState& state, ExecutorConfig&, auto&) {
         // A minute ahead of the real clock, which the tick reads itself, so the back-off cannot
         // run out during the test.
         state.next_claim_millis->store(self_host::epoch_millis_now() + 60000);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // State, configuration and tools are made anew for each case, because the arrangement modifies
    // them in place.
    ExecutorState state = fresh_state();
    ExecutorConfig config = device_config();
    std::vector<DetectedTool> tools = kTools;
    c.arrange(state, config, tools);
    ClaimDouble claim;
    Lines lines;
    tick(state, config, tools, lines.sink(), claim.returning(ExecutionOutcome{}));
    EXPECT_FALSE(state.claiming->load());  // no claim thread was started
    EXPECT_EQ(lines.copy().size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(lines.copy().front(), "执行泵协议配置不一致，已拒绝认领");
    }
  }
  // A pending claim keeps the flag: the second tick does nothing.
  const ExecutorState state = fresh_state();
  state.claiming->store(true);
  ClaimDouble claim;
  tick(state, device_config(), kTools, Lines().sink(), claim.returning(ExecutionOutcome{}));
  EXPECT_TRUE(state.claiming->load());
  EXPECT_EQ(claim.calls->load(), 0);
}

TEST(Tick, AClaimAfterAFailureDoesNotLongPoll) {
  const ExecutorState state = fresh_state();
  ClaimDouble claim;
  Lines lines;
  tick(state, device_config(), kTools, lines.sink(),
       claim.returning(std::unexpected(std::string("领取执行失败：HTTP 503"))));
  // The claim runs on its own thread. The checks below need the flag to be cleared only once that
  // thread has recorded the failure.
  ASSERT_TRUE(testing::eventually([&] { return !state.claiming->load(); }));
  EXPECT_EQ(state.failures->load(), 1u);
  EXPECT_EQ(state.in_flight->load(), 0u);

  state.next_claim_millis->store(0);  // as if the back-off had passed
  tick(state, device_config(), kTools, lines.sink(), claim.returning(ExecutionOutcome{}));
  // The call count shows that the second claim really ran, and the cleared flag that its outcome
  // has been recorded; either one alone could be seen too early.
  ASSERT_TRUE(
      testing::eventually([&] { return claim.calls->load() == 2 && !state.claiming->load(); }));
  // Without earlier failures a claim asks the server to hold the request for up to 15000 ms. After
  // a failure it asks for 0, so the answer, and with it the recovery, comes back at once.
  EXPECT_EQ(*claim.waits, (std::vector<std::uint64_t>{15000, 0}));
  EXPECT_EQ(state.failures->load(), 0u);
  EXPECT_EQ(lines.copy(),
            (std::vector<std::string>{"执行认领失败：领取执行失败：HTTP 503；2 秒后重试",
                                      "执行认领已恢复：已重新通过控制面身份与领取校验"}));
}

// The hook frees the configuration while its execution still runs, so the next claim can start;
// the execution's end then leaves the claiming flag to the new claim.
TEST(Tick, TheHookLetsTheNextClaimStartWhileTheExecutionRuns) {
  const ExecutorState state = fresh_state();
  state.failures->store(2);
  Lines lines;
  // One latch holds both claim calls, so the first execution is certain to be running still when
  // the second claim starts.
  auto release = std::make_shared<std::latch>(1);
  auto calls = std::make_shared<std::atomic<int>>(0);
  const ClaimFunction executing = [release, calls](const ClaimRequest& request) -> ClaimResult {
    // The first call reports a claimed execution through the hook and then blocks as if working.
    // The second blocks without calling the hook, like a claim still waiting for an answer.
    if (++*calls == 1) {
      request.hook();
      release->wait();
      return ExecutionOutcome{ExecutionOutcome::Completed{"a-1", "好", true}};
    }
    release->wait();
    return ExecutionOutcome{};
  };
  tick(state, device_config(), kTools, lines.sink(), executing);
  ASSERT_TRUE(testing::eventually([&] { return state.in_flight->load() == 1; }));
  ASSERT_TRUE(testing::eventually([&] { return !state.claiming->load(); }));
  // The failures are reset and the success time is set by the hook, before the execution has
  // ended; a long execution therefore does not leave the runner looking unhealthy.
  EXPECT_EQ(state.failures->load(), 0u);
  EXPECT_NE(state.last_success_millis->load(), 0u);

  tick(state, device_config(), kTools, lines.sink(), executing);
  ASSERT_TRUE(testing::eventually([&] { return calls->load() == 2; }));
  // The flag now belongs to the second claim. The count of executions stays at 1, since that claim
  // has not called its hook.
  EXPECT_TRUE(state.claiming->load());
  EXPECT_EQ(state.in_flight->load(), 1u);

  release->count_down();
  ASSERT_TRUE(
      testing::eventually([&] { return state.in_flight->load() == 0 && !state.claiming->load(); }));
  const auto logged = lines.copy();
  // The second claim ends idle with no failures recorded, so it logs nothing and the order of the
  // two lines is fixed.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "执行认领已恢复：已重新通过控制面身份与领取校验");
  EXPECT_EQ(logged[1], "执行 a-1 成功：好");
}

// The worker may exit once no claim thread is counted: a thread still counts until it has
// destroyed everything it held, here a claim function whose captures take a while to go.
TEST(Tick, AClaimThreadCountsUntilWhatItHeldIsDestroyed) {
  // The count covers the whole process, so threads left over from earlier tests must be gone
  // before the exact counts below mean anything.
  ASSERT_TRUE(testing::eventually([] { return running_claim_threads() == 0; }));
  struct SlowToGo {
    std::shared_ptr<std::latch> entered = std::make_shared<std::latch>(1);
    std::shared_ptr<std::latch> release = std::make_shared<std::latch>(1);
    // Signals that destruction has begun, then blocks until the test lets it finish. This holds
    // open the interval between the claim's return and the end of its captures.
    ~SlowToGo() {
      entered->count_down();
      release->wait();
    }
    SlowToGo() = default;
    SlowToGo(const SlowToGo&) = delete;
    SlowToGo& operator=(const SlowToGo&) = delete;
  };
  auto go = std::make_shared<std::latch>(1);
  auto held = std::make_shared<SlowToGo>();
  // The test keeps its own references to the latches, because it gives up the object below and
  // must still be able to reach them.
  const auto entered = held->entered;
  const auto release = held->release;
  const ExecutorState state = fresh_state();
  {
    // Waiting on go keeps the claim running until the test has dropped its own copies. The last
    // owner is then the claim thread, and the slow destructor runs there and not in the test.
    ClaimFunction claim = [go, held](const ClaimRequest&) -> ClaimResult {
      go->wait();
      return ExecutionOutcome{};
    };
    held.reset();  // the claim function's copies are the only owners now
    tick(state, device_config(), kTools, Lines().sink(), claim);
  }
  // Only the claim thread's copy is left: it goes when that thread lets go of it.
  EXPECT_EQ(running_claim_threads(), 1u);
  go->count_down();
  ASSERT_TRUE(testing::eventually([&] { return entered->try_wait(); }));
  // The claim function has returned, yet its captures are still being destroyed. A count already
  // down to 0 here would let the worker exit in the middle of that.
  EXPECT_EQ(running_claim_threads(), 1u);
  release->count_down();
  ASSERT_TRUE(testing::eventually([] { return running_claim_threads() == 0; }));
}

TEST(RoundRobin, TheCursorFindsTheNextFilledSlot) {
  using self_host::next_claim_slot;
  // The search begins at the cursor itself and wraps round once: cursor 2 with two slots starts
  // again at 0, and cursor 1 with only slot 0 filled finds 0. With no filled slot, or no slots,
  // there is no result.
  const std::vector<bool> both = {true, true};
  EXPECT_EQ(next_claim_slot(both, 0), 0u);
  EXPECT_EQ(next_claim_slot(both, 1), 1u);
  EXPECT_EQ(next_claim_slot(both, 2), 0u);
  EXPECT_EQ(next_claim_slot({false, true}, 0), 1u);
  EXPECT_EQ(next_claim_slot({true, false}, 1), 0u);
  EXPECT_EQ(next_claim_slot({false, false}, 0), std::nullopt);
  EXPECT_EQ(next_claim_slot({}, 0), std::nullopt);
}

TEST(Recovery, AnEmptyDeviceSlotIsRetriedEveryTwoSeconds) {
  const ScopedVariable home("HOME", "/home/me");
  const ScopedVariable workspaces("DRAVON_RUNNER_WORKSPACES", nullptr);
  self_host::DeviceConfig device;
  device.server_url = "https://api.example";
  device.runner_secret = std::string(32, 'k');
  std::optional<ExecutorConfig> slot;
  // Times are passed in, so the test steps through the schedule without sleeping.
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto next = start + std::chrono::seconds(2);
  // The configuration is usable, but the retry is due only at 2 seconds, so the slot stays empty.
  EXPECT_FALSE(self_host::recover_missing_config_if_due(slot, next, start, device));
  EXPECT_FALSE(slot.has_value());
  device.runner_secret = "short";
  // This attempt is due but fails on the short secret. It still moves the next attempt on to 4
  // seconds, so a bad configuration is not tried again on each pass.
  EXPECT_FALSE(self_host::recover_missing_config_if_due(slot, next, start + std::chrono::seconds(2),
                                                        device));
  EXPECT_EQ(next, start + std::chrono::seconds(4));
  device.runner_secret = std::string(32, 'k');
  // The secret is good again, yet at 3 seconds the retry is not due; the call at exactly 4 seconds
  // fills the slot.
  EXPECT_FALSE(self_host::recover_missing_config_if_due(slot, next, start + std::chrono::seconds(3),
                                                        device));
  EXPECT_TRUE(self_host::recover_missing_config_if_due(slot, next, start + std::chrono::seconds(4),
                                                       device));
  ASSERT_TRUE(slot.has_value());
  // A filled slot is left alone.
  EXPECT_FALSE(
      self_host::recover_missing_config_if_due(slot, next, start + std::chrono::hours(1), device));
}

TEST(OwnerPid, OnlyAnEmbeddedRuntimeNeedsAValidOwner) {
  const std::string own = std::to_string(::getpid());
  // Only the value "1" marks an embedded runtime; with "true" or nothing the owner variable is
  // ignored and the result is a success without a pid. Embedded, the owner must be from 1 to
  // 4294967295 and not this process itself.
  const struct {
    const char* embedded;
    const char* owner;
    std::optional<std::uint32_t> pid;
    bool fails;
  } cases[] = {
      {nullptr, "123", std::nullopt, false},
      {"true", "123", std::nullopt, false},
      {"1", "123", 123, false},
      {"1", "+123", 123, false},
      {"1", "4294967295", 4294967295U, false},
      {"1", nullptr, std::nullopt, true},
      {"1", "", std::nullopt, true},
      {"1", "-1", std::nullopt, true},
      {"1", "0", std::nullopt, true},
      {"1", "4294967296", std::nullopt, true},
      {"1", "12x", std::nullopt, true},
      {"1", own.c_str(), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.embedded ? c.embedded : "-") + "/" + (c.owner ? c.owner : "-"));
    const ScopedVariable embedded("DRAVON_EMBEDDED_TASK_RUNTIME", c.embedded);
    const ScopedVariable owner("DRAVON_DESKTOP_OWNER_PID", c.owner);
    const auto result = self_host::embedded_task_runtime_owner_pid();
    // A failure and a success holding no pid are distinct: the first stops the start, the second
    // means there is no owner to follow.
    if (c.fails) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, "CLI_DESKTOP_OWNER_PID_INVALID");
      EXPECT_EQ(result.error().message, "桌面托管执行宿主缺少有效的父进程标识");
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, c.pid);
    }
  }
}

TEST(ForegroundResult, RenderedByOutputFormat) {
  using self_host::foreground_result;
  const auto error =
      cli::CliError::validation("CLI_DAEMON_ALREADY_RUNNING", "已有守护进程正在运行");
  // An empty message prints nothing in text mode, not even a line break, while JSON mode still
  // prints a full envelope.
  EXPECT_EQ(foreground_result(std::string(), false, "dravon-daemon"),
            (cli::CommandOutput{"", "", 0}));
  EXPECT_EQ(
      foreground_result(std::string(), true, "dravon-daemon"),
      (cli::CommandOutput{R"({"data":{"message":""},"ok":true,"schema":"dravon.cli.v1"})", "", 0}));
  // In JSON mode an error goes to the error stream and leaves standard output empty, with the
  // validation error's exit code 2 both inside the envelope and as the command's result.
  const auto json = foreground_result(std::unexpected(error), true, "dravon-daemon");
  EXPECT_EQ(json.stdout_text, "");
  EXPECT_EQ(
      json.stderr_text,
      R"({"schema":"dravon.cli.v1","ok":false,"error":{"code":"CLI_DAEMON_ALREADY_RUNNING","message":"已有守护进程正在运行","exit":2}})");
  EXPECT_EQ(json.exit, 2);
  // The log line masks the value after "token=" but keeps the text around it. The timestamp is
  // passed in, so the whole line can be compared.
  EXPECT_EQ(
      self_host::foreground_error_line(cli::CliError::validation("X", "token=abc123 失败"),
                                       "dravon-desktop-runtime", "T"),
      R"({"code":"X","component":"dravon-desktop-runtime","level":"ERROR","message":"token=[已脱敏] 失败","timestamp":"T"})");
}

}  // namespace
}  // namespace dravon::executor
