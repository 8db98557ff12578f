#include "daemon/daemon_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>

#include "base/child_process.hpp"
#include "base/os/os.hpp"
#include "daemon/execution_health.hpp"
#include "daemon_fixture.hpp"
#include "testing/process_checks.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;
using test::DaemonDirTest;
using test::golden;

runtime_handoff::RuntimeHandoffBinding binding() {
  return {"0190a5b0-0000-7000-8000-000000000001",
          "0190a5b0-0000-7000-8000-000000000002",
          "0190a5b0-0000-7000-8000-000000000003",
          "0190a5b0-0000-7000-8000-000000000004",
          "0190a5b0-0000-7000-8000-000000000005",
          "0190a5b0-0000-7000-8000-000000000006",
          9};
}

// The id of a process that has ended and been reaped.
std::uint32_t dead_pid() {
  ChildCommand command;
  command.program = "true";
  auto child = ChildProcess::spawn(command);
  EXPECT_TRUE(child.has_value());
  const auto pid = static_cast<std::uint32_t>(child->pid());
  EXPECT_TRUE(child->wait().has_value());
  return pid;
}

const std::uint32_t kOwnPid = static_cast<std::uint32_t>(::getpid());

std::string own_start() {
  return std::to_string(os::process_status(::getpid()).value().start_time);
}

std::string start_of(pid_t pid) {
  return std::to_string(os::process_status(pid).value().start_time);
}

// A live process of this very program (the test binary) that is not this process; killed and
// reaped at the end of the scope.
class ThisProgramRunning {
 public:
  ThisProgramRunning() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
    EXPECT_GT(pid_, 0);
  }
  ~ThisProgramRunning() {
    if (pid_ <= 0) return;
    (void)signal_process(pid_, SIGKILL);
    int status = 0;
    (void)::waitpid(pid_, &status, 0);
  }
  ThisProgramRunning(const ThisProgramRunning&) = delete;
  ThisProgramRunning& operator=(const ThisProgramRunning&) = delete;
  [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_;
};

using DaemonFilesTest = DaemonDirTest;

TEST_F(DaemonFilesTest, PidFileReadsOnlyIdsThatCanNameAWorker) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"spaces and newline", " 1234 \n", 1234},
      {"plus sign", "+1234", 1234},
      {"largest pid", "2147483647", 2147483647},
      {"empty (torn write)", "", std::nullopt},
      {"minus one", "-1", std::nullopt},
      {"process group zero", "0", std::nullopt},
      {"init", "1", std::nullopt},
      {"letters among digits", "12abc", std::nullopt},
      {"above 32 bits", "4294967296", std::nullopt},
      {"every process", "4294967295", std::nullopt},
      {"above the pid range", "2147483648", std::nullopt},
      {"two signs", "++12", std::nullopt},
      {"inner space", "12 34", std::nullopt},
      {"not UTF-8", "12\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(config_ / "daemon.pid", c.text);
    const auto pid = read_pid();
    if (c.pid) {
      EXPECT_EQ(pid.value_or(0), *c.pid);
    } else {
      ASSERT_FALSE(pid.has_value());
      EXPECT_EQ(pid.error(), CliError::validation("CLI_DAEMON_NOT_RUNNING", "守护进程未运行"));
    }
  }
  fs::remove(config_ / "daemon.pid");
  EXPECT_EQ(read_pid().error().code, "CLI_DAEMON_NOT_RUNNING");
}

TEST_F(DaemonFilesTest, LivenessProbeSendsNothingAndCountsOnlyRunningProcesses) {
  EXPECT_EQ(process_liveness(kOwnPid), ProcessLiveness::Alive);
  EXPECT_EQ(process_liveness(dead_pid()), ProcessLiveness::Dead);
  for (const std::uint32_t pid : {0u, 1u, 4294967295u}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(process_liveness(pid), ProcessLiveness::Dead);
  }
}

// A worker's parent may reap it long after it exits (an orphan waits for init): once ended it is
// no longer running, whether recorded with its start time or without.
TEST_F(DaemonFilesTest, AnEndedWorkerNotYetReapedIsNoLongerRunning) {
  const ThisProgramRunning worker;
  const auto pid = static_cast<pid_t>(worker.pid());
  const std::uint32_t id = worker.pid();
  write(config_ / "daemon.pid", std::to_string(id));
  write(config_ / "daemon.identity", std::to_string(id) + "\n0.2.38\n" + start_of(pid) + "\n");
  ASSERT_TRUE(is_our_worker(id));
  ASSERT_TRUE(signal_process(pid, SIGKILL).has_value());
  ASSERT_TRUE(testing::eventually([&] {
    const auto status = os::process_status(pid);
    return status && status->zombie;
  }));
  EXPECT_EQ(process_liveness(id), ProcessLiveness::Dead);
  EXPECT_FALSE(is_our_worker(id));
  EXPECT_FALSE(live_worker().has_value());
  write(config_ / "daemon.identity", std::to_string(id) + "\n0.2.38\n");
  EXPECT_FALSE(is_our_worker(id));
}

TEST_F(DaemonFilesTest, AnotherUsersProcessCountsAsDead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to drop to another user";
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(process_liveness(static_cast<std::uint32_t>(parent)) == ProcessLiveness::Dead ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DaemonFilesTest, MarkerIsWrittenAsTheGoldenText) {
  const ActiveRequesterRuntimeMarker marker{4242, 3, binding()};
  EXPECT_EQ(encode_marker(marker), golden("marker.json"));
  EXPECT_EQ(decode_marker(golden("marker.json")), marker);
}

TEST_F(DaemonFilesTest, MarkerFailingAnyRuleCountsAsAbsent) {
  const std::string base = golden("marker.json");
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = base;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"schema 1", with("\"schemaVersion\":2", "\"schemaVersion\":1")},
      {"pid 0", with("\"pid\":4242", "\"pid\":0")},
      {"pid above 32 bits", with("\"pid\":4242", "\"pid\":4294967296")},
      {"no slots", with("\"totalSlots\":3", "\"totalSlots\":0")},
      {"too many slots", with("\"totalSlots\":3", "\"totalSlots\":1025")},
      {"slots missing", with("\"totalSlots\":3,", "")},
      {"repeated pid", with("\"pid\":4242", "\"pid\":4242,\"pid\":4242")},
      {"generation 0", with("\"credentialGeneration\":9", "\"credentialGeneration\":0")},
      {"binding id invalid", with("000000000003", "00000000000z")},
      {"binding member missing", with("\"processBootId\"", "\"processBoot\"")},
      {"second value", base + "{}"},
      {"not JSON", base.substr(0, base.size() / 2)},
  };
  write(config_ / "daemon.runtime-v2.json", base);
  EXPECT_TRUE(requester_runtime_marker().has_value());
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(decode_marker(text), std::nullopt);
    write(config_ / "daemon.runtime-v2.json", text);
    EXPECT_EQ(requester_runtime_marker(), std::nullopt);
  }
  EXPECT_TRUE(decode_marker(with("\"totalSlots\":3", "\"totalSlots\":1024")).has_value());
}

// The pid file and the hand-off marker say something only as the account's own regular files that
// nobody else may write: one that is a link (even to the account's own file) or that another
// account could have written counts as absent.
TEST_F(DaemonFilesTest, WorkerRecordsNotTheAccountsOwnAloneCountAsAbsent) {
  struct Record {
    const char* name;
    const char* file;
    std::string text;
    std::function<bool()> present;
  };
  const Record records[] = {
      {"pid file", "daemon.pid", "1234", [] { return read_pid().has_value(); }},
      {"hand-off marker", "daemon.runtime-v2.json", golden("marker.json"),
       [] { return requester_runtime_marker().has_value(); }},
  };
  struct Form {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& outside)> plant;
    bool present;
    bool needs_root;
  };
  const Form forms[] = {
      {"the account's own",
       [](const fs::path& file, const fs::path& outside) { fs::copy_file(outside, file); }, true,
       false},
      {"a link to the account's own file outside",
       [](const fs::path& file, const fs::path& outside) { fs::create_symlink(outside, file); },
       false, false},
      {"writable by all",
       [](const fs::path& file, const fs::path& outside) {
         fs::copy_file(outside, file);
         ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
       },
       false, false},
      {"another account's",
       [](const fs::path& file, const fs::path& outside) {
         fs::copy_file(outside, file);
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       },
       false, true},
  };
  fs::create_directories(config_);
  for (const Record& record : records) {
    SCOPED_TRACE(record.name);
    const fs::path outside = root_ / (std::string(record.file) + ".outside");
    write(outside, record.text);
    ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
    for (const Form& form : forms) {
      SCOPED_TRACE(form.name);
      if (form.needs_root && test::skipped_without_root(form.name, "making another account's file"))
        continue;
      const fs::path file = config_ / record.file;
      form.plant(file, outside);
      EXPECT_EQ(record.present(), form.present);
      fs::remove(file);
    }
  }
}

TEST_F(DaemonFilesTest, AcquiringWritesThePidFilesAndRefusesWhileAnotherWorkerLives) {
  write(config_ / "daemon.execution-health.json", "{}");
  write(config_ / "daemon.runtime-v2.json", golden("marker.json"));
  ASSERT_TRUE(acquire_pid({}).has_value());
  const std::string own = std::to_string(kOwnPid);
  EXPECT_EQ(read(config_ / "daemon.pid"), own);
  EXPECT_EQ(read(config_ / "daemon.identity"), own + "\n0.2.38\n" + own_start() + "\n");
  EXPECT_FALSE(fs::exists(config_ / "daemon.execution-health.json"));
  EXPECT_FALSE(fs::exists(config_ / "daemon.runtime-v2.json"));
  ASSERT_TRUE(acquire_pid({}).has_value());  // naming this process does not stop it

  const runtime_handoff::RequesterRuntimeCredential credentials[] = {
      {binding(), "https://api.dravon.example", "secret", 3},
      {binding(), "https://api.dravon.example", "other", 5},
  };
  ASSERT_TRUE(acquire_pid(credentials).has_value());
  EXPECT_EQ(requester_runtime_marker(), (ActiveRequesterRuntimeMarker{kOwnPid, 3, binding()}));

  // Another live process of this program.
  const ThisProgramRunning other;
  write(config_ / "daemon.pid", std::to_string(other.pid()));
  EXPECT_EQ(acquire_pid({}).error(),
            CliError::validation("CLI_DAEMON_ALREADY_RUNNING", "已有守护进程正在运行"));
  write(config_ / "daemon.pid", std::to_string(dead_pid()));
  EXPECT_TRUE(acquire_pid({}).has_value());
}

// Whether another process could take the lock on `file` now.
bool another_process_could_lock(const fs::path& file) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A worker in another pid namespace records an id that names nothing here (its namespace's first
// process is 1 to it): the lock it holds refuses every other worker all the same, and once it
// ends the next worker starts and holds the lock in turn.
TEST_F(DaemonFilesTest, TheWorkerLockRefusesASecondWorkerWhateverThePidFileSays) {
  fs::create_directories(config_);
  const fs::path lock = config_ / "daemon.lock";
  test::WorkerLockHolder holder(lock);
  ASSERT_TRUE(holder.locked());
  for (const char* recorded : {"1", "999999", ""}) {
    SCOPED_TRACE(recorded);
    write(config_ / "daemon.pid", recorded);
    // Refused without waiting for a record that never comes here.
    const auto refused = acquire_pid({}, std::chrono::milliseconds(0));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              CliError::validation("CLI_DAEMON_ALREADY_RUNNING", "已有守护进程正在运行"));
    EXPECT_EQ(read(config_ / "daemon.pid"), recorded);
    EXPECT_FALSE(fs::exists(config_ / "daemon.identity"));
  }

  holder.end();
  ASSERT_TRUE(acquire_pid({}).has_value());
  EXPECT_EQ(read(config_ / "daemon.pid"), std::to_string(kOwnPid));
  EXPECT_FALSE(another_process_could_lock(lock));
  EXPECT_TRUE(acquire_pid({}).has_value()) << "the holder takes it again";
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A worker refused by the lock waits for the holder to record itself, which a start that gave
// way reads to name the worker it gave way to; should the holder end first, the waiting worker
// takes the lock instead.
TEST_F(DaemonFilesTest, AWorkerRefusedByTheLockWaitsForItsHolder) {
  fs::create_directories(config_);
  const fs::path lock = config_ / "daemon.lock";
  struct stat file {};
  const auto waiting = [&] {
    // This process holds the lock file open from its first look at the lock to its answer.
    return testing::eventually([&] {
      return ::stat(lock.c_str(), &file) == 0 &&
             os::holds_open_file(::getpid(), file.st_dev, file.st_ino).value_or(false);
    });
  };
  struct Case {
    const char* name;
    bool records_itself;  // else it ends
  };
  for (const Case c : {Case{"the holder records itself", true}, Case{"the holder ends", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(config_ / "daemon.pid");
    test::WorkerLockHolder holder(lock);
    ASSERT_TRUE(holder.locked());
    auto acquired =
        std::async(std::launch::async, [] { return acquire_pid({}, testing::kPatience); });
    ASSERT_TRUE(waiting());
    if (c.records_itself) {
      write(config_ / "daemon.pid", std::to_string(holder.pid()));
      const auto refused = acquired.get();
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().code, "CLI_DAEMON_ALREADY_RUNNING");
      EXPECT_EQ(read(config_ / "daemon.pid"), std::to_string(holder.pid()));
    } else {
      holder.end();
      EXPECT_TRUE(acquired.get().has_value());
      EXPECT_EQ(read(config_ / "daemon.pid"), std::to_string(kOwnPid));
    }
  }
}

// The lock file is opened without following a link and only as a regular file of the runner's
// own account: a link, a folder or a FIFO in its place, or another account's file (which that
// account could hold locked for good) refuses the start, naming the file; nothing is created
// through a link, and no pid file is written.
TEST_F(DaemonFilesTest, TheWorkerLockFileIsNeverALinkAFolderOrAnotherAccountsFile) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  write(elsewhere / "existing", "kept");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string why;  // empty: accepted
    bool needs_root;
  };
  const Case cases[] = {
      {"link to a file",
       [&](const fs::path& lock) { fs::create_symlink(elsewhere / "existing", lock); },
       "它是一个符号链接", false},
      {"link to nothing",
       [&](const fs::path& lock) { fs::create_symlink(elsewhere / "made", lock); },
       "它是一个符号链接", false},
      {"folder", [](const fs::path& lock) { fs::create_directory(lock); }, "它不是普通文件", false},
      {"fifo", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       "它不是普通文件", false},
      {"another account's file",
       [](const fs::path& lock) {
         write(lock, "");
         ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
       },
       "它属于另一个账户（uid 65534），不是运行器的账户（uid 0）", true},
      {"own file open to others",
       [](const fs::path& lock) {
         write(lock, "");
         ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
       },
       "", false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && test::skipped_without_root(c.name, "making another account's file"))
      continue;
    const fs::path dir = root_ / ("lock-" + std::to_string(++round));
    fs::create_directories(dir);
    const fs::path lock = dir / "daemon.lock";
    c.plant(lock);
    const auto taken = take_worker_lock(dir);
    if (c.why.empty()) {
      EXPECT_TRUE(taken.has_value());
      EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      continue;
    }
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().code, "CLI_DAEMON_LOCK_FAILED");
    EXPECT_EQ(taken.error().exit, 2);
    const std::string named = "无法使用守护进程锁文件 " + lock.string() + "：" + c.why;
    EXPECT_TRUE(taken.error().message.starts_with(named)) << taken.error().message;
  }
  EXPECT_EQ(read(elsewhere / "existing"), "kept");
  EXPECT_FALSE(fs::exists(elsewhere / "made"));

  // The start stops there: no pid file.
  fs::create_directories(config_);
  fs::create_directory(config_ / "daemon.lock");
  const auto refused = acquire_pid({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "CLI_DAEMON_LOCK_FAILED");
  EXPECT_FALSE(fs::exists(config_ / "daemon.pid"));
}

// Only a process of this program, or one that holds the installation's lock file open whatever
// program file it runs (another version, installed elsewhere), counts, and only with the start
// time recorded for it where there is one: an id (and its start tick) reused by another program is
// common after a reboot, and a copied or restored folder names whatever holds the id now.
TEST_F(DaemonFilesTest, ARecordedIdNamesOurWorkerOnlyWhenItRunsThisProgramSinceItsStartTime) {
  write(config_ / "daemon.lock", "");
  auto holder = testing::process_holding_open((config_ / "daemon.lock").string());
  ASSERT_TRUE(holder.has_value());
  const auto holder_pid = static_cast<std::uint32_t>(holder->pid());
  const std::string holder_id = std::to_string(holder_pid);
  const ThisProgramRunning ours;
  const std::string id = std::to_string(ours.pid());
  const std::string start = start_of(static_cast<pid_t>(ours.pid()));
  // The test runner's parent is alive for the whole test and runs another program.
  const auto other = static_cast<std::uint32_t>(::getppid());
  const std::string other_id = std::to_string(other);
  const std::uint32_t gone = dead_pid();
  struct Case {
    const char* name;
    std::uint32_t pid;
    std::optional<std::string> identity;
    bool ours;
  };
  const Case cases[] = {
      {"start time matches", ours.pid(), id + "\n0.2.38\n" + start + "\n", true},
      {"true start time of another program", other,
       other_id + "\n0.2.38\n" + start_of(::getppid()) + "\n", false},
      {"id reused by this program", ours.pid(), id + "\n0.2.38\n17\n", false},
      {"id reused by another program", other, other_id + "\n0.2.38\n17\n", false},
      {"process gone", gone, std::to_string(gone) + "\n0.2.38\n17\n", false},
      {"no start time, this program", ours.pid(), id + "\n0.2.38\n", true},
      {"no start time, another program", other, other_id + "\n0.2.38\n", false},
      {"no start time, gone", gone, std::to_string(gone) + "\n0.2.38\n", false},
      {"no identity, this program", ours.pid(), std::nullopt, true},
      {"no identity, another program", other, std::nullopt, false},
      {"identity of another process, this program", ours.pid(), "4242\n0.2.38\n17\n", true},
      {"identity of another process, another program", other, "4242\n0.2.38\n17\n", false},
      {"unfinished write, this program", ours.pid(), id + "\n0.2.38\n17", true},
      {"unfinished write, another program", other, other_id + "\n0.2.38\n17", false},
      {"start time not a number", other, other_id + "\n0.2.38\n-17\n", false},
      {"another program holding the lock file, its start time", holder_pid,
       holder_id + "\n0.2.38\n" + start_of(holder->pid()) + "\n", true},
      {"another program holding the lock file, no start time", holder_pid, holder_id + "\n0.2.38\n",
       true},
      {"another program holding the lock file, id reused", holder_pid, holder_id + "\n0.2.38\n17\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(config_ / "daemon.pid", std::to_string(c.pid));
    fs::remove(config_ / "daemon.identity");
    if (c.identity) write(config_ / "daemon.identity", *c.identity);
    EXPECT_EQ(is_our_worker(c.pid), c.ours);
    // The commands and the worker's own start answer by the same test.
    EXPECT_EQ(live_worker().has_value(), c.ours);
    EXPECT_EQ(acquire_pid({}).has_value(), !c.ours);
  }
}

TEST_F(DaemonFilesTest, StaleMarkerIsClearedWithOnlyTheFilesNamingItsProcess) {
  const std::uint32_t gone = dead_pid();
  const auto marker_for = [&](std::uint32_t pid) { return encode_marker({pid, 1, binding()}); };
  write(config_ / "daemon.runtime-v2.json", marker_for(gone));
  write(config_ / "daemon.pid", std::to_string(gone));
  write(config_ / "daemon.identity", std::to_string(kOwnPid) + "\nanything\n");
  EXPECT_EQ(clear_inactive_requester_runtime_marker().value(), true);
  EXPECT_FALSE(fs::exists(config_ / "daemon.runtime-v2.json"));
  EXPECT_FALSE(fs::exists(config_ / "daemon.pid"));
  EXPECT_TRUE(fs::exists(config_ / "daemon.identity"));  // names another process
  EXPECT_EQ(clear_inactive_requester_runtime_marker().value(), false);

  write(config_ / "daemon.runtime-v2.json", marker_for(kOwnPid));
  EXPECT_EQ(clear_inactive_requester_runtime_marker().value(), false);
  EXPECT_TRUE(desktop_managed_config());
  EXPECT_TRUE(file_contains_pid(config_ / "daemon.identity", kOwnPid));
  EXPECT_FALSE(file_contains_pid(config_ / "daemon.identity", gone));
  EXPECT_FALSE(file_contains_pid(config_ / "missing", kOwnPid));

  ASSERT_TRUE(clear_daemon_identity().has_value());
  for (const char* name : {"daemon.pid", "daemon.identity", "daemon.runtime-v2.json"}) {
    EXPECT_FALSE(fs::exists(config_ / name)) << name;
  }
  EXPECT_FALSE(desktop_managed_config());
}

// The marker's process is judged as the pid file's: the desktop runtime's id, once ended, may be
// held by anything.
TEST_F(DaemonFilesTest, AMarkerNamingAnotherProgramsProcessIsStale) {
  ChildCommand command;
  command.program = "sleep";
  command.arguments = {"60"};
  auto sleeper = ChildProcess::spawn(command);
  ASSERT_TRUE(sleeper.has_value());
  const auto held = static_cast<std::uint32_t>(sleeper->pid());
  const std::string held_identity =
      std::to_string(held) + "\n0.2.38\n" + start_of(sleeper->pid()) + "\n";
  const ThisProgramRunning ours;
  const std::string our_identity =
      std::to_string(ours.pid()) + "\n0.2.38\n" + start_of(static_cast<pid_t>(ours.pid())) + "\n";
  struct Case {
    const char* name;
    std::uint32_t pid;
    std::optional<std::string> identity;
    bool live;
  };
  const Case cases[] = {
      {"another program, its true start recorded", held, held_identity, false},
      {"another program, no identity", held, std::nullopt, false},
      {"this program, its start recorded", ours.pid(), our_identity, true},
      {"this program, no identity", ours.pid(), std::nullopt, true},
      {"this program, another start recorded", ours.pid(),
       std::to_string(ours.pid()) + "\n0.2.38\n17\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(config_ / "daemon.runtime-v2.json", encode_marker({c.pid, 1, binding()}));
    write(config_ / "daemon.pid", std::to_string(c.pid));
    fs::remove(config_ / "daemon.identity");
    if (c.identity) write(config_ / "daemon.identity", *c.identity);
    EXPECT_EQ(live_requester_runtime_marker().has_value(), c.live);
    EXPECT_EQ(desktop_managed_config(), c.live);
    EXPECT_EQ(clear_inactive_requester_runtime_marker().value(), !c.live);
    EXPECT_EQ(fs::exists(config_ / "daemon.runtime-v2.json"), c.live);
    EXPECT_EQ(fs::exists(config_ / "daemon.pid"), c.live);
  }
}

// The stopping record names its worker by pid and start time, so that one a reused pid would make
// true of another process (a healthy worker after a reboot) says nothing of it. It is replaced
// whole: a reader that opened the earlier record keeps reading all of it.
TEST_F(DaemonFilesTest, TheStoppingRecordNamesItsWorkerByPidAndStartTime) {
  fs::create_directories(config_);
  const ThisProgramRunning worker;
  const std::string id = std::to_string(worker.pid());
  const std::string start = start_of(static_cast<pid_t>(worker.pid()));
  const fs::path record = config_ / "daemon.stopping";
  EXPECT_FALSE(worker_stopping(worker.pid()));
  mark_worker_stopping(worker.pid());
  EXPECT_EQ(read(record), id + "\n" + start + "\n");
  EXPECT_EQ(fs::status(record).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(worker_stopping(worker.pid()));
  EXPECT_FALSE(worker_stopping(kOwnPid));

  fs::create_hard_link(record, root_ / "seen");
  mark_worker_stopping(kOwnPid);
  EXPECT_EQ(read(root_ / "seen"), id + "\n" + start + "\n");
  EXPECT_EQ(read(record), std::to_string(kOwnPid) + "\n" + own_start() + "\n");
  EXPECT_FALSE(worker_stopping(worker.pid()));
  mark_worker_stopping(dead_pid());  // nothing to name: the record stays
  EXPECT_TRUE(worker_stopping(kOwnPid));

  const std::pair<const char*, std::string> others[] = {
      {"its pid alone, as an earlier release wrote it", id},
      {"its pid with another start time", id + "\n" + start + "1\n"},
      {"its pid with no start time", id + "\n\n"},
      {"an unfinished write", id + "\n" + start},
      {"nothing", ""},
      {"another process", std::to_string(kOwnPid) + "\n" + start + "\n"},
  };
  for (const auto& [name, text] : others) {
    SCOPED_TRACE(name);
    write(record, text);
    EXPECT_FALSE(worker_stopping(worker.pid()));
  }
  EXPECT_EQ(decode_worker_id(id + "\n" + start + "\n"),
            (WorkerId{worker.pid(), std::stoull(start)}));
}

// Commands take turns. One finds the worker the one before it left when they ran together: it
// waited for that one's turn, or it had started before that one left its worker. A worker left
// before it started (by a command run before it) is not its to take, and a command leaves none
// until it names one.
TEST_F(DaemonFilesTest, ACommandRunTogetherWithTheOneBeforeItFindsTheWorkerThatOneLeft) {
  EXPECT_FALSE(take_command_turn()->lock.valid()) << "no folder, no turn";
  fs::create_directories(config_);
  const fs::path record = config_ / "daemon.command";
  const ThisProgramRunning worker;
  const WorkerId id{worker.pid(), std::stoull(start_of(static_cast<pid_t>(worker.pid())))};
  const std::uint64_t started = std::stoull(own_start());
  const std::pair<const char*, std::string> records[] = {
      {"left before this process started", encode_left_worker({id, started - 1})},
      {"left within the tick it started", encode_left_worker({id, started})},
      {"a worker with no time it was left", encode_worker_id(id)},
      {"nothing", ""},
  };
  for (const auto& [name, text] : records) {
    SCOPED_TRACE(name);
    write(record, text);
    const auto turn = take_command_turn();
    ASSERT_TRUE(turn.has_value());
    EXPECT_TRUE(turn->lock.valid());
    EXPECT_EQ(turn->joined, std::nullopt);
    EXPECT_FALSE(fs::exists(record)) << "nothing is left until the command leaves a worker";
  }
  write(record, encode_left_worker({id, started + 1}));
  auto first = take_command_turn();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->joined, id) << "left since this process started";
  // A turn held for good is waited for only so long.
  const auto late = take_command_turn(std::chrono::milliseconds(50));
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(late->lock.valid());

  auto second = std::async(std::launch::async, [] { return take_command_turn(); });
  // The second has opened the folder (its first look at the turn comes next) and waits.
  ASSERT_TRUE(testing::eventually([&] {
    const auto open = testing::open_descriptors(::getpid());
    return std::count_if(open.begin(), open.end(), [&](const testing::OpenDescriptor& d) {
             return d.target == config_.string();
           }) == 2;
  }));
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  const std::uint64_t before = os::process_clock_now();
  leave_worker(*first, worker.pid());
  const auto left = decode_left_worker(read(record));
  ASSERT_TRUE(left.has_value()) << read(record);
  EXPECT_EQ(left->worker, id);
  EXPECT_GE(left->left_at, before);
  EXPECT_LE(left->left_at, os::process_clock_now());
  EXPECT_EQ(fs::status(record).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  first->lock.reset();
  const auto taken = second.get();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->joined, id);
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(DaemonFilesTest, WaitingForAPidReturnsAsSoonAsALiveOneIsRecorded) {
  write(config_ / "daemon.pid", std::to_string(kOwnPid));
  EXPECT_EQ(wait_for_pid().value(), kOwnPid);
}

}  // namespace
}  // namespace dravon::self_host
