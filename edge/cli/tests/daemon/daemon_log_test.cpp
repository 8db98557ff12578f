/*
 * Exercises the daemon's log from the text of one line up to the files that lines end in. The
 * first tests call the formatting and masking functions directly. The fixture tests send messages
 * through log_event and its desktop and needs-action variants, then read the log files back from
 * config_. They share process-wide state (environment variables, stderr, the mode of the folder),
 * so the order of steps inside a test matters: a log that is already open behaves differently from
 * one still to be opened. The later tests cover rotation, first with one writer and then with
 * eight threads.
 */
#include "daemon/daemon_log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "core/render.hpp"
#include "daemon_fixture.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;
using test::DaemonDirTest;

// Splits on "\n" and marks an unterminated tail by appending "<no newline>", so a torn last line
// cannot pass for a whole one. "a\nb" gives "a" and "b<no newline>", "a\n" gives just "a", and
// empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no newline>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A line counts as whole when it parses as one object with four members, which are component,
// level, message and timestamp in the expected shape above. Two lines run together or a line cut
// short would not parse.
bool whole_log_line(const std::string& line) {
  const auto parsed = json::parse(line);
  return parsed && parsed->is_object() && parsed->size() == 4 && (*parsed)["level"] == "INFO";
}

// The level of a line of the log.
std::string level_of(const std::string& line) {
  const auto parsed = json::parse(line);
  return parsed && parsed->is_object() ? (*parsed).value("level", "") : "";
}

TEST(DaemonLogLine, ExactShape) {
  EXPECT_EQ(log_line("dravon-daemon", "启动 \"x\" \\ \x01 \xff", "2026-12-12T22:00:00.042+08:00"),
            "{\"component\":\"dravon-daemon\",\"level\":\"INFO\","
            "\"message\":\"启动 \\\"x\\\" \\\\ \\u0001 \xEF\xBF\xBD\","
            "\"timestamp\":\"2026-12-12T22:00:00.042+08:00\"}\n");
  // The events' masking takes the authorization value up to the next name, blank included.
  EXPECT_EQ(log_line("c", "Authorization: Bearer abc.def password=hunter2", "t"),
            "{\"component\":\"c\",\"level\":\"INFO\","
            "\"message\":\"Authorization: [已脱敏]password=[已脱敏]\",\"timestamp\":\"t\"}\n");
}

TEST(DaemonLogLine, TimeZoneLabel) {
  // A value that is unset, empty, blank or not valid UTF-8 gives UTC. Any other value is returned
  // as it stands, so the blanks around " Asia/Shanghai " are kept, although a value of nothing but
  // blanks counts as unset.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "UTC"},  {"", "UTC"}, {"   ", "UTC"}, {" Asia/Shanghai ", " Asia/Shanghai "},
      {"Europe/\xff", "UTC"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    // An empty optional has to remove the variable rather than set it to "", because unset and
    // empty are separate cases in the table.
    value ? ::setenv("TZ", value->c_str(), 1) : ::unsetenv("TZ");
    EXPECT_EQ(timezone(), expected);
  }
}

TEST(DaemonLogLine, MessagesAreMaskedAsTheAgentsEventsAre) {
  const std::string task_token = "dvtt_" + std::string(64, 'b');
  struct Case {
    std::string message;
    std::string shown;
  };
  // Each pair is an input and its masked form. The last one holds no secret and shows a side
  // effect of the masking: a run of two blanks comes out as one.
  const std::vector<Case> cases = {
      {"执行 a 成功：令牌 " + task_token + " 已用完", "执行 a 成功：令牌 [已脱敏] 已用完"},
      {R"(答复 {"password": "hunter2"})", R"(答复 {"password": "[已脱敏]"})"},
      {"x-api-key: k-123 done", "x-api-key: [已脱敏] done"},
      {"first token=abc123", "first token=[已脱敏]"},
      {"普通  文本", "普通 文本"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(redact_log_message(c.message), c.shown);
    // The masked text is searched for in its JSON-encoded form, because a message that contains
    // quotes, such as the password case, appears escaped inside the log line.
    EXPECT_NE(log_line("dravon-daemon", c.message, "t").find(cli::json_string(c.shown)),
              std::string::npos);
  }
}

using DaemonLogTest = DaemonDirTest;

TEST_F(DaemonLogTest, EventsAppendRedactedLinesToTheirOwnFiles) {
  log_event("first token=abc123");
  desktop_runtime_log_event("desktop line");
  log_event("second");
  needs_action_event("third");
  desktop_runtime_needs_action_event("desktop warning");
  // A line that needs the operator says so in its message: the level is the same for every line.
  const auto lines = lines_of(read(config_ / "daemon.log"));
  // Three daemon events make three lines here. The two desktop events in between must not show up,
  // which proves that the two components do not share a file.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(level_of(lines[1]), "INFO");
  EXPECT_EQ(level_of(lines[2]), "INFO");
  EXPECT_NE(lines[2].find("\"message\":\"需要处理：third\""), std::string::npos);
  // Matches the complete first line, so member order, masking, millisecond precision and the
  // +08:00 offset are all fixed. The brackets of the mask are escaped because they would otherwise
  // open a character class.
  const std::regex shape(
      R"(\{"component":"dravon-daemon","level":"INFO","message":"first token=\[已脱敏\]",)"
      R"("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+08:00"\})");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
  EXPECT_NE(lines[1].find("\"message\":\"second\""), std::string::npos);
  const std::string desktop = read(config_ / "desktop-runtime.log");
  EXPECT_NE(desktop.find("\"component\":\"dravon-desktop-runtime\""), std::string::npos);
  const auto desktop_lines = lines_of(desktop);
  ASSERT_EQ(desktop_lines.size(), 2u);
  EXPECT_EQ(level_of(desktop_lines[1]), "INFO");
  EXPECT_NE(desktop_lines[1].find("\"message\":\"需要处理：desktop warning\""), std::string::npos);
  // Masking with perms::all and comparing for equality means exactly 0600: a set-id or sticky bit
  // would fail the check as well as access for the group or others.
  EXPECT_EQ(fs::status(config_ / "daemon.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// While another account may write into the configuration folder, a line reaches only the log
// already open there: no file is made, reopened or rotated in that folder.
TEST_F(DaemonLogTest, AFolderOthersMayWriteGetsLinesOnlyInTheLogAlreadyOpen) {
  // This first event has to come before the chmod below. It opens daemon.log while the folder is
  // still private, and that open file is what the later lines depend on.
  log_event("one");
  struct stat before {};
  ASSERT_EQ(::stat(config_.c_str(), &before), 0);
  ASSERT_EQ(::chmod(config_.c_str(), 0777), 0);
  needs_action_event("two");
  // The desktop log has not been opened in this test, so this line has no open file to go to and
  // is dropped. The check below that desktop-runtime.log does not exist relies on that.
  desktop_runtime_log_event("desktop");
  // Moves the open log aside and puts an empty file under its name. If "three" were written by
  // name, it would land in the new file; it has to follow the open file into moved.log instead.
  fs::rename(config_ / "daemon.log", config_ / "moved.log");
  write(config_ / "daemon.log", "");
  log_event("three");
  // The mask keeps the permission, set-id and sticky bits and drops the file type bits that
  // st_mode also carries. The mode has to be back before "four" is logged, because that line
  // expects the name to be followed again.
  ASSERT_EQ(::chmod(config_.c_str(), before.st_mode & 07777), 0);
  EXPECT_FALSE(fs::exists(config_ / "desktop-runtime.log"));
  EXPECT_EQ(read(config_ / "daemon.log"), "");
  const auto lines = lines_of(read(config_ / "moved.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("\"level\":\"INFO\",\"message\":\"需要处理：two\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"message\":\"three\""), std::string::npos);
  // Once the folder is the account's own again, the name leads the lines again.
  log_event("four");
  EXPECT_NE(read(config_ / "daemon.log").find("\"four\""), std::string::npos);
}

// In a folder that is the account's own, each event must check that the open file is still the one
// under the name. Otherwise "two" would follow the renamed file into moved.log, and "three" would
// vanish into a deleted one.
TEST_F(DaemonLogTest, LinesGoToTheFileTheNameLeadsToNow) {
  log_event("one");
  fs::rename(config_ / "daemon.log", config_ / "moved.log");  // another process rotated it
  log_event("two");
  EXPECT_EQ(lines_of(read(config_ / "moved.log")).size(), 1u);
  ASSERT_EQ(lines_of(read(config_ / "daemon.log")).size(), 1u);
  EXPECT_NE(read(config_ / "daemon.log").find("\"two\""), std::string::npos);

  fs::remove_all(config_);  // the directory itself is created again
  log_event("three");
  ASSERT_EQ(lines_of(read(config_ / "daemon.log")).size(), 1u);
  EXPECT_NE(read(config_ / "daemon.log").find("\"three\""), std::string::npos);
  EXPECT_EQ(fs::status(config_ / "daemon.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DaemonLogTest, TerminalCopyIsTheBareRedactedMessage) {
  // A pseudo-terminal stands in for the user's terminal: the log writes to the terminal side as
  // stderr, and the test reads what arrived from the master side. O_NOCTTY keeps it from becoming
  // the controlling terminal of the test process.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.valid());
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  UniqueFd terminal(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal.valid());
  // Keeps the real stderr so it can be put back directly after the one event. Until then, anything
  // else written to stderr would go to the pseudo-terminal and spoil the exact comparison below.
  UniqueFd saved(::dup(STDERR_FILENO));
  ::unsetenv("DRAVON_CONFIG_DIR");
  ::unsetenv("HOME");  // no configuration directory: the terminal still gets the message
  ASSERT_EQ(::dup2(terminal.get(), STDERR_FILENO), STDERR_FILENO);
  log_event("Bearer sk-live-123 done");
  ::dup2(saved.get(), STDERR_FILENO);

  std::string shown;
  pollfd ready{master.get(), POLLIN, 0};
  // A terminal may deliver the text in pieces, so reading goes on until a newline has arrived. A
  // wait of 5 seconds without data, or a failed poll or read, ends the loop, and the comparison
  // then fails instead of the test hanging.
  while (shown.find('\n') == std::string::npos && ::poll(&ready, 1, 5000) == 1) {
    char buf[256];
    const ssize_t n = ::read(master.get(), buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(shown, "Bearer [已脱敏] done\r\n");  // the terminal turns "\n" into "\r\n"
}

TEST_F(DaemonLogTest, FileRotatesOnlyOnceItHasGrownPastTheLimit) {
  fs::create_directories(config_);
  const fs::path log = config_ / "daemon.log";
  // The file is exactly at the limit, which does not yet count as past it. The size is judged
  // before a line is added, so "at the limit" is appended and takes the file over, and the next
  // event is the one that rotates.
  write(log, std::string(kLogRotationLimit, 'x'));
  write(config_ / "daemon.log.1", "older generation\n");
  log_event("at the limit");
  // "older generation\n" is 17 bytes, so this size shows that the earlier generation is still in
  // place.
  EXPECT_EQ(fs::file_size(config_ / "daemon.log.1"), 17u);  // not rotated yet
  const auto grown = fs::file_size(log);
  EXPECT_GT(grown, kLogRotationLimit);

  log_event("past the limit");
  EXPECT_EQ(fs::file_size(config_ / "daemon.log.1"), grown);  // the older one was replaced
  const auto lines = lines_of(read(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("past the limit"), std::string::npos);
  // The old daemon.log.1 is overwritten and not itself moved on, so one earlier generation is kept
  // at most.
  EXPECT_FALSE(fs::exists(config_ / "daemon.log.1.1"));
}

TEST_F(DaemonLogTest, ConcurrentWritersAcrossTheLimitKeepOneGenerationOfWholeLines) {
  fs::create_directories(config_);
  // With its newline, a filler line is 100 bytes. The loop below therefore stops with between 2000
  // and 2099 bytes left to the limit, and the 400 lines of over 100 bytes each that the threads
  // write are sure to cross it while they compete.
  const std::string filler = std::string(99, 'f') + "\n";
  std::string prefill;
  while (prefill.size() + filler.size() <= kLogRotationLimit - 2000) prefill += filler;
  write(config_ / "daemon.log", prefill);
  constexpr int kThreads = 8;
  constexpr int kLines = 50;
  {
    // The block around the threads matters: the jthread destructors join at its end, so the files
    // are read after the last writer has finished.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          log_event("writer " + std::to_string(t) + " line " + std::to_string(i));
        }
      });
    }
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(config_)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  // Exactly these two names may remain. The names are sorted first because directory iteration has
  // no fixed order.
  EXPECT_EQ(names, (std::vector<std::string>{"daemon.log", "daemon.log.1"}));
  int logged = 0;
  for (const char* name : {"daemon.log.1", "daemon.log"}) {
    for (const std::string& line : lines_of(read(config_ / name))) {
      // Filler lines are not JSON and are skipped when intact. A filler line that had been cut or
      // mixed with a log line would not match here and would fail the whole-line check.
      if (line == filler.substr(0, 99)) continue;
      EXPECT_TRUE(whole_log_line(line)) << line;
      ++logged;
    }
  }
  // No line may be lost or written twice: 8 threads times 50 lines is 400 over both files. This
  // also requires a single rotation, since a second would replace daemon.log.1 and lose the lines
  // in it.
  EXPECT_EQ(logged, kThreads * kLines);
}

TEST_F(DaemonLogTest, RotatedNameReplacesTheFinalExtension) {
  EXPECT_EQ(rotated_log_path("/c/daemon.log"), "/c/daemon.log.1");
  EXPECT_EQ(rotated_log_path("/c/desktop-runtime.log"), "/c/desktop-runtime.log.1");
  // Rotating a log that does not exist counts as success, so a caller need not check for the file
  // first.
  EXPECT_TRUE(rotate_log(config_ / "missing.log").has_value());
}

}  // namespace
}  // namespace dravon::self_host
