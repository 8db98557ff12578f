// When message batches go out, what they hold, and what a refusal does.
#include "execution/message_batches.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "execution/report_fixture.hpp"
#include "providers/redact.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/patience.hpp"
#include "testing/process_checks.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::execution_loop {
namespace {

using namespace std::chrono_literals;
using control_plane::test::ScriptedResponse;
using test::ReportFixture;
namespace fs = std::filesystem;

MessageBatch messages(const std::vector<std::string_view>& kinds) {
  MessageBatch batch;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    push_message(batch, kinds[i], std::nullopt, "m" + std::to_string(i));
  }
  return batch;
}

// A claim's deadline an hour from now, in seconds since 1970.
std::uint64_t batches_deadline_an_hour_away() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count()) +
         3600;
}

std::string kinds_of(const MessageBatch& batch) {
  std::string out;
  for (const auto& m : batch) out += std::string(out.empty() ? "" : ",") + std::string(m.kind);
  return out;
}

std::string kinds_of(const json::Json& body) {
  std::string out;
  for (const auto& m : body.at("messages")) {
    out += std::string(out.empty() ? "" : ",") + m.at("kind").get<std::string>();
  }
  return out;
}

TEST(MessageFlush, WhenABatchIsDue) {
  const Instant t0 = Clock::now();
  struct Case {
    std::string name;
    std::size_t queued;
    bool in_flight;
    Clock::duration since_flush;
    bool decided;
    bool due;
  };
  const Case cases[] = {
      {"nothing waits", 0, false, 10s, false, false},
      {"nothing waits, terminal decided: no empty request", 0, false, 10s, true, false},
      {"one message, too soon", 1, false, 399ms, false, false},
      {"one message after 400 ms", 1, false, 400ms, false, true},
      {"seven messages, too soon", 7, false, 0ms, false, false},
      {"seven messages, terminal decided now", 7, false, 0ms, true, true},
      {"eight messages go at once", 8, false, 0ms, false, true},
      {"in flight, too soon, even with eight queued", 8, true, 399ms, true, false},
      {"in flight after 400 ms", 0, true, 400ms, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageOutbox outbox = MessageOutbox::starting_at(t0);
    outbox.queued = messages(std::vector<std::string_view>(c.queued, message_kind::kText));
    if (c.in_flight)
      outbox.in_flight = std::make_shared<MessageBatch>(messages({message_kind::kText}));
    EXPECT_EQ(message_flush_due(outbox, t0 + c.since_flush, c.decided), c.due);
  }
}

TEST(MessageFlush, FinalResponseOpensItsBatch) {
  using namespace message_kind;
  struct Case {
    std::vector<std::string_view> queued;
    std::string batch;
    std::string left;
  };
  const Case cases[] = {
      {{kText, kToolCall}, "TEXT,TOOL_CALL", ""},
      {{kText, kFinalResponse, kError}, "TEXT", "FINAL_RESPONSE,ERROR"},
      {{kFinalResponse, kError, kFinalResponse}, "FINAL_RESPONSE,ERROR,FINAL_RESPONSE", ""},
      {{kText, kText, kFinalResponse}, "TEXT,TEXT", "FINAL_RESPONSE"},
  };
  for (const Case& c : cases) {
    MessageBatch queued = messages(c.queued);
    SCOPED_TRACE(kinds_of(queued));
    EXPECT_EQ(kinds_of(take_next_batch(queued)), c.batch);
    EXPECT_EQ(kinds_of(queued), c.left);
  }
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(MessageFlush, ALongToolContentIsCutAsTextIs) {
  using namespace message_kind;
  struct Case {
    std::string name;
    std::string_view kind;
    std::string content;
    std::vector<std::string> parts;
  };
  const std::string mask(providers::adapter::kRedactionMask);
  const std::string x7990(7990, 'x');
  const Case cases[] = {
      {"blanks that fit no part are left out",
       kToolCall,
       "echo" + std::string(9000, ' '),
       {"echo" + std::string(7996, ' ')}},
      {"a mask at the limit goes whole to the next part",
       kToolResult,
       std::string(7998, 'x') + mask,
       {std::string(7998, 'x'), mask}},
      {"a credential's name stays with its mask",
       kToolResult,
       x7990 + " api_key=" + mask + " ok",
       {x7990 + " ", "api_key=" + mask + " ok"}},
      {"a blank run between parts gives up its front",
       kToolCall,
       "a" + std::string(20000, ' ') + "b",
       {"a" + std::string(7999, ' '), std::string(4002, ' ') + "b"}},
      {"a content opening with a long blank run",
       kToolResult,
       std::string(9000, ' ') + "z",
       {std::string(1001, ' ') + "z"}},
      {"characters stay whole",
       kToolResult,
       std::string(7999, 'a') + "😀😀",
       {std::string(7999, 'a') + "😀", "😀"}},
      {"characters of three bytes",
       kToolResult,
       repeated("汉", kTextLimit + 1),
       {repeated("汉", kTextLimit), "汉"}},
      {"within the limit, as it is",
       kToolResult,
       "ok" + std::string(kTextLimit - 2, ' '),
       {"ok" + std::string(kTextLimit - 2, ' ')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBatch queued;
    push_message(queued, kText, std::nullopt, "before");
    push_message(queued, c.kind, "Bash", c.content);
    push_message(queued, kText, std::nullopt, "after");
    std::vector<std::string> parts;
    while (!queued.empty()) {
      for (auto& m : take_next_batch(queued)) {
        if (m.kind == kText) continue;
        EXPECT_EQ(m.kind, c.kind);
        EXPECT_EQ(m.tool, "Bash");
        EXPECT_LE(utf8::count_chars(m.content), kTextLimit);
        EXPECT_TRUE(utf8::is_valid(m.content));
        parts.push_back(std::move(m.content));
      }
    }
    EXPECT_EQ(parts.size(), c.parts.size());
    for (std::size_t i = 0; i < std::min(parts.size(), c.parts.size()); ++i) {
      EXPECT_TRUE(parts[i] == c.parts[i])
          << "part " << i << ": " << utf8::count_chars(parts[i]) << " characters, ending "
          << std::string_view(parts[i]).substr(parts[i].size() > 12 ? parts[i].size() - 12 : 0);
    }
  }
}

TEST(MessageFlush, AcceptedBatchesGoInOrderWithGrowingSequences) {
  ReportFixture f;
  f.control.server.set_handler(
      [](const auto&) { return ScriptedResponse::json(200, R"({"accepted":true})"); });
  const Instant t0 = Clock::now();
  MessageOutbox outbox = MessageOutbox::starting_at(t0);
  std::optional<TerminalResult> terminal;

  outbox.queued = messages(std::vector<std::string_view>(9, message_kind::kText));
  EXPECT_EQ(flush_messages(f.target, outbox, terminal, false, std::nullopt, t0),
            StepVerdict::go_on());
  ASSERT_EQ(f.control.server.requests().size(), 1u);
  EXPECT_EQ(f.body(0).at("messages").size(), 9u);

  outbox.queued = messages({message_kind::kText, message_kind::kFinalResponse});
  push_message(outbox.queued, message_kind::kError, std::nullopt, "e");
  EXPECT_EQ(flush_messages(f.target, outbox, terminal, true, std::nullopt, t0),
            StepVerdict::go_on());
  EXPECT_EQ(flush_messages(f.target, outbox, terminal, false, std::nullopt, t0),
            StepVerdict::go_on());  // too soon after the last flush
  EXPECT_EQ(flush_messages(f.target, outbox, terminal, false, std::nullopt, Clock::now() + 400ms),
            StepVerdict::go_on());
  ASSERT_EQ(f.control.server.requests().size(), 3u);
  EXPECT_TRUE(outbox.empty());
  EXPECT_EQ(outbox.batch_sequence, 4u);
  EXPECT_EQ(f.control.server.requests()[1].target,
            "/v1/tenants/t-1/runners/r-1/attempts/att-1/messages");
  const json::Json first = f.body(0);
  EXPECT_EQ(first.at("messages").at(0),
            json::parse(R"({"content":"m0","kind":"TEXT","occurredAt":null,"tool":null})").value());
  EXPECT_EQ(first.at("fencingToken"), 7);
  std::vector<std::uint64_t> sequences;
  for (std::size_t i = 0; i < 3; ++i) sequences.push_back(f.body(i).at("batchSequence"));
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(kinds_of(f.body(1)), "TEXT");
  EXPECT_EQ(kinds_of(f.body(2)), "FINAL_RESPONSE,ERROR");
  EXPECT_TRUE(f.lines.empty());
  EXPECT_FALSE(terminal);
}

// A backlog of any size goes out as a run of bounded requests, oldest first, every message once,
// the sequence rising by one per request; contents over the platform's limit go as several
// messages of their kind, and the final response still opens its batch.
TEST(MessageFlush, BacklogDrainsAsARunOfBoundedBatches) {
  using namespace message_kind;
  ReportFixture f;
  f.control.server.set_handler(
      [](const auto&) { return ScriptedResponse::json(200, R"({"accepted":true})"); });
  MessageBatch backlog;
  std::vector<std::pair<std::string, std::string>> expected;  // kind and content, on the wire
  const auto queue = [&](std::string_view kind, std::string content) {
    push_message(backlog, kind, std::nullopt, content);
    for (std::size_t at = 0; at < content.size(); at += kTextLimit) {
      expected.emplace_back(kind, content.substr(at, kTextLimit));
    }
  };
  for (int i = 0; i < 700; ++i) queue(kText, "line \"" + std::to_string(i) + "\"\n");
  // Control characters are written six bytes each: the bytes bound the batch, not the count.
  for (int i = 0; i < 40; ++i) queue(kToolResult, std::string(kTextLimit, '\x01'));
  queue(kToolResult, std::string(2 * kTextLimit + 4000, 'r'));
  // One content longer than several batches take.
  queue(kToolResult, std::string(std::size_t{3} << 20, 'L') + "end");
  for (int i = 0; i < 300; ++i) queue(kText, "after " + std::to_string(i));
  queue(kFinalResponse, "answer");
  queue(kError, "last");

  MessageOutbox outbox = MessageOutbox::starting_at(Clock::now());
  outbox.queued = std::move(backlog);
  std::optional<TerminalResult> terminal;
  for (int pass = 0; pass < 100 && !outbox.empty(); ++pass) {
    ASSERT_EQ(flush_messages(f.target, outbox, terminal, false, std::nullopt,
                             outbox.last_flush + kMessageFlushInterval),
              StepVerdict::go_on());
  }
  ASSERT_TRUE(outbox.empty());

  std::vector<std::pair<std::string, std::string>> sent;
  const auto& requests = f.control.server.requests();
  ASSERT_GT(requests.size(), 1u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(requests[i].body.size(), kMaxBatchBodyBytes);
    const json::Json body = f.body(i);
    EXPECT_EQ(body.at("batchSequence"), i + 1);
    const json::Json& list = body.at("messages");
    EXPECT_LE(list.size(), kMaxBatchMessages);
    for (std::size_t m = 0; m < list.size(); ++m) {
      const std::string kind = list.at(m).at("kind").get<std::string>();
      if (kind == kFinalResponse) {
        EXPECT_EQ(m, 0u) << "a final response opens its batch";
      }
      sent.emplace_back(kind, list.at(m).at("content").get<std::string>());
    }
  }
  EXPECT_TRUE(sent == expected) << sent.size() << " messages sent, " << expected.size()
                                << " queued";
  EXPECT_EQ(outbox.batch_sequence, requests.size() + 1);
}

TEST(MessageFlush, FailedBatchIsSentAgainUnderTheSameSequence) {
  ReportFixture f;
  f.control.server.enqueue(ScriptedResponse::json(500, R"({"code":"DB"})"));
  f.control.server.enqueue(ScriptedResponse::close_without_answer());
  f.control.server.enqueue(ScriptedResponse::json(200, "{}"));
  const Instant t0 = Clock::now();
  MessageOutbox outbox = MessageOutbox::starting_at(t0);
  std::optional<TerminalResult> terminal;
  outbox.queued = messages({message_kind::kText});

  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(flush_messages(f.target, outbox, terminal, false, std::nullopt,
                             outbox.last_flush + kMessageFlushInterval),
              StepVerdict::go_on());
    // Messages produced meanwhile wait behind the batch in flight.
    push_message(outbox.queued, message_kind::kText, std::nullopt, "later");
  }
  ASSERT_EQ(f.control.server.requests().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.body(i).at("batchSequence"), 1);
    EXPECT_EQ(f.body(i).at("messages").size(), 1u);
  }
  EXPECT_EQ(f.line_codes(), (std::vector<std::string>{"EXECUTION_MESSAGE_REPORT_RETRY",
                                                      "EXECUTION_MESSAGE_REPORT_RETRY"}));
  EXPECT_NE(f.lines[0].find("消息上报失败，将以同一幂等批次重试：执行消息上报失败：HTTP 500（DB）"),
            std::string::npos)
      << f.lines[0];
  EXPECT_FALSE(outbox.in_flight);
  EXPECT_EQ(outbox.batch_sequence, 2u);
  EXPECT_EQ(outbox.queued.size(), 3u);
}

TEST(MessageFlush, Refusals) {
  struct Case {
    std::string name;
    std::uint16_t status;
    std::string body;
    StepVerdict verdict;
    std::optional<TerminalResult> terminal;
    std::string error_message;  // the one message now in flight, if replaced
  };
  const std::string shape_text =
      "执行消息不符合控制面约束：执行消息上报失败：HTTP 400（EXECUTION_MESSAGE_TOOL_INVALID）：bad "
      "tool";
  const Case cases[] = {
      {"reply evaluation, any status", 503, R"({"code":"EMPLOYEE_REPLY_EVALUATION_JUDGE_TIMEOUT"})",
       StepVerdict::cancel_provider(),
       TerminalResult::failed("回复验收模型请求超时，正文未交付。",
                              "EMPLOYEE_REPLY_EVALUATION_JUDGE_TIMEOUT"),
       "回复验收模型请求超时，正文未交付。"},
      {"unknown reply evaluation code", 422, R"({"code":"EMPLOYEE_REPLY_EVALUATION_NEW"})",
       StepVerdict::cancel_provider(),
       TerminalResult::failed("数字员工回复未通过验收，正文未交付。",
                              "EMPLOYEE_REPLY_EVALUATION_FAILED"),
       "数字员工回复未通过验收，正文未交付。"},
      {"message shape", 400, R"({"code":"EXECUTION_MESSAGE_TOOL_INVALID","detail":"bad tool"})",
       StepVerdict::cancel_provider(),
       TerminalResult::failed(shape_text, "EXECUTION_MESSAGE_INVALID"), shape_text},
      {"stale evaluation is final", 409, R"({"code":"EMPLOYEE_REPLY_EVALUATION_STALE"})",
       StepVerdict::release("控制面拒绝执行消息批，已停止 Provider：执行消息上报失败：HTTP "
                            "409（EMPLOYEE_REPLY_EVALUATION_STALE）"),
       std::nullopt, ""},
      {"forbidden", 403, "",
       StepVerdict::release("控制面拒绝执行消息批，已停止 Provider：执行消息上报失败：HTTP 403"),
       std::nullopt, ""},
      {"busy", 429, R"({"code":"SLOW_DOWN"})", StepVerdict::go_on(), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportFixture f;
    f.control.server.enqueue(ScriptedResponse::json(c.status, c.body));
    const Instant t0 = Clock::now();
    MessageOutbox outbox = MessageOutbox::starting_at(t0);
    std::optional<TerminalResult> terminal = TerminalResult::succeeded("earlier");
    outbox.queued = messages({message_kind::kText, message_kind::kToolCall});
    EXPECT_EQ(flush_messages(f.target, outbox, terminal, true, std::nullopt, t0), c.verdict);
    EXPECT_EQ(terminal, c.terminal.value_or(TerminalResult::succeeded("earlier")));
    EXPECT_EQ(outbox.batch_sequence, 1u);
    ASSERT_TRUE(outbox.in_flight);
    if (!c.error_message.empty()) {
      ASSERT_EQ(outbox.in_flight->size(), 1u);
      EXPECT_EQ((*outbox.in_flight)[0].kind, message_kind::kError);
      EXPECT_EQ((*outbox.in_flight)[0].content, c.error_message);
      EXPECT_TRUE(f.lines.empty());
    } else {
      EXPECT_EQ(outbox.in_flight->size(), 2u);
    }
  }
}

// A platform that refuses bodies over a cap with 413: what it refuses goes again cut in two (a lone
// message's content cut) under the same sequence, later batches are cut to what it took, and
// every message reaches it once, in order, whole, a final response still opening its batch.
TEST(MessageFlush, ABatchRefusedAsTooLargeGoesAgainInPartsUnderItsSequence) {
  using namespace message_kind;
  struct Case {
    std::string name;
    std::size_t cap;
    std::vector<control_plane::ExecutionMessage> messages;
  };
  std::vector<control_plane::ExecutionMessage> short_ones;
  for (int i = 0; i < 2000; ++i) {
    if (i % 3 == 0) {
      short_ones.push_back({kToolResult, "read_file", "result \"" + std::to_string(i) + "\"\n"});
    } else {
      short_ones.push_back({kText, std::nullopt, "line " + std::to_string(i) + "\n"});
    }
  }
  short_ones.push_back({kFinalResponse, std::nullopt, "answer"});
  short_ones.push_back({kError, std::nullopt, "last"});
  std::string wide;
  for (int i = 0; i < 8000; ++i) wide += i % 100 == 0 ? "\n" : "中";
  std::string masked;
  while (utf8::count_chars(masked) < 7900) masked += std::string(37, 'x') + " token=[已脱敏] ";
  const Case cases[] = {
      {"many short messages", 16 << 10, short_ones},
      {"messages longer than the cap",
       4 << 10,
       {{kText, std::nullopt, wide},
        {kToolResult, "Bash", masked},
        {kToolResult, "Bash", std::string(3000, '\x01')},
        {kText, std::nullopt, "after"},
        {kFinalResponse, std::nullopt, wide}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportFixture f;
    auto refused = std::make_shared<std::atomic<int>>(0);
    f.control.server.set_handler([cap = c.cap, refused](const testing::RecordedRequest& request) {
      if (request.body.size() <= cap) return ScriptedResponse::json(200, "{}");
      ++*refused;
      return ScriptedResponse::json(413, R"({"code":"PAYLOAD_TOO_LARGE"})");
    });
    MessageOutbox outbox = MessageOutbox::starting_at(Clock::now());
    // What is sent, byte by byte, with the kind and tool of the message each byte is in.
    std::string expected;
    for (const auto& message : c.messages) {
      push_message(outbox.queued, message.kind, message.tool, message.content);
      for (const char byte : message.content) {
        expected += std::string(message.kind) + "/" + message.tool.value_or("-") + ":" + byte;
      }
    }
    std::optional<TerminalResult> terminal;
    for (int pass = 0; pass < 10000 && !outbox.empty(); ++pass) {
      ASSERT_EQ(flush_messages(f.target, outbox, terminal, false, std::nullopt,
                               outbox.last_flush + kMessageFlushInterval),
                StepVerdict::go_on());
    }
    ASSERT_TRUE(outbox.empty());
    EXPECT_FALSE(terminal);

    std::string sent;
    std::uint64_t next = 1;
    int accepted = 0;
    for (const auto& request : f.control.server.requests()) {
      if (request.body.size() > c.cap) continue;
      ++accepted;
      const json::Json body = json::parse(request.body).value();
      EXPECT_EQ(body.at("batchSequence"), next++);
      const json::Json& list = body.at("messages");
      for (std::size_t m = 0; m < list.size(); ++m) {
        const std::string kind = list.at(m).at("kind").get<std::string>();
        if (kind == kFinalResponse) {
          EXPECT_EQ(list.at(0).at("kind"), kind);
        }
        const json::Json& tool = list.at(m).at("tool");
        const std::string content = list.at(m).at("content").get<std::string>();
        std::size_t opened = 0;
        std::size_t whole = 0;
        for (std::size_t at = content.find("[已"); at != std::string::npos;
             at = content.find("[已", at + 1)) {
          ++opened;
          whole += content.compare(at, std::string_view("[已脱敏]").size(), "[已脱敏]") == 0;
        }
        EXPECT_EQ(whole, opened) << "a mask cut: " << content;
        for (const char byte : content) {
          sent += kind + "/" + (tool.is_null() ? "-" : tool.get<std::string>()) + ":" + byte;
        }
      }
    }
    EXPECT_TRUE(sent == expected) << sent.size() << " of " << expected.size();
    EXPECT_EQ(outbox.batch_sequence, next);
    // The bound it learnt spares most batches a refusal.
    EXPECT_GT(*refused, 0);
    EXPECT_LT(*refused, accepted);
    EXPECT_EQ(f.line_codes().size(), static_cast<std::size_t>(*refused));
    for (const std::string& line : f.lines) {
      EXPECT_NE(line.find(std::string(kMessagesCutPrefix) +
                          "执行消息上报失败：HTTP 413（PAYLOAD_TOO_LARGE）"),
                std::string::npos)
          << line;
    }
  }
}

// A message refused as too large even when cut to the floor fails the run: its ERROR message goes
// in place of the batch where the platform takes it (and is dropped where it does not), what
// waited is let go, and the outbox empties, so that the failure can be reported.
TEST(MessageFlush, AMessageRefusedAtTheFloorFailsTheRun) {
  using namespace message_kind;
  const std::string reason =
      std::string(kMessagesTooLargePrefix) + "执行消息上报失败：HTTP 413（PAYLOAD_TOO_LARGE）";
  struct Case {
    std::string name;
    std::size_t cap;
    std::vector<std::string> taken;  // the contents the platform took
  };
  const Case cases[] = {
      {"the ERROR message fits", 300, {reason}},
      {"nothing fits", 100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportFixture f;
    f.control.server.set_handler([cap = c.cap](const testing::RecordedRequest& request) {
      if (request.body.size() <= cap) return ScriptedResponse::json(200, "{}");
      return ScriptedResponse::json(413, R"({"code":"PAYLOAD_TOO_LARGE"})");
    });
    const dravon::test::TempDir state;
    MessageOutbox outbox = MessageOutbox::starting_at(Clock::now());
    outbox.spill = MessageSpill(message_spill_path(state.path(), "att-1", 7));
    push_message(outbox.queued, kText, std::nullopt, std::string(6000, 'a'));
    push_message(outbox.queued, kText, std::nullopt, "short");
    ASSERT_TRUE(outbox.spill.append(outbox.queued));
    push_message(outbox.queued, kFinalResponse, std::nullopt, "answer");
    std::optional<TerminalResult> terminal;
    std::vector<StepVerdict> verdicts;
    for (int pass = 0; pass < 100 && !outbox.empty(); ++pass) {
      const StepVerdict verdict = flush_messages(f.target, outbox, terminal, false, std::nullopt,
                                                 outbox.last_flush + kMessageFlushInterval);
      if (verdict != StepVerdict::go_on()) verdicts.push_back(verdict);
    }
    EXPECT_TRUE(outbox.empty());
    EXPECT_FALSE(fs::exists(outbox.spill.path()));
    EXPECT_EQ(verdicts, std::vector<StepVerdict>{StepVerdict::cancel_provider()});
    EXPECT_EQ(terminal, TerminalResult::failed(reason, "EXECUTION_MESSAGE_INVALID"));
    std::vector<std::string> taken;
    for (const auto& request : f.control.server.requests()) {
      if (request.body.size() > c.cap) continue;
      const json::Json body = json::parse(request.body).value();
      for (const json::Json& message : body.at("messages")) {
        EXPECT_EQ(message.at("kind"), kError);
        taken.push_back(message.at("content").get<std::string>());
      }
    }
    EXPECT_EQ(taken, c.taken);
  }
}

// The answer to a request beside the pump is in before the bell rings, so the pass the bell wakes
// takes it; and the bell rung is the one the pump waits on then (a resumed agent brings its own).
TEST(MessageFlush, AnAnswerBesideIsInWhenTheBellOfTheRunNowRings) {
  struct Bells {
    std::mutex mutex;
    std::condition_variable changed;
    bool let_go = false;  // the platform answers
    int earlier_rung = 0;
    bool rung = false;
    bool stepped = false;
  };
  auto bells = std::make_shared<Bells>();
  const auto wait_for = [&](const std::function<bool()>& done) {
    std::unique_lock lock(bells->mutex);
    return bells->changed.wait_for(lock, testing::kPatience, done);
  };
  ReportFixture f;
  f.control.server.set_handler([bells](const auto&) {
    std::unique_lock lock(bells->mutex);
    bells->changed.wait_for(lock, testing::kPatience, [&] { return bells->let_go; });
    return ScriptedResponse::json(200, "{}");
  });
  const Instant t0 = Clock::now();
  MessageOutbox outbox = MessageOutbox::starting_at(t0);
  std::optional<TerminalResult> terminal;
  outbox.queued = messages({message_kind::kText});
  outbox.bell->point_at([bells] {
    const std::lock_guard lock(bells->mutex);
    ++bells->earlier_rung;
  });
  ASSERT_EQ(flush_messages(f.target, outbox, terminal, true, std::nullopt, t0,
                           FlushPace{.beside = true, .until = std::nullopt}),
            StepVerdict::go_on());
  ASSERT_TRUE(f.control.server.wait_for_requests(1));
  // The run is resumed meanwhile: the pump now waits on the new run's bell, which holds its ring
  // until the pass it wakes has been made.
  outbox.bell->point_at([bells] {
    std::unique_lock lock(bells->mutex);
    bells->rung = true;
    bells->changed.notify_all();
    bells->changed.wait_for(lock, testing::kPatience, [&] { return bells->stepped; });
  });
  {
    const std::lock_guard lock(bells->mutex);
    bells->let_go = true;
  }
  bells->changed.notify_all();
  ASSERT_TRUE(wait_for([&] { return bells->rung; }));

  EXPECT_EQ(flush_messages(f.target, outbox, terminal, false, std::nullopt, Clock::now(),
                           FlushPace{.beside = true, .until = std::nullopt}),
            StepVerdict::go_on());
  const bool taken = !outbox.in_flight && !outbox.sending && outbox.batch_sequence == 2;
  {
    const std::lock_guard lock(bells->mutex);
    bells->stepped = true;
  }
  bells->changed.notify_all();
  EXPECT_TRUE(taken) << "the pass the bell woke found no answer";
  const std::lock_guard lock(bells->mutex);
  EXPECT_EQ(bells->earlier_rung, 0);
}

// Within a window no step waits for an answer past its end, nor gives a request a time-out past
// it, though the client would wait far longer: a request still out at the end is left out, its
// batch not counted as sent.
TEST(MessageFlush, NoStepWaitsPastItsWindow) {
  ReportFixture f;
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  f.control.server.set_handler([let_go](const auto&) {
    (void)testing::eventually([&] { return let_go->load(); }, testing::kPatience);
    return ScriptedResponse::json(200, "{}");
  });
  const control_plane::SecretExchange patient = test::patient_exchange(f.control.server.base_url());
  const control_plane::ControlPlaneClient client(patient, "t-1", "r-1");
  const ReportTarget target{client, "att-1", 7, "CODEX",
                            [&](std::string_view line) { f.lines.emplace_back(line); }};
  std::optional<TerminalResult> terminal;

  // Sent beside before the window and held: the window's step leaves it out.
  MessageOutbox beside = MessageOutbox::starting_at(Clock::now());
  beside.queued = messages({message_kind::kText});
  ASSERT_EQ(flush_messages(target, beside, terminal, true, std::nullopt, Clock::now(),
                           FlushPace{.beside = true, .until = std::nullopt}),
            StepVerdict::go_on());
  ASSERT_TRUE(f.control.server.wait_for_requests(1));
  EXPECT_EQ(flush_messages(target, beside, terminal, true, std::nullopt, Clock::now(),
                           FlushPace{.beside = false, .until = Clock::now() + 200ms}),
            StepVerdict::go_on());
  EXPECT_TRUE(beside.sending);
  EXPECT_TRUE(beside.in_flight);
  EXPECT_EQ(beside.batch_sequence, 1u);

  // Sent in the window: its time-out ends with it, final response or not.
  for (const std::string_view kind : {message_kind::kText, message_kind::kFinalResponse}) {
    SCOPED_TRACE(kind);
    f.lines.clear();
    MessageOutbox last = MessageOutbox::starting_at(Clock::now());
    last.queued = messages({kind});
    EXPECT_EQ(
        flush_messages(target, last, terminal, true, batches_deadline_an_hour_away(), Clock::now(),
                       FlushPace{.beside = false, .until = Clock::now() + 200ms}),
        StepVerdict::go_on());
    EXPECT_TRUE(last.in_flight);
    ASSERT_EQ(f.lines.size(), 1u);
    // A busy machine may reach the window's end before the request has connected: a time-out of
    // the step it had reached.
    EXPECT_TRUE(std::ranges::any_of(
        std::array{"CLI_HTTP_REQUEST_TIMEOUT", "CLI_HTTP_CONNECT_TIMEOUT", "CLI_HTTP_DNS_FAILED"},
        [&](std::string_view code) { return f.lines[0].find(code) != std::string::npos; }))
        << f.lines[0];
  }
  let_go->store(true);
}

// The threads of this process, as the system lists them.
std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A loopback listener nobody serves: the system completes a connection to it, the request goes
// out and no answer ever comes, and no thread of this process answers it.
struct SilentListener {
  UniqueFd fd;
  std::string base_url;

  SilentListener() {
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool ready =
        fd.get() >= 0 &&
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd.get(), 4) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0;
    EXPECT_TRUE(ready);
    base_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }

  // Whether `descriptor` has something to read (a connection, bytes, or its end) within patience.
  static bool readable(int descriptor) {
    pollfd watched{descriptor, POLLIN, 0};
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(testing::kPatience);
    return ::poll(&watched, 1, static_cast<int>(limit.count())) == 1;
  }
};

// A request still out when its outbox goes (its run ends) ends then, however long its client
// would wait: its connection is closed and its thread joined, so that nothing of the run goes on
// after it.
TEST(MessageFlush, ARequestStillOutWhenItsOutboxGoesEndsWithIt) {
  SilentListener listener;
  const control_plane::SecretExchange patient = test::patient_exchange(listener.base_url);
  const control_plane::ControlPlaneClient client(patient, "t-1", "r-1");
  const ReportTarget target{client, "att-1", 7, "CODEX", [](std::string_view) {}};
  std::optional<TerminalResult> terminal;
  // A sanitizer's runtime starts a thread of its own with the process's first one: start and
  // join one first, so that the count below holds only the request's.
  std::thread([] {}).join();
  const std::size_t threads_before = threads_of_this_process();
  UniqueFd connection;
  {
    MessageOutbox outbox = MessageOutbox::starting_at(Clock::now());
    outbox.queued = messages({message_kind::kText});
    ASSERT_EQ(flush_messages(target, outbox, terminal, true, std::nullopt, Clock::now(),
                             FlushPace{.beside = true, .until = std::nullopt}),
              StepVerdict::go_on());
    ASSERT_TRUE(outbox.sending);
    ASSERT_TRUE(SilentListener::readable(listener.fd.get()));
    connection = UniqueFd(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(connection.get(), 0);
    ASSERT_TRUE(SilentListener::readable(connection.get()));  // the request is on its way
  }
  EXPECT_EQ(threads_of_this_process(), threads_before) << "the request's thread runs on";
  // What the request sent is read, then its end.
  char buffer[4096];
  ssize_t got = 1;
  while (got > 0 && SilentListener::readable(connection.get())) {
    got = ::read(connection.get(), buffer, sizeof buffer);
  }
  EXPECT_EQ(got, 0) << "the request's connection is still open";
}

// Past the memory a run keeps for waiting messages, the older ones wait in the run's private
// spill file and come back from it in order: a refused stretch of any length ends with every
// message taken once, in order, in bounded batches, and the file gone.
TEST(MessageFlush, WaitingMessagesPastTheMemoryBoundWaitInTheSpill) {
  using namespace message_kind;
  ReportFixture f;
  auto refusing = std::make_shared<std::atomic<bool>>(true);
  f.control.server.set_handler([refusing](const auto&) {
    return refusing->load() ? ScriptedResponse::text(503, "away")
                            : ScriptedResponse::json(200, R"({"accepted":true})");
  });
  const dravon::test::TempDir state;
  const fs::path file = message_spill_path(state.path(), "att-1", 7);
  MessageOutbox outbox = MessageOutbox::starting_at(Clock::now());
  outbox.spill = MessageSpill(file);
  outbox.memory_bound = 256 << 10;
  std::optional<TerminalResult> terminal;
  const auto pass = [&] {
    ASSERT_EQ(flush_messages(f.target, outbox, terminal, false, std::nullopt,
                             outbox.last_flush + kMessageFlushInterval),
              StepVerdict::go_on());
  };

  std::vector<std::string> expected;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 300; ++i) {
      std::string content = std::to_string(expected.size()) + ":" + std::string(2000, 'a' + round);
      expected.push_back(content);
      push_message(outbox.queued, i % 3 == 0 ? kToolResult : kText,
                   i % 3 == 0 ? std::optional<std::string>("t" + std::to_string(i)) : std::nullopt,
                   std::move(content));
    }
    pass();
    EXPECT_LE(held_bytes(outbox.queued), outbox.memory_bound);
    EXPECT_EQ(outbox.waiting() + outbox.in_flight->size(), expected.size());
  }
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  push_message(outbox.queued, kFinalResponse, std::nullopt, "answer");
  expected.emplace_back("answer");
  refusing->store(false);
  for (int i = 0; i < 200 && !outbox.empty(); ++i) pass();
  ASSERT_TRUE(outbox.empty());
  EXPECT_FALSE(fs::exists(file));

  std::vector<std::string> sent;
  std::uint64_t next = 1;
  for (const auto& request : f.control.server.requests()) {
    const json::Json body = json::parse(request.body).value();
    const std::uint64_t sequence = body.at("batchSequence").get<std::uint64_t>();
    if (sequence + 1 == next) continue;  // a refused batch, sent again unchanged
    ASSERT_EQ(sequence, next);
    ++next;
    for (const json::Json& message : body.at("messages")) {
      sent.push_back(message.at("content").get<std::string>());
    }
  }
  EXPECT_TRUE(sent == expected) << sent.size() << " of " << expected.size();
}

// The spill keeps each message as it was, a leftover of an earlier run of the attempt is
// replaced, and a spill that cannot be written leaves the messages where they were.
TEST(MessageSpill, KeepsMessagesAsTheyWereAndInOrder) {
  const dravon::test::TempDir state;
  const fs::path file = message_spill_path(state.path(), "att-1", 7);
  dravon::testing::make_folders(file.parent_path());
  std::ofstream(file) << "left by a run that ended without its end";
  MessageBatch messages;
  push_message(messages, message_kind::kToolCall, "read_file", "{\"path\":\"a\"}");
  push_message(messages, message_kind::kText, std::nullopt, "");
  push_message(messages, message_kind::kHumanResolved, std::string(), "中文\n\0x");
  push_message(messages, message_kind::kFinalResponse, std::nullopt, std::string(100000, 'z'));
  {
    MessageSpill spill(file);
    ASSERT_TRUE(spill.append(std::span(messages).first(2)));
    ASSERT_TRUE(spill.append(std::span(messages).subspan(2)));
    EXPECT_EQ(spill.count(), 4u);
    for (const auto& message : messages) {
      const auto back = spill.take();
      ASSERT_TRUE(back);
      EXPECT_EQ(back->kind, message.kind);
      EXPECT_EQ(back->tool, message.tool);
      EXPECT_EQ(back->content, message.content);
    }
    EXPECT_FALSE(spill.take());
    EXPECT_FALSE(fs::exists(file)) << "removed once all of it is read back";
    ASSERT_TRUE(spill.append(messages));
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file)) << "removed with the run";
  {
    // A spill cut short under the run gives back nothing in place of what it lost.
    MessageSpill spill(file);
    ASSERT_TRUE(spill.append(messages));
    fs::resize_file(file, 0);
    EXPECT_FALSE(spill.take());
    EXPECT_TRUE(spill.empty());
  }

  const fs::path blocked = state.path() / "a-file";
  std::ofstream(blocked) << "not a folder";
  MessageSpill nowhere(message_spill_path(blocked, "att-1", 7));
  EXPECT_FALSE(nowhere.append(messages));
  EXPECT_TRUE(nowhere.empty());
}

}  // namespace
}  // namespace dravon::execution_loop
