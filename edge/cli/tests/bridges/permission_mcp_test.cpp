/*
 * Runs the dravon program as a child in its permission-server mode, feeds it JSON-RPC lines on
 * standard input and compares output and exit code with the expected text. The helpers build
 * request and answer lines, and run_mcp carries them through one whole process. A stub bridge on
 * the loopback side records what the server forwards and sends back a scripted reply. The last two
 * tests use the real PermissionBridgeRuntime instead: it writes a configuration file, the server
 * is started from that file, and the decision comes back through the bridge.
 */
#include "bridges/permission_mcp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/child_process.hpp"
#include "base/fd_io.hpp"
#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "bridges/approval_bridge_stub.hpp"
#include "providers/permission_bridge.hpp"
#include "testing/process_checks.hpp"
#include "testing/process_harness.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::permission_mcp {
namespace {

namespace fs = std::filesystem;

// Has 64 hexadecimal digits in both cases, so the tests that pass also show that upper case is
// accepted. The refusal test derives its bad tokens from it: 63 digits, 65 digits, and 64
// characters beginning with a non-hexadecimal one.
const std::string kToken = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
// The decision is a JSON document stored as a string inside the result, hence the escaped quotes.
// isError stays false because a denial is a normal answer of the tool, not a failed call.
const std::string kDeny =
    R"({"content":[{"text":"{\"behavior\":\"deny\",\"message\":\"客户未批准此操作，或审批服务不可用\"}","type":"text"}],"isError":false})";

// Passes the address as an argument but the token through the environment. The whole input is
// handed over up front, so the result covers the server's complete life until it runs out of input
// or refuses.
testing::ProcessResult run_mcp(const std::string& address, const std::string& input,
                               const std::string& token = kToken) {
  testing::ProcessRequest request;
  request.executable = dravon::testing::dravon_program_path();
  request.args = {"__dravon_permission_mcp", address};
  request.env = {std::string(kTokenVariable) + "=" + token};
  request.stdin_text = input;
  return testing::run_process(request);
}

// The id is pasted in as raw JSON, so a string id must bring its own quotes, as in R"("a")", while
// a number is passed as 2. The closing LF is what makes this one message.
std::string call(const std::string& id, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"method":"tools/call","params":{"name":"request","arguments":)" + arguments + "}}\n";
}

// Members stand in alphabetical order because the answers are compared byte for byte with a
// serializer that sorts its keys.
std::string result_line(const std::string& id, const std::string& result) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + result + "}\n";
}

// Here "error" sorts before "id". The message is inserted without escaping, so it must not contain
// quotes or backslashes.
std::string error_line(const std::string& id, int code, const std::string& message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message +
         R"("},"id":)" + id +
         R"(,"jsonrpc":"2.0"})"
         "\n";
}

// Each case runs first in a process of its own, which pins a failure to one input, and then all of
// them run in a single process, which shows that a malformed line does not stop the lines after
// it.
TEST(PermissionMcpE2e, AnswersEachMessageOnItsOwnLine) {
  bridges_test::ApprovalBridgeStub bridge;
  struct Case {
    std::string input;
    std::string output;  // empty: no answer
  };
  const std::string tools =
      R"({"tools":[{"description":"将工作区外或受限操作提交给 Dravon 客户审批","inputSchema":{"additionalProperties":true,"properties":{"input":{"type":"object"},"tool_name":{"type":"string"},"tool_use_id":{"type":"string"}},"required":["tool_name","input"],"type":"object"},"name":"request"}]})";
  // A text protocolVersion is echoed; a number or a missing one falls back to 2024-11-05. Whether
  // a ping is answered depends on the id member being present, not on its value: an id of null
  // gets an answer, no id gets none, even for an unknown method. The notifications/initialized
  // case stays silent although it has an id. Ids of any JSON type come back, objects with their
  // keys sorted. Text that does not parse is answered with a null id, since none could be read.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
       "\n",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"Dravon Permission Bridge","version":"1"}}})"
       "\n"},
      {R"({"id":2,"method":"initialize","params":{"protocolVersion":20250618}})"
       "\n",
       R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"Dravon Permission Bridge","version":"1"}}})"
       "\n"},
      {R"({"id":3,"method":"initialize"})"
       "\r\n",
       R"({"id":3,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"Dravon Permission Bridge","version":"1"}}})"
       "\n"},
      {R"({"id":"t","method":"tools/list"})"
       "\n",
       result_line(R"("t")", tools)},
      {"\n", error_line("null", -32700, "请求不是有效 JSON")},
      {"{\"id\":1,\n", error_line("null", -32700, "请求不是有效 JSON")},
      {"[1,2]\n", error_line("null", -32600, "请求缺少 method")},
      {R"({"id":7})"
       "\n",
       error_line("7", -32600, "请求缺少 method")},
      {R"({"id":8,"method":5})"
       "\n",
       error_line("8", -32600, "请求缺少 method")},
      {R"({"method":"ping"})"
       "\n",
       ""},
      {R"({"id":9,"method":"notifications/initialized"})"
       "\n",
       ""},
      {R"({"method":"nothing"})"
       "\n",
       ""},
      {R"({"id":null,"method":"ping"})"
       "\n",
       result_line("null", "{}")},
      {R"({"id":true,"method":"ping"})"
       "\n",
       result_line("true", "{}")},
      {R"({"id":-1.5,"method":"ping"})"
       "\n",
       result_line("-1.5", "{}")},
      {R"({"id":[1,{"b":2,"a":1}],"method":"ping"})"
       "\n",
       result_line(R"([1,{"a":1,"b":2}])", "{}")},
      {R"({"id":{"k":"v"},"method":"ping"})"
       "\n",
       result_line(R"({"k":"v"})", "{}")},
      {R"({"id":10,"method":"Ping"})"
       "\n",
       error_line("10", -32601, "方法不存在")},
      {R"({"id":11,"method":"tools/call","params":{"name":"Request","arguments":{}}})"
       "\n",
       error_line("11", -32602, "审批工具参数无效")},
      {R"({"id":12,"method":"tools/call","params":{"name":"request","arguments":[]}})"
       "\n",
       error_line("12", -32602, "审批工具参数无效")},
      {R"({"id":13,"method":"tools/call","params":{"name":"request"}})"
       "\n",
       error_line("13", -32602, "审批工具参数无效")},
  };
  std::string input;
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const testing::ProcessResult one = run_mcp(bridge.address(), c.input);
    EXPECT_EQ(one.stdout_text, c.output);
    EXPECT_EQ(one.exit_code, 0);
    input += c.input;
    expected += c.output;
  }
  // One after another in one process, the last line without its LF.
  input += R"({"id":"last","method":"ping"})";
  // The end of the input closes the last line, so a final message without its LF is still
  // answered.
  expected += result_line(R"("last")", "{}");
  const testing::ProcessResult all = run_mcp(bridge.address(), input);
  EXPECT_EQ(all.stdout_text, expected);
  EXPECT_EQ(all.stderr_text, "");
  EXPECT_EQ(all.exit_code, 0);
  // The three tools/call cases were turned down for their name or arguments before the bridge was
  // contacted.
  EXPECT_TRUE(bridge.requests().empty());
}

// With no scripted reply the stub grants, so all three calls end in "allow". The second call has
// no input member and is answered with an empty updatedInput object.
TEST(PermissionMcpE2e, RelaysAToolCallAndAnswersWithTheDecision) {
  bridges_test::ApprovalBridgeStub bridge;
  const testing::ProcessResult granted =
      run_mcp(bridge.address(),
              call(R"("a")", R"({"tool_name":"Bash","input":{"command":"ls"}})") +
                  call("2", R"({"tool_name":"Bash"})") +
                  // A repeated member keeps its last value for the person and for the agent.
                  call("3", R"({"tool_name":"Bash","input":{"command":"ls","command":"rm é"}})"));
  EXPECT_EQ(
      granted.stdout_text,
      result_line(
          R"("a")",
          R"({"content":[{"text":"{\"behavior\":\"allow\",\"updatedInput\":{\"command\":\"ls\"}}","type":"text"}],"isError":false})") +
          result_line(
              "2",
              R"({"content":[{"text":"{\"behavior\":\"allow\",\"updatedInput\":{}}","type":"text"}],"isError":false})") +
          result_line(
              "3",
              R"({"content":[{"text":"{\"behavior\":\"allow\",\"updatedInput\":{\"command\":\"rm é\"}}","type":"text"}],"isError":false})"));
  EXPECT_EQ(granted.exit_code, 0);
  const std::vector<std::string> requests = bridge.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The forwarded line wraps the tool's arguments next to the token, with sorted keys and one LF.
  // The JSON-RPC id is not part of it.
  EXPECT_EQ(requests[0], R"({"arguments":{"input":{"command":"ls"},"tool_name":"Bash"},"token":")" +
                             kToken + "\"}\n");
  // The repeated command reaches the bridge with the same last value that updatedInput returned,
  // so what is approved and what is run cannot differ. The é travels as UTF-8, not as an escape.
  EXPECT_EQ(requests[2],
            R"({"arguments":{"input":{"command":"rm é"},"tool_name":"Bash"},"token":")" + kToken +
                "\"}\n");
}

TEST(PermissionMcpE2e, EveryReplyButABooleanTrueIsADenial) {
  bridges_test::ApprovalBridgeStub bridge;
  // Covers the wrong value, the wrong type, the wrong member name, a reply that is no object, text
  // that is not JSON, and a close without data. Each must lead to the same denial and exit code 0,
  // so the agent can go on.
  const std::string replies[] = {
      "{\"granted\":false}\n",
      "{\"granted\":\"true\"}\n",
      "{\"granted\":1}\n",
      "{\"other\":true}\n",
      "[true]\n",
      "granted\n",
      "",  // closed without a word
  };
  for (const std::string& reply : replies) {
    SCOPED_TRACE(reply);
    bridge.set_reply(reply);
    const testing::ProcessResult result =
        run_mcp(bridge.address(), call("1", R"({"tool_name":"Bash","input":{}})"));
    EXPECT_EQ(result.stdout_text, result_line("1", kDeny));
    EXPECT_EQ(result.exit_code, 0);
  }
  // Extra members are ignored, and the end of the stream ends the line.
  bridge.set_reply("{\"note\":1,\"granted\":true}");
  const testing::ProcessResult result =
      run_mcp(bridge.address(), call("1", R"({"tool_name":"Bash","input":{}})"));
  // Looking for the word is enough here, because the denial text does not contain "allow".
  EXPECT_NE(result.stdout_text.find("allow"), std::string::npos);
}

TEST(PermissionMcpE2e, DeniesWhenNoBridgeListens) {
  // A port that was just free: nothing listens on it.
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM, 0));
  // The port stays zero, which lets the kernel choose a free one at bind; getsockname then reads
  // back which port that was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string where = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // Closed before the server starts, so that its connection attempt is refused at once.
  probe.reset();

  const testing::ProcessResult result =
      run_mcp(where, call("1", R"({"tool_name":"Bash","input":{}})"));
  // Answered without waiting for a reply that cannot come.
  EXPECT_FALSE(result.timed_out);
  // A bridge that cannot be reached counts as a denial, not as a failure of the server, so the
  // call is still answered and the exit code is 0.
  EXPECT_EQ(result.stdout_text, result_line("1", kDeny));
  EXPECT_EQ(result.exit_code, 0);
}

TEST(PermissionMcpE2e, RefusesBadArgumentsSilently) {
  bridges_test::ApprovalBridgeStub bridge;
  struct Case {
    std::string address;
    std::string token;
    int exit;
  };
  // The first three addresses pass although no stub is there, because a ping does not need the
  // bridge. The refused ones are the unspecified address, an IPv4-mapped one, a host name, a
  // missing port, a port above 65535, IPv6 without brackets and an address outside loopback. The
  // last four pair a good address with a bad token.
  const Case cases[] = {
      {"127.0.0.2:5000", kToken, 0},
      {"[::1]:5000", kToken, 0},
      {"127.0.0.1:0", kToken, 0},
      {"0.0.0.0:5000", kToken, 1},
      {"[::ffff:127.0.0.1]:5000", kToken, 1},
      {"localhost:5000", kToken, 1},
      {"127.0.0.1", kToken, 1},
      {"127.0.0.1:65536", kToken, 1},
      {"::1:5000", kToken, 1},
      {"10.0.0.1:5000", kToken, 1},
      {bridge.address(), kToken.substr(1), 1},
      {bridge.address(), kToken + "a", 1},
      {bridge.address(), "g" + kToken.substr(1), 1},
      {bridge.address(), "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " " + c.token);
    const testing::ProcessResult result = run_mcp(c.address,
                                                  R"({"id":1,"method":"ping"})"
                                                  "\n",
                                                  c.token);
    EXPECT_EQ(result.exit_code, c.exit);
    EXPECT_EQ(result.stderr_text, "");
    // A refused start leaves the waiting ping unanswered, and the exit code is the one sign of it.
    EXPECT_EQ(result.stdout_text, c.exit == 0 ? result_line("1", "{}") : "");
  }
}

TEST(PermissionMcpE2e, BoundsEachInputLineAtOneMebibyte) {
  bridges_test::ApprovalBridgeStub bridge;
  std::string line = R"({"id":1,"method":"ping"})";
  // Spaces after the object are valid JSON white space, so the line grows without changing its
  // meaning. With its LF it has exactly kLineLimit bytes, which shows that the LF counts towards
  // the limit.
  line.resize(kLineLimit - 1, ' ');
  const testing::ProcessResult fits = run_mcp(bridge.address(), line + "\n");
  EXPECT_EQ(fits.stdout_text, result_line("1", "{}"));
  EXPECT_EQ(fits.exit_code, 0);

  line.push_back(' ');
  const testing::ProcessResult over =
      run_mcp(bridge.address(), R"({"id":0,"method":"ping"})"
                                "\n" +
                                    line + "\n" + R"({"id":2,"method":"ping"})" + "\n");
  // The ping before the long line is answered, the one after it is not: an oversized line ends the
  // process with code 1 instead of being skipped.
  EXPECT_EQ(over.stdout_text, result_line("0", "{}"));
  EXPECT_EQ(over.stderr_text, "");
  EXPECT_EQ(over.exit_code, 1);
}

TEST(PermissionMcpE2e, SendsAnApprovalRequestOfUpToOneMebibyte) {
  bridges_test::ApprovalBridgeStub bridge;
  const std::string frame_head = R"({"arguments":{"input":{"p":")";
  const std::string frame_tail = R"("},"tool_name":"Bash"},"token":")" + kToken + "\"}";
  // The fixed parts of the forwarded frame take 28 and 98 bytes, 126 together, and the padding
  // fills the rest up to the limit. The incoming call line needs 125 bytes around the same
  // padding, LF included, so even one byte more of padding stays within the input limit and it is
  // the outgoing limit that decides.
  const std::size_t padding = kLineLimit - frame_head.size() - frame_tail.size();

  // Exactly the limit: sent, but the bridge refuses the line with its LF.
  const std::string at_limit =
      R"({"tool_name":"Bash","input":{"p":")" + std::string(padding, 'x') + "\"}}";
  const testing::ProcessResult sent = run_mcp(bridge.address(), call("1", at_limit));
  EXPECT_EQ(sent.stdout_text, result_line("1", kDeny));
  ASSERT_EQ(bridge.requests().size(), 1u);
  // The frame itself has kLineLimit bytes and the LF adds one.
  EXPECT_EQ(bridge.requests()[0].size(), kLineLimit + 1);

  // One byte more is never sent.
  const std::string over =
      R"({"tool_name":"Bash","input":{"p":")" + std::string(padding + 1, 'x') + "\"}}";
  const testing::ProcessResult kept = run_mcp(bridge.address(), call("2", over));
  EXPECT_EQ(kept.stdout_text, result_line("2", kDeny));
  ASSERT_EQ(bridge.requests().size(), 2u);
  // The second record exists but is empty, so not even a part of the oversized frame went out.
  EXPECT_EQ(bridge.requests()[1], "");
}

// Waits (within the tests' patience) for one line on the descriptor; what arrived otherwise.
std::string read_line_within(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  while (text.find('\n') == std::string::npos) {
    // Rounded up, so that a remainder of 0.4 ms becomes 1 ms and not a zero that would end the
    // wait early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    // The check for a used-up deadline must come before poll, which takes a negative time-out as
    // an endless wait.
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// The server started from the configuration the runner writes, as the agent starts it.
TEST(PermissionMcpE2e, TheTokenTravelsOnlyInThePrivateConfigurationAndEnvironment) {
  sandbox::PreparedWorkspace workspace;
  auto bridge = providers::adapter::PermissionBridgeRuntime::start(workspace, "exec-1");
  ASSERT_TRUE(bridge);
  const std::string token = bridge->server().token;
  const auto path = bridge->write_mcp_config(dravon::testing::dravon_program_path());
  ASSERT_TRUE(path);
  struct stat info {};
  ASSERT_EQ(::stat(path->c_str(), &info), 0);
  // The mask takes in the set-id and sticky bits too, so the mode must be exactly read and write
  // for the owner.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());

  const auto text = read_file(*path, 1 << 20);
  ASSERT_TRUE(text);
  const auto config = json::parse(*text);
  ASSERT_TRUE(config);
  // Command, arguments and environment are all taken from the file, so a mistake in what was
  // written shows up as a server that does not start or does not reach the bridge.
  const nlohmann::json& server = (*config)["mcpServers"]["dravon_permission"];
  ChildCommand command;
  command.program = server["command"].get<std::string>();
  for (const auto& argument : server["args"]) command.arguments.push_back(argument);
  std::vector<std::string> environment;
  for (const auto& [name, value] : server["env"].items()) {
    environment.push_back(name + "=" + value.get<std::string>());
  }
  command.environment = environment;
  command.stdin_mode = Stdio::kPipe;
  command.stdout_mode = Stdio::kPipe;
  auto child = ChildProcess::spawn(command);
  ASSERT_TRUE(child);
  UniqueFd input = child->take_stdin();
  UniqueFd output = child->take_stdout();
  // Standard input stays open after this call, which keeps the server alive and waiting while the
  // processes are examined.
  ASSERT_TRUE(
      write_all(input.get(), call("1", R"({"tool_name":"Bash","input":{"command":"ls"}})")));

  std::vector<providers::adapter::ProviderEvent> events;
  ASSERT_TRUE(testing::eventually([&] {
    auto taken = bridge->take_requests();
    if (taken) events.insert(events.end(), taken->begin(), taken->end());
    return !events.empty();
  }));
  // While the server waits for the decision, no process shows the token in its arguments.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Entries of /proc that are not plain numbers are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const std::string& argument : testing::proc_entries(std::stoi(name), "cmdline")) {
      EXPECT_EQ(argument.find(token), std::string::npos) << "process " << name;
    }
  }
  const auto& approval = std::get<providers::adapter::Approval>(events[0]);
  ASSERT_TRUE(bridge->answer(approval.request_id.value(), true));
  // The raw string keeps its backslashes because the decision is escaped text inside the JSON
  // answer.
  EXPECT_NE(read_line_within(output.get()).find(R"(\"behavior\":\"allow\")"), std::string::npos);
  // Closing the input is what lets the server finish; without it the wait below would not return.
  input.reset();
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code_of(*status), 0);
  bridge->stop();
  EXPECT_FALSE(fs::exists(*path)) << "the configuration goes with the bridge";
}

// The configuration is written only into a temporary folder that is one: a missing TMPDIR is
// named with the system's reason, and nothing is written anywhere else.
TEST(PermissionMcpE2e, AMissingTemporaryFolderIsNamedWhenTheConfigurationCannotBeWritten) {
  const char* saved = ::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::optional<std::string> before =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  // Computed before TMPDIR changes, because temp_directory_path reads that variable. The process
  // id keeps parallel runs apart.
  const fs::path missing =
      fs::temp_directory_path() / ("dravon-missing-" + std::to_string(::getpid()));
  ::setenv("TMPDIR", missing.c_str(), 1);
  sandbox::PreparedWorkspace workspace;
  auto bridge = providers::adapter::PermissionBridgeRuntime::start(workspace, "exec-1");
  ASSERT_TRUE(bridge);
  const auto path = bridge->write_mcp_config(dravon::testing::dravon_program_path());
  // Restored before the result is checked, so that a failing check does not leave the later tests
  // with a missing temporary folder.
  before ? ::setenv("TMPDIR", before->c_str(), 1) : ::unsetenv("TMPDIR");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message, "写入本机审批桥配置失败:临时目录 " + missing.string() +
                                      " 无法使用：No such file or directory");
  EXPECT_FALSE(fs::exists(missing));
  bridge->stop();
}

}  // namespace
}  // namespace dravon::permission_mcp
