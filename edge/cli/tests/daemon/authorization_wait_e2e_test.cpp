// What `setup self-host` shows while it waits for the browser: the built program with its
// standard error on a pseudo-terminal, against a loopback platform that holds the approval back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "daemon/authorization_wait.hpp"
#include "daemon_fixture.hpp"
#include "testing/http_test_server.hpp"
#include "testing/patience.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedResponse;

struct TerminalRun {
  std::string terminal;  // all the program wrote to standard error
  std::string stdout_text;
  int exit_code = -1;
  bool finished = false;  // false: killed at the limit
};

// Runs the built program with standard error on a pseudo-terminal in raw mode (line feeds stay
// as written), standard output on a pipe and no standard input. `seen` is given the terminal's
// text after each read.
TerminalRun run_with_terminal_stderr(const std::vector<std::string>& args,
                                     const std::vector<std::string>& env,
                                     const std::function<void(const std::string&)>& seen) {
  TerminalRun run;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(master, 0);
  if (master < 0) return run;
  EXPECT_EQ(::grantpt(master), 0);
  EXPECT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(slave, 0);
  termios mode{};
  EXPECT_EQ(::tcgetattr(slave, &mode), 0);
  ::cfmakeraw(&mode);
  EXPECT_EQ(::tcsetattr(slave, TCSANOW, &mode), 0);
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);

  std::vector<std::string> argv_text = {dravon::testing::dravon_program_path()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : argv_text) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int nothing = ::open("/dev/null", O_RDONLY);
    ::dup2(nothing, 0);
    ::dup2(out[1], 1);
    ::dup2(slave, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(out[1]);

  // Until both the terminal (EIO once no one holds its other side) and the pipe are done.
  const auto limit = std::chrono::steady_clock::now() + dravon::testing::kPatience;
  pollfd fds[2] = {{master, POLLIN, 0}, {out[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.terminal, &run.stdout_text};
  int open_ends = 2;
  while (open_ends > 0 && std::chrono::steady_clock::now() < limit) {
    if (::poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        fds[i].fd = -1;
        --open_ends;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
      if (i == 0) seen(run.terminal);
    }
  }
  if (open_ends > 0) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.finished = open_ends == 0;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::close(master);
  ::close(out[0]);
  return run;
}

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
