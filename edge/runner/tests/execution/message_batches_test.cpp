// When message batches go out, what they hold, and what a refusal does.
#include "execution/message_batches.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "execution/report_fixture.hpp"
#include "providers/redact.hpp"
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
    if (c.in_flight) outbox.in_flight = messages({message_kind::kText});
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
  fs::create_directories(file.parent_path());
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
