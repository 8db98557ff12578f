// The usage outbox on real files, against a control plane played by the loopback server.
#include "execution/usage_spool.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>

#include "base/json.hpp"
#include "base/private_dir.hpp"
#include "control_plane/test_support.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::usage_spool {
namespace {

namespace fs = std::filesystem;
using control_plane::UsageReport;
using control_plane::test::FakeControlPlane;
using testing::ScriptedResponse;

// The mode of every fact the spool writes, and of every fact it sends.
constexpr fs::perms kFactMode = fs::perms::owner_read | fs::perms::owner_write;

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
    ASSERT_TRUE(private_dir::create(outbox.directory()));
    fs::path temporary = outbox.path("left");
    temporary.replace_extension(".tmp");
    testing::write_file(temporary, c.content, kFactMode);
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
  testing::write_file(outbox.directory() / "big.json", std::string(16385, ' '), kFactMode);
  std::string negative = testing::read_file(outbox.path("g1"));
  negative.replace(negative.find("\"fence\":1"), 9, "\"fence\":-1");
  testing::write_file(outbox.directory() / "neg.json", negative, kFactMode);
  control.server.set_handler([](const testing::RecordedRequest&) {
    return ScriptedResponse::json(200, R"({"accepted":true})");
  });
  std::vector<std::string> lines;
  ASSERT_TRUE(outbox.replay(control.client, [&](std::string_view l) { lines.emplace_back(l); })
                  .has_value());
  EXPECT_EQ(control.server.requests().size(), 3u);
  EXPECT_EQ(count(".blocked"), 4u);
  ASSERT_EQ(lines.size(), 4u);
  std::multiset<std::string> reasons;
  for (const std::string& line : lines) reasons.insert(line.substr(0, line.find("；")));
  EXPECT_EQ(reasons.count("用量补传隔离无效事实：用量文件类型或大小无效"), 3u);
  EXPECT_EQ(reasons.count("用量补传隔离无效事实：用量数值字段缺失"), 1u);
  const std::string renamed = "；文件已改名为 " + (outbox.directory() / "neg.blocked").string();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "用量补传隔离无效事实：用量数值字段缺失" + renamed),
      1);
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

// In a workspaces root every account may write into (1777), another account made the outbox's
// folders first, or put a link or a file in their place: the outbox is refused, named with its
// owner; nothing is written, changed or sent there, and a fact planted there never goes out.
TEST_F(UsageSpoolTest, AnOutboxNotTheRunnersAloneIsNeverUsed) {
  constexpr uid_t kOtherAccount = 65534;
  const uid_t own = ::geteuid();
  const fs::path elsewhere = root_ / "elsewhere";  // a folder the runner could write, say /etc
  const fs::path shared = root_ / "shared";
  const UsageSpool outbox = UsageSpool::create(shared, "t", "r");
  const fs::path outbox_folder = shared / ".usage-outbox";
  const fs::path spool_folder = outbox.directory();
  // A folder (or a link to `elsewhere`) at `where`, the outbox folder made first when it is not
  // that, and a fact written there by its owner.
  struct Case {
    const char* name;
    fs::path where;
    bool link = false;
    bool file = false;
    fs::perms mode = fs::perms::all;
    uid_t owner = 0;
    const char* said = "";
  };
  std::vector<Case> cases = {
      {"the runner's own outbox, others may write", outbox_folder, false, false, fs::perms::all,
       own, "其他账户可以写入"},
      {"the runner's own spool folder, others may write", spool_folder, false, false,
       fs::perms::all, own, "其他账户可以写入"},
      {"a link in place of the outbox", outbox_folder, true, false, fs::perms::all, own,
       "符号链接"},
      {"a link in place of the spool folder", spool_folder, true, false, fs::perms::all, own,
       "符号链接"},
  };
  if (own == 0) {
    cases.push_back({"another account's outbox", outbox_folder, false, false, fs::perms::all,
                     kOtherAccount, "属于账户"});
    cases.push_back({"another account's spool folder", spool_folder, false, false,
                     fs::perms::owner_all, kOtherAccount, "属于账户"});
    cases.push_back({"another account's link in place of the spool folder", spool_folder, true,
                     false, fs::perms::all, kOtherAccount, "符号链接"});
    cases.push_back({"another account's file in place of the outbox", outbox_folder, false, true,
                     fs::perms(0666), kOtherAccount, "属于账户"});
  } else {
    std::printf("[ skipped  ] another account's outbox folders: only root can give one away\n");
  }
  const std::string planted = fact_text("a", 1, "P", report("planted"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::fresh_shared_root(shared, elsewhere);
    fs::create_directories(c.where.parent_path());
    if (c.where != outbox_folder) fs::permissions(outbox_folder, fs::perms::owner_all);
    const fs::path holds = c.link ? elsewhere : c.where;  // where the planted fact lies
    if (c.link) {
      fs::create_directory_symlink(elsewhere, c.where);
    } else if (c.file) {
      testing::write_file(c.where, "", c.mode);
    } else {
      fs::create_directory(c.where);
      fs::permissions(c.where, c.mode);
    }
    if (!c.file) {
      testing::write_file(holds / "cGxhbnRlZA.json", planted, kFactMode);
      ASSERT_EQ(::chown((holds / "cGxhbnRlZA.json").c_str(), c.owner, testing::group_of(c.owner)),
                0);
      const uid_t holder = c.link ? own : c.owner;
      ASSERT_EQ(::chown(holds.c_str(), holder, testing::group_of(holder)), 0);
    }
    ASSERT_EQ(::lchown(c.where.c_str(), c.owner, testing::group_of(c.owner)), 0);
    struct stat before {};
    ASSERT_EQ(::stat(holds.c_str(), &before), 0);
    FakeControlPlane control;
    control.server.set_handler([](const testing::RecordedRequest&) {
      return ScriptedResponse::json(200, R"({"pricingStatus":"PRICED"})");
    });

    const auto persisted = outbox.persist("a", 1, "P", report("one"));
    const auto replayed = outbox.replay(control.client);
    const auto acknowledged = outbox.acknowledge("planted");

    ASSERT_FALSE(persisted.has_value());
    EXPECT_TRUE(persisted.error().starts_with("无法创建用量发件箱：用量发件箱目录 " +
                                              c.where.string() + " "))
        << persisted.error();
    EXPECT_NE(persisted.error().find(c.said), std::string::npos) << persisted.error();
    EXPECT_NE(persisted.error().find(std::to_string(c.owner)), std::string::npos)
        << persisted.error();
    ASSERT_FALSE(replayed.has_value());
    EXPECT_TRUE(replayed.error().starts_with("无法读取用量发件箱：用量发件箱目录 "))
        << replayed.error();
    EXPECT_FALSE(acknowledged.has_value());
    EXPECT_TRUE(control.server.requests().empty());
    // Nothing changed there: its mode and owner, what it holds.
    struct stat after {};
    ASSERT_EQ(::stat(holds.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (!c.file) {
      std::vector<std::string> names;
      for (const auto& item : fs::directory_iterator(holds)) {
        names.push_back(item.path().filename().string());
      }
      EXPECT_EQ(names, std::vector<std::string>{"cGxhbnRlZA.json"});
    }
  }
}

// In the runner's own spool, a fact goes out only from a file of the runner's account that no
// other account may write, opened without following a link, and is narrowed to 0600 first: facts
// an earlier version stored with the umask's mode are sent once. A fact another account owns or
// may write is set aside with a line naming the file and why, never sent.
TEST_F(UsageSpoolTest, OnlyFactsNoOtherAccountMayWriteAreSent) {
  const UsageSpool outbox = spool();
  ASSERT_TRUE(outbox.persist("a", 1, "P", report("good")).has_value());
  const fs::path outside = root_ / "outside.json";
  testing::write_file(outside, fact_text("a", 1, "P", report("outside")), kFactMode);
  struct Planted {
    std::string event;
    mode_t mode;
    uid_t owner;
    std::string acl;  // a setfacl -m entry, or none
    std::string why;  // empty: sent
  };
  const uid_t own = ::geteuid();
  std::vector<Planted> planted = {
      {"umask 022", 0644, own, "", ""},
      {"umask 027", 0640, own, "", ""},
      {"read-only", 0400, own, "", ""},
      {"writable", 0666, own, "", "组或其他账户可以写入用量文件（权限 0666）"},
      {"others write", 0602, own, "", "组或其他账户可以写入用量文件（权限 0602）"},
  };
  if (private_dir::private_group_of(::getegid(), own)) {
    planted.push_back({"umask 002", 0664, own, "", ""});
  } else {
    std::printf("[ skipped  ] 0664: this account's group has other members\n");
  }
  planted.push_back({"acl", 0600, own, "u:65534:rw-", "组或其他账户可以写入用量文件（权限 0660）"});
  if (own == 0) {
    planted.push_back({"another account's", 0600, 65534, "",
                       "用量文件属于账户 " + private_dir::account_label(65534) +
                           "，不是运行器的账户 " + private_dir::account_label(0)});
  } else {
    std::printf("[ skipped  ] a fact of another account: only root can give one away\n");
  }
  std::vector<std::string> expected_sent = {"good"};
  std::vector<std::string> expected_lines;
  for (const Planted& p : planted) {
    const fs::path file = outbox.path(p.event);
    testing::write_file(file, fact_text("a", 1, "P", report(p.event)), kFactMode);
    ASSERT_EQ(::chmod(file.c_str(), p.mode), 0);
    ASSERT_EQ(::chown(file.c_str(), p.owner, testing::group_of(p.owner)), 0);
    if (!p.acl.empty()) {
      if (const std::string why = testing::set_acl({"-m", p.acl, file.string()}); !why.empty()) {
        std::printf("[ skipped  ] %s: %s\n", p.event.c_str(), why.c_str());
        fs::remove(file);
        continue;
      }
    }
    if (p.why.empty()) {
      expected_sent.push_back(p.event);
    } else {
      fs::path blocked = file;
      blocked.replace_extension(".blocked");
      expected_lines.push_back("用量补传隔离无效事实：" + p.why + "；文件已改名为 " +
                               blocked.string());
    }
  }
  fs::create_symlink(outside, outbox.path("linked"));
  FakeControlPlane control;
  std::vector<fs::perms> modes_when_sent;
  control.server.set_handler([&](const testing::RecordedRequest& request) {
    const std::string event =
        json::parse(request.body).value().at("event").at("providerEventId").get<std::string>();
    modes_when_sent.push_back(fs::status(outbox.path(event)).permissions());
    return ScriptedResponse::json(200, R"({"pricingStatus":"PRICED"})");
  });
  std::vector<std::string> lines;
  ASSERT_TRUE(outbox.replay(control.client, [&](std::string_view l) { lines.emplace_back(l); })
                  .has_value());
  auto sent = sent_events(control);
  std::sort(sent.begin(), sent.end());
  std::sort(expected_sent.begin(), expected_sent.end());
  EXPECT_EQ(sent, expected_sent);
  for (const fs::perms mode : modes_when_sent) EXPECT_EQ(mode, kFactMode);
  EXPECT_EQ(count(".json"), 0u);
  EXPECT_EQ(count(".blocked"), expected_lines.size() + 1);  // and the link
  std::sort(lines.begin(), lines.end());
  std::sort(expected_lines.begin(), expected_lines.end());
  ASSERT_EQ(lines.size(), expected_lines.size() + 1);
  for (const std::string& line : expected_lines) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
  }
  EXPECT_TRUE(fs::exists(outside));

  // Nothing is sent twice.
  ASSERT_TRUE(outbox.replay(control.client, [&](std::string_view l) { lines.emplace_back(l); })
                  .has_value());
  EXPECT_EQ(sent_events(control).size(), expected_sent.size());
}

// A workspaces root others could rename in (its group or others may write into it, no sticky
// bit) or of another account holds no outbox of the runner: nothing is written, sent or removed
// there, and the refusal to write names the root, its owner and its mode.
TEST_F(UsageSpoolTest, ARootNotTheRunnersOwnHoldsNoOutbox) {
  const fs::path root = root_ / "workspaces";
  const UsageSpool outbox = UsageSpool::create(root, "t", "r");
  for (const testing::FolderOwnership& c : testing::roots_others_could_rename_in()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    // A fact as a run that had the root before would have left it.
    testing::write_file(outbox.path("planted"), fact_text("a", 1, "P", report("planted")),
                        kFactMode);
    ASSERT_TRUE(testing::give_ownership(root, c));
    const std::string before = testing::read_file(outbox.path("planted"));
    FakeControlPlane control;  // nothing may reach it

    const auto persisted = outbox.persist("a", 1, "P", report("one"));
    const auto replayed = outbox.replay(control.client);
    const auto acknowledged = outbox.acknowledge("planted");

    ASSERT_FALSE(persisted.has_value());
    EXPECT_TRUE(
        persisted.error().starts_with("无法创建用量发件箱：工作区根目录 " + root.string() + " "))
        << persisted.error();
    EXPECT_NE(persisted.error().find(private_dir::account_label(c.owner)), std::string::npos)
        << persisted.error();
    EXPECT_NE(persisted.error().find("权限 " + testing::octal_mode(c.mode)), std::string::npos)
        << persisted.error();
    EXPECT_TRUE(replayed.has_value()) << replayed.error();
    EXPECT_TRUE(acknowledged.has_value()) << acknowledged.error();
    EXPECT_TRUE(control.server.requests().empty());
    EXPECT_EQ(testing::read_file(outbox.path("planted")), before);
    EXPECT_FALSE(fs::exists(outbox.path("one")));
  }
}

}  // namespace
}  // namespace dravon::usage_spool
