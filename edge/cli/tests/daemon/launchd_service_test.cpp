// The launchd service actions against a fake `launchctl` on PATH, and the stop of a process that
// ignores TERM.
#include "daemon/launchd_service.hpp"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/child_process.hpp"
#include "daemon/background_worker.hpp"
#include "daemon_fixture.hpp"
#include "testing/fake_programs.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;

// Puts a copy of the fake launchctl first on PATH, where the service code finds it by name. The
// fake's journal, its "loaded" marker and the fail-* files that make a step fail all lie beside it
// in bin_, so each test starts with a fresh set.
class LaunchdServiceTest : public test::DaemonDirTest {
 protected:
  void SetUp() override {
    DaemonDirTest::SetUp();
    // Saved before the change, as TearDown puts it back for the tests that follow.
    saved_path_ = environment("PATH").value_or("/usr/bin:/bin");
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    fs::copy_file(testing::fake_program_path("fake_launchctl"), bin_ / "launchctl");
    ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    write(plist(), "<plist/>");
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    DaemonDirTest::TearDown();
  }

  fs::path plist() const { return home_ / "Library/LaunchAgents/app.dravon.daemon.plist"; }
  // A job is named by domain and label: for user id 501 this is gui/501/app.dravon.daemon.
  std::string target() const { return "gui/" + std::to_string(::getuid()) + "/app.dravon.daemon"; }
  std::string journal() const { return read(bin_ / "launchctl.journal"); }

  std::string saved_path_;
  fs::path bin_;
};

TEST_F(LaunchdServiceTest, DomainIsTheUsersGuiDomain) {
  EXPECT_EQ(launchd_domain().value(), "gui/" + std::to_string(::getuid()));
  ::setenv("PATH", bin_.c_str(), 1);  // no `id` here
  const auto missing = launchd_domain();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "CLI_DAEMON_INSTALL_FAILED");
}

TEST_F(LaunchdServiceTest, StartLoadsOnlyWhatIsNotLoadedAndRestartsTheJob) {
  const std::string bootstrap =
      "bootstrap gui/" + std::to_string(::getuid()) + " " + plist().string() + "\n";
  ASSERT_TRUE(start_managed_service().has_value());
  // print asks whether the job is loaded. Here it is not, so bootstrap loads it, and kickstart -k
  // then starts it, killing an instance that already runs.
  EXPECT_EQ(journal(), "print " + target() + "\n" + bootstrap + "kickstart -k " + target() + "\n");
  // Only the journal is removed. The fake still counts the job as loaded, so the second start
  // skips bootstrap.
  fs::remove(bin_ / "launchctl.journal");
  ASSERT_TRUE(start_managed_service().has_value());
  EXPECT_EQ(journal(), "print " + target() + "\nkickstart -k " + target() + "\n");
}

TEST_F(LaunchdServiceTest, StartFailuresNameTheStepThatFailed) {
  const struct {
    const char* fail;
    bool loaded;
    const char* message;
  } cases[] = {
      {"fail-bootstrap", false, "无法加载 macOS 守护进程"},
      {"fail-kickstart", true, "无法启动 macOS 守护进程"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    // The marker decides how far a start gets: without it bootstrap runs and can fail, with it the
    // start goes straight on to kickstart.
    fs::remove(bin_ / "loaded");
    if (c.loaded) write(bin_ / "loaded", plist().string());
    write(bin_ / c.fail, "7");
    const auto started = start_managed_service();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().code, "CLI_DAEMON_START_FAILED");
    // Both failures share one code; only the message tells the steps apart.
    EXPECT_EQ(started.error().message, c.message);
    fs::remove(bin_ / c.fail);
  }
}

TEST_F(LaunchdServiceTest, RemovalWithoutADefinitionRunsNothing) {
  fs::remove(plist());
  // False means that there was nothing to remove, which is a success.
  EXPECT_EQ(remove_system_service_definition().value(), false);
  EXPECT_FALSE(fs::exists(bin_ / "launchctl.journal"));
  ::unsetenv("HOME");
  const auto homeless = remove_system_service_definition();
  ASSERT_FALSE(homeless.has_value());
  EXPECT_EQ(homeless.error().code, "CLI_HOME_MISSING");
}

TEST(StopDaemonProcess, AProcessIgnoringTermIsKilledAfterTheGrace) {
  ChildCommand command;
  command.program = "sh";
  command.arguments = {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"};
  command.stdout_mode = Stdio::kPipe;
  auto child = ChildProcess::spawn(command);
  ASSERT_TRUE(child.has_value());
  // Once it has printed, the trap is in place.
  const UniqueFd out = child->take_stdout();
  char byte = 0;
  // The read blocks until the shell prints, so TERM cannot arrive before the trap is set and end
  // the process early.
  ASSERT_EQ(::read(out.get(), &byte, 1), 1);
  const pid_t pid = child->pid();
  // The process is a child of this test, so once killed it would stay a zombie and its pid would
  // still seem alive. The thread reaps it while stop_daemon_process is waiting.
  std::thread reaper([&] { (void)child->wait(); });
  const auto stopped = stop_daemon_process(
      static_cast<std::uint32_t>(pid),
      {std::chrono::milliseconds(300), std::chrono::milliseconds(20), std::chrono::seconds(5)});
  // Joined before child is used again, since the thread works on the same object.
  reaper.join();
  EXPECT_EQ(stopped, StopOutcome::kKilled);
  EXPECT_TRUE(child->reaped());
  // The child is already reaped, so this wait returns the status kept from the first one. It shows
  // that KILL, not TERM, ended the process.
  EXPECT_EQ(WTERMSIG(child->wait().value()), SIGKILL);
}

}  // namespace
}  // namespace dravon::self_host
