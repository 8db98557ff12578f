/*
 * Checks the text helpers behind the daemon's status and log commands by passing file contents, a
 * pid and a clock value straight in, so no process or configuration folder is needed. Status text
 * is built from an identity, which yields a version label, and an execution-health record, which
 * yields a health label; one test then checks the full line joining both. The log tests cover
 * parsing the line count and cutting the last lines out of a byte string. The last test covers the
 * JSON success envelope and the answer to an unknown action.
 */
#include "daemon/daemon_commands.hpp"

#include "daemon/execution_health.hpp"
#include "daemon_fixture.hpp"

namespace dravon::self_host {
namespace {

// The identity texts below spell this pid out as 4242, so changing it here alone would turn the
// accepted cases into another process's.
constexpr std::uint32_t kPid = 4242;
constexpr std::uint64_t kNow = 1765500000000;

// Goes through the real encoder, so the health cases start from a well-formed record of schema 1
// and vary one thing at a time.
std::string record(std::string_view state, std::uint64_t updated, std::uint32_t pid = kPid) {
  return encode_execution_health({1, pid, std::string(state), updated, 0, 0});
}

TEST(DaemonStatusLabels, VersionComesFromAnIdentityNamingTheProcess) {
  struct Case {
    const char* name;
    std::optional<std::string> identity;
    std::string label;
  };
  const std::string unknown = "版本未知";
  // The first line must name the asked pid and the second a version of 1 to 80 characters. Spaces
  // and a carriage return around either are dropped, but a space inside the version makes it
  // unknown.
  const Case cases[] = {
      {"written form", "4242\n0.2.38\n", "版本 0.2.38"},
      {"CRLF and spaces", " 4242 \r\n  1.0.0-beta.2 \r\n", "版本 1.0.0-beta.2"},
      {"no final newline", "+4242\nV9", "版本 V9"},
      {"80 characters", "4242\n" + std::string(80, '7'), "版本 " + std::string(80, '7')},
      {"81 characters", "4242\n" + std::string(81, '7'), unknown},
      {"underscore", "4242\n0.2_38\n", unknown},
      {"inner space", "4242\n0.2 38\n", unknown},
      {"non-ASCII letter", "4242\n0.2.é\n", unknown},
      {"empty second line", "4242\n\n", unknown},
      {"no second line", "4242", unknown},
      {"another process", "4243\n0.2.38\n", unknown},
      {"no identity", std::nullopt, unknown},
      {"not UTF-8", "4242\n0.2.38\xff\n", unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(version_label(kPid, c.identity), c.label);
  }
}

TEST(DaemonStatusLabels, HealthNeedsAFreshRecordOfTheProcess) {
  struct Case {
    const char* name;
    std::optional<std::string> health;
    std::string label;
  };
  const std::string pending = "执行认领待验证";
  const std::string faulty = "执行认领异常";
  const std::string ready = "执行认领就绪";
  // The base for the malformed cases, itself unpadded. Replacing offset 17 relies on the encoder
  // putting the schema digit there; if its layout changes, that case may still pass merely because
  // the record is broken. The size cases add trailing spaces up to exactly 4096 bytes, still read,
  // and 4097, refused.
  const std::string padded = record("READY", kNow);
  // Records that cannot be used or belong to another pid give the pending label, while a usable
  // record outside the time window gives the faulty one, even where its state has a label of its
  // own.
  const Case cases[] = {
      {"ready now", record("READY", kNow), ready},
      {"60000 ms old is fresh", record("READY", kNow - 60000), ready},
      {"60001 ms old is stale", record("READY", kNow - 60001), faulty},
      {"5000 ms ahead is fresh", record("READY", kNow + 5000), ready},
      {"5001 ms ahead", record("READY", kNow + 5001), faulty},
      {"starting", record("STARTING", kNow), pending},
      {"incompatible", record("INCOMPATIBLE", kNow), "执行认领协议不兼容"},
      {"authentication", record("AUTH_REQUIRED", kNow), "执行认领需要重新登录"},
      {"unavailable", record("UNAVAILABLE", kNow), faulty},
      {"stale beats the state", record("AUTH_REQUIRED", 0), faulty},
      {"foreign pid", record("READY", kNow, 4243), pending},
      {"schema 2", std::string(padded).replace(17, 1, "2"), pending},
      {"one byte", "{", pending},
      {"4096 bytes", padded + std::string(4096 - padded.size(), ' '), ready},
      {"4097 bytes", padded + std::string(4097 - padded.size(), ' '), pending},
      {"extra member", std::string(padded).insert(1, "\"x\":1,"), pending},
      {"repeated member", std::string(padded).insert(1, "\"pid\":4242,"), pending},
      {"pid wider than 32 bits", std::string(padded).replace(padded.find("4242"), 4, "4294967296"),
       pending},
      {"no record", std::nullopt, pending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(health_label(kPid, c.health, kNow), c.label);
  }
  // With both times 0 the age is 0, so the record is fresh; subtracting the 60000 ms window from
  // an unsigned 0 would wrap.
  EXPECT_EQ(health_label(kPid, record("READY", 0), 0), ready);  // a clock before the epoch
}

TEST(DaemonStatusLabels, RunningLineJoinsTheLabels) {
  EXPECT_EQ(running_status(kPid, "手动后台", "4242\n0.2.38\n", record("READY", kNow), kNow),
            "守护进程在线（PID 4242，版本 0.2.38，手动后台，执行认领就绪）");
}

TEST(DaemonLogs, LineCountIsOneToTenThousand) {
  const std::pair<const char*, std::uint64_t> valid[] = {
      {"1", 1}, {"+20", 20}, {"10000", 10000}, {"0010", 10}};
  // A refused text becomes 0 here, which no valid case expects, so it fails the comparison.
  for (const auto& [text, count] : valid) {
    SCOPED_TRACE(text);
    EXPECT_EQ(log_line_count(text).value_or(0), count);
  }
  // The last text is 2^64, one more than 64 bits hold, so it must be refused and not wrap to 0.
  for (const char* text :
       {"0", "10001", "-5", "abc", "true", "", "+", "++1", " 5", "5 ", "18446744073709551616"}) {
    SCOPED_TRACE(text);
    ASSERT_FALSE(log_line_count(text).has_value());
    EXPECT_EQ(
        log_line_count(text).error(),
        CliError::validation("CLI_LOG_LINES_INVALID", "--lines 必须是 1 到 10000 之间的整数"));
  }
}

TEST(DaemonLogs, LastLinesKeepFileOrderWithoutLineEnds) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t count;
    std::string shown;
  };
  // A final newline ends the last line and starts no further one. So "a\n\n\nb\n" has four lines,
  // and the last three, two empty ones and b, join to "\n\nb".
  const Case cases[] = {
      {"fewer lines than asked", "a\nb\nc\n", 100, "a\nb\nc"},
      {"the last two", "a\nb\nc\n", 2, "b\nc"},
      {"no final newline", "a\nb\nc", 2, "b\nc"},
      {"CRLF", "a\r\nb\r\n", 5, "a\nb"},
      {"empty lines count", "a\n\n\nb\n", 3, "\n\nb"},
      {"empty file", "", 100, ""},
      {"only a newline", "\n", 100, ""},
      {"one line", "x", 1, "x"},
      {"invalid UTF-8", "ok\n\xff\xfe 中\n", 1, "\uFFFD\uFFFD 中"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(last_lines(c.bytes, c.count), c.shown);
  }
}

TEST(DaemonCommands, SuccessEnvelopeKeysAreInAlphabeticalOrder) {
  EXPECT_EQ(success_envelope("守护进程\"已\"停止\n"),
            "{\"data\":{\"message\":\"守护进程\\\"已\\\"停止\\n\"},\"ok\":true,"
            "\"schema\":\"dravon.cli.v1\"}");
  // An unknown action gives exit code 2 and an error text without a final newline.
  cli::Invocation invocation;
  invocation.family = "daemon";
  invocation.action = "bogus";
  EXPECT_EQ(
      daemon_result(invocation),
      (cli::CommandOutput{"", "错误 [CLI_DAEMON_ACTION_UNAVAILABLE] 当前守护进程操作尚不可用", 2}));
}

}  // namespace
}  // namespace dravon::self_host
