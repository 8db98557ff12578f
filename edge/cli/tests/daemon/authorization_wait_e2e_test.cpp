// What `setup self-host` shows while it waits for the browser: the built program with its
// standard error on a pseudo-terminal, against a loopback platform that holds the approval back.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "daemon/authorization_wait.hpp"
#include "daemon_fixture.hpp"
#include "terminal_run.hpp"
#include "testing/http_test_server.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedResponse;

using test::run_with_terminal_stderr;
using test::TerminalRun;

// How many times the text holds the part.
std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class AuthorizationWaitE2e : public test::DaemonDirTest {
 protected:
  void SetUp() override {
    DaemonDirTest::SetUp();
    // No browser opener: the address is only printed.
    fs::create_directories(root_ / "no-programs");
    server_.set_handler([this](const testing::RecordedRequest& request) {
      if (request.target == "/v1/cli/authorizations") {
        return ScriptedResponse::json(200, R"({"id":"c","mode":"interactive","deviceSecret":"ds",)"
                                           R"("userCode":"AB C中","expiresAt":"x","version":1})");
      }
      if (request.target == "/v1/cli/authorizations/poll" && !approve_.load()) {
        return ScriptedResponse::json(200, R"({"status":"PENDING"})");
      }
      // An approval without a session ends the wait as a time-out would, registering nothing.
      return ScriptedResponse::json(200, R"({"status":"AUTHORIZED"})");
    });
  }

  TerminalRun setup_on_terminal(const std::vector<std::string>& extra,
                                const std::function<void(const std::string&)>& seen) {
    std::vector<std::string> args = {
        "setup", "self-host", "--server-url", server_.base_url(), "--app-url", server_.base_url()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_with_terminal_stderr(
        args,
        {"HOME=" + home_.string(), "DRAVON_CONFIG_DIR=" + config_.string(),
         "PATH=" + (root_ / "no-programs").string(), "LANG=C.UTF-8"},
        seen);
  }

  std::string address_line() const {
    return "请在浏览器中确认 CLI 授权：" + server_.base_url() +
           "/cli/authorize?code=AB%20C%E4%B8%AD\n";
  }

  std::atomic<bool> approve_ = false;
  testing::HttpTestServer server_;
};

TEST_F(AuthorizationWaitE2e, OnATerminalTheWaitIsShownRedrawnAndClearedWhenItEnds) {
  // Approved once the wait has been drawn again after its first second.
  const TerminalRun run = setup_on_terminal({}, [&](const std::string& terminal) {
    if (occurrences(terminal, "已等待 ") >= 2) approve_ = true;
  });
  ASSERT_TRUE(run.finished) << run.terminal;
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.stdout_text, "");

  const std::string head = address_line() + "授权码：AB C中\n";
  ASSERT_TRUE(run.terminal.starts_with(head)) << run.terminal;
  const std::string tail =
      "\r\x1b[K错误 [CLI_AUTHORIZATION_TIMEOUT] CLI 授权超时，请重新运行命令\n";
  ASSERT_TRUE(run.terminal.ends_with(tail)) << run.terminal;

  // Between them only the wait line, drawn over itself with the seconds going up from 0:00.
  std::string drawn =
      run.terminal.substr(head.size(), run.terminal.size() - head.size() - tail.size());
  const auto line = [](int second) {
    const std::string seconds = (second % 60 < 10 ? "0" : "") + std::to_string(second % 60);
    return "\r等待浏览器中的授权：已等待 " + std::to_string(second / 60) + ":" + seconds +
           "，最长 5:00，按 Ctrl-C 中止\x1b[K";
  };
  ASSERT_TRUE(drawn.starts_with(line(0))) << drawn;
  int draws = 0;
  for (int second = 0; second < 300 && !drawn.empty(); ++second) {
    if (!drawn.starts_with(line(second))) continue;
    drawn.erase(0, line(second).size());
    ++draws;
  }
  EXPECT_EQ(drawn, "");
  EXPECT_GE(draws, 2);
  EXPECT_FALSE(fs::exists(config_ / "device.json"));
}

TEST_F(AuthorizationWaitE2e, WithJsonOutputTheTerminalGetsNoWaitLine) {
  approve_ = true;
  const TerminalRun run = setup_on_terminal({"--output", "json"}, [](const std::string&) {});
  ASSERT_TRUE(run.finished) << run.terminal;
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(
      run.terminal,
      address_line() +
          R"({"schema":"dravon.cli.v1","ok":false,"error":{"code":"CLI_AUTHORIZATION_TIMEOUT",)"
          R"("message":"CLI 授权超时，请重新运行命令","exit":2}})"
          "\n");
}

TEST(AuthorizationWait, TheWaitShownNeverPassesItsLongest) {
  using std::chrono::seconds;
  struct Case {
    seconds waited;
    seconds longest;
    const char* shown;
  };
  const Case cases[] = {
      {seconds(0), seconds(300), "已等待 0:00，最长 5:00"},
      {seconds(69), seconds(300), "已等待 1:09，最长 5:00"},
      {seconds(300), seconds(300), "已等待 5:00，最长 5:00"},
      {seconds(301), seconds(300), "已等待 5:00，最长 5:00"},
      {seconds(3725), seconds(300), "已等待 5:00，最长 5:00"},
      {seconds(-1), seconds(300), "已等待 0:00，最长 5:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waited.count());
    EXPECT_EQ(wait_line_text(c.waited, c.longest),
              std::string("等待浏览器中的授权：") + c.shown + "，按 Ctrl-C 中止");
  }
}

TEST(AuthorizationWait, TheCodeIsShownAsItIsRead) {
  EXPECT_EQ(readable_code("AB C中"), "AB C中");
  // Nothing of the platform's text moves the cursor or turns the text around.
  EXPECT_EQ(readable_code("AB\x1b[2J\r\n"), "AB\uFFFD[2J\uFFFD\uFFFD");
  EXPECT_EQ(readable_code("A\u202eB"), "A\uFFFDB");
  EXPECT_EQ(readable_code("A\xff"), "A\uFFFD");
}

}  // namespace
}  // namespace dravon::self_host
