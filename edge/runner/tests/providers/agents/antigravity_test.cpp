#include "providers/agents/antigravity.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "providers/agents/agent_run.hpp"
#include "providers/agents/decoder_cases.hpp"

namespace dravon::providers::antigravity {
namespace {

using namespace adapter::decoder_cases;
using json::Json;
namespace fs = std::filesystem;

constexpr char kId1[] = "0f8e2d4c-1a2b-4c3d-8e9f-a0b1c2d3e4f5";
constexpr char kId2[] = "9A8B7C6D-5E4F-4A3B-9C2D-1E0F9A8B7C6D";
// Bytes read at once by the log reader; ids placed across this boundary test its overlap.
constexpr std::size_t kReadBytes = 256 * 1024;

TEST(AntigravityDecode, EveryLineIsOutputWithItsLineFeed) {
  const std::string secret = "Authorization: Bearer sk-live-0123456789abcdefghijklmnop";
  const std::vector<Case> cases{
      {"empty", "", events({Output{"\n"}})},
      {"spaces", "   ", events({Output{"   \n"}})},
      {"indented", "    return 0;  ", events({Output{"    return 0;  \n"}})},
      {"a carriage return before the end", "done\r", events({Output{"done\n"}})},
      {"text", "Working on it…", events({Output{"Working on it…\n"}})},
      {"JSON stays text", R"({"type":"result"})",
       events({Output{R"({"type":"result"})"
                      "\n"}})},
      {"credentials are masked", secret, events({adapter::output(secret + "\n")})},
  };
  expect_decoded(decode, cases);
  EXPECT_EQ(std::get<Output>(adapter::output(secret + "\n")).text, "Authorization: [已脱敏]\n");
}

TEST(AntigravityArguments, ModelThenConversation) {
  EXPECT_EQ(start("default", "e"), std::vector<std::string>{"--dangerously-skip-permissions"});
  EXPECT_EQ(resume("gemini-3", kId1),
            (std::vector<std::string>{"--dangerously-skip-permissions", "--model", "gemini-3",
                                      "--conversation", kId1}));
}

// The same question answered from the whole text at once.
std::optional<std::string> whole_text_answer(const std::string& text) {
  if (!utf8::is_valid(text)) return std::nullopt;
  std::optional<std::string> found;
  for (std::size_t at = text.find("conversation="); at != std::string::npos;
       at = text.find("conversation=", at + 1)) {
    const std::size_t begin = at + 13;
    if (begin + 36 > text.size()) continue;
    const std::string id = text.substr(begin, 36);
    bool ok = true;
    for (std::size_t i = 0; i < 36; ++i) {
      const char c = id[i];
      ok = ok && ((i == 8 || i == 13 || i == 18 || i == 23) ? c == '-' : std::isxdigit(c) != 0);
    }
    if (ok) found = id;
  }
  return found;
}

class AntigravityLog : public test::ScratchDirTest {
 protected:
  std::optional<std::string> read_log(const std::string& text) const {
    const fs::path log = root_ / "log";
    testing::write_file(log, text);
    return session_from_log(log);
  }
};

TEST_F(AntigravityLog, TheLastValidIdInTheFile) {
  const std::string id1 = kId1;
  const std::string id2 = kId2;
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {"two ids", "a conversation=" + id1 + "\nb conversation=" + id2 + "\n", id2},
      {"a malformed last id", "conversation=" + id1 + " conversation=" + id2.substr(0, 35) + "g\n",
       id1},
      {"upper case is kept", "conversation=" + id2, id2},
      {"followed by anything", "x conversation=" + id1 + "trailing-text", id1},
      {"fewer than 36 bytes after the last marker",
       "conversation=" + id1 + " conversation=" + id2.substr(0, 35), id1},
      {"a dash out of place", "conversation=" + id1.substr(0, 8) + "0" + id1.substr(9),
       std::nullopt},
      {"a multi-byte character inside the id", "conversation=" + id1.substr(0, 34) + "é",
       std::nullopt},
      {"no marker", id1, std::nullopt},
      {"empty", "", std::nullopt},
      {"invalid UTF-8 anywhere", "conversation=" + id1 + "\n\xff\n", std::nullopt},
      {"a character cut at the end", "conversation=" + id1 + "\xe4\xb8", std::nullopt},
      {"an overlong form",
       "\xc0\xaf"
       "conversation=" +
           id1,
       std::nullopt},
      {"multi-byte text around the ids", "对话 conversation=" + id1 + " 完成 ✓\n", id1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_log(c.text), c.expected);
    EXPECT_EQ(whole_text_answer(c.text), c.expected);
  }
  EXPECT_EQ(session_from_log(root_ / "missing"), std::nullopt);
}

TEST_F(AntigravityLog, ReadsAcrossItsReadsAsIfWhole) {
  const std::string marked = std::string("conversation=") + kId1;
  // Every placement of a marked id and of a three-byte character around the first boundary.
  for (std::size_t offset = kReadBytes - marked.size() - 2; offset <= kReadBytes + 2; ++offset) {
    SCOPED_TRACE(offset);
    std::string text(offset, 'x');
    text += marked;
    text += "\n";
    EXPECT_EQ(read_log(text), kId1);
  }
  for (std::size_t offset = kReadBytes - 3; offset <= kReadBytes; ++offset) {
    SCOPED_TRACE(offset);
    std::string text(offset, 'x');
    text += "中" + marked;
    EXPECT_EQ(read_log(text), kId1);
    text[offset + 1] = 'x';  // the character broken where the reads meet
    EXPECT_EQ(read_log(text), std::nullopt);
  }
  // A marker whose id runs up to the end of a later read, and one cut by the end of the file.
  std::string text(3 * kReadBytes - marked.size(), 'y');
  text += marked;
  EXPECT_EQ(read_log(text), kId1);
  text.pop_back();
  EXPECT_EQ(read_log(text), std::nullopt);
}

TEST_F(AntigravityLog, AGibibyteLogIsReadInPieces) {
  const fs::path log = root_ / "big.log";
  const std::string marked = std::string("conversation=") + kId2 + "\n";
  constexpr off_t kSize = off_t{1} << 30;
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Mostly a hole that reads as NUL characters; the id at the very end.
  ASSERT_EQ(::ftruncate(fd, kSize - static_cast<off_t>(marked.size())), 0);
  ASSERT_EQ(::pwrite(fd, marked.data(), marked.size(), kSize - static_cast<off_t>(marked.size())),
            static_cast<ssize_t>(marked.size()));
  ::close(fd);
  EXPECT_EQ(session_from_log(log), kId2);
}

class AntigravityRun : public adapter::agent_run::AgentRunTest {};

TEST_F(AntigravityRun, CommandLinesGetAFreshLogBeforeThePrompt) {
  const adapter::SharedProviderAdapter adapter(table_record(ProviderKind::kAntigravity));
  const std::string log = session_file().string();
  struct Case {
    const char* name;
    bool resume;
    std::string model;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"start",
       false,
       "default",
       {"--dangerously-skip-permissions", "--log-file", log, "-p", "do it"}},
      {"start with a model",
       false,
       "gemini-3",
       {"--dangerously-skip-permissions", "--model", "gemini-3", "--log-file", log, "-p", "do it"}},
      {"resume",
       true,
       "default",
       {"--dangerously-skip-permissions", "--conversation", kId1, "--log-file", log, "-p",
        "do it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(session_file(), "old log");
    install(ProviderKind::kAntigravity,
            Json::parse(R"([{"stat_after":"--log-file"},{"dump":true}])"));
    auto run =
        c.resume
            ? adapter.resume(resume_request(ProviderKind::kAntigravity, kId1, "do it", c.model))
            : adapter.start(start_request(ProviderKind::kAntigravity, "do it", c.model));
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(agent_arguments(), c.expected);
    EXPECT_EQ(agent_stats(), std::vector<std::string>{"0"});
    const auto events = poll_to_end(adapter, **run);
    ASSERT_TRUE(events) << events.error().text();
    expect_events(*events, (std::vector<ProviderEvent>{Started{adapter::agent_run::kExecution},
                                                       Completed{}}));
    EXPECT_FALSE(fs::exists(session_file()));
  }
}

TEST_F(AntigravityRun, TheConversationInTheLogBecomesTheSession) {
  const std::string secret = "token: Bearer sk-live-0123456789abcdefghijklmnop";
  install(ProviderKind::kAntigravity,
          Json::array({{{"stdout", "Planning\n\n   \n" + secret + "\n"}},
                       {{"append_after",
                         {{"flag", "--log-file"},
                          {"text", std::string("I started conversation=") + kId1 +
                                       "\nI resumed conversation=" + kId2 + " ok\n"}}}},
                       {{"stdout", "Done\n"}}}));
  const adapter::SharedProviderAdapter adapter(table_record(ProviderKind::kAntigravity));
  auto run = adapter.start(start_request(ProviderKind::kAntigravity, "go"));
  ASSERT_TRUE(run) << run.error().text();
  const auto events = poll_to_end(adapter, **run);
  ASSERT_TRUE(events) << events.error().text();
  expect_events(*events, (std::vector<ProviderEvent>{
                             Started{adapter::agent_run::kExecution}, Output{"Planning\n"},
                             Output{"\n"}, Output{"   \n"}, adapter::output(secret + "\n"),
                             Output{"Done\n"}, Started{kId2}, Completed{}}));
  EXPECT_FALSE(fs::exists(session_file()));
}

TEST_F(AntigravityRun, ALogWithoutAValidIdLeavesTheExecutionId) {
  const fs::path go = root_ / "go";
  const std::string id1 = kId1;
  const std::vector<std::pair<const char*, std::string>> logs{
      {"invalid UTF-8", "conversation=" + id1 + "\n\xfe\xff"},
      {"a malformed id", "conversation=" + id1.substr(0, 35)},
      {"empty", ""},
  };
  for (const auto& [name, text] : logs) {
    SCOPED_TRACE(name);
    fs::remove(go);
    install(ProviderKind::kAntigravity,
            Json::array({{{"wait_for_file", go.string()}}, {{"stdout", "done\n"}}}));
    const adapter::SharedProviderAdapter adapter(table_record(ProviderKind::kAntigravity));
    auto run = adapter.start(start_request(ProviderKind::kAntigravity, "go"));
    ASSERT_TRUE(run) << run.error().text();
    // The agent waits while the log is written in its place.
    testing::write_file(session_file(), text);
    testing::write_file(go, "");
    const auto events = poll_to_end(adapter, **run);
    ASSERT_TRUE(events) << events.error().text();
    expect_events(*events, (std::vector<ProviderEvent>{Started{adapter::agent_run::kExecution},
                                                       Output{"done\n"}, Completed{}}));
    EXPECT_FALSE(fs::exists(session_file()));
  }
}

// The agent's last line needs no line feed to be read, whether the exit or the end of its output
// is seen first, in plain text and in JSON lines alike.
TEST_F(AntigravityRun, ALastLineWithoutItsLineFeedIsRead) {
  const std::string execution = adapter::agent_run::kExecution;
  struct Case {
    const char* name;
    ProviderKind kind;
    Json steps;
    std::vector<ProviderEvent> expected;
  };
  const std::vector<Case> cases{
      {"plain text",
       ProviderKind::kAntigravity,
       Json::array({{{"stdout", "first\nlast line"}}}),
       {Started{execution}, Output{"first\n"}, Output{"last line\n"}, Completed{}}},
      {"plain text, output closed before the exit",
       ProviderKind::kAntigravity,
       Json::array({{{"stdout", "last line  "}}, {{"close_stdout", true}}, {{"sleep_ms", 300}}}),
       {Started{execution}, Output{"last line  \n"}, Completed{}}},
      {"the ending JSON line",
       ProviderKind::kCopilotCli,
       Json::array({{{"log_stdin", true}}, {{"stdout", R"({"type":"result","exitCode":0})"}}}),
       {Completed{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.kind, c.steps);
    const adapter::SharedProviderAdapter adapter(table_record(c.kind));
    auto run = adapter.start(start_request(c.kind, "go"));
    ASSERT_TRUE(run) << run.error().text();
    const auto events = poll_to_end(adapter, **run);
    ASSERT_TRUE(events) << events.error().text();
    expect_events(*events, c.expected);
  }
}

TEST_F(AntigravityRun, OutputLinesAreHeldTo64KiB) {
  const adapter::SharedProviderAdapter adapter(table_record(ProviderKind::kAntigravity));
  {
    SCOPED_TRACE("at the limit");
    install(ProviderKind::kAntigravity,
            Json::array({{{"stdout_filler", 65536}}, {{"stdout", "\n"}}}));
    auto run = adapter.start(start_request(ProviderKind::kAntigravity, "go"));
    ASSERT_TRUE(run) << run.error().text();
    const auto events = poll_to_end(adapter, **run);
    ASSERT_TRUE(events) << events.error().text();
    expect_events(
        *events, (std::vector<ProviderEvent>{Started{adapter::agent_run::kExecution},
                                             Output{std::string(65536, 'x') + "\n"}, Completed{}}));
  }
  {
    SCOPED_TRACE("one byte over");
    install(ProviderKind::kAntigravity,
            Json::array({{{"stdout_filler", 65537}}, {{"stdout", "\n"}}, {{"sleep_ms", 20000}}}));
    auto run = adapter.start(start_request(ProviderKind::kAntigravity, "go"));
    ASSERT_TRUE(run) << run.error().text();
    const auto events = poll_to_end(adapter, **run);
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().kind, adapter::AdapterErrorKind::kOutputLineLimit);
    EXPECT_EQ(events.error().limit_bytes, 65536U);
    EXPECT_GT(events.error().observed_bytes, 65536U);
    EXPECT_TRUE((*run)->terminated);
    EXPECT_FALSE(fs::exists(session_file()));
  }
}

}  // namespace
}  // namespace dravon::providers::antigravity
