#include "process/process_tree.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/fd_io.hpp"
#include "base/os/os.hpp"
#include "testing/fake_programs.hpp"
#include "testing/patience.hpp"
#include "testing/process_checks.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::process_tree {
namespace {

using namespace std::chrono_literals;
using dravon::testing::eventually;
using dravon::testing::process_is_dead;

ChildCommand shell(const std::string& script, Stdio out = Stdio::kNull) {
  ChildCommand command;
  command.program = "/bin/sh";
  command.arguments = {"-c", script};
  command.stdout_mode = out;
  return command;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::vector<pid_t> pids_in(const std::string& line) {
  std::vector<pid_t> pids;
  std::istringstream words(line);
  for (pid_t pid; words >> pid;) pids.push_back(pid);
  return pids;
}

bool contains(const std::vector<pid_t>& list, pid_t pid) {
  return std::find(list.begin(), list.end(), pid) != list.end();
}

// R has the children A (which keeps its own child A1) and B. A does not wait for A1, so ending
// A1 does not end A.
constexpr const char* kThreeDescendants = "sh -c 'sleep 30 & exec sleep 31' & sleep 30 & wait";

std::string helper() { return dravon::testing::fake_program_path("process_tree_helper"); }

TEST(ProcessTree, GroupWithGrandchildrenEndsCleanly) {
  // A well-behaved child: on TERM it waits for its own children before it exits.
  auto tree = ProcessTree::spawn_command_internal(
      shell("trap 'wait; exit 0' TERM; sleep 30 & a=$!; sleep 30 & b=$!; echo $a $b; wait",
            Stdio::kPipe));
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  EXPECT_EQ(tree->process_group(), tree->pid());
  EXPECT_FALSE(tree->watchdog_pid().has_value()) << "no watchdog configured";
  UniqueFd out = tree->take_stdout();
  const auto grandchildren = pids_in(read_line(out.get()));
  ASSERT_EQ(grandchildren.size(), 2u);
  EXPECT_FALSE(tree->try_wait()->has_value());

  auto report = tree->terminate(3s);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_TRUE(report->root_exited);
  EXPECT_FALSE(report->forced);
  EXPECT_TRUE(contains(report->signalled_pids, tree->pid()));
  for (pid_t pid : grandchildren) {
    EXPECT_TRUE(contains(report->signalled_pids, pid)) << pid;
    EXPECT_TRUE(process_is_dead(pid)) << pid;
  }
  EXPECT_EQ(tree->try_wait().value(), std::optional<int>(0));
  EXPECT_FALSE(process_group_exists(tree->pid()));

  // Terminating again touches nothing: the group is gone and its id may be reused.
  auto again = tree->terminate(100ms);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->signalled_pids.empty());
  EXPECT_FALSE(again->forced);
}

TEST(ProcessTree, ChildIgnoringTermIsKilledAfterTheGrace) {
  auto tree = ProcessTree::spawn_command_internal(
      shell("trap '' TERM; echo ready; exec sleep 30", Stdio::kPipe));
  ASSERT_TRUE(tree.has_value());
  UniqueFd out = tree->take_stdout();
  ASSERT_EQ(read_line(out.get()), "ready");
  const auto started = std::chrono::steady_clock::now();
  auto report = tree->terminate(200ms);
  ASSERT_TRUE(report.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_TRUE(report->forced);
  EXPECT_TRUE(report->root_exited);
  EXPECT_EQ(report->signalled_pids.back(), tree->pid());
  EXPECT_EQ(tree->try_wait().value(), std::optional<int>(137));
}

// A tree's exit code, and the signal that ended its root, told and kept.
void expect_exit_codes_reported_and_kept() {
  struct Case {
    const char* script;
    int code;
    std::optional<int> signal;
  };
  for (const Case& c : {Case{"exit 7", 7, std::nullopt}, Case{"kill -KILL $$", 137, SIGKILL},
                        Case{"kill -TERM $$", 137, SIGTERM}}) {
    SCOPED_TRACE(c.script);
    auto tree = ProcessTree::spawn_command_internal(shell(c.script));
    ASSERT_TRUE(tree.has_value());
    std::optional<int> code;
    ASSERT_TRUE(eventually([&] {
      code = tree->try_wait().value();
      return code.has_value();
    }));
    EXPECT_EQ(*code, c.code);
    EXPECT_EQ(tree->try_wait().value(), code);
    EXPECT_EQ(tree->end_signal(), c.signal);
    auto report = tree->terminate(250ms);
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(report->forced);
  }
}

TEST(ProcessTree, ExitCodesAreReportedAndKept) { expect_exit_codes_reported_and_kept(); }

TEST(ProcessTree, OutputPipeHeldByAGrandchildDoesNotHangTheReader) {
  auto tree = ProcessTree::spawn_command_internal(shell("sleep 30 & echo $!", Stdio::kPipe));
  ASSERT_TRUE(tree.has_value());
  auto reader = std::async(std::launch::async, [fd = tree->take_stdout()]() mutable {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  });
  ASSERT_TRUE(eventually([&] { return tree->try_wait().value().has_value(); }));
  // The root is gone but the grandchild still holds the pipe open.
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  auto report = tree->terminate(250ms);
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  const pid_t grandchild = std::stoi(reader.get());
  EXPECT_TRUE(contains(report->signalled_pids, grandchild));
  EXPECT_TRUE(process_is_dead(grandchild));
}

TEST(ProcessTree, DroppingATreeEndsItsGroup) {
  pid_t grandchild = 0;
  {
    auto tree =
        ProcessTree::spawn_command_internal(shell("sleep 30 & echo $!; wait", Stdio::kPipe));
    ASSERT_TRUE(tree.has_value());
    UniqueFd out = tree->take_stdout();
    grandchild = std::stoi(read_line(out.get()));
  }
  EXPECT_TRUE(eventually([&] { return process_is_dead(grandchild); }));
}

TEST(ProcessTree, WithoutListingProgramsTheReportHoldsTheGroupId) {
  auto tree = ProcessTree::spawn_command_internal([] {
    ChildCommand command;
    command.program = "/bin/sleep";
    command.arguments = {"30"};
    return command;
  }());
  ASSERT_TRUE(tree.has_value());
  ASSERT_EQ(::setenv("PATH", "/nonexistent", 1), 0);

  auto members = process_group_members(tree->pid());
  ASSERT_FALSE(members.has_value());
  EXPECT_EQ(members.error().message.rfind("枚举执行进程组失败：", 0), 0u)
      << members.error().message;
  auto below = descendants(tree->pid());
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().message.rfind("枚举执行子进程失败：", 0), 0u) << below.error().message;

  auto report = tree->terminate(2s);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->signalled_pids, std::vector<pid_t>{tree->pid()});
  EXPECT_FALSE(report->forced);
}

TEST(ProcessTree, ListsGroupMembersAndDescendantsInPreOrder) {
  auto tree = ProcessTree::spawn_command_internal(shell(kThreeDescendants));
  ASSERT_TRUE(tree.has_value());
  std::vector<pid_t> below;
  ASSERT_TRUE(eventually([&] {
    below = descendants(tree->pid()).value();
    return below.size() == 3;
  }));
  for (std::size_t i = 0; i < below.size(); ++i) {
    const pid_t parent = dravon::testing::proc_stat(below[i]).parent;
    if (parent == tree->pid()) continue;
    auto at = std::find(below.begin(), below.end(), parent);
    ASSERT_NE(at, below.end());
    EXPECT_LT(at - below.begin(), static_cast<std::ptrdiff_t>(i)) << "parent comes first";
  }
  auto members = process_group_members(tree->pid());
  ASSERT_TRUE(members.has_value());
  EXPECT_EQ(members->size(), 4u);
  EXPECT_TRUE(contains(*members, tree->pid()));
  for (auto pid : below) EXPECT_TRUE(contains(*members, pid));

  EXPECT_TRUE(descendants(below.back()).value().empty()) << "pgrep finding nothing is no error";
}

// A tree run from `script` in this process's group, once `count` processes are below its root.
struct UngroupedTree {
  ProcessTree tree;
  pid_t root = 0;
  std::vector<pid_t> below;  // in pre-order
};

std::optional<UngroupedTree> ungrouped_tree(const std::string& script, std::size_t count) {
  ChildCommand command = shell(script);
  command.new_process_group = false;
  auto child = ChildProcess::spawn(command);
  if (!child) return std::nullopt;
  const pid_t root = child->pid();
  UngroupedTree out{ProcessTree::adopt(std::move(*child)), root, {}};
  if (!eventually([&] {
        out.below = descendants(root).value();
        return out.below.size() == count;
      })) {
    return std::nullopt;
  }
  return out;
}

TEST(ProcessTree, ADescendantSlowToLeaveIsNamedOnce) {
  // The child takes half a second over its TERM, so it is still there when its parent has gone
  // and is told again. It outlives the end of its own child, told first, by starting another:
  // were it to leave then, it could be gone before its own TERM, and the signal would fail.
  auto started = ungrouped_tree(
      "sh -c 'trap \"kill \\$! 2>/dev/null; sleep 0.5; exit 0\" TERM;"
      " while :; do sleep 30 & wait; done' & wait",
      2);
  ASSERT_TRUE(started.has_value());
  auto& [tree, root, below] = *started;

  auto report = tree.terminate(5s);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  std::vector<pid_t> named = report->signalled_pids;
  std::sort(named.begin(), named.end());
  std::vector<pid_t> expected = below;
  expected.push_back(root);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(named, expected);
  for (auto pid : below) EXPECT_TRUE(eventually([&] { return process_is_dead(pid); }));
}

TEST(ProcessTree, TreeWithoutGroupIsEndedChildrenFirst) {
  auto started = ungrouped_tree(kThreeDescendants, 3);
  ASSERT_TRUE(started.has_value());
  auto& [tree, root, below] = *started;
  EXPECT_FALSE(tree.process_group().has_value());

  auto report = tree.terminate(3s);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  std::vector<pid_t> expected(below.rbegin(), below.rend());
  expected.push_back(root);
  EXPECT_EQ(report->signalled_pids, expected);
  EXPECT_FALSE(report->forced);
  for (auto pid : below) EXPECT_TRUE(eventually([&] { return process_is_dead(pid); }));

  auto again = tree.terminate(100ms);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->signalled_pids.empty()) << "an exited root without a group signals nothing";
}

TEST(ProcessTree, SignalFailuresNameTheTarget) {
  // Above the largest pid Linux hands out, and ids that kill(2) would read as "every process"
  // or "my own group": nothing can be hit.
  EXPECT_EQ(signal(Signal::kTerm, 4194305).error().message, "无法向执行进程 4194305 发送终止信号");
  EXPECT_EQ(signal_group(Signal::kKill, 4194305).error().message,
            "无法向执行进程组 4194305 发送终止信号");
  EXPECT_EQ(signal_group(Signal::kTerm, -1).error().message, "无法向执行进程组 -1 发送终止信号");
  EXPECT_EQ(signal_group(Signal::kTerm, 1).error().message, "无法向执行进程组 1 发送终止信号");
  EXPECT_EQ(signal(Signal::kTerm, 0).error().message, "无法向执行进程 0 发送终止信号");
  EXPECT_FALSE(process_group_exists(-1));
  EXPECT_FALSE(process_group_exists(1));
  EXPECT_EQ(io_error("上下文", ENOENT).message, "上下文：No such file or directory");
}

TEST(ProcessTree, ConcurrentSpawnsLeakNoDescriptors) {
  // A descriptor some library opened without close-on-exec must not reach children either.
  UniqueFd careless(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(careless.valid());

  constexpr int kChildren = 20;
  std::vector<std::optional<ProcessTree>> trees(kChildren);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kChildren; ++i) {
      threads.emplace_back([&trees, i] {
        ChildCommand command;
        command.program = "/bin/sleep";
        command.arguments = {"30"};
        command.stdin_mode = command.stdout_mode = command.stderr_mode = Stdio::kPipe;
        auto tree = ProcessTree::spawn_command_internal(std::move(command));
        if (tree) trees[i].emplace(std::move(*tree));
      });
    }
  }
  std::set<std::string> pipes;
  for (auto& tree : trees) {
    ASSERT_TRUE(tree.has_value());
    // `sleep` may open its locale files for a moment at start; a leaked descriptor stays.
    std::vector<dravon::testing::OpenDescriptor> open;
    const bool only_stdio = eventually([&] {
      open = dravon::testing::open_descriptors(tree->pid());
      return open.size() == 3;
    });
    std::string listing;
    for (const auto& fd : open) listing += " " + std::to_string(fd.fd) + "->" + fd.target;
    ASSERT_TRUE(only_stdio) << "child " << tree->pid() << " holds" << listing;
    for (int fd = 0; fd < 3; ++fd) {
      EXPECT_EQ(open[fd].fd, fd);
      EXPECT_EQ(open[fd].target.rfind("pipe:[", 0), 0u) << open[fd].target;
      pipes.insert(open[fd].target);
    }
  }
  EXPECT_EQ(pipes.size(), 3u * kChildren) << "every child has pipes of its own";
}

// How a grandchild leaves its agent's process group.
enum class Leaving { kOwnSession, kOwnGroup };

// An agent that starts a grandchild in a session (or, in the same session, a group) of its own,
// which ignores TERM, and prints the grandchild's pid once it runs. With `orphaned` the
// grandchild's parent ends at once, so it is handed to the runner while the run goes on. The
// agent then runs `then`.
ChildCommand agent_leaving_grandchild(const std::filesystem::path& dir, bool orphaned,
                                      const std::string& then,
                                      Leaving leaving = Leaving::kOwnSession) {
  const auto script = dir / "grandchild.sh";
  const auto pid_file = dir / "grandchild.pid";
  std::filesystem::remove(pid_file);
  std::ofstream(script) << "trap '' TERM\necho $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n"
                           "exec sleep 60\n";
  const std::string leave =
      leaving == Leaving::kOwnSession ? "setsid" : "'" + helper() + "' own_group";
  std::string start = leave + " /bin/sh '" + script.string() + "' '" + pid_file.string() +
                      "' </dev/null >/dev/null 2>&1 &";
  if (orphaned) start = "sh -c \"" + start + "\";";
  // Bounded, so that a grandchild that never comes cannot hold the test.
  return shell(start + " i=0; while [ ! -s '" + pid_file.string() +
                   "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; cat '" +
                   pid_file.string() + "'; " + then,
               Stdio::kPipe);
}

bool gone_and_reaped(pid_t pid) { return !os::process_status(pid).has_value(); }

TEST(LeftBehind, AGrandchildInAGroupOrSessionOfItsOwnEndsWithTheRun) {
  dravon::test::TempDir dir;
  ASSERT_TRUE(configure_parent_watchdog(helper()).has_value());
  struct Case {
    const char* name;
    Leaving leaving;
    bool orphaned;
    bool cancel;  // the run is cancelled while the agent works; else the agent ends by itself
  };
  const Case cases[] = {
      {"cancel, own session, below the agent", Leaving::kOwnSession, false, true},
      {"cancel, own session, handed to the keeper", Leaving::kOwnSession, true, true},
      {"agent ends, own session, below it", Leaving::kOwnSession, false, false},
      {"agent ends, own session, handed to the keeper", Leaving::kOwnSession, true, false},
      {"cancel, own group, handed to the keeper", Leaving::kOwnGroup, true, true},
      {"agent ends, own group, handed to the keeper", Leaving::kOwnGroup, true, false},
  };
  constexpr auto kGrace = 250ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = ProcessTree::spawn_command_internal(agent_leaving_grandchild(
        dir.path(), c.orphaned, c.cancel ? "exec sleep 60" : "exit 0", c.leaving));
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    // Started by this process in a group of its own after the tree: never the run's to end.
    auto bystander = ChildProcess::spawn(shell("exec sleep 60"));
    ASSERT_TRUE(bystander.has_value());
    UniqueFd out = tree->take_stdout();
    const pid_t grandchild = std::stoi(read_line(out.get()));
    if (!c.cancel) {
      ASSERT_TRUE(eventually([&] { return tree->try_wait().value().has_value(); }));
    }
    auto report = tree->terminate(kGrace);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_TRUE(contains(report->signalled_pids, grandchild));
    EXPECT_TRUE(eventually([&] { return gone_and_reaped(grandchild); }));
    EXPECT_FALSE(bystander->try_wait().value().has_value());
  }
}

TEST(LeftBehind, AKeptTreeTellsItsExitCodeAndSignal) {
  ASSERT_TRUE(configure_parent_watchdog(helper()).has_value());
  expect_exit_codes_reported_and_kept();
}

TEST(LeftBehind, OrphansThatEndAreReapedWhileTheRunGoesOn) {
  ASSERT_TRUE(configure_parent_watchdog(helper()).has_value());
  // Each short-lived grandchild is handed to the keeper at once and ends there.
  auto tree = ProcessTree::spawn_command_internal(
      shell("i=0; while [ $i -lt 30 ]; do sh -c 'true & echo $!'; i=$((i+1)); done; "
            "echo end; exec sleep 60",
            Stdio::kPipe));
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  UniqueFd out = tree->take_stdout();
  std::vector<pid_t> orphans;
  for (std::string line = read_line(out.get()); line != "end" && !line.empty();
       line = read_line(out.get())) {
    orphans.push_back(std::stoi(line));
  }
  ASSERT_EQ(orphans.size(), 30u);
  EXPECT_TRUE(eventually([&] {
    EXPECT_FALSE(tree->try_wait().value().has_value());
    return std::all_of(orphans.begin(), orphans.end(), gone_and_reaped);
  }));
  ASSERT_TRUE(tree->terminate(100ms).has_value());
}

// The processes, zombies aside, whose command line holds `word`.
std::vector<pid_t> running_with(const std::string& word) {
  std::vector<pid_t> found;
  std::error_code error;
  for (auto entry = std::filesystem::directory_iterator("/proc", error);
       !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto status = os::process_status(pid);
    if (!status || status->zombie) continue;
    for (const std::string& argument : dravon::testing::proc_entries(pid, "cmdline")) {
      if (argument.find(word) == std::string::npos) continue;
      found.push_back(pid);
      break;
    }
  }
  return found;
}

// The running `sleep <length>` processes (not the shells whose scripts name the length).
std::vector<pid_t> sleeping_for(const std::string& length) {
  std::vector<pid_t> found = running_with(length);
  const std::vector<std::string> command = {"sleep", length};
  std::erase_if(found, [&command](pid_t pid) {
    return dravon::testing::proc_entries(pid, "cmdline") != command;
  });
  return found;
}

// A leftover in a session of its own that starts a `sleep <marker>` in a session of its own
// every 50 ms, and two more from its TERM handler; with `deeper` the handler also starts another
// such leftover. The agent starts it, then runs `then`.
ChildCommand agent_leaving_a_spawner(const std::filesystem::path& dir, const std::string& marker,
                                     bool deeper, const std::string& then) {
  const auto loop = dir / ("spawner-" + marker + ".sh");
  const std::string again = deeper ? "setsid sh '" + loop.string() + "' & " : "";
  std::ofstream(loop) << "trap 'setsid sleep " << marker << " & setsid sleep " << marker << " & "
                      << again << "exit 0' TERM\n"
                      << "while :; do setsid sleep " << marker << " & sleep 0.05; done\n";
  return shell("setsid sh '" + loop.string() + "' </dev/null >/dev/null 2>&1 & " + then);
}

// Ends whatever still carries a spawner's marker when a test leaves, however it left: a spawner
// that outlived a failed test would fill the machine with its sleeps and fail every other test.
struct SpawnerSweep {
  explicit SpawnerSweep(std::string word) : marker(std::move(word)) {}
  SpawnerSweep(const SpawnerSweep&) = delete;
  SpawnerSweep& operator=(const SpawnerSweep&) = delete;
  ~SpawnerSweep() {
    (void)eventually([this] {
      const std::vector<pid_t> left = running_with(marker);
      for (const pid_t pid : left) ::kill(pid, SIGKILL);
      return left.empty();
    });
  }
  std::string marker;
};

TEST(LeftBehind, ALeftoverThatStartsProcessesWhileItIsEndedEndsWithAllItStarted) {
  dravon::test::TempDir dir;
  ASSERT_TRUE(configure_parent_watchdog(helper()).has_value());
  struct Case {
    const char* name;
    bool deeper;
    bool cancel;
  };
  const Case cases[] = {
      {"agent ends", false, false},
      {"cancel", false, true},
      {"agent ends, the TERM handler starts another spawner", true, false},
      {"cancel, the TERM handler starts another spawner", true, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sleep length no other process uses.
    const std::string marker = "603." + std::to_string(::getpid()) + std::to_string(++round);
    const SpawnerSweep sweep(marker);
    auto tree = ProcessTree::spawn_command_internal(
        agent_leaving_a_spawner(dir.path(), marker, c.deeper, c.cancel ? "exec sleep 60" : ""));
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    ASSERT_TRUE(eventually([&] { return running_with(marker).size() >= 3; }));
    if (!c.cancel) {
      ASSERT_TRUE(eventually([&] { return tree->try_wait().value().has_value(); }));
    }
    ASSERT_TRUE(tree->terminate(250ms).has_value());
    EXPECT_TRUE(eventually([&] { return running_with(marker).empty(); }))
        << running_with(marker).size() << " still run";
  }
}

TEST(LeftBehind, AStoppingWorkerEndsEveryOrphanLeft) {
  dravon::test::TempDir dir;
  ASSERT_TRUE(adopt_orphaned_descendants().has_value());
  auto agent =
      ChildProcess::spawn(agent_leaving_grandchild(dir.path(), true, "exit 0", Leaving::kOwnGroup));
  ASSERT_TRUE(agent.has_value());
  UniqueFd out = agent->take_stdout();
  const pid_t orphan = std::stoi(read_line(out.get()));
  ASSERT_TRUE(agent->wait().has_value());
  // One that keeps starting processes, also while it is being ended.
  const std::string marker = "603." + std::to_string(::getpid());
  const SpawnerSweep sweep(marker);
  auto spawner = ChildProcess::spawn(agent_leaving_a_spawner(dir.path(), marker, true, ""));
  ASSERT_TRUE(spawner.has_value());
  ASSERT_TRUE(spawner->wait().has_value());
  ASSERT_TRUE(eventually([&] { return running_with(marker).size() >= 3; }));
  auto bystander = ChildProcess::spawn(shell("exec sleep 60"));
  ASSERT_TRUE(bystander.has_value());
  end_adopted_orphans(100ms);
  EXPECT_TRUE(gone_and_reaped(orphan));
  EXPECT_TRUE(running_with(marker).empty()) << running_with(marker).size() << " still run";
  EXPECT_FALSE(bystander->try_wait().value().has_value());
}

TEST(LeftBehind, EachRunEndsWhatItLeftHoweverRunsOverlap) {
  dravon::test::TempDir dir;
  ASSERT_TRUE(adopt_orphaned_descendants().has_value());
  // Handed to this process before any tree started: no run's.
  auto earlier = ChildProcess::spawn(agent_leaving_grandchild(dir.path(), true, "exit 0"));
  ASSERT_TRUE(earlier.has_value());
  UniqueFd earlier_out = earlier->take_stdout();
  const pid_t unowned = std::stoi(read_line(earlier_out.get()));
  ASSERT_TRUE(earlier->wait().has_value());

  ASSERT_TRUE(configure_parent_watchdog(helper()).has_value());
  // The older run leaves an orphan of its own and works on while the newer one starts and ends.
  auto older = ProcessTree::spawn_command_internal(
      agent_leaving_grandchild(dir.path(), true, "exec sleep 60"));
  ASSERT_TRUE(older.has_value()) << older.error().message;
  UniqueFd older_out = older->take_stdout();
  const pid_t older_orphan = std::stoi(read_line(older_out.get()));
  auto newer =
      ProcessTree::spawn_command_internal(agent_leaving_grandchild(dir.path(), true, "exit 0"));
  ASSERT_TRUE(newer.has_value()) << newer.error().message;
  UniqueFd newer_out = newer->take_stdout();
  const pid_t newer_orphan = std::stoi(read_line(newer_out.get()));
  ASSERT_TRUE(eventually([&] { return newer->try_wait().value().has_value(); }));

  ASSERT_TRUE(newer->terminate(100ms).has_value());
  EXPECT_TRUE(eventually([&] { return gone_and_reaped(newer_orphan); }));
  EXPECT_FALSE(process_is_dead(older_orphan));
  EXPECT_FALSE(older->try_wait().value().has_value());
  ASSERT_TRUE(older->terminate(100ms).has_value());
  EXPECT_TRUE(eventually([&] { return gone_and_reaped(older_orphan); }));
  EXPECT_FALSE(process_is_dead(unowned));

  ASSERT_TRUE(signal_process(unowned, SIGKILL).has_value());
  int status = 0;
  EXPECT_EQ(::waitpid(unowned, &status, 0), unowned);
}

TEST(ParentWatchdog, ConfiguredOncePerProcess) {
  namespace fs = std::filesystem;
  const dravon::test::TempDir scratch;
  const fs::path& dir = scratch.path();
  const fs::path link = dir / "link";
  fs::create_symlink(helper(), link);
  std::ofstream(dir / "other") << "x";

  EXPECT_EQ(configure_parent_watchdog((dir / "missing").string()).error(),
            "无法解析进程看门狗可执行文件");
  EXPECT_EQ(configure_parent_watchdog(dir.string()).error(), "进程看门狗必须是普通文件");
  EXPECT_FALSE(parent_watchdog_executable().has_value());

  ASSERT_TRUE(configure_parent_watchdog(link.string()).has_value());
  EXPECT_TRUE(configure_parent_watchdog(helper()).has_value()) << "the same file by another path";
  EXPECT_EQ(configure_parent_watchdog((dir / "other").string()).error(),
            "进程看门狗已绑定到其他可执行文件");
  EXPECT_EQ(parent_watchdog_executable(), fs::canonical(helper()).string());
}

TEST(ParentWatchdog, KeepsEachTreeAsItsParentAndEndsWithIt) {
  ASSERT_TRUE(configure_parent_watchdog(helper()).has_value());
  auto tree = ProcessTree::spawn_command_internal(shell("exec sleep 30"));
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  ASSERT_TRUE(tree->watchdog_pid().has_value());
  const auto keeper = *tree->watchdog_pid();

  // The sanitised helper may re-execute itself at start; its command line is empty meanwhile.
  std::vector<std::string> argv;
  ASSERT_TRUE(eventually([&] {
    argv = dravon::testing::proc_entries(keeper, "cmdline");
    return !argv.empty() || process_is_dead(keeper);
  }));
  ASSERT_FALSE(process_is_dead(keeper)) << "the keeper stays while its tree runs";
  const std::vector<std::string> expected_argv = {std::filesystem::canonical(helper()).string(),
                                                  kWatchdogMarker};
  EXPECT_EQ(argv, expected_argv);
  EXPECT_EQ(dravon::testing::proc_stat(tree->pid()).parent, keeper);
  EXPECT_EQ(::getpgid(keeper), keeper) << "a group of its own";
  EXPECT_EQ(::getpgid(tree->pid()), tree->pid());
  // The command's streams stay with the command (the keeper drops its copies once the command
  // runs); the keeper keeps its socket and its wake pipe.
  std::vector<dravon::testing::OpenDescriptor> fds;
  const auto settled = [&fds] {
    if (fds.size() != 6) return false;
    for (const auto& fd : fds) {
      if (fd.fd < 3 && fd.target != "/dev/null") return false;
      if (fd.fd == 3 && fd.target.rfind("socket:", 0) != 0) return false;
    }
    return true;
  };
  const bool only_its_own = eventually([&] {
    fds = dravon::testing::open_descriptors(keeper);
    return settled();
  });
  std::string listing;
  for (const auto& fd : fds) listing += " " + std::to_string(fd.fd) + "->" + fd.target;
  EXPECT_TRUE(only_its_own) << "the keeper holds" << listing;

  auto report = tree->terminate(250ms);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(contains(report->signalled_pids, tree->pid()));
  EXPECT_FALSE(tree->watchdog_pid().has_value());
  EXPECT_TRUE(process_is_dead(keeper));
  EXPECT_TRUE(process_is_dead(tree->pid()));
}

// The runner opens the run folder, and another account then gives its name to a folder of his:
// the keeper, and so its command, start in the folder opened, and neither holds its descriptor.
TEST(ParentWatchdog, TheCommandStartsInTheFolderItsDescriptorHolds) {
  namespace fs = std::filesystem;
  ASSERT_TRUE(configure_parent_watchdog(helper()).has_value());
  const dravon::test::TempDir scratch;
  const fs::path base = fs::canonical(scratch.path());
  fs::create_directory(base / "run");
  std::ofstream(base / "run" / "judged") << "x";
  fs::create_directory(base / "his");
  std::ofstream(base / "his" / "planted") << "x";
  const UniqueFd folder(
      ::open((base / "run").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  fs::rename(base / "run", base / "moved");
  fs::rename(base / "his", base / "run");

  ChildCommand command = shell("pwd -P; ls; exec sleep 30", Stdio::kPipe);
  command.working_directory_fd = folder.get();
  auto tree = ProcessTree::spawn_command_internal(command);
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  ASSERT_TRUE(tree->watchdog_pid().has_value());
  UniqueFd output = tree->take_stdout();
  EXPECT_EQ(read_line(output.get()), (base / "moved").string());
  EXPECT_EQ(read_line(output.get()), "judged");
  for (const pid_t pid : {*tree->watchdog_pid(), tree->pid()}) {
    SCOPED_TRACE(pid == tree->pid() ? "the command" : "the keeper");
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec), base / "moved");
    for (const auto& fd : dravon::testing::open_descriptors(pid)) {
      EXPECT_NE(fd.target, (base / "moved").string()) << "descriptor " << fd.fd;
    }
  }
  EXPECT_TRUE(tree->terminate(250ms).has_value());
}

TEST(ParentWatchdog, FailingToStartItEndsTheNewTree) {
  namespace fs = std::filesystem;
  const dravon::test::TempDir scratch;
  const fs::path not_executable = scratch.path() / "watchdog-text";
  std::ofstream(not_executable) << "not a program";
  ASSERT_TRUE(configure_parent_watchdog(not_executable.string()).has_value());

  // The root is recognised by a sleep length no other process uses.
  const std::string marker = "3600." + std::to_string(::getpid());
  ChildCommand command;
  command.program = "/bin/sleep";
  command.arguments = {marker};
  auto tree = ProcessTree::spawn_command_internal(command);
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().message.rfind("启动 Provider 父进程看门狗失败：", 0), 0u)
      << tree.error().message;
  EXPECT_TRUE(running_with(marker).empty());
}

TEST(ParentWatchdog, TheCommandsStreamsAndExitReachTheRunner) {
  ASSERT_TRUE(configure_parent_watchdog(helper()).has_value());
  ChildCommand missing;
  missing.program = "/nonexistent/program";
  auto refused = ProcessTree::spawn_command_internal(missing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message.rfind("启动执行进程失败：", 0), 0u) << refused.error().message;

  // cat's output ends when cat does: the keeper holds none of its pipes.
  ChildCommand cat;
  cat.program = "/bin/cat";
  cat.stdin_mode = Stdio::kPipe;
  cat.stdout_mode = Stdio::kPipe;
  auto tree = ProcessTree::spawn_command_internal(cat);
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  UniqueFd input = tree->take_stdin();
  UniqueFd output = tree->take_stdout();
  ASSERT_TRUE(write_all(input.get(), "hello\n").has_value());
  input.reset();
  std::string echoed;
  const auto deadline = std::chrono::steady_clock::now() + dravon::testing::kPatience;
  for (char buffer[64]; std::chrono::steady_clock::now() < deadline;) {
    pollfd entry{output.get(), POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    const ssize_t n = ::read(output.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    echoed.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(echoed, "hello\n");
  ASSERT_TRUE(eventually([&] { return tree->try_wait().value().has_value(); }));
  EXPECT_EQ(tree->try_wait().value(), std::optional<int>(0));

  struct Case {
    const char* script;
    int code;
  };
  for (const Case& c : {Case{"exit 3", 3}, Case{"kill -KILL $$", 137}}) {
    SCOPED_TRACE(c.script);
    auto ended = ProcessTree::spawn_command_internal(shell(c.script));
    ASSERT_TRUE(ended.has_value()) << ended.error().message;
    ASSERT_TRUE(eventually([&] { return ended->try_wait().value().has_value(); }));
    EXPECT_EQ(ended->try_wait().value(), std::optional<int>(c.code));
  }
}

// Kills a helper "runner" that holds a tree and its keeper, and measures how long the group
// outlives it.
TEST(ParentWatchdog, EndsTheGroupWhenTheRunnerDies) {
  using dravon::testing::RunnerReaping;
  struct Case {
    const char* name;
    const char* script;
    bool needs_kill;
    RunnerReaping reaping;
  };
  // A runner left unreaped still answers kill(pid, 0); the keeper must not be fooled by it.
  const Case cases[] = {
      {"group ends on TERM", "sleep 30 & sleep 30 & wait", false, RunnerReaping::kReapAtOnce},
      {"group ignores TERM", "trap '' TERM; sleep 30 & sleep 30 & wait", true,
       RunnerReaping::kReapAtOnce},
      {"runner left a zombie, group ignores TERM", "trap '' TERM; sleep 30 & sleep 30 & wait", true,
       RunnerReaping::kLeaveUnreaped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto death =
        dravon::testing::kill_runner_and_await_group(helper(), c.script, 3, c.reaping);
    ASSERT_EQ(death.failure, "");
    ASSERT_TRUE(death.group_gone);
    std::printf("[ measured ] %s: group gone %lld ms after the runner was killed\n", c.name,
                static_cast<long long>(death.elapsed.count()));
    if (c.needs_kill) {
      EXPECT_GE(death.elapsed, 250ms) << "TERM was ignored, so KILL came after 250 ms";
    }
    EXPECT_EQ(death.watchdog_exit, 0);
  }
}

// A helper runner whose tree leaves a process in a session of its own, deaf to TERM, that would
// outlast every wait here, and works on; the runner, its keeper and what was left.
struct RunnerLeaving {
  ChildProcess runner;
  pid_t keeper = 0;
  pid_t left = 0;
};

std::optional<RunnerLeaving> runner_leaving(const std::filesystem::path& pid_file) {
  const std::string script = "setsid sh -c 'echo $$ > \"" + pid_file.string() +
                             "\"; trap \"\" TERM; exec sleep 600' </dev/null >/dev/null 2>&1 & "
                             "exec sleep 60";
  ChildCommand command;
  command.program = helper();
  command.arguments = {"runner", helper(), "/bin/sh", "-c", script};
  command.stdout_mode = Stdio::kPipe;
  auto runner = ChildProcess::spawn(command);
  if (!runner) return std::nullopt;
  UniqueFd out = runner->take_stdout();
  const auto pids = pids_in(read_line(out.get()));
  std::string text;
  if (pids.size() != 2 || !eventually([&] {
        std::ifstream(pid_file) >> text;
        return !text.empty();
      })) {
    return std::nullopt;
  }
  return RunnerLeaving{std::move(*runner), pids[1], std::stoi(text)};
}

TEST(ParentWatchdog, EndsWhatTheRunLeftInASessionOfItsOwnWhenTheRunnerIsKilled) {
  dravon::test::TempDir dir;
  ASSERT_TRUE(adopt_orphaned_descendants().has_value());
  auto started = runner_leaving(dir.path() / "left.pid");
  ASSERT_TRUE(started.has_value());
  auto& [runner, keeper, left] = *started;
  ASSERT_FALSE(process_is_dead(left));

  ASSERT_TRUE(signal_process(runner.pid(), SIGKILL).has_value());
  ASSERT_TRUE(runner.wait().has_value());
  EXPECT_TRUE(eventually([&] {
    reap_ended_adopted_children();
    return process_is_dead(left) && process_is_dead(keeper);
  }));
}

TEST(ParentWatchdog, WhatAKilledKeeperKeptEndsWithItsTree) {
  dravon::test::TempDir dir;
  ASSERT_TRUE(configure_parent_watchdog(helper()).has_value());
  // Its orphan goes to the keeper, which is then killed: the orphan and the agent go to init.
  auto tree = ProcessTree::spawn_command_internal(
      agent_leaving_grandchild(dir.path(), true, "exec sleep 60"));
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  UniqueFd out = tree->take_stdout();
  const pid_t grandchild = std::stoi(read_line(out.get()));
  const pid_t agent = tree->pid();
  ASSERT_TRUE(signal_process(tree->watchdog_pid().value(), SIGKILL).has_value());
  ASSERT_TRUE(eventually([&] { return !tree->try_wait().has_value(); }))
      << "a killed keeper is a failure of the run";

  auto report = tree->terminate(250ms);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(contains(report->signalled_pids, grandchild));
  EXPECT_TRUE(contains(report->signalled_pids, agent));
  EXPECT_TRUE(report->forced) << "the orphan ignores TERM";
  EXPECT_TRUE(eventually([&] { return process_is_dead(grandchild) && process_is_dead(agent); }));
}

// A worker that starts ends what an earlier one's runs left once their keepers were killed, and
// only that: the tree of a live keeper, and what carries no mark, run on.
TEST(ParentWatchdog, AStartingWorkerEndsWhatKeepersKilledWithTheirRunnerLeft) {
  dravon::test::TempDir dir;
  ASSERT_EQ(::setenv("PROCESS_TREE_HELPER_STATE", dir.path().c_str(), 1), 0);
  ASSERT_TRUE(adopt_orphaned_descendants().has_value());
  auto killed = runner_leaving(dir.path() / "killed.pid");
  ASSERT_TRUE(killed.has_value());
  auto live = runner_leaving(dir.path() / "live.pid");
  ASSERT_TRUE(live.has_value());
  auto bystander = ChildProcess::spawn(shell("exec sleep 60"));
  ASSERT_TRUE(bystander.has_value());

  ASSERT_TRUE(signal_process(killed->keeper, SIGKILL).has_value());
  ASSERT_TRUE(eventually([&] {
    reap_ended_adopted_children();
    return process_is_dead(killed->keeper);
  }));
  ASSERT_TRUE(signal_process(killed->runner.pid(), SIGKILL).has_value());
  ASSERT_TRUE(killed->runner.wait().has_value());

  ChildCommand sweep;
  sweep.program = helper();
  sweep.arguments = {"sweep"};
  auto sweeper = ChildProcess::spawn(sweep);
  ASSERT_TRUE(sweeper.has_value());
  const auto swept = sweeper->wait();
  ASSERT_TRUE(swept.has_value());
  EXPECT_EQ(exit_code_of(*swept), 0);
  EXPECT_TRUE(eventually([&] {
    reap_ended_adopted_children();
    return process_is_dead(killed->left);
  }));
  EXPECT_FALSE(process_is_dead(live->left));
  EXPECT_FALSE(process_is_dead(live->keeper));
  EXPECT_FALSE(bystander->try_wait().value().has_value());

  ASSERT_TRUE(signal_process(live->runner.pid(), SIGKILL).has_value());
  ASSERT_TRUE(live->runner.wait().has_value());
  EXPECT_TRUE(eventually([&] {
    reap_ended_adopted_children();
    return process_is_dead(live->left);
  }));
}

// A keeper killed, or stopped, while its agent works: the run's failure says so in a sentence
// of its own, and its end still ends all the run left, here an orphan that cleared its
// environment (no mark leads to it) and one that kept it, with what the worker (this process)
// took in from the keeper.
TEST(KeeperLost, TheRunsEndEndsAllItLeftWhenItsKeeperWasKilledOrStopped) {
  dravon::test::TempDir state;
  ASSERT_TRUE(adopt_orphaned_descendants().has_value());
  ASSERT_TRUE(configure_parent_watchdog(helper()).has_value());
  ASSERT_TRUE(configure_keeper_installation(state.path().string()).has_value());
  struct Case {
    const char* name;
    int signal;
    TreeFailure failure;
  };
  const Case cases[] = {
      {"killed", SIGKILL, TreeFailure::kKeeperEnded},
      {"stopped", SIGSTOP, TreeFailure::kKeeperStopped},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sleep lengths no other process uses.
    const std::string base = std::to_string(::getpid()) + std::to_string(++round);
    const std::string unmarked = "604." + base;
    const std::string marked = "605." + base;
    auto tree = ProcessTree::spawn_command_internal(
        shell("env -i /bin/sh -c '(setsid sleep " + unmarked +
              " </dev/null >/dev/null 2>&1 &)'; (setsid sleep " + marked +
              " </dev/null >/dev/null 2>&1 &); exec sleep 60"));
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    const pid_t keeper = tree->watchdog_pid().value();
    const pid_t agent = tree->pid();
    const auto handed_to_the_keeper = [&](const std::string& word) {
      const auto found = sleeping_for(word);
      return found.size() == 1 && dravon::testing::proc_stat(found[0]).parent == keeper;
    };
    ASSERT_TRUE(
        eventually([&] { return handed_to_the_keeper(unmarked) && handed_to_the_keeper(marked); }));
    const pid_t left[] = {sleeping_for(unmarked)[0], sleeping_for(marked)[0]};
    EXPECT_EQ(os::started_environment_value(agent, kKeeperMark).value(), keeper_mark(keeper));
    EXPECT_EQ(os::started_environment_value(left[0], kKeeperMark).error(), ENOENT);
    // Polled across a look period after the hand-over, as a run is, so that the runner has seen
    // what the keeper keeps.
    const auto handed = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] {
      EXPECT_FALSE(tree->try_wait().value().has_value());
      return std::chrono::steady_clock::now() - handed > kKeeperLook;
    }));

    ASSERT_TRUE(signal_process(keeper, c.signal).has_value());
    std::optional<ProcessTreeError> failure;
    ASSERT_TRUE(eventually([&] {
      auto status = tree->try_wait();
      if (!status) failure = status.error();
      return failure.has_value();
    }));
    EXPECT_EQ(failure->message, tree_failure(c.failure).message);

    const auto started = std::chrono::steady_clock::now();
    auto report = tree->terminate(250ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::printf("[ measured ] keeper %s: the run's end took %lld ms\n", c.name,
                static_cast<long long>(took.count()));
    ASSERT_TRUE(report.has_value()) << report.error().message;
    for (const pid_t pid : {agent, left[0], left[1]}) {
      EXPECT_TRUE(contains(report->signalled_pids, pid)) << pid;
      EXPECT_TRUE(eventually([&] {
        reap_ended_adopted_children();
        return gone_and_reaped(pid);
      })) << pid;
    }
    EXPECT_TRUE(gone_and_reaped(keeper));
    EXPECT_FALSE(tree->try_wait().has_value()) << "the run's status stays unknown";
  }
}

// One run whose keeper is stopped across a few looks and then continued, polled as a run is: the
// command's exit code, or the failure the run met; `stalled` when the keeper was held stopped past
// kKeeperStoppedLimit after all (a machine too busy to continue it in time), which shows nothing.
struct PausedKeeperRun {
  std::optional<int> code;
  std::optional<std::string> failure;
  bool stalled = false;
};

PausedKeeperRun run_with_a_paused_keeper(const std::filesystem::path& go) {
  PausedKeeperRun run;
  std::filesystem::remove(go);
  auto tree = ProcessTree::spawn_command_internal(
      shell("while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; exit 7"));
  if (!tree) {
    run.failure = tree.error().message;
    return run;
  }
  const pid_t keeper = tree->watchdog_pid().value();
  const auto stopping = std::chrono::steady_clock::now();
  if (!signal_process(keeper, SIGSTOP) ||
      !eventually([&] { return os::process_status(keeper).value().stopped; })) {
    run.failure = "the keeper could not be stopped";
    return run;
  }
  const auto paused = std::chrono::steady_clock::now();
  while (!run.failure && std::chrono::steady_clock::now() - paused < 3 * kKeeperLook) {
    const auto status = tree->try_wait();
    if (!status) run.failure = status.error().message;
    if (status && status->has_value())
      run.failure = "the command ended while its keeper was stopped";
    std::this_thread::sleep_for(10ms);
  }
  (void)signal_process(keeper, SIGCONT);
  run.stalled = std::chrono::steady_clock::now() - stopping >= kKeeperStoppedLimit - kKeeperLook;
  if (run.failure) return run;

  std::ofstream(go).put('\n');
  (void)eventually([&] {
    const auto status = tree->try_wait();
    if (!status) run.failure = status.error().message;
    if (status && *status) run.code = **status;
    return run.code || run.failure;
  });
  (void)tree->terminate(250ms);
  return run;
}

// A keeper paused for a moment (a debugger's stop, job control on a busy machine) and continued
// keeps its run: the command goes on and its exit code comes through. One stopped for good fails
// the run (above) once the pause has lasted past kKeeperStoppedLimit.
TEST(KeeperLost, AKeeperPausedForAMomentKeepsItsRun) {
  dravon::test::TempDir dir;
  ASSERT_TRUE(configure_parent_watchdog(helper()).has_value());
  PausedKeeperRun run;
  // A pause the machine drew out past the limit is tried again.
  ASSERT_TRUE(eventually([&] {
    run = run_with_a_paused_keeper(dir.path() / "go");
    return !run.stalled;
  }));
  EXPECT_EQ(run.failure, std::nullopt);
  EXPECT_EQ(run.code, std::optional<int>(7));
}

// Keeps `pid` almost off the CPU until `end`: it runs at idle priority on one processor, which a
// busy loop of ordinary priority holds. A killed keeper then takes long to exit (to free its
// memory and close its files), as it does on a busy machine. `end` gives it back its priority and
// processors, since on a loaded machine the idle class alone could hold it back for minutes; only
// while the pid is still the keeper's (not yet reaped), so no other process is ever touched.
class Starved {
 public:
  explicit Starved(pid_t pid) : pid_(pid) {
    if (::sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
    int cpu = CPU_SETSIZE - 1;
    while (cpu > 0 && !CPU_ISSET(cpu, &allowed_)) --cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    auto loop = ChildProcess::spawn(shell("while :; do :; done"));
    if (!loop) return;
    loop_ = std::move(*loop);
    const sched_param idle{};
    ready_ = ::sched_setaffinity(loop_.pid(), sizeof one, &one) == 0 &&
             ::sched_setaffinity(pid, sizeof one, &one) == 0 &&
             ::sched_setscheduler(pid, SCHED_IDLE, &idle) == 0;
  }
  Starved(const Starved&) = delete;
  Starved& operator=(const Starved&) = delete;
  ~Starved() { end(); }
  [[nodiscard]] bool ready() const { return ready_; }
  // Gives the keeper back its class and processors, and ends the loop.
  void give_back() {
    if (!loop_.valid() || loop_.reaped()) return;
    const sched_param normal{};
    (void)::sched_setscheduler(pid_, SCHED_OTHER, &normal);
    (void)::sched_setaffinity(pid_, sizeof allowed_, &allowed_);
    end();
  }
  void end() {
    if (!loop_.valid() || loop_.reaped()) return;
    (void)loop_.kill();
    (void)loop_.wait();
  }

 private:
  pid_t pid_;
  cpu_set_t allowed_{};
  ChildProcess loop_;
  bool ready_ = false;
};

// An agent that starts a process in a session of its own with a cleared environment (no mark
// leads to it) again and again, on after its keeper is killed: those it starts then are handed to
// the runner (this process), never seen below the keeper. The run's end ends them too, looking
// again until nothing started by the run runs; an orphan that came from elsewhere is left alone.
// From the moment a keeper begins to exit, orphans pass it by for this process, though it may
// still be seen alive for a while: a keeper kept off the CPU shows that.
TEST(KeeperLost, WhatAnAgentForkingOnLeavesAfterItsKeeperWasKilledEndsWithTheRun) {
  dravon::test::TempDir state;
  ASSERT_TRUE(adopt_orphaned_descendants().has_value());
  ASSERT_TRUE(configure_parent_watchdog(helper()).has_value());
  ASSERT_TRUE(configure_keeper_installation(state.path().string()).has_value());
  struct Case {
    const char* name;
    bool slow_exit;
  };
  const Case cases[] = {{"the keeper exits at once", false}, {"the keeper is slow to exit", true}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sleep lengths no other process uses.
    const std::string base = std::to_string(::getpid()) + std::to_string(++round);
    const std::string forked = "608." + base;
    const std::string elsewhere = "609." + base;
    const SpawnerSweep forking_sweep(forked);
    const SpawnerSweep elsewhere_sweep(elsewhere);
    auto tree =
        ProcessTree::spawn_command_internal(shell("while :; do env -i setsid -f sleep " + forked +
                                                  " </dev/null >/dev/null 2>&1; sleep 0.01; done"));
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    const pid_t keeper = tree->watchdog_pid().value();
    const auto handed_to = [&](pid_t reaper) {
      const auto found = sleeping_for(forked);
      return std::any_of(found.begin(), found.end(), [reaper](pid_t pid) {
        return dravon::testing::proc_stat(pid).parent == reaper;
      });
    };

    // An orphan of this process that the run did not leave, handed here while the keeper lives.
    auto parent =
        ChildProcess::spawn(shell("(setsid sleep " + elsewhere + " </dev/null >/dev/null 2>&1 &)"));
    ASSERT_TRUE(parent.has_value());
    ASSERT_TRUE(parent->wait().has_value());
    ASSERT_TRUE(eventually([&] {
      const auto found = sleeping_for(elsewhere);
      return found.size() == 1 && dravon::testing::proc_stat(found[0]).parent == ::getpid();
    }));
    // Polled past a look period after that, as a run is, with the agent's orphans at the keeper:
    // the last poll looks, and lists this process's orphans, after the hand-over.
    const auto handed = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] {
      const auto polled = std::chrono::steady_clock::now();
      EXPECT_FALSE(tree->try_wait().value().has_value());
      return handed_to(keeper) && polled - handed > kKeeperLook;
    }));

    std::optional<Starved> starved;
    if (c.slow_exit) {
      starved.emplace(keeper);
      ASSERT_TRUE(starved->ready());
    }
    ASSERT_TRUE(signal_process(keeper, SIGKILL).has_value());
    const auto killed = std::chrono::steady_clock::now();
    // Polled, and so looked at, while the keeper is on its way out; held back for a few seconds
    // of that at most, so that the machine's own load cannot stretch its exit without end.
    ASSERT_TRUE(eventually([&] {
      if (starved && std::chrono::steady_clock::now() - killed > 3s) starved->give_back();
      return !tree->try_wait().has_value();
    }));
    if (starved) starved->end();
    // What the agent starts from now on comes to this process, never seen below the keeper.
    ASSERT_TRUE(eventually([&] { return handed_to(::getpid()); }));

    auto report = tree->terminate(250ms);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_TRUE(eventually([&] {
      reap_ended_adopted_children();
      return sleeping_for(forked).empty();
    })) << sleeping_for(forked).size()
        << " still run";
    EXPECT_EQ(sleeping_for(elsewhere).size(), 1u) << "an orphan the run did not leave stays";

    for (const pid_t pid : sleeping_for(forked)) (void)signal_process(pid, SIGKILL);
    for (const pid_t pid : sleeping_for(elsewhere)) (void)signal_process(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] {
      reap_ended_adopted_children();
      return sleeping_for(elsewhere).empty();
    }));
  }
}

// Starts `sleep 600` with `mark` as its keeper mark, as the account `uid` (this process's own
// when absent): a forked child that drops to the account and runs the program.
struct MarkedSleeper {
  pid_t pid = 0;
  ~MarkedSleeper() {
    if (pid <= 0) return;
    (void)signal_process(pid, SIGKILL);
    int ignored = 0;
    (void)::waitpid(pid, &ignored, 0);
  }
  [[nodiscard]] bool running() const {
    int ignored = 0;
    return ::waitpid(pid, &ignored, WNOHANG) == 0;
  }
};

std::unique_ptr<MarkedSleeper> start_marked_sleeper(const std::string& mark,
                                                    std::optional<uid_t> uid = std::nullopt) {
  const std::string variable = std::string(kKeeperMark) + "=" + mark;
  char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
  char* const envp[] = {const_cast<char*>(variable.c_str()), nullptr};
  auto sleeper = std::make_unique<MarkedSleeper>();
  sleeper->pid = ::fork();
  if (sleeper->pid == 0) {
    if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 ||
                ::setresuid(*uid, *uid, *uid) != 0)) {
      ::_exit(126);
    }
    ::execve("/bin/sleep", argv, envp);
    ::_exit(127);
  }
  // Started once its environment is the program's.
  if (sleeper->pid < 0 || !eventually([&] {
        return os::started_environment_value(sleeper->pid, kKeeperMark).value_or("") == mark;
      })) {
    return nullptr;
  }
  return sleeper;
}

// The mark `mark` with its dot-separated field `index` replaced by `value`.
std::string with_mark_field(const std::string& mark, std::size_t index, const std::string& value) {
  std::vector<std::string> fields;
  std::stringstream in(mark);
  for (std::string field; std::getline(in, field, '.');) fields.push_back(field);
  fields.at(index) = value;
  std::string out;
  for (const std::string& field : fields) out += (out.empty() ? "" : ".") + field;
  return out;
}

// Runs the helper's sweep, as a worker of the installation whose state folder is `state` does
// when it starts, to its end.
int run_sweep(const std::vector<std::string>& before, const std::filesystem::path& state) {
  ChildCommand command;
  command.program = before.empty() ? helper() : before.front();
  if (!before.empty()) command.arguments.assign(before.begin() + 1, before.end());
  if (!before.empty()) command.arguments.push_back(helper());
  command.arguments.push_back("sweep");
  command.environment =
      std::vector<std::string>{"PATH=/usr/bin:/bin", "PROCESS_TREE_HELPER_STATE=" + state.string()};
  auto sweeper = ChildProcess::spawn(command);
  if (!sweeper) return -1;
  const auto status = sweeper->wait();
  return status ? exit_code_of(*status) : -1;
}

// A sweep judges only marks it can: of its own account, pid namespace and installation, in the
// form that names all three. A mark naming a live pid with another start time is no proof of
// anything in an older form, and another account's process is never touched, whatever it carries.
TEST(KeeperMarks, ASweepEndsOnlyWhatALostKeeperOfItsOwnLeft) {
  dravon::test::TempDir ours;
  dravon::test::TempDir theirs;
  ASSERT_TRUE(configure_keeper_installation(ours.path().string()).has_value());
  auto keeper = ChildProcess::spawn(shell("exec sleep 60"));
  ASSERT_TRUE(keeper.has_value());
  const std::string gone = keeper_mark(keeper->pid());
  ASSERT_TRUE(keeper->kill().has_value());
  ASSERT_TRUE(keeper->wait().has_value());
  const std::string namespace_field =
      std::to_string(os::own_pid_namespace().value() + 1);  // no namespace of this process's

  struct Case {
    const char* name;
    std::string mark;
    std::optional<uid_t> account;
    bool ended;
  };
  std::vector<Case> cases = {
      {"a lost keeper of its own", gone, std::nullopt, true},
      {"a keeper that runs", keeper_mark(::getpid()), std::nullopt, false},
      {"a lost keeper of another pid namespace", with_mark_field(gone, 2, namespace_field),
       std::nullopt, false},
      {"the older form, a live pid with another start time", "1.0", std::nullopt, false},
      {"the older form, a lost keeper", gone.substr(0, gone.find('.', gone.find('.') + 1)),
       std::nullopt, false},
  };
  if (::geteuid() == 0) {
    cases.push_back({"a lost keeper of its own, on another account's process", gone, 65534, false});
  } else {
    std::printf("[ skipped  ] another account's process: only root can start one\n");
  }
  std::vector<std::unique_ptr<MarkedSleeper>> sleepers;
  for (const Case& c : cases) {
    sleepers.push_back(start_marked_sleeper(c.mark, c.account));
    ASSERT_NE(sleepers.back(), nullptr) << c.name;
  }

  ASSERT_EQ(run_sweep({}, theirs.path()), 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(sleepers[i]->running()) << cases[i].name << ", swept by another installation";
  }
  ASSERT_EQ(run_sweep({}, ours.path()), 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].ended) {
      EXPECT_TRUE(eventually([&] { return !sleepers[i]->running(); }));
      sleepers[i]->pid = 0;
    } else {
      EXPECT_TRUE(sleepers[i]->running());
    }
  }
}

// The command line that runs a program in a pid namespace of its own, with a /proc of that
// namespace when `own_proc`; nothing where this process may not make one.
std::optional<std::vector<std::string>> in_a_pid_namespace(bool own_proc) {
  std::vector<std::vector<std::string>> forms = {
      {"unshare", "--pid", "--fork"}, {"unshare", "--user", "--map-root-user", "--pid", "--fork"}};
  for (auto& form : forms) {
    if (own_proc) form.push_back("--mount-proc");
    ChildCommand probe;
    probe.program = form.front();
    probe.arguments.assign(form.begin() + 1, form.end());
    probe.arguments.push_back("true");
    auto run = ChildProcess::spawn(probe);
    if (!run) continue;
    const auto status = run->wait();
    if (status && exit_code_of(*status) == 0) return form;
  }
  return std::nullopt;
}

// A worker in a pid namespace of its own (a container's) and one outside, both running items:
// neither one's start ends the other's runs, which a keeper pid of the other namespace would
// otherwise seem lost from here. Once the outer one's keeper and runner are killed, a sweep outside
// ends what that run left, and still nothing of the inner run.
TEST(KeeperMarks, WorkersInAndOutsideAPidNamespaceLeaveEachOthersRunsAlone) {
  const auto isolated = in_a_pid_namespace(true);
  const auto sharing_proc = in_a_pid_namespace(false);
  if (!isolated || !sharing_proc) {
    GTEST_SKIP() << "`unshare --pid --fork` is refused here (neither root nor user namespaces)";
  }
  dravon::test::TempDir state;
  ASSERT_EQ(::setenv("PROCESS_TREE_HELPER_STATE", state.path().c_str(), 1), 0);
  ASSERT_TRUE(adopt_orphaned_descendants().has_value());

  const std::string inner_left = "606." + std::to_string(::getpid());
  const std::string inner_agent = "607." + std::to_string(::getpid());
  ChildCommand inner;
  inner.program = isolated->front();
  inner.arguments.assign(isolated->begin() + 1, isolated->end());
  const std::vector<std::string> runner = {
      helper(),
      "runner",
      helper(),
      "/bin/sh",
      "-c",
      "(setsid sh -c 'trap \"\" TERM; exec sleep " + inner_left +
          "' </dev/null >/dev/null 2>&1 &); exec sleep " + inner_agent};
  inner.arguments.insert(inner.arguments.end(), runner.begin(), runner.end());
  inner.stdout_mode = Stdio::kPipe;
  auto inner_worker = ChildProcess::spawn(inner);
  ASSERT_TRUE(inner_worker.has_value());
  UniqueFd inner_out = inner_worker->take_stdout();
  ASSERT_EQ(pids_in(read_line(inner_out.get())).size(), 2u) << "the inner runner started its run";
  const auto inner_runs = [&] {
    return sleeping_for(inner_left).size() == 1 && sleeping_for(inner_agent).size() == 1;
  };
  ASSERT_TRUE(eventually(inner_runs));

  dravon::test::TempDir dir;
  auto outer = runner_leaving(dir.path() / "outer.pid");
  ASSERT_TRUE(outer.has_value());

  struct Case {
    const char* name;
    std::vector<std::string> before;
  };
  const Case starts[] = {
      {"a worker starting outside", {}},
      {"a worker starting in a pid namespace of its own", *isolated},
      {"a worker starting in a pid namespace, seeing the outer /proc", *sharing_proc},
  };
  for (const Case& c : starts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_sweep(c.before, state.path()), 0);
    EXPECT_TRUE(inner_runs());
    EXPECT_FALSE(process_is_dead(outer->left));
    EXPECT_FALSE(process_is_dead(outer->keeper));
  }

  ASSERT_TRUE(signal_process(outer->keeper, SIGKILL).has_value());
  ASSERT_TRUE(signal_process(outer->runner.pid(), SIGKILL).has_value());
  ASSERT_TRUE(outer->runner.wait().has_value());
  EXPECT_EQ(run_sweep({}, state.path()), 0);
  EXPECT_TRUE(eventually([&] {
    reap_ended_adopted_children();
    return process_is_dead(outer->left);
  }));
  EXPECT_TRUE(inner_runs());

  // The inner runner is its namespace's first process: its end ends the namespace.
  const auto inner_first = os::child_processes(inner_worker->pid());
  ASSERT_TRUE(inner_first && inner_first->size() == 1);
  ASSERT_TRUE(signal_process(inner_first->front(), SIGKILL).has_value());
  ASSERT_TRUE(inner_worker->wait().has_value());
  EXPECT_TRUE(eventually([&] { return sleeping_for(inner_left).empty(); }));
}

}  // namespace
}  // namespace dravon::process_tree
