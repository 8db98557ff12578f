/*
 * Drives the JSON-RPC start-up script over a real pipe and reads what an agent would receive.
 * rpc_state takes over the write end and sends the first line; the remaining lines wait in pending
 * until advance_rpc is given the answer id that releases them, with the session id filled in where
 * the script has its placeholder. Agents without this exchange get the whole script at once and
 * then end of file. Each drain empties the pipe, so the next one shows just what was written in
 * between.
 */
#include "providers/json_rpc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "providers/printers.hpp"

namespace dravon::providers::adapter {
namespace {

// A real pipe standing in for an agent's standard input.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
  Pipe() {
    int fds[2];
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed pipe
    // ends the process.
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    // Reads below never wait: what was written is there, or nothing was.
    ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
  }
  // Everything written so far, and whether the writer has been closed (end of file seen).
  std::string drain(bool* closed = nullptr) {
    std::string out;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // read gives 0 only once the write end is closed. With the writer still open, the empty
      // non-blocking pipe gives -1, which is reported as not closed.
      if (closed != nullptr) *closed = n == 0;
      return out;
    }
  }
};

TEST(JsonRpc, CodexScriptIsReleasedByAnswers) {
  Pipe pipe;
  // Answer 1 releases lines two and three together, because "initialized" is a notification and
  // gets no answer of its own; answer 2 releases the fourth. The first line ends in CR LF and is
  // sent with LF alone.
  const std::string script =
      "{\"id\":1,\"method\":\"initialize\"}\r\n{\"method\":\"initialized\"}\n"
      "{\"id\":2,\"method\":\"thread/start\"}\n"
      "{\"id\":3,\"method\":\"turn/start\",\"params\":{\"threadId\":\"__DRAVON_SESSION_ID__\"}}\n";
  auto rpc = rpc_state(ProviderKind::kCodex, script, std::move(pipe.write_end));
  ASSERT_TRUE(rpc) << rpc.error().text();
  EXPECT_EQ(pipe.drain(), "{\"id\":1,\"method\":\"initialize\"}\n");
  ASSERT_TRUE(advance_rpc(*rpc, {7, std::nullopt}));  // releases nothing
  EXPECT_EQ(pipe.drain(), "");
  ASSERT_TRUE(advance_rpc(*rpc, {1, std::nullopt}));
  EXPECT_EQ(pipe.drain(), "{\"method\":\"initialized\"}\n{\"id\":2,\"method\":\"thread/start\"}\n");
  // A session id with a quote and a backslash keeps the line valid JSON.
  ASSERT_TRUE(advance_rpc(*rpc, {2, "th\"1\\"}));
  EXPECT_EQ(pipe.drain(),
            "{\"id\":3,\"method\":\"turn/start\",\"params\":{\"threadId\":\"th\\\"1\\\\\"}}\n");
  EXPECT_TRUE(rpc->pending.empty());
  // Answer 2 has already released its line, so a repeat finds nothing pending and is accepted
  // without writing.
  ASSERT_TRUE(advance_rpc(*rpc, {2, "again"}));
  EXPECT_EQ(pipe.drain(), "");
}

TEST(JsonRpc, AcpScriptAndMissingSessionId) {
  Pipe pipe;
  // ACP scripts have three lines, each released by one answer. "init" is not JSON, which shows
  // that the lines are passed on without being parsed.
  auto rpc = rpc_state(ProviderKind::kHermes,
                       "init\nsession/new\n{\"sessionId\":\"__DRAVON_SESSION_ID__\"}\n",
                       std::move(pipe.write_end));
  ASSERT_TRUE(rpc);
  EXPECT_EQ(pipe.drain(), "init\n");
  ASSERT_TRUE(advance_rpc(*rpc, {1, std::nullopt}));
  EXPECT_EQ(pipe.drain(), "session/new\n");
  // The waiting line needs a session id, so an answer without one is an error.
  EXPECT_EQ(advance_rpc(*rpc, {2, std::nullopt}).error(),
            AdapterError::invalid_output("JSON-RPC 响应缺少会话标识"));
}

TEST(JsonRpc, ScriptShapes) {
  struct Case {
    const char* name;
    ProviderKind kind;
    std::string script;
    std::optional<AdapterError> error;
    std::string written;
  };
  // The number of lines is judged after the first has been sent, so a script of the wrong length
  // still shows "a\n" in the pipe; the empty script writes nothing. A last line without a line
  // break counts ("d" is the fourth), and so does an empty one in the middle.
  const Case cases[] = {
      {"empty JSON-RPC script", ProviderKind::kDvAgent, "",
       AdapterError::invalid_request("JSON-RPC 初始化输入缺失"), ""},
      {"Codex with three lines", ProviderKind::kCodex, "a\nb\nc\n",
       AdapterError::invalid_request("Codex JSON-RPC 请求序列无效"), "a\n"},
      {"ACP with four lines", ProviderKind::kKimi, "a\nb\nc\nd",
       AdapterError::invalid_request("ACP JSON-RPC 请求序列无效"), "a\n"},
      {"empty line in between counts", ProviderKind::kOpenClaw, "a\n\nc\n", std::nullopt, "a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    auto rpc = rpc_state(c.kind, c.script, std::move(pipe.write_end));
    if (c.error) {
      ASSERT_FALSE(rpc);
      EXPECT_EQ(rpc.error(), *c.error);
    } else {
      ASSERT_TRUE(rpc);
    }
    bool closed = false;
    // rpc is still alive at this point, so on success its descriptor keeps the pipe open and
    // closed stays false.
    EXPECT_EQ(pipe.drain(&closed), c.written);
    EXPECT_EQ(closed, !!c.error);  // the writer is closed on failure
  }
}

TEST(JsonRpc, OtherAgentsGetTheWholeScriptAndAClosedInput) {
  Pipe pipe;
  const std::string script = "{\"type\":\"user\"}\n{\"more\":1}";
  auto rpc = rpc_state(ProviderKind::kClaudeCode, script, std::move(pipe.write_end));
  ASSERT_TRUE(rpc);
  bool closed = false;
  // The text arrives byte for byte; no line break is added after the last line.
  EXPECT_EQ(pipe.drain(&closed), script);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(rpc->stdin_fd);
  EXPECT_TRUE(rpc->pending.empty());
}

TEST(JsonRpc, VanishedReaderIsAnErrorNotASignal) {
  {
    Pipe pipe;
    // With no reader left, a write raises SIGPIPE, which by default would kill the whole test
    // process. The three blocks differ in when the write fails, and each moment has its own
    // message.
    pipe.read_end.reset();
    const auto rpc = rpc_state(ProviderKind::kGemini, "prompt", std::move(pipe.write_end));
    ASSERT_FALSE(rpc);
    EXPECT_EQ(rpc.error(), AdapterError::execution("写入提供商标准输入失败：Broken pipe"));
  }
  {
    Pipe pipe;
    auto rpc = rpc_state(ProviderKind::kCodex, "a\nb\nc\nd\n", std::move(pipe.write_end));
    ASSERT_TRUE(rpc);
    pipe.read_end.reset();
    EXPECT_EQ(advance_rpc(*rpc, {1, std::nullopt}).error(),
              AdapterError::execution("继续写入 JSON-RPC 请求失败：Broken pipe"));
  }
  {
    Pipe pipe;
    pipe.read_end.reset();
    EXPECT_EQ(rpc_state(ProviderKind::kCodex, "a\nb\nc\nd\n", std::move(pipe.write_end)).error(),
              AdapterError::execution("写入 JSON-RPC 初始化请求失败：Broken pipe"));
  }
  // Built by hand with a line waiting but no descriptor, the one mix in which an answer has
  // something to release and nowhere to write it.
  RpcState closed;
  closed.pending.push_back({1, "x\n"});
  EXPECT_EQ(advance_rpc(closed, {1, std::nullopt}).error(),
            AdapterError::invalid_output("JSON-RPC 输入已关闭"));
}

TEST(JsonRpc, ErrorReasonIsRedactedAndBounded) {
  EXPECT_EQ(json_rpc_error_reason(json::Json("  denied ")), "JSON-RPC 响应返回错误：denied");
  // A number carries no readable reason, so the fixed text stands alone, without a colon.
  EXPECT_EQ(json_rpc_error_reason(json::Json(42)), "JSON-RPC 响应返回错误");
  EXPECT_EQ(json_rpc_error_reason(json::Json::object({{"message", "password=hunter2"}})),
            "JSON-RPC 响应返回错误：message=password=[已脱敏]");
  const std::string reason =
      json_rpc_error_reason(json::Json::object({{"message", std::string(5000, 'm')}}));
  // The limit covers the whole message in bytes, the fixed beginning included.
  EXPECT_LE(reason.size(), 1024u);
  EXPECT_TRUE(reason.starts_with("JSON-RPC 响应返回错误：message=mmm"));
}

}  // namespace
}  // namespace dravon::providers::adapter
