// The local `agent` actions through the built program: candidate layouts beside a copy of the
// program, information and verification output, and the runtime started with exactly the checked
// argument vector. The runtime is a small script that records what it was given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/file_fixtures.hpp"
#include "testing/process_harness.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::local_agent {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::read_file;
using testing::write_file;

// Each test works on an installation tree under root_: the program and the candidate packages in
// tools_, and what the runtime saw in records_. A typical test installs a runtime, calls run() and
// then compares the recorded files with what the program should have passed on.
class AgentE2e : public test::ScratchDirTest {
 protected:
  void SetUp() override {
    // Runs first because the paths below are built from root_.
    ScratchDirTest::SetUp();
    tools_ = root_ / "tools";
    fs::create_directories(tools_ / "bin");
    // A link rather than a copy of the large program where the file system allows one.
    std::error_code not_linked;
    // The error_code overload reports failure instead of throwing, for example when the build and
    // scratch directories are on different file systems, so the copy can take over. A hard link
    // has no target path that leads back to the build tree, so "beside the program" means
    // tools_/bin.
    fs::create_hard_link(dravon::testing::dravon_program_path(), tools_ / "bin/dravon", not_linked);
    if (not_linked) fs::copy_file(dravon::testing::dravon_program_path(), tools_ / "bin/dravon");
    fs::permissions(tools_ / "bin/dravon", fs::perms(0755));
    records_ = root_ / "records";
    fs::create_directories(records_);
  }

  // A runtime that records its arguments, directory, parent and environment, then exits.
  std::string recorder(const std::string& ending) const {
    // printf repeats its format for each argument, so "fix it" stays on one line as one argument.
    // Each `>` truncates its file, which means the records describe the latest start only. The
    // ending comes last so that the records are complete even when the script kills itself. Paths
    // sit in single quotes and so must not contain one.
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (records_ / "argv").string() + "'\npwd > '" +
           (records_ / "cwd").string() + "'\necho $PPID > '" + (records_ / "ppid").string() +
           "'\nenv > '" + (records_ / "env").string() + "'\n" + ending + "\n";
  }

  // A package beside the program: bin/dv-agent as its entry (no Node.js needed).
  void install_runtime(const std::string& ending = "exit 0") {
    // May be called again within a test to replace the script with one that ends differently. The
    // name under "bin" in package.json is relative to that file's own directory.
    write_file(tools_ / "bin/dv-agent", recorder(ending), fs::perms(0755));
    write_file(tools_ / "bin/package.json",
               R"({"name":"@dravon/agentic-cli","version":"1.4.0","bin":{"dv-agent":"dv-agent"}})");
  }

  // The working directory is root_, so a relative `--cwd sub` means root_/sub. The fixed PATH is
  // enough for the tools the recorder script calls, and the caller's variables are added after the
  // base ones.
  ProcessResult run(const std::vector<std::string>& args, std::vector<std::string> env = {}) const {
    testing::ProcessRequest request;
    request.executable = (tools_ / "bin/dravon").string();
    request.args = args;
    request.env = {"HOME=" + root_.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    request.env.insert(request.env.end(), env.begin(), env.end());
    request.working_directory = root_.string();
    return testing::run_process(request);
  }

  // One element per line, so an argument that contained a newline would come back as two. A start
  // without arguments gives a single empty string, because printf still prints its format once.
  std::vector<std::string> recorded_argv() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(records_ / "argv"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The installation prefix; the program is in its bin directory.
  fs::path tools_;
  // Kept outside tools_, so records never mix with candidate files.
  fs::path records_;
};

// These actions answer from the installed package without starting it. The missing argv record at
// the end speaks for all five runs, since nothing deletes it in between.
TEST_F(AgentE2e, InformationAndVerification) {
  install_runtime();
  const ProcessResult version = run({"--output", "json", "agent", "version"});
  EXPECT_EQ(version.exit_code, 0) << version.stderr_text;
  // Compared as a whole string, which fixes the member order and the single closing newline as
  // well as the values. The version is the one install_runtime wrote to package.json.
  EXPECT_EQ(version.stdout_text,
            R"({"data":{"version":"1.4.0"},"ok":true,"schema":"dravon.cli.v1"})"
            "\n");
  const ProcessResult path = run({"agent", "path"});
  EXPECT_EQ(path.stdout_text, (tools_ / "bin/dv-agent").string() + "\n");
  const ProcessResult verify = run({"--output", "json", "agent", "verify"});
  EXPECT_EQ(
      verify.stdout_text,
      R"({"data":{"integrity":"verified","version":"1.4.0"},"ok":true,"schema":"dravon.cli.v1"})"
      "\n");
  EXPECT_EQ(run({"agent", "verify"}).stdout_text, "Agent Runtime 完整性验证通过：1.4.0\n");
  // `agent run` accepts --cwd, but an information action must refuse it as a usage error.
  const ProcessResult with_option = run({"agent", "version", "--cwd", "x"});
  EXPECT_EQ(with_option.exit_code, 2);
  EXPECT_NE(with_option.stderr_text.find("CLI_AGENT_INFORMATION_ARGUMENT_INVALID"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(records_ / "argv"));  // nothing was started
}

// The steps build on one another in the same tree, from nothing installed to a working runtime, so
// their order matters.
TEST_F(AgentE2e, CandidatesBesideTheProgram) {
  // Nothing installed at all.
  const ProcessResult missing = run({"agent", "path"});
  // Nothing found exits with 1, while a candidate of the wrong file type below exits with 2.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.stderr_text.find("CLI_AGENT_RUNTIME_MISSING"), std::string::npos);
  // Only the sixth candidate exists, as a directory: its failure, not "missing".
  fs::create_directories(tools_ / "lib/dravon/agentic-cli/dist/index.js");
  const ProcessResult directory = run({"agent", "path"});
  EXPECT_EQ(directory.exit_code, 2);
  EXPECT_NE(directory.stderr_text.find("Agent Runtime 必须是大小受限的普通文件"),
            std::string::npos);
  // A failing first candidate loses to a later one that passes.
  write_file(tools_ / "agentic-cli/dist/index.js", "broken");  // no package.json
  // The directory from the step before is still there, so the good package has to win over two
  // unusable candidates.
  install_runtime();
  const ProcessResult chosen = run({"agent", "path"}, {"DRAVON_AGENTIC_NODE_VERSION=22.0.0"});
  EXPECT_EQ(chosen.exit_code, 0) << chosen.stderr_text;
  EXPECT_EQ(chosen.stdout_text, (tools_ / "bin/dv-agent").string() + "\n");
  // An override that is relative wins over every candidate, with its own failure.
  const ProcessResult relative = run({"agent", "path"}, {"DRAVON_AGENTIC_CLI_PATH=agent.js"});
  // The working runtime is still installed, so falling back to it would print its path; the error
  // shows that a bad override is not skipped.
  EXPECT_NE(relative.stderr_text.find("DRAVON_AGENTIC_CLI_PATH 必须是绝对路径"), std::string::npos);
}

// The runtime exits with 3 so that its status can't be mistaken for success or for the program's
// own 1 and 2 seen in the other tests.
TEST_F(AgentE2e, RunForwardsExactlyTheCheckedArguments) {
  install_runtime("exit 3");
  fs::create_directories(root_ / "sub");
  const ProcessResult r =
      run({"agent", "run", "fix it", "--model", "m", "--cwd", "sub", "--dry-run"},
          {"DRAVON_TOKEN=kept", "DRAVON_DESKTOP_BRIDGE_TOKEN=bridge",
           "DRAVON_DESKTOP_ACCESS_TOKEN=secret", "dravon_runtime_handoff_nonce=secret",
           "DRAVON_RUNTIME_HANDOFF_ENDPOINT=secret", "DRAVON_RUNTIME_HANDOFF_BINDING=secret"});
  EXPECT_EQ(r.exit_code, 3) << r.stderr_text;
  // The program passes on a resolved absolute path, so the expected one is resolved too, in case
  // root_ is reached through a symbolic link.
  const std::string sub = fs::canonical(root_ / "sub").string();
  // The vector is rebuilt, not copied: "agent" is dropped, the relative "sub" becomes absolute,
  // and --cwd comes before --model although it was given after it.
  EXPECT_EQ(recorded_argv(),
            (std::vector<std::string>{"run", "fix it", "--cwd", sub, "--model", "m", "--dry-run"}));
  EXPECT_EQ(read_file(records_ / "cwd"), sub + "\n");
  const std::string env = read_file(records_ / "env");
  EXPECT_NE(env.find("DRAVON_TOKEN=kept\n"), std::string::npos);
  EXPECT_NE(env.find("DRAVON_DESKTOP_BRIDGE_TOKEN=bridge\n"), std::string::npos);
  // The four variables that must be withheld share the value "secret", so one search covers them
  // all. One has a lower-case name, so the filter must ignore case. The bridge token has its own
  // value because it must get through.
  EXPECT_EQ(env.find("secret"), std::string::npos);
  // This entry is not JavaScript, so the variable that goes with a Node start must be absent.
  EXPECT_EQ(env.find("ELECTRON_RUN_AS_NODE"), std::string::npos);
}

TEST_F(AgentE2e, ExitStatusAndSignalsArePassedOn) {
  // A runtime killed by a signal is reported as 128 plus the signal number, as shells do: KILL is
  // 9 and gives 137, TERM is 15 and gives 143. `$$` is the script's own process.
  for (const auto& [ending, code] : std::vector<std::pair<std::string, int>>{
           {"exit 0", 0}, {"kill -KILL $$", 137}, {"kill -TERM $$", 143}}) {
    SCOPED_TRACE(ending);
    install_runtime(ending);
    const ProcessResult r = run({"--yes", "agent", "chat"});
    EXPECT_EQ(r.exit_code, code) << r.stderr_text;
    // The recorder sends its output to files, so any text here would come from the program itself.
    EXPECT_EQ(r.stdout_text, "");
    // The global --yes stands before "agent" on the command line and must reach the runtime after
    // the action.
    EXPECT_EQ(recorded_argv(), (std::vector<std::string>{"chat", "--yes"}));
  }
}

// Replacing a process image keeps the process ID and the parent, which makes the recorded parent
// ID tell the two kinds of start apart. "desktopx" must not count as the desktop, while "DeskTop"
// must, so the whole value is compared without regard to case.
TEST_F(AgentE2e, TheDesktopLaunchReplacesTheProcess) {
  install_runtime();
  const ProcessResult spawned = run({"agent", "status"}, {"DRAVON_LAUNCHED_BY=desktopx"});
  EXPECT_EQ(spawned.exit_code, 0);
  // Read now, because the next run overwrites the record.
  const std::string child_parent = read_file(records_ / "ppid");
  const ProcessResult in_place = run({"agent", "status"}, {"DRAVON_LAUNCHED_BY=DeskTop"});
  EXPECT_EQ(in_place.exit_code, 0);
  // In place the runtime's parent is this test; spawned it is the program.
  EXPECT_EQ(read_file(records_ / "ppid"), std::to_string(::getpid()) + "\n");
  EXPECT_NE(child_parent, std::to_string(::getpid()) + "\n");
}

TEST_F(AgentE2e, AJavaScriptEntryRunsUnderNode) {
  // The content is never executed: the "node" used here is the recorder script.
  write_file(tools_ / "agentic-cli/dist/index.js", "x");
  write_file(tools_ / "agentic-cli/package.json",
             R"({"name":"@dravon/agentic-cli","version":"1.4.0","bin":"dist/index.js"})");
  write_file(root_ / "node", recorder("exit 0"), fs::perms(0755));
  const ProcessResult r =
      run({"agent", "doctor"}, {"DRAVON_AGENTIC_NODE_PATH=" + (root_ / "node").string()});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  // `"$@"` leaves out the script's own name, so the first recorded argument is the entry file
  // handed to Node, followed by the action.
  EXPECT_EQ(recorded_argv(),
            (std::vector<std::string>{fs::canonical(tools_ / "agentic-cli/dist/index.js").string(),
                                      "doctor"}));
  EXPECT_NE(read_file(records_ / "env").find("ELECTRON_RUN_AS_NODE=1\n"), std::string::npos);
}

// A working runtime is installed, so a refusal can come only from the argument checks. The first
// table lists command lines that must be refused, the second their accepted neighbours and what
// the runtime receives for them.
TEST_F(AgentE2e, ChecksComeBeforeAnythingStarts) {
  install_runtime();
  fs::create_directories(root_ / "file-parent");
  write_file(root_ / "plain-file", "x");
  struct Case {
    std::vector<std::string> args;
    std::string code;
    std::string message;
  };
  // Some rows also fix which problem is reported. `agent doctor --zeta 1 --dry-run` must name
  // --dry-run although --zeta was given first, so the message does not simply follow the command
  // line.
  const std::vector<Case> cases = {
      {{"agent", "run"}, "CLI_AGENT_TASK_REQUIRED", "agent run 需要任务内容"},
      {{"agent", "acp", "--approval", "x"},
       "CLI_AGENT_ACP_APPROVAL_INVALID",
       "ACP 审批策略由宿主处理，不能通过 --approval 覆盖"},
      {{"-y", "agent", "acp"},
       "CLI_AGENT_ACP_APPROVAL_INVALID",
       "ACP 必须由宿主处理权限请求，不能使用 --yes 自动批准"},
      {{"agent", "resume", std::string(129, 'a')},
       "CLI_AGENT_SESSION_INVALID",
       "Agent 会话 ID 格式无效"},
      {{"agent", "resume", "a.b"}, "CLI_AGENT_SESSION_INVALID", "Agent 会话 ID 格式无效"},
      {{"agent", "config", "get", "--global"},
       "CLI_AGENT_CONFIG_SCOPE_INVALID",
       "只有 agent config set/set-default 支持 --global 或 --project"},
      {{"agent", "config", "set", "global", "--project"},
       "CLI_AGENT_CONFIG_SCOPE_CONFLICT",
       "agent config 不能同时使用位置范围与范围选项"},
      {{"agent", "config", "global"},
       "CLI_AGENT_CONFIG_COMMAND_INVALID",
       "agent config 仅支持 show、path、paths、get、set、set-default、help"},
      {{"agent", "model", "ls", "--provider", "p"},
       "CLI_AGENT_MODEL_OPTION_INVALID",
       "只有 agent model set/use/test 支持 --provider"},
      {{"--non-interactive", "agent", "model"},
       "CLI_AGENT_INTERACTIVE_REQUIRED",
       "无子命令的 agent model 会启动配置向导，不能使用 --non-interactive"},
      {{"agent", "providers", "--model", "m"},
       "CLI_AGENT_PROVIDERS_OPTION_INVALID",
       "只有 agent providers test/check 支持供应商覆盖选项"},
      {{"agent", "status", "--skills", "a", "--dry-run", "x"},
       "CLI_AGENT_OPTION_UNKNOWN",
       "agent status 不支持选项 --skills"},
      {{"agent", "doctor", "--zeta", "1", "--dry-run"},
       "CLI_AGENT_OPTION_UNKNOWN",
       "agent doctor 不支持选项 --dry-run"},
      {{"agent", "run", "t", "--dry-run", "maybe"},
       "CLI_AGENT_OPTION_INVALID",
       "--dry-run 只支持 true 或 false"},
      {{"agent", "run", "t", "--cwd", "plain-file"},
       "CLI_AGENT_CWD_INVALID",
       "Agent 工作目录必须是目录"},
      {{"agent", "run", "t", "--cwd", "nowhere"},
       "CLI_AGENT_CWD_INVALID",
       "Agent 工作目录不存在或无法解析"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 2);
    // The whole error output is compared, so one extra line would fail. For `agent run` it is "错误
    // [CLI_AGENT_TASK_REQUIRED] agent run 需要任务内容" and a newline.
    EXPECT_EQ(r.stderr_text, "错误 [" + c.code + "] " + c.message + "\n");
  }
  // Must stay ahead of the second table, whose runs create this file.
  EXPECT_FALSE(fs::exists(records_ / "argv"));

  // `config` turns --global into the positional word "global", while `model` keeps it as an
  // option. `--dry-run false` is accepted but leaves nothing in the vector, unlike the "maybe"
  // refused above.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> forwarded = {
      {{"agent", "config", "set", "a", "b", "--global"}, {"config", "set", "a", "b", "global"}},
      {{"agent", "config", "--global"}, {"config", "global"}},
      {{"agent", "model", "use", "--provider", "p", "--global"},
       {"model", "use", "--provider", "p", "--global"}},
      {{"agent", "providers", "check", "--model", "m"}, {"providers", "check", "--model", "m"}},
      {{"agent", "run", "t", "--dry-run", "false"}, {"run", "t"}},
  };
  for (const auto& [args, expected] : forwarded) {
    SCOPED_TRACE(expected.front());
    const ProcessResult r = run(args);
    // Checked along with the record because a run that started nothing would leave the previous
    // case's argv in place.
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(recorded_argv(), expected);
  }
}

}  // namespace
}  // namespace dravon::local_agent
