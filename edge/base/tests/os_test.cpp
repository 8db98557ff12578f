#include "base/os/os.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.hpp"
#include "base/os/system_libraries.hpp"
#include "testing/fake_programs.hpp"
#include "testing/process_checks.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::os {
namespace {

// A child whose command name holds spaces and parentheses, as a program may name itself.
TEST(ProcessStatus, ReadsTheFieldsAfterAnOddCommandName) {
  dravon::test::TempDir dir;
  const auto odd = dir.path() / "a) b (c";
  std::filesystem::create_symlink("/bin/sleep", odd);
  ChildCommand command;
  command.program = odd.string();
  command.arguments = {"60"};
  auto child = ChildProcess::spawn(command);
  ASSERT_TRUE(child.has_value());

  const auto status = process_status(child->pid());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->parent, ::getpid());
  EXPECT_EQ(status->group, child->pid());
  EXPECT_EQ(status->session, ::getsid(0));
  EXPECT_FALSE(status->zombie);
  const auto own = process_status(::getpid());
  ASSERT_TRUE(own.has_value());
  EXPECT_GE(status->start_time, own->start_time);
  EXPECT_EQ(process_status(child->pid())->start_time, status->start_time) << "stable";

  const auto children = child_processes(::getpid());
  ASSERT_TRUE(children.has_value());
  EXPECT_NE(std::find(children->begin(), children->end(), child->pid()), children->end());

  ASSERT_TRUE(signal_process(child->pid(), SIGKILL).has_value());
  // Exited but not yet reaped: still there, as a zombie.
  ASSERT_TRUE(dravon::testing::eventually([&] {
    const auto exited = process_status(child->pid());
    return exited && exited->zombie;
  }));
  const pid_t pid = child->pid();
  ASSERT_TRUE(child->wait().has_value());
  EXPECT_EQ(process_status(pid).error(), ESRCH);
  EXPECT_EQ(process_status(0).error(), EINVAL);
}

// A start time read against the process clock tells whether a process began before or after a
// moment; the ticks are coarse, so the moments here lie well apart.
TEST(ProcessStatus, TheProcessClockTellsWhenAProcessStarted) {
  const std::uint64_t before = process_clock_now();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ChildCommand command;
  command.program = "/bin/sleep";
  command.arguments = {"60"};
  auto child = ChildProcess::spawn(command);
  ASSERT_TRUE(child.has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::uint64_t after = process_clock_now();
  const auto status = process_status(child->pid());
  ASSERT_TRUE(status.has_value());
  EXPECT_GT(status->start_time, before);
  EXPECT_LT(status->start_time, after);
  ASSERT_TRUE(signal_process(child->pid(), SIGKILL).has_value());
  ASSERT_TRUE(child->wait().has_value());
}

// A process whose first thread has ended while another runs on has not exited: it still holds its
// files and locks, and its parent cannot reap it yet.
TEST(ProcessStatus, AProcessIsAZombieOnlyOnceItsLastThreadHasEnded) {
  ChildCommand command;
  command.program = dravon::testing::fake_program_path("thread_outlives_main");
  command.stdin_mode = Stdio::kPipe;
  auto child = ChildProcess::spawn(command);
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  // The first thread's end shows in the state the system gives the process.
  ASSERT_TRUE(
      dravon::testing::eventually([&] { return dravon::testing::proc_stat(pid).state == 'Z'; }));
  const auto running = process_status(pid);
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->zombie);
  EXPECT_TRUE(running->exiting);
  EXPECT_FALSE(dravon::testing::process_is_dead(pid));
  EXPECT_EQ(child->try_wait().value(), std::nullopt) << "not yet reapable";

  (void)child->take_stdin();
  EXPECT_TRUE(dravon::testing::eventually([&] {
    const auto exited = process_status(pid);
    return exited && exited->zombie;
  }));
  EXPECT_TRUE(dravon::testing::process_is_dead(pid));
  const auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(ProcessStatus, TellsAStopAndTheAccountAndPidNamespaceOfAProcess) {
  ChildCommand command;
  command.program = "/bin/sleep";
  command.arguments = {"60"};
  auto child = ChildProcess::spawn(command);
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  EXPECT_FALSE(process_status(pid)->stopped);
  ASSERT_TRUE(signal_process(pid, SIGSTOP).has_value());
  EXPECT_TRUE(dravon::testing::eventually([&] { return process_status(pid)->stopped; }));
  ASSERT_TRUE(signal_process(pid, SIGCONT).has_value());
  EXPECT_TRUE(dravon::testing::eventually([&] { return !process_status(pid)->stopped; }));

  const auto account = process_account(pid);
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->real, ::getuid());
  EXPECT_EQ(account->effective, ::geteuid());
  const auto own = own_pid_namespace();
  ASSERT_TRUE(own.has_value());
  EXPECT_NE(*own, 0u);
  EXPECT_EQ(pid_namespace_of(pid).value(), *own);
  EXPECT_EQ(pid_namespace_of(::getpid()).value(), *own);

  ASSERT_TRUE(child->kill().has_value());
  ASSERT_TRUE(child->wait().has_value());
  EXPECT_EQ(process_account(pid).error(), ESRCH);
  EXPECT_EQ(pid_namespace_of(pid).error(), ESRCH);
  EXPECT_EQ(process_account(0).error(), EINVAL);
  EXPECT_EQ(pid_namespace_of(0).error(), EINVAL);
}

TEST(OpenFiles, TellsWhetherAProcessHoldsAFileOpen) {
  dravon::test::TempDir dir;
  const auto held = dir.path() / "held";
  const auto other = dir.path() / "other";
  for (const auto& path : {held, other}) std::ofstream(path).flush();
  struct stat held_file {};
  struct stat other_file {};
  ASSERT_EQ(::stat(held.c_str(), &held_file), 0);
  ASSERT_EQ(::stat(other.c_str(), &other_file), 0);
  // Started once this tells that it holds the file.
  auto child = dravon::testing::process_holding_open(held.string());
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  EXPECT_EQ(holds_open_file(pid, other_file.st_dev, other_file.st_ino), false);
  // Renamed, it is the same file all the same.
  std::filesystem::rename(held, dir.path() / "moved");
  EXPECT_EQ(holds_open_file(pid, held_file.st_dev, held_file.st_ino), true);

  ASSERT_TRUE(child->kill().has_value());
  ASSERT_TRUE(child->wait().has_value());
  EXPECT_EQ(holds_open_file(pid, held_file.st_dev, held_file.st_ino).error(), ESRCH);
  EXPECT_EQ(holds_open_file(0, held_file.st_dev, held_file.st_ino).error(), EINVAL);
}

TEST(StartedEnvironment, TellsTheValueAProcessWasStartedWith) {
  ChildCommand command;
  command.program = "/bin/sleep";
  command.arguments = {"60"};
  command.environment =
      std::vector<std::string>{"DRAVON_MARK_A=1.2", "DRAVON_MARK=", "X=DRAVON_MARK_B=3"};
  auto child = ChildProcess::spawn(command);
  ASSERT_TRUE(child.has_value());
  const auto all = all_processes();
  ASSERT_TRUE(all.has_value());
  EXPECT_NE(std::find(all->begin(), all->end(), child->pid()), all->end());
  // The spawn returns while the new program's environment may not be laid out yet.
  ASSERT_TRUE(dravon::testing::eventually(
      [&] { return started_environment_value(child->pid(), "DRAVON_MARK_A").has_value(); }));
  EXPECT_EQ(started_environment_value(child->pid(), "DRAVON_MARK_A").value(), "1.2");
  EXPECT_EQ(started_environment_value(child->pid(), "DRAVON_MARK").value(), "");
  EXPECT_EQ(started_environment_value(child->pid(), "DRAVON_MARK_").error(), ENOENT);
  EXPECT_EQ(started_environment_value(child->pid(), "DRAVON_MARK_B").error(), ENOENT);
  EXPECT_EQ(started_environment_value(0, "X").error(), EINVAL);
  const pid_t pid = child->pid();
  ASSERT_TRUE(child->kill().has_value());
  ASSERT_TRUE(child->wait().has_value());
  EXPECT_EQ(started_environment_value(pid, "DRAVON_MARK_A").error(), ESRCH);
}

// macOS's dlopen looks for a leaf name in the working directory and the library-path variables
// before the system's directories: every library the program opens there is named by its absolute
// path, and the digests need no libcrypto, which the system does not ship.
TEST(SystemLibraries, MacOpensOnlyAbsolutePaths) {
  const std::string_view mac[] = {kMacLibraries.curl, kMacLibraries.crypto};
  for (const std::string_view path : mac) {
    EXPECT_TRUE(path.empty() || path.starts_with('/')) << path;
  }
  EXPECT_FALSE(kMacLibraries.curl.empty());
  EXPECT_TRUE(kMacLibraries.crypto.empty());
#ifndef __APPLE__
  EXPECT_EQ(&kSystemLibraries, &kLinuxLibraries);
#endif
}

}  // namespace
}  // namespace dravon::os
