/*
 * Spawns real processes, mostly short shell scripts, and checks what they inherit, print and
 * return. A test fills in a ChildCommand, spawns it, takes the pipe ends it asked for, reads the
 * output to its end and then waits for the exit status. Reading comes before waiting, so a child
 * cannot stall on a full pipe. Other tests cover dropping or releasing a child, the guards on
 * signal targets, and run_and_capture, which does the spawning, reading and waiting in one call
 * under a time limit.
 */
#include "base/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/process_checks.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon {
namespace {

using namespace std::chrono_literals;

ChildCommand shell(const std::string& script) {
  ChildCommand command;
  command.program = "/bin/sh";
  command.arguments = {"-c", script};
  return command;
}

// Returns once all write ends of the pipe are closed, so a descendant that still holds one keeps
// this waiting. A read error other than EINTR ends the text like an end of file.
std::string read_to_end(UniqueFd& fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// The hexadecimal mask of one "Sig...:" line of /proc/self/status as printed by the child.
std::string status_field(const std::string& status, const std::string& name) {
  auto at = status.find(name + ":\t");
  if (at == std::string::npos) return "";
  // Skips the name, the colon and the tab: for "SigIgn" the mask starts 6 + 2 = 8 characters after
  // the match.
  auto start = at + name.size() + 2;
  return status.substr(start, status.find('\n', start) - start);
}

TEST(ChildProcess, PipesCarryInputAndOutput) {
  ChildCommand command;
  command.program = "cat";  // found through PATH
  command.stdin_mode = Stdio::kPipe;
  command.stdout_mode = Stdio::kPipe;
  auto child = ChildProcess::spawn(command);
  ASSERT_TRUE(child.has_value()) << child.error();
  UniqueFd in = child->take_stdin();
  UniqueFd out = child->take_stdout();
  EXPECT_FALSE(child->take_stdin().valid()) << "handed out once";
  ASSERT_TRUE(write_all(in.get(), "hello\n").has_value());
  // cat ends only at the end of its input; with this end left open, read_to_end below would never
  // return.
  in.reset();
  EXPECT_EQ(read_to_end(out), "hello\n");
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exit_code_of(*status), 0);
}

TEST(ChildProcess, StdinIsNullUnlessPiped) {
  // The lambda is called on the spot to build the command. stdin_mode is left at its default, so
  // cat meets the end of input at once and prints nothing.
  auto child = ChildProcess::spawn([] {
    ChildCommand command;
    command.program = "/bin/cat";
    command.stdout_mode = Stdio::kPipe;
    return command;
  }());
  ASSERT_TRUE(child.has_value());
  UniqueFd out = child->take_stdout();
  EXPECT_EQ(read_to_end(out), "");
  EXPECT_EQ(exit_code_of(*child->wait()), 0);
}

TEST(ChildProcess, ExitCodesAndSignalDeath) {
  struct Case {
    const char* script;
    int code;
  };
  // In the scripts $$ is the shell's own pid, so the signal hits the spawned child itself. Death
  // by SIGKILL reads as 128 + 9 = 137.
  for (const Case& c : {Case{"exit 3", 3}, Case{"exit 0", 0}, Case{"kill -KILL $$", 137},
                        Case{"kill -TERM $$", 137}}) {
    SCOPED_TRACE(c.script);
    auto child = ChildProcess::spawn(shell(c.script));
    ASSERT_TRUE(child.has_value());
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exit_code_of(*status), c.code);
    // A reaped child reports the same status again and is never signalled.
    EXPECT_EQ(child->try_wait().value(), status);
    EXPECT_TRUE(child->kill().has_value());
  }
}

TEST(ChildProcess, ChildGetsDefaultSignalsEmptyMaskAndItsOwnGroup) {
  // The parent ignores SIGPIPE and SIGXFSZ (as the worker does) and blocks SIGTERM; none of that
  // may reach the child.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  // A blocked mask and ignored signals both survive exec, so the child would start with them
  // unless spawn resets them.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);

  ChildCommand command;
  command.program = "/bin/cat";
  command.arguments = {"/proc/self/status"};
  command.stdout_mode = Stdio::kPipe;
  auto child = ChildProcess::spawn(command);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->process_group(), child->pid());
  // The child is not reaped yet, so its pid is still valid here even if cat has already finished.
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  UniqueFd out = child->take_stdout();
  const std::string status = read_to_end(out);
  // The C library keeps its two internal real-time signals (32 and 33) ignored; every
  // standard signal, SIGPIPE and SIGXFSZ among them, is back at its default.
  const auto ignored = std::stoull(status_field(status, "SigIgn"), nullptr, 16);
  // Signal n is bit n - 1 of the mask, so 0x7FFFFFFF covers signals 1 to 31 and leaves out 32 and
  // 33.
  EXPECT_EQ(ignored & 0x7FFFFFFFull, 0u) << std::hex << ignored;
  EXPECT_EQ(status_field(status, "SigBlk"), "0000000000000000");
  EXPECT_EQ(exit_code_of(*child->wait()), 0);
}

// A failure to start comes back from spawn itself as an errno value, not as an exit code of a
// child.
TEST(ChildProcess, SpawnFailuresCarryErrno) {
  ChildCommand missing;
  missing.program = "/nonexistent/program";
  auto child = ChildProcess::spawn(missing);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), ENOENT);

  ChildCommand bad_directory = shell("exit 0");
  bad_directory.working_directory = "/nonexistent/directory";
  EXPECT_FALSE(ChildProcess::spawn(bad_directory).has_value());

  ChildCommand both = shell("exit 0");
  both.working_directory = "/tmp";
  const UniqueFd tmp(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory by name and one by descriptor exclude each other: with both set, spawn refuses
  // with EINVAL, though either would work here.
  both.working_directory_fd = tmp.get();
  auto refused = ChildProcess::spawn(both);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EINVAL);
}

// The folder is opened, then its name is given to another folder (as another account that may
// write the parent could do): the child starts in the folder opened, and the descriptor, with
// close-on-exec or without, stays out of it.
TEST(ChildProcess, StartsInTheFolderItsDescriptorHoldsWhereverItsNameLeadsThen) {
  namespace fs = std::filesystem;
  for (const bool close_on_exec : {true, false}) {
    SCOPED_TRACE(close_on_exec ? "close-on-exec" : "inheritable");
    const test::TempDir scratch;
    // The canonical path is needed because pwd -P prints the path with links resolved; a scratch
    // folder reached through a link would otherwise not match.
    const fs::path base = fs::canonical(scratch.path());
    fs::create_directory(base / "run");
    std::ofstream(base / "run" / "judged") << "x";
    fs::create_directory(base / "other");
    std::ofstream(base / "other" / "planted") << "x";
    const UniqueFd folder(::open((base / "run").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                                             (close_on_exec ? O_CLOEXEC : 0)));
    ASSERT_TRUE(folder.valid());
    // After both renames the descriptor's folder is called "moved", while the name "run" leads to
    // the folder holding "planted".
    fs::rename(base / "run", base / "moved");
    fs::rename(base / "other", base / "run");

    const std::string fd = std::to_string(folder.get());
    // Three facts in one output: where the child is, which files it sees there, and a "holds" line
    // if the descriptor's number is open in it.
    ChildCommand command =
        shell("pwd -P; ls; if [ -e /dev/fd/" + fd + " ]; then echo holds " + fd + "; fi");
    command.working_directory_fd = folder.get();
    command.stdout_mode = Stdio::kPipe;
    auto child = ChildProcess::spawn(command);
    ASSERT_TRUE(child.has_value()) << child.error();
    UniqueFd out = child->take_stdout();
    // Going by name would have printed the path of "run" and "planted"; a leaked descriptor would
    // add a third line.
    EXPECT_EQ(read_to_end(out), (base / "moved").string() + "\njudged\n");
    EXPECT_EQ(exit_code_of(*child->wait()), 0);
  }
}

TEST(ChildProcess, WorkingDirectoryAndEnvironment) {
  ChildCommand command = shell("pwd; echo \"$ONLY\" \"${HOME:-none}\"");
  command.working_directory = "/tmp";
  // The given list replaces the whole environment instead of adding to it: HOME is unset in the
  // child, so the script prints "none" for it.
  command.environment = std::vector<std::string>{"ONLY=one"};
  command.stdout_mode = Stdio::kPipe;
  auto child = ChildProcess::spawn(command);
  ASSERT_TRUE(child.has_value());
  UniqueFd out = child->take_stdout();
  const std::string text = read_to_end(out);
  EXPECT_EQ(text, "/tmp\none none\n");
  (void)child->wait();
}

TEST(ChildProcess, DroppingAnUnreapedChildKillsItsGroup) {
  auto child = ChildProcess::spawn([] {
    // The shell prints the pid of the background sleep and then waits, so both are alive when the
    // child object is dropped.
    ChildCommand command = shell("sleep 30 & echo $!; wait");
    command.stdout_mode = Stdio::kPipe;
    return command;
  }());
  ASSERT_TRUE(child.has_value());
  UniqueFd out = child->take_stdout();
  // Read byte by byte up to the newline: the shell and sleep hold the pipe open, so reading to its
  // end would block for the 30 seconds.
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t grandchild = std::stoi(line);
  // Without this check, a sleep that never ran would pass as one killed by the drop.
  ASSERT_TRUE(process_exists(grandchild));
  *child = ChildProcess();
  // The grandchild was orphaned: it ends as a zombie until its new parent reaps it.
  EXPECT_TRUE(dravon::testing::eventually(
      [&] { return dravon::testing::process_is_dead(grandchild); }, 5s));
}

TEST(ChildProcess, GivenDescriptorsAndARunningChildReleased) {
  char path[] = "/tmp/child-given-XXXXXX";
  // The file is unlinked right after it is made, so it lives on through its descriptors and leaves
  // nothing behind.
  UniqueFd log(::mkstemp(path));
  ASSERT_TRUE(log.valid());
  ::unlink(path);
  UniqueFd done_read, done_write;
  {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    done_read = UniqueFd(ends[0]);
    done_write = UniqueFd(ends[1]);
  }
  // Both streams land in the caller's file, which the caller still holds; the child then waits
  // for its input to end, so it outlives the object that started it.
  ChildCommand command = shell("echo out; echo err >&2; read line; echo after");
  command.stdin_mode = Stdio::kGiven;
  command.given_stdin = done_read.get();
  command.stdout_mode = Stdio::kGiven;
  // Standard output and standard error share one open file and so one offset: "err" lands after
  // "out" instead of over it.
  command.given_stdout = log.get();
  command.stderr_mode = Stdio::kGiven;
  command.given_stderr = log.get();
  command.new_process_group = false;
  auto child = ChildProcess::spawn(command);
  ASSERT_TRUE(child.has_value()) << child.error();
  // After release the caller has the pid and the duty to reap it, done with waitpid below.
  const pid_t pid = child->release();
  EXPECT_FALSE(child->valid());
  *child = ChildProcess();  // dropping a released child touches nothing
  EXPECT_TRUE(process_exists(pid));
  // The child has its own copy of the read end. Had it none, closing this one would make the write
  // below fail with EPIPE.
  done_read.reset();
  ASSERT_TRUE(write_all(done_write.get(), "go\n").has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(exit_code_of(status), 0);
  std::string text(64, '\0');
  // pread starts at offset 0 whatever the shared offset is, which the child's writes have moved to
  // the end.
  const ssize_t n = ::pread(log.get(), text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(text, "out\nerr\nafter\n");

  ChildCommand missing = shell("true");
  missing.stdout_mode = Stdio::kGiven;
  // kGiven without a descriptor is refused with EBADF before any script output could matter.
  EXPECT_EQ(ChildProcess::spawn(missing).error(), EBADF);
}

TEST(ChildProcess, SignalTargetsZeroAndOneAreRefused) {
  // Signal 0 only probes, so a broken guard fails the test rather than the machine.
  for (pid_t id : {pid_t{0}, pid_t{1}, pid_t{-1}, pid_t{-5}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(signal_process(id, 0).error(), EINVAL);
    EXPECT_EQ(signal_process_group(id, 0).error(), EINVAL);
    EXPECT_FALSE(process_group_exists(id));
  }
  EXPECT_FALSE(process_exists(0));
  EXPECT_TRUE(process_exists(::getpid()));
  // In a container the test's own group may be 0 or 1, ids that process_group_exists rejects; the
  // second condition allows for that.
  EXPECT_TRUE(process_group_exists(::getpgrp()) || ::getpgrp() <= 1);
}

TEST(ChildProcess, WritingToAGoneReaderIsAnErrorNotASignal) {
  ::signal(SIGPIPE, SIG_DFL);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd reader(fds[0]);
  UniqueFd writer(fds[1]);
  // With the only reader closed, a plain write would raise SIGPIPE, whose default action, restored
  // above, ends the test program.
  reader.reset();
  auto written = write_all(writer.get(), "lost");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), EPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE blocked during the write but left pending would strike later, so it must also be
  // gone from the pending set.
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(RunAndCapture, ReadsBothStreams) {
  auto run = run_and_capture(shell("echo out; echo err >&2; exit 4"), 5s);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->stdout_text, "out\n");
  EXPECT_EQ(run->stderr_text, "err\n");
  EXPECT_EQ(exit_code_of(run->wait_status), 4);
}

TEST(RunAndCapture, LargeOutputIsReadWhileTheChildRuns) {
  // Far more than a pipe holds: reading only after the exit would block the child forever.
  auto run = run_and_capture(shell("head -c 1000000 /dev/zero"), 5s);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->stdout_text.size(), 1000000u);
}

// The background sleep inherits the output pipe, so the pipe's end comes 30 seconds later. The
// call has to finish on the child's exit instead.
TEST(RunAndCapture, APipeHeldByAGrandchildDoesNotHoldTheCaller) {
  const auto started = std::chrono::steady_clock::now();
  auto run = run_and_capture(shell("sleep 30 & echo $!"), 10s);
  ASSERT_TRUE(run.has_value());
  // 5s lies below both the 10s limit and the 30s sleep, so waiting out either one fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const pid_t grandchild = std::stoi(run->stdout_text);
  // The sleep outlives the call, so the test ends it itself.
  EXPECT_TRUE(signal_process(grandchild, SIGKILL).has_value());
}

TEST(RunAndCapture, TimeLimitKillsTheChild) {
  auto run = run_and_capture(shell("sleep 30"), 100ms);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind, CaptureError::kTimeout);
}

}  // namespace
}  // namespace dravon
