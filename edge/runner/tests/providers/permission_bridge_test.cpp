#include "providers/permission_bridge.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "base/fd_io.hpp"
#include "providers/printers.hpp"
#include "testing/process_checks.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::providers::adapter {
namespace {

using namespace std::chrono_literals;

// A prompt sent the way the permission MCP server sends it, from a chosen loopback address.
class Prompt {
 public:
  Prompt(const PermissionBridgeServer& server, const char* from = "127.0.0.1") {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) std::abort();
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    remote.sin_port = htons(static_cast<std::uint16_t>(
        std::stoi(server.address.substr(server.address.rfind(':') + 1))));
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      std::abort();
    }
  }
  void send(std::string_view bytes) { (void)write_all(fd_.get(), bytes); }
  // Everything the bridge answers until it closes the connection.
  std::string answer() {
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd_.get(), buffer, sizeof buffer)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  UniqueFd fd_;
};

std::string request_line(const std::string& token, const json::Json& arguments) {
  return json::dump_compact(json::Json{{"arguments", arguments}, {"token", token}}) + "\n";
}

const json::Json kArguments = {{"tool_name", "Bash"}, {"input", {{"command", "ls -la"}}}};

std::vector<ProviderEvent> await_requests(PermissionBridgeRuntime& bridge, std::size_t count) {
  std::vector<ProviderEvent> events;
  EXPECT_TRUE(testing::eventually([&] {
    auto more = bridge.take_requests();
    if (more) events.insert(events.end(), more->begin(), more->end());
    return events.size() >= count;
  }));
  return events;
}

class PermissionBridgeTest : public test::ScratchDirTest {
 protected:
  sandbox::PreparedWorkspace workspace_;
};

TEST_F(PermissionBridgeTest, PromptsBecomeApprovalsAndDecisionsGoBack) {
  auto bridge = PermissionBridgeRuntime::start(workspace_, "exec-1");
  ASSERT_TRUE(bridge) << bridge.error().text();
  EXPECT_EQ(bridge->server().token.size(), 64u);
  EXPECT_TRUE(bridge->server().address.starts_with("127.0.0.1:"));
  Prompt first(bridge->server());
  first.send(request_line(bridge->server().token, kArguments));
  Prompt second(bridge->server(), "127.0.0.2");  // any 127/8 peer is served
  auto events = await_requests(*bridge, 1);
  second.send(request_line(bridge->server().token, kArguments));
  // Connections are served one at a time: the second waits for the first's decision.
  ASSERT_TRUE(bridge->answer(1, true));
  EXPECT_EQ(first.answer(), "{\"granted\":true}\n");
  auto more = await_requests(*bridge, 1);
  events.insert(events.end(), more.begin(), more.end());
  ASSERT_EQ(events.size(), 2u);
  const auto& approval = std::get<Approval>(events[1]);
  EXPECT_EQ(approval.request_id, 2u);
  EXPECT_EQ(approval.action, "claude/Bash");
  EXPECT_EQ(approval.target, "ls -la");
  EXPECT_FALSE(approval.task_scoped);
  ASSERT_TRUE(bridge->answer(2, false));
  EXPECT_EQ(second.answer(), "{\"granted\":false}\n");
  // A second answer to the same id falls through.
  EXPECT_EQ(bridge->answer(2, true), false);
}

TEST_F(PermissionBridgeTest, BadPromptsAreClosedWithoutAnAnswerAndLaterOnesServed) {
  auto bridge = PermissionBridgeRuntime::start(workspace_, "exec-1");
  ASSERT_TRUE(bridge);
  const std::string token = bridge->server().token;
  std::string wrong_last = token;
  wrong_last.back() = wrong_last.back() == 'a' ? 'b' : 'a';
  const std::string at_limit_padding(kMaxBridgeLineBytes - request_line(token, kArguments).size(),
                                     ' ');
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"not JSON", "hello\n"},
      {"wrong last token byte", request_line(wrong_last, kArguments)},
      {"129-byte token", request_line(std::string(129, 'a'), kArguments)},
      {"no arguments", json::dump_compact(json::Json{{"token", token}}) + "\n"},
      {"line one byte over", " " + at_limit_padding + request_line(token, kArguments)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prompt prompt(bridge->server());
    prompt.send(c.bytes);
    EXPECT_EQ(prompt.answer(), "");
  }
  // A line of exactly the limit is read.
  Prompt exact(bridge->server());
  exact.send(at_limit_padding + request_line(token, kArguments));
  auto events = await_requests(*bridge, 1);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(bridge->answer(std::get<Approval>(events[0]).request_id.value(), true));
  EXPECT_EQ(exact.answer(), "{\"granted\":true}\n");
}

TEST_F(PermissionBridgeTest, StopAnswersWaitingPromptsFalse) {
  auto bridge = PermissionBridgeRuntime::start(workspace_, "exec-1");
  ASSERT_TRUE(bridge);
  Prompt prompt(bridge->server());
  prompt.send(request_line(bridge->server().token, kArguments));
  await_requests(*bridge, 1);
  auto answer = std::async(std::launch::async, [&] { return prompt.answer(); });
  const auto started = std::chrono::steady_clock::now();
  bridge->stop();
  EXPECT_EQ(answer.get(), "{\"granted\":false}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(PermissionBridgeTest, TaskScopedDispatchAndExhaustedIds) {
  workspace_.path = root_;
  workspace_.environment = {{"DRAVON_TASK_MODE", "SQUAD_LEADER_COORDINATION"},
                            {"DRAVON_WORK_ITEM_ID", "wi-1"}};
  auto bridge = PermissionBridgeRuntime::start(workspace_, "exec-1");
  ASSERT_TRUE(bridge);
  const json::Json dispatch = {
      {"tool_name", "Bash"},
      {"input",
       {{"command",
         R"(dravon comment create "$DRAVON_WORK_ITEM_ID" --body 'go mention://agent/1')"}}}};
  Prompt prompt(bridge->server());
  prompt.send(request_line(bridge->server().token, dispatch));
  auto events = await_requests(*bridge, 1);
  EXPECT_TRUE(std::get<Approval>(events[0]).task_scoped);
  ASSERT_TRUE(bridge->answer(1, true));
  EXPECT_EQ(prompt.answer(), "{\"granted\":true}\n");

  bridge->next_request_id = std::numeric_limits<std::uint64_t>::max();
  Prompt last(bridge->server());
  last.send(request_line(bridge->server().token, kArguments));
  std::optional<AdapterError> error;
  ASSERT_TRUE(testing::eventually([&] {
    auto taken = bridge->take_requests();
    if (!taken) error = taken.error();
    return error.has_value();
  }));
  EXPECT_EQ(*error, AdapterError::execution("Claude 审批请求编号已耗尽"));
  EXPECT_EQ(last.answer(), "{\"granted\":false}\n");
}

TEST(PermissionBridge, OnlyLoopbackPeersAreServed) {
  struct Case {
    const char* address;
    bool served;
  };
  const Case cases[] = {
      {"127.0.0.1", true},  {"127.0.0.2", true},         {"127.255.255.254", true},
      {"128.0.0.1", false}, {"10.0.0.1", false},         {"::1", true},
      {"::2", false},       {"::ffff:127.0.0.1", false}, {"fe80::1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    sockaddr_storage peer{};
    if (std::string_view(c.address).find(':') == std::string_view::npos) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(peer);
      v4.sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, c.address, &v4.sin_addr), 1);
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(peer);
      v6.sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, c.address, &v6.sin6_addr), 1);
    }
    EXPECT_EQ(is_loopback_peer(peer), c.served);
  }
}

TEST(PermissionSummary, Cases) {
  struct Case {
    const char* name;
    json::Json arguments;
    std::string action;
    std::string target;
  };
  const Case cases[] = {
      {"no tool name", json::Json::object(), "claude/Claude 工具", "Claude 工具"},
      {"file path wins over command",
       {{"toolName", "Edit"}, {"input", {{"command", "x"}, {"file_path", "a.txt"}}}},
       "claude/Edit",
       "a.txt"},
      {"blank tool name", {{"tool_name", " "}, {"toolName", "Read"}}, "claude/Read", "Read"},
      {"input beside the arguments",
       {{"tool_name", "Web"}, {"url", "https://x"}},
       "claude/Web",
       "https://x"},
      {"long target",
       {{"tool_name", "W"}, {"input", {{"path", std::string(900, 'p')}}}},
       "claude/W",
       std::string(800, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [action, target] = permission_summary(c.arguments);
    EXPECT_EQ(action, c.action);
    EXPECT_EQ(target, c.target);
  }
}

}  // namespace
}  // namespace dravon::providers::adapter
