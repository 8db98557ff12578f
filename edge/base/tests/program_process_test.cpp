/*
 * Checks which process ids count as processes of the running program, using real processes: a
 * forked copy of the test binary, a spawned sleep, and a helper that keeps a file open. Start
 * times are read with os::process_status, and the tables then hand is_this_program the true value,
 * one that is off by one, or none. The last test turns the question round: a forked child gives up
 * root and judges its parent, reporting through its exit code.
 */
#include "base/program_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/child_process.hpp"
#include "base/os/os.hpp"
#include "testing/process_checks.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::program_process {
namespace {

// A paused copy of this test program: another process of this very program.
class PausedCopy {
 public:
  PausedCopy() : pid_(::fork()) {
    if (pid_ == 0) {
      // pause returns after a handled signal, so without the loop the copy could leave the
      // constructor and run the rest of the test a second time.
      for (;;) ::pause();
    }
  }
  ~PausedCopy() {
    // A failed fork leaves -1, which waitpid would take to mean any child.
    if (pid_ <= 0) return;
    (void)signal_process(pid_, SIGKILL);
    // The wait also works after the test has killed the copy itself: the zombie keeps its pid
    // until it is reaped here.
    int status = 0;
    (void)::waitpid(pid_, &status, 0);
  }
  // Two owners of one pid would signal it twice, the second time perhaps after the system had
  // given it to another process.
  PausedCopy(const PausedCopy&) = delete;
  PausedCopy& operator=(const PausedCopy&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

std::uint64_t true_start_of(pid_t pid) { return os::process_status(pid).value().start_time; }

TEST(ProgramProcess, OnlyALiveProcessOfThisProgramWithItsRecordedStartCounts) {
  PausedCopy copy;
  ASSERT_GT(copy.pid(), 0);
  ChildCommand command;
  command.program = "sleep";
  command.arguments = {"60"};
  auto sleeper = ChildProcess::spawn(command);
  ASSERT_TRUE(sleeper.has_value());
  const std::uint64_t copy_start = true_start_of(copy.pid());
  const std::uint64_t sleep_start = true_start_of(sleeper->pid());
  EXPECT_EQ(start_time_of(copy.pid()), copy_start);

  struct Case {
    const char* name;
    pid_t pid;
    std::optional<std::uint64_t> start;
    bool ours;
  };
  // A recorded start must match exactly, so copy_start + 1 is refused, while nullopt leaves the
  // program alone to decide. To kill, 0 means the caller's own group and -1 every process it may
  // signal, so neither may pass as a single process.
  const Case cases[] = {
      {"this program, its start", copy.pid(), copy_start, true},
      {"this program, no start recorded", copy.pid(), std::nullopt, true},
      {"this program, another start", copy.pid(), copy_start + 1, false},
      {"another program, its true start", sleeper->pid(), sleep_start, false},
      {"another program, no start recorded", sleeper->pid(), std::nullopt, false},
      {"this very process", ::getpid(), true_start_of(::getpid()), true},
      {"process group zero", 0, std::nullopt, false},
      {"init", 1, std::nullopt, false},
      {"every process", -1, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_this_program(c.pid, c.start), c.ours);
  }

  // Ended but not yet reaped: no longer running.
  ASSERT_TRUE(signal_process(copy.pid(), SIGKILL).has_value());
  // The signal is sent before the process has ended, hence the polling. The zombie state cannot be
  // missed, because the copy is reaped no earlier than in its destructor.
  ASSERT_TRUE(testing::eventually([&] {
    const auto status = os::process_status(copy.pid());
    return status && status->zombie;
  }));
  EXPECT_FALSE(is_this_program(copy.pid(), copy_start));
  EXPECT_FALSE(is_this_program(copy.pid(), std::nullopt));
  EXPECT_EQ(start_time_of(copy.pid()), std::nullopt);
}

// Another program's process counts while it holds open the file that only this program's
// processes hold (as another version of this program, installed elsewhere, holds a worker's
// lock file), and then only with the start time recorded for it.
TEST(ProgramProcess, AnotherProgramCountsWhileItHoldsTheGivenFile) {
  dravon::test::TempDir dir;
  const auto held = dir.path() / "lock";
  const auto other = dir.path() / "other";
  for (const auto& path : {held, other}) std::ofstream(path).flush();
  struct stat info {};
  ASSERT_EQ(::stat(held.c_str(), &info), 0);
  // Device and inode identify the file whatever path opened it. They are copied out here because
  // the next stat overwrites info.
  const HeldFile lock{info.st_dev, info.st_ino};
  ASSERT_EQ(::stat(other.c_str(), &info), 0);
  const HeldFile unrelated{info.st_dev, info.st_ino};
  auto holder = testing::process_holding_open(held.string());
  ASSERT_TRUE(holder.has_value());
  const pid_t pid = holder->pid();
  const std::uint64_t start = true_start_of(pid);

  struct Case {
    const char* name;
    std::optional<std::uint64_t> start;
    std::optional<HeldFile> held;
    bool ours;
  };
  // The last row is the control: with the right start but no file the holder is refused, so the
  // first two rows pass on account of the held file.
  const Case cases[] = {
      {"holds it, its start", start, lock, true},
      {"holds it, no start recorded", std::nullopt, lock, true},
      {"holds it, another start", start + 1, lock, false},
      {"holds another file", start, unrelated, false},
      {"no file given", start, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_this_program(pid, c.start, c.held), c.ours);
  }
}

// This process, judged from a copy of it that runs as another account.
TEST(ProgramProcess, AProcessOfAnotherAccountIsNotOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to drop to another account";
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since setgid would be refused once setuid has dropped root. Exit code
    // 2 keeps a failed drop apart from the verdict, and _exit skips the exit handlers and stdio
    // buffers inherited from the parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(is_this_program(parent, std::nullopt) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace dravon::program_process
