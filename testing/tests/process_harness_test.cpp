/*
 * Runs small shell scripts through run_process and checks the result it returns: captured streams,
 * exit code, timeout, signal and spawn failure.
 */
#include "testing/process_harness.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace dravon::testing {
namespace {

ProcessRequest shell(std::string script) {
  ProcessRequest request;
  request.executable = "/bin/sh";
  request.args = {"-c", std::move(script)};
  return request;
}

TEST(ProcessHarness, SeparatesStreamsFeedsStdinAndReportsExit) {
  // cat ends only at end of input, so the later commands run only if the harness closes stdin
  // after sending the text.
  ProcessRequest request = shell("cat; echo oops >&2; echo \"[$FOO]\"; exit 7");
  request.stdin_text = "hello\n";
  request.env = {"FOO=bar"};
  const ProcessResult r = run_process(request);
  EXPECT_EQ(r.stdout_text, "hello\n[bar]\n");
  EXPECT_EQ(r.stderr_text, "oops\n");
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_FALSE(r.timed_out);
}

TEST(ProcessHarness, EnvironmentIsCleanByDefault) {
  // The shell prints "unset" only if HOME is missing altogether; an empty HOME would give "[]".
  const ProcessResult r = run_process(shell("echo \"[${HOME-unset}]\""));
  EXPECT_EQ(r.stdout_text, "[unset]\n");
}

TEST(ProcessHarness, ReadsLargeOutputOnBothStreamsWithoutDeadlock) {
  // Far more than a pipe holds, on both streams at once.
  const ProcessResult r =
      run_process(shell("head -c 1000000 /dev/zero >&2 & head -c 1000000 /dev/zero; wait"));
  // Draining stdout to its end first would hang: the shell holds it open while waiting for the
  // background head, which blocks on a full stderr pipe.
  EXPECT_EQ(r.stdout_text.size(), 1000000u);
  EXPECT_EQ(r.stderr_text.size(), 1000000u);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(ProcessHarness, TimeoutKillsTheWholeGroup) {
  // Long enough for a shell to start on a busy machine, far shorter than what it waits for.
  ProcessRequest request = shell("sleep 600 & echo started; wait");
  request.timeout = std::chrono::seconds(10);
  const ProcessResult r = run_process(request);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  // Output written before the kill is kept. The background sleep inherits stdout, so killing the
  // shell alone would leave the pipe open.
  EXPECT_EQ(r.stdout_text, "started\n");
}

TEST(ProcessHarness, MissingExecutableIsASpawnFailure) {
  ProcessRequest request;
  request.executable = "/nonexistent/program";
  const ProcessResult r = run_process(request);
  EXPECT_TRUE(r.spawn_failed);
}

}  // namespace
}  // namespace dravon::testing
