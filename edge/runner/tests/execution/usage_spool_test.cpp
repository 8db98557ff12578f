// The usage outbox on real files, against a control plane played by the loopback server.
#include "execution/usage_spool.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>

#include "base/json.hpp"
#include "control_plane/test_support.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::usage_spool {
namespace {

namespace fs = std::filesystem;
using control_plane::UsageReport;
using control_plane::test::FakeControlPlane;
using testing::ScriptedResponse;

UsageReport report(const std::string& event, std::uint64_t elapsed = 5) {
  return UsageReport{event, "模型-m", 1, 2, 3, 4, elapsed, 1700000000};
}

class UsageSpoolTest : public test::ScratchDirTest {
 protected:
  UsageSpool spool() const { return UsageSpool::create(root_, "t", "r"); }
  std::size_t count(std::string_view extension) const {
    std::size_t n = 0;
    for (const auto& item : fs::directory_iterator(spool().directory())) {
      if (item.path().extension() == extension) ++n;
    }
    return n;
  }
};

TEST_F(UsageSpoolTest, PersistWritesOneExactFactOnce) {
  const testing::ScopedUmask umask(022);
  const UsageSpool outbox = spool();
  EXPECT_EQ(outbox.directory(), root_ / ".usage-outbox/dDpy");
  EXPECT_EQ(outbox.path("abc"), root_ / ".usage-outbox/dDpy/YWJj.json");
  ASSERT_TRUE(outbox.persist("att-1", 7, "CLAUDE_CODE", report("abc")).has_value());
  EXPECT_EQ(
      testing::read_file(outbox.path("abc")),
      R"({"attempt":"att-1","cacheRead":3,"cacheWrite":4,"elapsed":5,"event":"abc","fence":7,"input":1,"model":"模型-m","observed":1700000000,"output":2,"provider":"CLAUDE_CODE"})");
  struct stat info {};
  ASSERT_EQ(::stat(outbox.directory().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The workspaces root holds the outbox: each folder made for it and each fact are the account's.
  EXPECT_EQ(testing::permission_bits(root_ / ".usage-outbox"), 0700u);
  EXPECT_EQ(testing::permission_bits(outbox.path("abc")), 0600u);
  const auto written = fs::last_write_time(outbox.path("abc"));
  EXPECT_TRUE(outbox.persist("att-1", 7, "CLAUDE_CODE", report("abc")).has_value());
  EXPECT_EQ(fs::last_write_time(outbox.path("abc")), written);
  const auto conflict = outbox.persist("att-1", 7, "CLAUDE_CODE", report("abc", 6));
  EXPECT_EQ(conflict.error(), "同一用量事件 ID 的本机事实发生冲突");
  EXPECT_NE(testing::read_file(outbox.path("abc")).find("\"elapsed\":5"), std::string::npos);
  EXPECT_TRUE(outbox.acknowledge("abc").has_value());
  EXPECT_TRUE(outbox.acknowledge("abc").has_value());  // already gone
  EXPECT_FALSE(fs::exists(outbox.path("abc")));
}

TEST_F(UsageSpoolTest, ReplaySendsAtMostThirtyTwoAtATime) {
  FakeControlPlane control;
  const UsageSpool outbox = spool();
  EXPECT_TRUE(outbox.replay(control.client).has_value());  // no directory: nothing sent
  EXPECT_TRUE(control.server.requests().empty());
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(outbox.persist("a", 1, "P", report("e" + std::to_string(i))).has_value());
  }
  testing::write_file(outbox.directory() / "x.tmp", "{");
  testing::write_file(outbox.directory() / "y.blocked", "{");
  control.server.set_handler([](const testing::RecordedRequest&) {
    return ScriptedResponse::json(200, R"({"accepted":true})");
  });
  ASSERT_TRUE(outbox.replay(control.client).has_value());
  EXPECT_EQ(control.server.requests().size(), 32u);
  EXPECT_EQ(count(".json"), 8u);
  ASSERT_TRUE(outbox.replay(control.client).has_value());
  EXPECT_EQ(control.server.requests().size(), 40u);
  EXPECT_EQ(count(".json"), 0u);
  EXPECT_EQ(count(".blocked"), 1u);
  EXPECT_EQ(count(".tmp"), 0u);  // a cut fact left by a dead writer
}

// The event ids of the usage reports the control plane received, in order.
std::vector<std::string> sent_events(const FakeControlPlane& control) {
  std::vector<std::string> events;
  for (const auto& request : control.server.requests()) {
    const json::Json body = json::parse(request.body).value();
    events.push_back(body.at("event").at("providerEventId").get<std::string>());
  }
  return events;
}

// A fact that a running attempt of this process still reports is left to that attempt; once
// its hold is dropped the fact is the replay's again.
TEST_F(UsageSpoolTest, ReplayLeavesHeldFactsToTheirSender) {
  FakeControlPlane control;
  control.server.set_handler([](const testing::RecordedRequest&) {
    return ScriptedResponse::json(200, R"({"pricingStatus":"PRICED"})");
  });
  const UsageSpool outbox = spool();
  for (const char* event : {"a:7:usage:1", "a:7:usage:2", "old:1:usage:1"}) {
    ASSERT_TRUE(outbox.persist("a", 7, "P", report(event)).has_value());
  }
  std::optional<FactHold> first = outbox.hold("a:7:usage:1");
  // Another spool object of the same directory (the next claim's) sees the same holds.
  const FactHold second = spool().hold("a:7:usage:2");

  ASSERT_TRUE(outbox.replay(control.client).has_value());
  EXPECT_EQ(sent_events(control), std::vector<std::string>{"old:1:usage:1"});
  EXPECT_EQ(count(".json"), 2u);

  first.reset();
  ASSERT_TRUE(spool().replay(control.client).has_value());
  EXPECT_EQ(sent_events(control), (std::vector<std::string>{"old:1:usage:1", "a:7:usage:1"}));
  EXPECT_TRUE(fs::exists(outbox.path("a:7:usage:2")));
}

// What a writer killed between writing and renaming left behind: a whole fact is finished and
// sent, anything else removed; a temporary file that a writer of this process holds is its own.
TEST_F(UsageSpoolTest, ReplaySettlesTemporaryFilesOfDeadWriters) {
  const std::string whole = fact_text("a", 1, "P", report("left"));
  struct Case {
    std::string name;
    std::string content;
    bool beside_its_fact = false;
    bool held = false;
    std::vector<std::string> sent;
    bool tmp_stays = false;
  };
  const std::vector<Case> cases = {
      {"a whole fact", whole, false, false, {"left"}},
      {"a cut fact", whole.substr(0, whole.size() / 2), false, false, {}},
      {"a stale copy beside its fact", whole, true, false, {"left"}},
      {"a fact of another event", fact_text("a", 1, "P", report("other")), false, false, {}},
      {"a fact being written here", whole, false, true, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(spool().directory());
    FakeControlPlane control;
    control.server.set_handler([](const testing::RecordedRequest&) {
      return ScriptedResponse::json(200, R"({"pricingStatus":"PRICED"})");
    });
    const UsageSpool outbox = spool();
    if (c.beside_its_fact) {
      ASSERT_TRUE(outbox.persist("a", 1, "P", report("left")).has_value());
    }
    fs::create_directories(outbox.directory());
    fs::path temporary = outbox.path("left");
    temporary.replace_extension(".tmp");
    testing::write_file(temporary, c.content);
    std::optional<FactHold> writer;
    if (c.held) writer = outbox.hold("left");

    ASSERT_TRUE(outbox.replay(control.client).has_value());

    EXPECT_EQ(sent_events(control), c.sent);
    EXPECT_EQ(fs::exists(temporary), c.tmp_stays);
    EXPECT_EQ(count(".json"), 0u);
  }
}

TEST_F(UsageSpoolTest, RejectedFactsAreSetAsideAndBusyAnswersWait) {
  FakeControlPlane control;
  const UsageSpool outbox = spool();
  ASSERT_TRUE(outbox.persist("a", 1, "P", report("one")).has_value());
  std::vector<std::string> lines;
  const LineSink sink = [&](std::string_view line) { lines.emplace_back(line); };
  control.server.enqueue(ScriptedResponse::json(422, R"({"code":"EXECUTION_USAGE_INVALID"})"));
  ASSERT_TRUE(outbox.replay(control.client, sink).has_value());
  EXPECT_EQ(count(".blocked"), 1u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("用量补传被拒绝，事实已保留待核对：")) << lines[0];

  ASSERT_TRUE(outbox.persist("a", 1, "P", report("two")).has_value());
  ASSERT_TRUE(outbox.persist("a", 1, "P", report("three")).has_value());
  control.server.enqueue(ScriptedResponse::json(503, R"({"code":"BUSY"})"));
  ASSERT_TRUE(outbox.replay(control.client, sink).has_value());
  EXPECT_EQ(count(".json"), 2u);  // the busy answer stopped the replay
  EXPECT_EQ(control.server.requests().size(), 2u);
}

TEST_F(UsageSpoolTest, InvalidEntriesAreQuarantinedAndTheRestStillGoes) {
  FakeControlPlane control;
  const UsageSpool outbox = spool();
  for (const char* event : {"g1", "g2", "g3"}) {
    ASSERT_TRUE(outbox.persist("a", 1, "P", report(event)).has_value());
  }
  fs::create_directory(outbox.directory() / "x.json");
  fs::create_symlink(outbox.path("g1"), outbox.directory() / "y.json");
  testing::write_file(outbox.directory() / "big.json", std::string(16385, ' '));
  std::string negative = testing::read_file(outbox.path("g1"));
  negative.replace(negative.find("\"fence\":1"), 9, "\"fence\":-1");
  testing::write_file(outbox.directory() / "neg.json", negative);
  control.server.set_handler([](const testing::RecordedRequest&) {
    return ScriptedResponse::json(200, R"({"accepted":true})");
  });
  std::vector<std::string> lines;
  ASSERT_TRUE(outbox.replay(control.client, [&](std::string_view l) { lines.emplace_back(l); })
                  .has_value());
  EXPECT_EQ(control.server.requests().size(), 3u);
  EXPECT_EQ(count(".blocked"), 4u);
  ASSERT_EQ(lines.size(), 4u);
  std::multiset<std::string> reasons(lines.begin(), lines.end());
  EXPECT_EQ(reasons.count("用量补传隔离无效事实：用量文件类型或大小无效"), 3u);
  EXPECT_EQ(reasons.count("用量补传隔离无效事实：用量数值字段缺失"), 1u);
}

// Killing a writer at random moments never leaves a fact file that is not a fact it committed.
TEST_F(UsageSpoolTest, AKilledWriterLeavesOnlyWholeFacts) {
  const UsageSpool outbox = spool();
  std::mt19937 random(12345);
  std::set<std::string> committed;
  for (int round = 0; round < 60; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      for (int i = 0;; ++i) {
        const std::string event = "r" + std::to_string(round) + "-" + std::to_string(i);
        if (outbox.persist("a", 1, "P", report(event)).has_value()) {
          const std::string line = event + "\n";
          if (::write(pipe_fds[1], line.data(), line.size()) < 0) ::_exit(0);
        }
      }
    }
    ::close(pipe_fds[1]);
    std::string reported;
    char buffer[4096];
    const int wanted = static_cast<int>(random() % 5) + 1;
    while (std::count(reported.begin(), reported.end(), '\n') < wanted) {
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      reported.append(buffer, static_cast<std::size_t>(n));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    while (true) {
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      reported.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    std::istringstream events(reported);
    for (std::string event; std::getline(events, event);) committed.insert(event);
  }
  std::size_t facts = 0;
  for (const auto& item : fs::directory_iterator(outbox.directory())) {
    if (item.path().extension() != ".json") continue;
    ++facts;
    const std::string text = testing::read_file(item.path());
    ASSERT_TRUE(json::parse(text).has_value()) << item.path();
    // A fact the writer had not yet reported may be whole too; it must still be one of its own.
    EXPECT_TRUE(text.starts_with(R"({"attempt":"a","cacheRead":3)")) << text;
  }
  EXPECT_GE(facts, committed.size());
  for (const std::string& event : committed) {
    EXPECT_EQ(testing::read_file(outbox.path(event)), fact_text("a", 1, "P", report(event)));
  }
}

}  // namespace
}  // namespace dravon::usage_spool
