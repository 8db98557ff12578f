/*
 * Exercises the execution health record of the daemon at each stage: its exact JSON text, the
 * strict reading of that text, the summary of several claim states into one record, and the choice
 * of when to write it. The value tests pass times in as plain numbers, so nothing in them waits on
 * a clock. The last test runs in a temporary daemon directory and checks the files themselves,
 * comparing them with the encoder's output that the first test pins.
 */
#include "daemon/execution_health.hpp"

#include "daemon_fixture.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;
using test::DaemonDirTest;

// The encoder's output is compared with this text byte for byte, so member order and the absence
// of spaces count. The refusal cases are also built from it by replacing pieces, which must keep
// matching.
constexpr std::string_view kRecord =
    R"({"schemaVersion":1,"pid":4242,"state":"READY","updatedAtMillis":1765500000000,)"
    R"("lastClaimSuccessMillis":1765499999000,"consecutiveClaimFailures":2})";

TEST(ExecutionHealth, RecordIsWrittenInItsFixedOrderAndReadBack) {
  const DaemonExecutionHealth health{1, 4242, "READY", 1765500000000, 1765499999000, 2};
  EXPECT_EQ(encode_execution_health(health), kRecord);
  EXPECT_EQ(decode_execution_health(kRecord), health);
  // White space after the record is accepted, while a second value after it is refused in the next
  // test.
  EXPECT_EQ(decode_execution_health(std::string(kRecord) + " \n"), health);
}

TEST(ExecutionHealth, ReaderRefusesAnythingButTheSixMembers) {
  const std::string base(kRecord);
  // Replaces the first match only, so "1765500000000" hits updatedAtMillis. A piece that is not in
  // the record makes find return npos and replace throw, so a changed kRecord cannot quietly turn
  // a case into the unmodified text.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = base;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"extra member", with("{", R"({"extra":1,)")},
      {"repeated member", with("{", R"({"pid":4242,)")},
      {"missing member", with(R"("consecutiveClaimFailures":2)", R"("other":2)")},
      {"schema wider than 8 bits", with(R"("schemaVersion":1)", R"("schemaVersion":256)")},
      {"pid wider than 32 bits", with(R"("pid":4242)", R"("pid":4294967296)")},
      {"negative counter",
       with(R"("consecutiveClaimFailures":2)", R"("consecutiveClaimFailures":-2)")},
      {"float time", with("1765500000000", "1765500000000.5")},
      {"state not text", with(R"("READY")", "1")},
      {"trailing value", base + "{}"},
      {"one byte", "{"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(decode_execution_health(text), std::nullopt);
  }
}

TEST(ExecutionHealth, StateWordFollowsBlocksThenSlots) {
  struct Case {
    const char* name;
    std::vector<ClaimHealth> states;
    std::vector<char> slots;
    std::string state;
    std::uint64_t failures;
  };
  // The numbers in a claim state are its block code, last success time and failure count. Code 1
  // yields AUTH_REQUIRED and wins over code 2, INCOMPATIBLE, even when it comes second in the
  // list.
  const Case cases[] = {
      {"one slot filled", {{}}, {1}, "READY", 0},
      {"a slot without configuration", {{}}, {1, 0}, "UNAVAILABLE", 0},
      {"no slot at all", {}, {}, "UNAVAILABLE", 0},
      {"authentication beats incompatibility", {{2, 0, 0}, {1, 0, 0}}, {1, 1}, "AUTH_REQUIRED", 0},
      {"incompatible", {{2, 0, 0}, {0, 0, 0}}, {1, 1}, "INCOMPATIBLE", 0},
      {"largest failure count", {{0, 10, 3}, {0, 20, 1}}, {1, 1}, "READY", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A vector of bool has no contiguous bools to make a span from, so the slots are copied into
    // this array. A case may have at most 8 slots.
    bool filled[8] = {};
    for (std::size_t i = 0; i < c.slots.size(); ++i) filled[i] = c.slots[i] != 0;
    const auto health =
        summarize_execution_health(7, 99, c.states, std::span<const bool>(filled, c.slots.size()));
    EXPECT_EQ(health.state, c.state);
    EXPECT_EQ(health.consecutive_claim_failures, c.failures);
    EXPECT_EQ(health.pid, 7u);
    EXPECT_EQ(health.updated_at_millis, 99u);
  }
  // The latest success among the configurations is reported: 20 out of 10 and 20.
  const ClaimHealth states[] = {{0, 10, 0}, {0, 20, 0}};
  EXPECT_EQ(summarize_execution_health(7, 99, states, {}).last_claim_success_millis, 20u);
}

TEST(ExecutionHealth, RecordGoesToDiskWhenItChangesOrAgesNotEveryCycle) {
  const DaemonExecutionHealth written{1, 4242, "READY", 100'000, 90'000, 0};
  const auto changed = [&](auto change) {
    DaemonExecutionHealth health = written;
    change(health);
    return health;
  };
  const std::pair<const char*, DaemonExecutionHealth> cases[] = {
      {"state", changed([](auto& h) { h.state = "AUTH_REQUIRED"; })},
      {"claim success", changed([](auto& h) { h.last_claim_success_millis = 99'000; })},
      {"failures", changed([](auto& h) { h.consecutive_claim_failures = 1; })},
      {"pid", changed([](auto& h) { h.pid = 4243; })},
      {"refresh age reached",
       changed([](auto& h) { h.updated_at_millis = 100'000 + kHealthRefreshMillis; })},
      {"clock set back", changed([](auto& h) { h.updated_at_millis = 99'999; })},
  };
  HealthWrites writes;
  EXPECT_TRUE(writes.due(written)) << "nothing written yet";
  writes.written(written);
  EXPECT_FALSE(writes.due(written));
  EXPECT_FALSE(writes.due(
      changed([](auto& h) { h.updated_at_millis = 100'000 + kHealthRefreshMillis - 1; })));
  for (const auto& [name, health] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(writes.due(health));
  }

  // The refresh age can be given per object. With 4000 and a record written at 100000, 103999 is
  // still too young and 104000 is due.
  HealthWrites sooner(4000);
  sooner.written(written);
  EXPECT_FALSE(sooner.due(changed([](auto& h) { h.updated_at_millis = 103'999; })));
  EXPECT_TRUE(sooner.due(changed([](auto& h) { h.updated_at_millis = 104'000; })));
}

using ExecutionHealthFile = DaemonDirTest;

TEST_F(ExecutionHealthFile, FailedWriteLeavesThePreviousRecord) {
  const DaemonExecutionHealth first{1, 4242, "READY", 1, 0, 0};
  // The flag selects the file: false writes the daemon's record, true the desktop runtime's.
  ASSERT_TRUE(persist_execution_health(false, first).has_value());
  ASSERT_TRUE(persist_execution_health(true, first).has_value());
  EXPECT_EQ(read(config_ / "daemon.execution-health.json"), encode_execution_health(first));
  EXPECT_EQ(read(config_ / "desktop-runtime.execution-health.json"),
            encode_execution_health(first));

  DaemonExecutionHealth second = first;
  second.state = "AUTH_REQUIRED";
  // Emptying the old file before filling it would lose the first record here, which the final read
  // would show.
  const test::FileSizeLimit limit(16);  // smaller than a record
  EXPECT_EQ(persist_execution_health(false, second).error().code, "CLI_CONFIG_WRITE_FAILED");
  EXPECT_EQ(read(config_ / "daemon.execution-health.json"), encode_execution_health(first));
}

}  // namespace
}  // namespace dravon::self_host
