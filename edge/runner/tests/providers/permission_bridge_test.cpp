#include "providers/permission_bridge.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "base/fd_io.hpp"
#include "providers/printers.hpp"
#include "testing/held_server.hpp"
#include "testing/patience.hpp"
#include "testing/process_checks.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/trickler.hpp"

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
  auto events = await_requests(*bridge, 1);
  // A prompt arriving while the first waits for its decision is served beside it.
  Prompt second(bridge->server(), "127.0.0.2");  // any 127/8 peer is served
  second.send(request_line(bridge->server().token, kArguments));
  auto more = await_requests(*bridge, 1);
  events.insert(events.end(), more.begin(), more.end());
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(bridge->answer(1, true));
  EXPECT_EQ(first.answer(), "{\"granted\":true}\n");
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

// A prompt the run has taken waits in `pending`; one it has not taken yet waits in the channel.
// Either is answered false as soon as the bridge stops.
TEST_F(PermissionBridgeTest, StopAnswersWaitingPromptsFalse) {
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "taken" : "not taken yet");
    auto bridge = PermissionBridgeRuntime::start(workspace_, "exec-1");
    ASSERT_TRUE(bridge);
    Prompt prompt(bridge->server());
    prompt.send(request_line(bridge->server().token, kArguments));
    if (taken) {
      await_requests(*bridge, 1);
    } else {
      // Sent to the run: the connection is then waiting for its decision.
      ASSERT_TRUE(testing::eventually([&] { return bridge->untaken_requests() == 1; }));
    }
    auto answer = std::async(std::launch::async, [&] { return prompt.answer(); });
    bridge->stop();
    // Without the stop the prompt would wait for the run's decision for ever.
    ASSERT_EQ(answer.wait_for(testing::kPatience), std::future_status::ready);
    EXPECT_EQ(answer.get(), "{\"granted\":false}\n");
  }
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

TEST_F(PermissionBridgeTest, PeersThatNeverFinishTheirLineDoNotHoldARealPrompt) {
  // The peers' lines are cut only after far longer than the test waits for the prompt, so a
  // prompt that waited for them would not be seen at all.
  auto bridge = PermissionBridgeRuntime::start(workspace_, "exec-1", 4 * testing::kPatience);
  ASSERT_TRUE(bridge);
  const auto port = static_cast<std::uint16_t>(
      std::stoi(bridge->server().address.substr(bridge->server().address.rfind(':') + 1)));
  // Another account's connections without the token, a byte at a time: one, and more than the
  // places kept for unproven peers.
  for (const unsigned connections : {1u, 24u}) {
    SCOPED_TRACE(connections);
    testing::Trickler trickler(port, connections, 200ms, R"({"token":"0000)");
    ASSERT_TRUE(trickler.ready());
    Prompt prompt(bridge->server());
    const auto sent = std::chrono::steady_clock::now();
    prompt.send(request_line(bridge->server().token, kArguments));
    std::vector<ProviderEvent> events;
    while (events.empty() && std::chrono::steady_clock::now() - sent < testing::kPatience) {
      auto taken = bridge->take_requests();
      ASSERT_TRUE(taken);
      events = std::move(*taken);
    }
    ASSERT_EQ(events.size(), 1u) << "the prompt waited for the peers";
    ASSERT_TRUE(bridge->answer(std::get<Approval>(events[0]).request_id.value(), true));
    EXPECT_EQ(prompt.answer(), "{\"granted\":true}\n");
  }
}

TEST_F(PermissionBridgeTest, AnotherAccountReconnectingAsFastAsItIsCutLeavesEveryPromptAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the peers as another account";
  auto bridge = PermissionBridgeRuntime::start(workspace_, "exec-1");
  ASSERT_TRUE(bridge);
  const auto port = static_cast<std::uint16_t>(
      std::stoi(bridge->server().address.substr(bridge->server().address.rfind(':') + 1)));
  // Processes of another account whose connections send nothing and come back the moment they
  // are cut: far more than the places kept for unproven prompts and the connection threads.
  std::vector<std::unique_ptr<testing::Trickler>> floods;
  for (int i = 0; i < 4; ++i) {
    floods.push_back(std::make_unique<testing::Trickler>(port, 40, 0ms, ""));
    ASSERT_TRUE(floods.back()->ready());
  }
  // The run grants every prompt as soon as it sees it.
  std::atomic<bool> done{false};
  std::thread run([&] {
    while (!done.load()) {
      auto taken = bridge->take_requests();
      for (const auto& event : taken.value_or(std::vector<ProviderEvent>{})) {
        (void)bridge->answer(std::get<Approval>(event).request_id.value(), true);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  int unanswered = 0;
  for (int i = 0; i < 20; ++i) {
    Prompt prompt(bridge->server());
    prompt.send(request_line(bridge->server().token, kArguments));
    if (prompt.answer() != "{\"granted\":true}\n") ++unanswered;
  }
  done = true;
  run.join();
  EXPECT_EQ(unanswered, 0) << "of 20 prompts";
}

// Even with the bridge's token, a prompt from another account's process is closed unread: it is
// never taken for the agent's, and takes no thread or place from the agent's own.
TEST_F(PermissionBridgeTest, AnotherAccountsPromptIsClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can send a prompt as another account";
  auto bridge = PermissionBridgeRuntime::start(workspace_, "exec-1");
  ASSERT_TRUE(bridge);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  remote.sin_port = htons(static_cast<std::uint16_t>(
      std::stoi(bridge->server().address.substr(bridge->server().address.rfind(':') + 1))));
  const std::string line = request_line(bridge->server().token, kArguments);
  int verdict_pipe[2];
  ASSERT_EQ(::pipe2(verdict_pipe, O_CLOEXEC), 0);
  UniqueFd verdict_read(verdict_pipe[0]);
  UniqueFd verdict_write(verdict_pipe[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 'c': closed unanswered; 'a': answered; 't': held without an answer; 'e': could not try.
    char verdict = 'e';
    // The socket is made after the account changes: its owner is the account that made it.
    int fd = -1;
    if (::setgid(65534) == 0 && ::setuid(65534) == 0 &&
        (fd = ::socket(AF_INET, SOCK_STREAM, 0)) >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0 &&
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      pollfd entry{fd, POLLIN, 0};
      char byte;
      verdict = ::poll(&entry, 1, 20'000) != 1 ? 't' : ::read(fd, &byte, 1) > 0 ? 'a' : 'c';
    }
    (void)::write(verdict_write.get(), &verdict, 1);
    ::_exit(0);
  }
  verdict_write.reset();
  char verdict = 0;
  EXPECT_EQ(::read(verdict_read.get(), &verdict, 1), 1);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(verdict, 'c');
  EXPECT_EQ(bridge->untaken_requests(), 0u);
  auto taken = bridge->take_requests();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->empty());
}

// A prompt whose peer closed before the bridge accepted it has no account the system can tell:
// it is closed unread, even with the token, and becomes no approval.
TEST_F(PermissionBridgeTest, APromptWhosePeerClosedBeforeItWasAcceptedIsNeverRead) {
#ifdef __APPLE__
  GTEST_SKIP() << "macOS tells no account of a loopback peer, so every one is admitted";
#endif
  // The bridge runs in a child the test can stop, so the peer closes while it waits unaccepted.
  // The child grants every prompt and at the end says how many it was given.
  testing::HeldServer child([this](int to_test, int from_test) {
    auto bridge = PermissionBridgeRuntime::start(workspace_, "exec-1");
    if (!bridge ||
        !write_all(to_test, bridge->server().address + " " + bridge->server().token + "\n")) {
      return 1;
    }
    std::size_t prompts = 0;
    for (bool ending = false; !ending;) {
      pollfd entry{from_test, POLLIN, 0};
      ending = ::poll(&entry, 1, 10) != 0;
      auto taken = bridge->take_requests();
      if (!taken) return 1;
      for (const ProviderEvent& event : *taken) {
        ++prompts;
        (void)bridge->answer(std::get<Approval>(event).request_id.value(), true);
      }
    }
    return write_all(to_test, std::to_string(prompts) + "\n") ? 0 : 1;
  });
  const auto started = child.read_line();
  ASSERT_TRUE(started.has_value());
  const PermissionBridgeServer server{started->substr(0, started->find(' ')),
                                      started->substr(started->find(' ') + 1)};
  const std::string line = request_line(server.token, kArguments);
  ASSERT_TRUE(child.hold());
  { Prompt(server).send(line); }
  ASSERT_TRUE(child.go_on());
  // Accepted after the closed one, from the same queue: once it is answered, the closed one has
  // been through the screen.
  Prompt witness(server);
  witness.send(line);
  EXPECT_EQ(witness.answer(), "{\"granted\":true}\n");
  const auto said = child.finish();
  ASSERT_TRUE(said.has_value());
  EXPECT_EQ(*said, std::vector<std::string>{"1"}) << "prompts the bridge was given";
}

TEST_F(PermissionBridgeTest, StopDoesNotWaitForAPeerThatTrickles) {
  // The peer's line is cut only long after the test stops waiting, so a stop that waited for the
  // peer would not return in time.
  auto bridge = PermissionBridgeRuntime::start(workspace_, "exec-1", 4 * testing::kPatience);
  ASSERT_TRUE(bridge);
  const auto port = static_cast<std::uint16_t>(
      std::stoi(bridge->server().address.substr(bridge->server().address.rfind(':') + 1)));
  std::optional<testing::Trickler> trickler;
  trickler.emplace(port, 1, 200ms, R"({"token":"0000)");
  ASSERT_TRUE(trickler->ready());
  auto stopping = std::async(std::launch::async, [&] { bridge->stop(); });
  const bool returned = stopping.wait_for(testing::kPatience) == std::future_status::ready;
  // Ending the peer lets a stop that waited for it return, so the test itself ends.
  trickler.reset();
  EXPECT_TRUE(returned) << "stop waited for the trickling peer";
}

TEST_F(PermissionBridgeTest, ALineMustArriveWithinTheLimitCountedFromTheConnection) {
  // The limit is 5 s; a shorter one keeps the test short.
  auto bridge = PermissionBridgeRuntime::start(workspace_, "exec-1", 1s);
  ASSERT_TRUE(bridge);
  Prompt prompt(bridge->server());
  constexpr std::size_t kBytes = 60;  // 15 s of them
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> sent{0};
  // Every byte comes well within any per-read limit; only the limit on the whole line ends it.
  std::thread dripper([&] {
    const std::string line = request_line(bridge->server().token, kArguments);
    for (; !closed.load() && sent.load() < kBytes; ++sent) {
      prompt.send(std::string_view(&line[sent.load() % 8], 1));
      std::this_thread::sleep_for(250ms);
    }
  });
  EXPECT_EQ(prompt.answer(), "") << "closed without an answer";
  closed = true;
  EXPECT_LT(sent.load(), kBytes) << "closed while the peer was still sending";
  dripper.join();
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
