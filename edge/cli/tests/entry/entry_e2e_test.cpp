// Runs the built executable as a user or another program would.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "core/families.hpp"
#include "core/version.hpp"
#include "entry/action_table.hpp"
#include "testing/http_test_server.hpp"
#include "testing/process_harness.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::cli {
namespace {

using Args = std::vector<std::string>;

// The words of a line as one text, for traces.
std::string shown_line(const Args& line) {
  std::string shown;
  for (const std::string& word : line) shown += word + " ";
  return shown;
}

class Entry : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dravon-entry-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  dravon::testing::ProcessResult run(const Args& args, const Args& extra_env = {}) const {
    dravon::testing::ProcessRequest request;
    request.executable = dravon::testing::dravon_program_path();
    request.args = args;
    request.env = {"HOME=" + home_, "DRAVON_CONFIG_DIR=" + home_ + "/config", "LANG=C.UTF-8"};
    request.env.insert(request.env.end(), extra_env.begin(), extra_env.end());
    auto result = dravon::testing::run_process(request);
    EXPECT_FALSE(result.timed_out);
    EXPECT_FALSE(result.spawn_failed);
    return result;
  }

  void expect(const Args& args, const std::string& out, const std::string& err, int exit) const {
    const auto r = run(args);
    EXPECT_EQ(r.stdout_text, out);
    EXPECT_EQ(r.stderr_text, err);
    EXPECT_EQ(r.exit_code, exit);
  }

  // The line, alone and after "--output json", prints the one parse error line `err`, exit 2.
  void expect_parse_error_in_both_forms(const Args& args, const std::string& err) const {
    for (const bool json : {false, true}) {
      Args line = args;
      if (json) line.insert(line.begin(), {"--output", "json"});
      SCOPED_TRACE(shown_line(line));
      expect(line, "", err + "\n", 2);
    }
  }

  // Runs a line that must stop before doing anything: nothing on standard output, exit code 2.
  // Its standard error.
  std::string stopped(const Args& line, const Args& extra_env) const {
    const auto r = run(line, extra_env);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.exit_code, 2);
    return r.stderr_text;
  }

  std::string home_;
};

TEST_F(Entry, AResultThatCannotBeWrittenIsAFailure) {
  struct Case {
    const char* name;
    Args args;
    std::string err;
  };
  const Case cases[] = {
      {"human", {"version"}, "错误 [CLI_STDOUT_WRITE_FAILED] 无法写入标准输出\n"},
      {"json",
       {"--output", "json", "version"},
       R"({"schema":"dravon.cli.v1","ok":false,"error":{"code":"CLI_STDOUT_WRITE_FAILED",)"
       R"("message":"无法写入标准输出","exit":1}})"
       "\n"},
      {"help", {"--help"}, "错误 [CLI_STDOUT_WRITE_FAILED] 无法写入标准输出\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dravon::testing::ProcessRequest request;
    request.executable = "/bin/sh";
    request.args = {"-c", "exec \"$0\" \"$@\" >/dev/full", dravon::testing::dravon_program_path()};
    request.args.insert(request.args.end(), c.args.begin(), c.args.end());
    request.env = {"HOME=" + home_, "LANG=C.UTF-8"};
    const auto r = dravon::testing::run_process(request);
    EXPECT_EQ(r.stderr_text, c.err);
    EXPECT_EQ(r.exit_code, 1);
  }
}

TEST_F(Entry, UsageAndHelp) {
  const std::string usage = commands::help() + "\n";
  expect({}, usage, "", 0);
  expect({"-h"}, usage, "", 0);
  expect({"--help"}, usage, "", 0);
  expect({"comment", "--help"}, "comment：评论与表情\n操作：list, create, update, delete, react\n",
         "", 0);
  expect({"version", "-h"}, "version：显示版本与兼容信息\n操作：show\n", "", 0);
  expect({"nope", "--help"}, "", "CLI_COMMAND_UNKNOWN：命令族不存在\n", 2);

  // Before a family as after it.
  const std::string comment_help = *commands::family_help("comment") + "\n";
  expect({"--help", "comment"}, comment_help, "", 0);
  expect({"-h", "--output", "json", "comment", "create"}, comment_help, "", 0);
  expect({"--help", "nope"}, "", "CLI_COMMAND_UNKNOWN：命令族不存在\n", 2);
}

// A help word among the global options, with no family after it, prints the usage and does
// nothing else, as it does alone.
TEST_F(Entry, AHelpWordAmongGlobalOptionsPrintsTheUsage) {
  dravon::testing::HttpTestServer server;
  const Args environment = {"DRAVON_ENDPOINT=" + server.base_url(), "DRAVON_TOKEN=tok",
                            "DRAVON_TENANT=0190a5b0-0000-7000-8000-000000000001"};
  const Args lines[] = {
      {"--output", "json", "--help"},
      {"--help", "--output", "json"},
      {"--yes", "--help"},
      {"--help", "-y"},
      {"--non-interactive", "--help"},
      {"--tenant", "x", "-h"},
      {"--output=json", "-h"},
      {"--help", "--help"},
  };
  for (const Args& line : lines) {
    SCOPED_TRACE(shown_line(line));
    const auto r = run(line, environment);
    EXPECT_EQ(r.stdout_text, commands::help() + "\n");
    EXPECT_EQ(r.stderr_text, "");
    EXPECT_EQ(r.exit_code, 0);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home_ + "/config"));
}

// A help word anywhere after an action prints that action's arguments and options and does
// nothing else: no request reaches the platform or the release server, whichever action it is.
TEST_F(Entry, AHelpWordAfterAnActionOnlyPrintsTheActionsHelp) {
  dravon::testing::HttpTestServer server;
  const Args environment = {"DRAVON_ENDPOINT=" + server.base_url(), "DRAVON_TOKEN=tok",
                            "DRAVON_TENANT=0190a5b0-0000-7000-8000-000000000001",
                            "DRAVON_CLI_UPDATE_BASE_URL=" + server.base_url()};
  const struct {
    Args line;
    std::string family;
    std::string action;
  } cases[] = {
      {{"daemon", "disconnect", "--help"}, "daemon", "disconnect"},
      {{"daemon", "install", "-h"}, "daemon", "install"},
      {{"daemon", "start", "--yes", "--help"}, "daemon", "start"},
      {{"--output", "json", "daemon", "logs", "--lines", "5", "-h"}, "daemon", "logs"},
      {{"setup", "self-host", "--help"}, "setup", "self-host"},
      {{"setup", "self-host", "--server-url", "http://127.0.0.1:9", "--non-interactive", "-h"},
       "setup",
       "self-host"},
      {{"comment", "create", "--help"}, "comment", "create"},
      {{"comment", "create", "--body", "--help"}, "comment", "create"},
      {{"comment", "create", "--body", "hi", "--help"}, "comment", "create"},
      {{"comment", "create", "--a=1", "--a=2", "--help"}, "comment", "create"},
      {{"work", "show", "W-1", "--help"}, "work", "show"},
      {{"work", "delete", "-h", "W-1"}, "work", "delete"},
      {{"attachment", "upload", "file.txt", "--help"}, "attachment", "upload"},
      {{"user", "show", "--profile", "--help"}, "user", "show"},
      {{"auth", "login", "--help"}, "auth", "login"},
      {{"agent", "run", "-h"}, "agent", "run"},
      {{"update", "install", "--help"}, "update", "install"},
      {{"update", "rollback", "-h"}, "update", "rollback"},
      {{"version", "show", "--help"}, "version", "show"},
      {{"workspace", "list", "--yes=true", "--help"}, "workspace", "list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown_line(c.line));
    const ActionEntry* entry = find_action(action_table(), c.family, c.action);
    ASSERT_NE(entry, nullptr);
    const auto r = run(c.line, environment);
    EXPECT_EQ(r.stdout_text, action_help(*entry) + "\n");
    EXPECT_EQ(r.stderr_text, "");
    EXPECT_EQ(r.exit_code, 0);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home_ + "/config"));

  // Where the action would stand it is the family's help.
  expect({"daemon", "-y", "--help"}, *commands::family_help("daemon") + "\n", "", 0);
  EXPECT_TRUE(server.requests().empty());

  // Everywhere else a help word is read as before.
  expect({"daemon", "bogus", "--help"}, "", "CLI_ACTION_UNKNOWN：命令操作不存在\n", 2);
  expect({"nope", "list", "--help"}, "", "CLI_COMMAND_UNKNOWN：命令族不存在\n", 2);
  const auto literal = run({"comment", "create", "W", "--body=--help"});
  EXPECT_EQ(literal.stdout_text, "");
  EXPECT_NE(literal.stderr_text.find("CLI_ENDPOINT_REQUIRED"), std::string::npos);
}

// Where the action would stand, a help word prints the family's help whatever global options
// stand around it; so does a family alone whose first action would change the machine or the
// platform. Nothing is sent and no folder is made.
TEST_F(Entry, HelpWhereTheActionWouldStandAndFamiliesThatWouldActAlone) {
  dravon::testing::HttpTestServer server;
  const Args environment = {"DRAVON_ENDPOINT=" + server.base_url(), "DRAVON_TOKEN=tok",
                            "PATH=" + home_ + "/bin"};
  const Args lines[] = {
      {"--output", "json", "workspace", "--help"},
      {"--yes", "daemon", "-h"},
      {"workspace", "--tenant", "t", "--help"},
      {"workspace", "--help", "--output", "json"},
      {"daemon"},
      {"--yes", "daemon"},
      {"daemon", "--non-interactive"},
      {"auth"},
      {"--output", "json", "auth"},
      {"setup"},
  };
  for (const Args& line : lines) {
    SCOPED_TRACE(shown_line(line));
    std::string family;
    for (std::size_t i = 0; i < line.size() && family.empty(); ++i) {
      if (line[i] == "--output" || line[i] == "--tenant") {
        ++i;
      } else if (!line[i].starts_with('-')) {
        family = line[i];
      }
    }
    const auto r = run(line, environment);
    EXPECT_EQ(r.stdout_text, *commands::family_help(family) + "\n");
    EXPECT_EQ(r.stderr_text, "");
    EXPECT_EQ(r.exit_code, 0);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home_ + "/config"));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/Library"));

  // A family whose first action only reads keeps it.
  const auto listed = run({"comment"}, environment);
  EXPECT_NE(listed.stderr_text.find("CLI_TENANT_REQUIRED"), std::string::npos)
      << listed.stderr_text;
}

// An option the action does not take stops the line before anything is sent or changed, with a
// message that names it.
TEST_F(Entry, AnOptionTheActionDoesNotTakeStopsTheLine) {
  dravon::testing::HttpTestServer server;
  const std::string id = "0190a5b0-0000-7000-8000-0000000000c1";
  const Args environment = {"DRAVON_ENDPOINT=" + server.base_url(), "DRAVON_TOKEN=tok",
                            "DRAVON_TENANT=0190a5b0-0000-7000-8000-000000000001"};
  const struct {
    Args line;
    std::string refused;
  } cases[] = {
      {{"--yes", "comment", "delete", id, "--version", "1", "--dry-run"}, "--dry-run"},
      {{"comment", "create", id, "--body", "hi", "--bdy=x"}, "--bdy"},
      {{"workspace", "list", "--bogus"}, "--bogus"},
      {{"workspace", "list", "-x"}, "-x"},
      {{"--output", "json", "workspace", "show", id, "--verbose"}, "--verbose"},
      {{"auth", "login", "--headless"}, "--headless"},
      {{"work", "delete", id, "--force"}, "--force"},
      {{"daemon", "status", "--bogus", "1"}, "--bogus"},
      {{"daemon", "logs", "--bogus"}, "--bogus"},
      {{"daemon", "disconnect", "--keep-service"}, "--keep-service"},
      {{"daemon", "install", "--force"}, "--force"},
      {{"setup", "self-host", "--server-url", server.base_url(), "--app-url", server.base_url(),
        "--non-interactive", "--token", "T", "--workspace-ID", id},
       "--workspace-ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown_line(c.line));
    const std::string err = stopped(c.line, environment);
    EXPECT_TRUE(err.starts_with("CLI_OPTION_INVALID：")) << err;
    EXPECT_NE(err.find(" " + c.refused + "\n"), std::string::npos) << err;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home_ + "/config"));
}

// An option that takes a value and stands without one, a value outside the option's choice, or
// a word past the arguments the action takes: refused with a message that says which, before
// anything is sent, asked or written.
TEST_F(Entry, AMissingValueOrAWordTooManyStopsTheLine) {
  dravon::testing::HttpTestServer server;
  const std::string id = "0190a5b0-0000-7000-8000-0000000000c1";
  const std::string other = "0190a5b0-0000-7000-8000-0000000000c2";
  const Args environment = {"DRAVON_ENDPOINT=" + server.base_url(), "DRAVON_TOKEN=tok",
                            "DRAVON_TENANT=0190a5b0-0000-7000-8000-000000000001"};
  const struct {
    Args line;
    std::string err;
  } cases[] = {
      {{"comment", "create", id, "--body", "--yes"}, "CLI_OPTION_VALUE_REQUIRED：--body 缺少值"},
      {{"setup", "self-host", "--server-url", server.base_url(), "--app-url", server.base_url(),
        "--non-interactive", "--token"},
       "CLI_OPTION_VALUE_REQUIRED：--token 缺少值"},
      {{"daemon", "logs", "--lines", "-5"},
       "CLI_OPTION_VALUE_REQUIRED：--lines 缺少值；以 - 开头的值请写作 --lines=-5"},
      {{"auth", "login", "--mode", "foo"},
       "CLI_OPTION_VALUE_INVALID：--mode 只支持 headless 或 device"},
      {{"comment", "delete", id, other, "--version", "3"},
       "CLI_ARGUMENT_INVALID：comment delete 多余的参数：" + other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown_line(c.line));
    EXPECT_EQ(stopped(c.line, environment), c.err + "\n");
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home_ + "/config"));

  // Fewer arguments than an action takes keep their own answer.
  const auto missing = run({"comment", "delete", "--version", "3", "--yes"}, environment);
  EXPECT_NE(missing.stderr_text.find("CLI_COMMENT_REQUIRED"), std::string::npos)
      << missing.stderr_text;
  EXPECT_TRUE(server.requests().empty());
}

// A flag given a value takes "true" or "false"; any other value stops the line naming the flag
// and the two values, before anything is sent, asked or written: "--desktop-managed=yes" once
// registered a device the desktop does not manage, and "--follow=no" followed.
TEST_F(Entry, AFlagGivenAnotherValueThanTrueOrFalseStopsTheLine) {
  dravon::testing::HttpTestServer server;
  const Args environment = {"DRAVON_ENDPOINT=" + server.base_url(), "PATH=" + home_ + "/bin"};
  const Args setup = {"setup",           "self-host", "--server-url",
                      server.base_url(), "--app-url", server.base_url(),
                      "--token",         "T",         "--non-interactive"};
  struct Case {
    Args line;
    std::string flag;
  };
  std::vector<Case> cases;
  for (const std::string value : {"yes", "1", "no", "off", "TRUE", ""}) {
    Args line = setup;
    line.push_back("--desktop-managed=" + value);
    cases.push_back({line, "--desktop-managed"});
    cases.push_back({{"daemon", "logs", "--follow=" + value}, "--follow"});
    cases.push_back({{"--output", "json", "daemon", "setup", "--server-url", server.base_url(),
                      "--app-url", server.base_url(), "--token", "T", "--desktop-managed", value},
                     "--desktop-managed"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(shown_line(c.line));
    const std::string err = stopped(c.line, environment);
    // An empty value is refused as every empty value is.
    if (c.line.back().ends_with("=") || c.line.back().empty()) {
      EXPECT_TRUE(err.starts_with("CLI_ARGUMENT_INVALID：")) << err;
      continue;
    }
    EXPECT_EQ(err, "CLI_OPTION_VALUE_INVALID：" + c.flag + " 只支持 true 或 false\n");
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home_ + "/config"));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.dravon"));
}

// A global flag written with "=" stops the line wherever it stands, with the form that works,
// before anything is sent, asked or written; the actions that check their own options never see
// it.
TEST_F(Entry, AGlobalFlagWithEqualsStopsTheLineShowingItsWorkingForm) {
  dravon::testing::HttpTestServer server;
  const std::string id = "0190a5b0-0000-7000-8000-0000000000c1";
  const Args environment = {"DRAVON_ENDPOINT=" + server.base_url(), "DRAVON_TOKEN=tok",
                            "DRAVON_TENANT=0190a5b0-0000-7000-8000-000000000001",
                            "DRAVON_CLI_UPDATE_BASE_URL=" + server.base_url(),
                            "PATH=" + home_ + "/bin"};
  for (const std::string flag : {"--yes", "-y", "--non-interactive"}) {
    const std::string hint = "；全局选项请写作 " + flag + "，为 false 时不写\n";
    for (const std::string value : {"true", "false", "x"}) {
      const std::string word = flag + "=" + value;
      const struct {
        Args line;
        std::string err;
      } cases[] = {
          {{word, "comment", "delete", id, "--version", "3"},
           "CLI_COMMAND_UNKNOWN：命令族不存在" + hint},
          // A help word first is no family: the form after it still stands before any.
          {{"--help", word}, "CLI_COMMAND_UNKNOWN：命令族不存在" + hint},
          {{"-h", word, "workspace", "list"}, "CLI_COMMAND_UNKNOWN：命令族不存在" + hint},
          // Two words ending with a help word ask for a family's help, whose failure is the
          // unknown family's line alone.
          {{word, "--help"}, "CLI_COMMAND_UNKNOWN：命令族不存在\n"},
          {{"comment", "delete", id, "--version", "3", word},
           "CLI_OPTION_INVALID：comment delete 不支持 " + word + " 的写法" + hint},
          {{"--output", "json", "daemon", "disconnect", word},
           "CLI_OPTION_INVALID：daemon disconnect 不支持 " + word + " 的写法" + hint},
          {{"update", "install", word},
           "CLI_OPTION_INVALID：update install 不支持 " + word + " 的写法" + hint},
          {{"agent", "run", "task", word},
           "CLI_OPTION_INVALID：agent run 不支持 " + word + " 的写法" + hint},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(shown_line(c.line));
        EXPECT_EQ(stopped(c.line, environment), c.err);
      }
    }
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home_ + "/config"));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.dravon"));
}

// A code an action answers keeps the action's form, the envelope with --output json included,
// while a value only the grammar knows to refuse is refused as the line's: one plain line.
TEST_F(Entry, AnActionsOwnRefusalKeepsItsForm) {
  dravon::testing::HttpTestServer server;
  const std::string workspace = "0190a5b0-0000-7000-8000-0000000000c1";
  const std::string agent = "0190a5b0-0000-7000-8000-0000000000c2";
  const Args environment = {"DRAVON_ENDPOINT=" + server.base_url(), "DRAVON_TOKEN=tok",
                            "DRAVON_TENANT=0190a5b0-0000-7000-8000-000000000001"};
  const std::string envelope_head = R"({"schema":"dravon.cli.v1","ok":false,"error":{"code":)";
  const struct {
    Args line;
    std::string err;
  } cases[] = {
      {{"--output", "json", "knowledge", "test", workspace, agent, "--mode", "hybrid", "--query",
        "q"},
       envelope_head +
           R"("CLI_KNOWLEDGE_MODE_INVALID","message":"请求未完成，请根据稳定错误码处理","exit":2}})"},
      {{"knowledge", "test", workspace, agent, "--query", "q", "--mode=Keyword"},
       "错误 [CLI_KNOWLEDGE_MODE_INVALID] 请求未完成，请根据稳定错误码处理"},
      {{"knowledge", "test", workspace, agent, "--query", "q", "--top-k", "0", "--output", "json"},
       envelope_head +
           R"("CLI_KNOWLEDGE_TOP_K_INVALID","message":"请求未完成，请根据稳定错误码处理","exit":2}})"},
      {{"--output", "json", "knowledge", "preview", workspace, agent, workspace},
       envelope_head +
           R"("CLI_KNOWLEDGE_NAME_REQUIRED","message":"请求未完成，请根据稳定错误码处理","exit":2}})"},
      {{"--output", "json", "auth", "login", "--mode", "foo"},
       "CLI_OPTION_VALUE_INVALID：--mode 只支持 headless 或 device"},
      {{"auth", "login", "--mode=HEADLESS", "--output", "json"},
       "CLI_OPTION_VALUE_INVALID：--mode 只支持 headless 或 device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown_line(c.line));
    EXPECT_EQ(stopped(c.line, environment), c.err + "\n");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Entry, HiddenMarkersWithWrongCountsEndSilently) {
  const Args cases[] = {
      {"__dravon_permission_mcp"},
      {"__dravon_permission_mcp", "addr", "token"},
      {"__dravon_desktop_runtime", "x"},
      {"__dravon_process_watchdog", "1"},
      {"__dravon_process_watchdog", "1", "2"},
      {"__dravon_runtime_handoff_peer"},
      {"__dravon_runtime_handoff_peer", "1", "2"},
      {"__dravon_runtime_machine_identity", "x"},
      {"__dravon_runtime_handoff_peer", "\xFF"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " +" + std::to_string(args.size() - 1));
    expect(args, "", "", 2);
  }
}

TEST_F(Entry, KeeperWithoutItsSocketEndsSilently) {
  // The command comes on descriptor 3, which a plain start never passes.
  expect({"__dravon_process_watchdog"}, "", "", 2);
}

TEST_F(Entry, MarkerLookalikesAreOrdinaryWords) {
  expect({"__dravon_permission_mcX", "a", "b"}, "", "CLI_COMMAND_UNKNOWN：命令族不存在\n", 2);
}

TEST_F(Entry, ParseErrorsNeverUseTheEnvelope) {
  struct Case {
    Args args;
    std::string err;
  };
  const Case cases[] = {
      {{"--output", "json", "nope"}, "CLI_COMMAND_UNKNOWN：命令族不存在\n"},
      {{"--output", "json"}, "CLI_COMMAND_REQUIRED：请选择命令族\n"},
      {{"--output", "json", "user", "--output"}, "CLI_OPTION_VALUE_REQUIRED：--output 缺少值\n"},
      {{"--output", "xml", "user"}, "CLI_OUTPUT_INVALID：--output 只支持 human 或 json\n"},
      {{"--output=json", "comment", "create", "--a=1", "--a=2"},
       "CLI_OPTION_INVALID：选项名称无效或重复：--a\n"},
      {{"--output", "json", "--tenant", "a", "--workspace", "b", "user"},
       "CLI_TENANT_CONFLICT：--tenant 与 --workspace 必须指向同一上下文\n"},
      {{"--output", "json", "user", "fly"}, "CLI_ACTION_UNKNOWN：命令操作不存在\n"},
      {{"--output", "json", "comment", "create", "a\nb"},
       "CLI_ARGUMENT_INVALID：参数不能为空或包含控制字符\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    expect(c.args, "", c.err, 2);
  }
}

// A pasted line could hide or reorder its own text on the terminal: the words a parse error
// echoes show their bidirectional controls as \u escapes, with --output json too, and a hint
// whose word holds one gives no form to type.
TEST_F(Entry, WordsEchoedInParseErrorsShowBidirectionalControlsEscaped) {
  struct Case {
    Args args;
    std::string err;
  };
  const Case cases[] = {
      {{"workspace", "show", "a", "extra\u202e"},
       R"(CLI_ARGUMENT_INVALID：workspace show 多余的参数：extra\u202e)"},
      {{"workspace", "list", "--a\u2066b"},
       R"(CLI_OPTION_INVALID：选项名称无效或重复：--a\u2066b)"},
      {{"workspace", "list", "-\u200fx"},
       R"(CLI_OPTION_INVALID：workspace list 不支持选项 -\u200fx)"},
      {{"workspace", "list", "--profile=p\u202e"},
       "CLI_OPTION_INVALID：workspace list 不支持 --profile=<名称> 的写法；全局选项请写作 "
       "--profile "
       "<名称>"},
      {{"daemon", "logs", "--lines", "-5\u2067"}, "CLI_OPTION_VALUE_REQUIRED：--lines 缺少值"},
  };
  for (const auto& c : cases) expect_parse_error_in_both_forms(c.args, c.err);
}

// A secret pasted where the line takes no word (a token without its --token, a variable after the
// command) is masked in the parse error that echoes it, with --output json too, as in every other
// error: a platform token wherever it stands, a "name=" value after its name.
TEST_F(Entry, SecretsEchoedInParseErrorsAreMasked) {
  const std::string token = "dvtt_" + std::string(64, 'c');
  const std::string key = "DVBK_" + std::string(64, 'E');
  const std::string masked = "[已脱敏]";
  struct Case {
    Args args;
    std::string err;
  };
  const Case cases[] = {
      {{"setup", "self-host", "--server-url", "http://x", "--app-url", "http://x",
        "--non-interactive", token},
       "CLI_ARGUMENT_INVALID：setup self-host 多余的参数：" + masked},
      {{"workspace", "list", "token=" + token},
       "CLI_ARGUMENT_INVALID：workspace list 多余的参数：token=" + masked},
      {{"workspace", "list", "password=hunter2"},
       "CLI_ARGUMENT_INVALID：workspace list 多余的参数：password=" + masked},
      {{"workspace", "list", "the key " + key + "."},
       "CLI_ARGUMENT_INVALID：workspace list 多余的参数：the key " + masked + "."},
      {{"workspace", "list", "Bearer abc"},
       "CLI_ARGUMENT_INVALID：workspace list 多余的参数：Bearer " + masked},
      {{"workspace", "list", "-password=hunter2"},
       "CLI_OPTION_INVALID：workspace list 不支持选项 -password=" + masked},
      {{"workspace", "list", "--profile=" + token},
       "CLI_OPTION_INVALID：workspace list 不支持 --profile=" + masked +
           " 的写法；全局选项请写作 --profile " + masked},
      {{"daemon", "logs", "--lines", "-secret=s3"},
       "CLI_OPTION_VALUE_REQUIRED：--lines 缺少值；以 - 开头的值请写作 --lines=-secret=" + masked},
  };
  for (const auto& c : cases) expect_parse_error_in_both_forms(c.args, c.err);
}

TEST_F(Entry, InvalidUtf8ArgumentsEndInAnOrderlyError) {
  const std::string err = "CLI_ARGUMENT_INVALID：参数必须是有效的 UTF-8 文本\n";
  const Args cases[] = {
      {"\xFF"},
      {"comment", "create", "--body=\xC3"},
      {"--output", "json", "version", "\xED\xA0\x80"},
      {"\xC0\xAF", "--help"},
  };
  for (const auto& args : cases) {
    expect(args, "", err, 2);
  }
}

TEST_F(Entry, VersionInBothForms) {
  expect({"version"}, "Dravon CLI 0.2.38\n", "", 0);
  expect({"version", "show", "--yes"}, "Dravon CLI 0.2.38\n", "", 0);

  const auto r = run({"--output", "json", "version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stderr_text, "");
  const std::string head = R"({"schema":"dravon.cli.v1","ok":true,"data":{"version":"0.2.38",)"
                           R"("sourceSha256":")";
  const std::string tail = "\"}}\n";
  ASSERT_TRUE(r.stdout_text.starts_with(head)) << r.stdout_text;
  ASSERT_TRUE(r.stdout_text.ends_with(tail)) << r.stdout_text;
  const std::string digest =
      r.stdout_text.substr(head.size(), r.stdout_text.size() - head.size() - tail.size());
  EXPECT_TRUE(hex::is_lower_sha256(digest)) << digest;
  GlobalOptions json;
  json.json = true;
  EXPECT_EQ(r.stdout_text, runtime::version_result(json).stdout_text + "\n");
}

}  // namespace
}  // namespace dravon::cli
