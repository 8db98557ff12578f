/*
 * Checks which MCP server records a provider configuration accepts, how accepted ones are written
 * for ACP agents, and how a set of them is reduced to a digest. stdio() and http() build valid
 * records, and each test changes just the fields it is about. The rules are reached through
 * ProviderConfig, as check() shows, while the JSON and the digest are compared with full expected
 * text, so a change in key order or layout fails here.
 */
#include "providers/mcp_servers.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "providers/printers.hpp"
#include "providers/requests.hpp"

namespace dravon::providers::adapter {
namespace {

McpServerConfig stdio(std::string name) {
  McpServerConfig server;
  server.name = std::move(name);
  server.transport = "STDIO";
  server.command = "/usr/local/bin/server";
  server.timeout_ms = 30000;
  return server;
}

// The URL travels in command, the same field that holds the program path for STDIO, so the
// transport decides how that field is judged.
McpServerConfig http(std::string name, std::string url) {
  McpServerConfig server;
  server.name = std::move(name);
  server.transport = "STREAMABLE_HTTP";
  server.command = std::move(url);
  server.timeout_ms = 30000;
  return server;
}

// Gives the error message, or nothing when the servers are accepted. Accepted servers must also
// come back unchanged, so the row with blanks around the name shows that it is kept as written and
// not trimmed.
std::optional<std::string> check(const std::vector<McpServerConfig>& servers) {
  auto made = std::move(*ProviderConfig::create("m", std::nullopt)).with_mcp_servers(servers);
  if (made) {
    EXPECT_EQ(made->mcp_servers, servers);
    return std::nullopt;
  }
  EXPECT_EQ(made.error().kind, AdapterErrorKind::kInvalidConfig);
  return made.error().message;
}

TEST(McpServers, Rules) {
  const std::optional<std::string> ok;
  const std::string bad_command = "MCP 命令或参数无效";
  const std::string bad_env = "MCP 环境变量名无效或在 Windows 上重复";
  // Takes the record by value, so the change stays within the row that asked for it.
  auto with = [](McpServerConfig server, auto change) {
    change(server);
    return std::vector<McpServerConfig>{server};
  };
  struct Case {
    const char* name;
    std::vector<McpServerConfig> servers;
    std::optional<std::string> error;
  };
  std::vector<McpServerConfig> sixty_four, sixty_five;
  for (int i = 0; i < 65; ++i) {
    if (i < 64) sixty_four.push_back(stdio("s" + std::to_string(i)));
    // An empty name has an error of its own; getting the message about the number of servers shows
    // that the count is checked first.
    sixty_five.push_back(
        stdio(i == 0 ? "" : "s" + std::to_string(i)));  // the bad name is never read
  }
  // Limits are tested in pairs, the last value allowed and the first refused: 64 and 65 servers,
  // 80 and 81 name bytes, 128 and 129 arguments, 1000 and 999 ms, 120000 and 120001 ms. Plain http
  // is for loopback hosts; the scheme may be in capitals, but the host must be written
  // "localhost", not "LOCALHOST". Server names that differ in case are two servers, while
  // transport names must match exactly.
  const Case cases[] = {
      {"64 servers", sixty_four, ok},
      {"65 servers", sixty_five, "MCP 数量不能超过 64"},
      {"names differing in case", {stdio("Docs"), stdio("docs")}, ok},
      {"same name twice", {stdio("docs"), stdio("docs")}, "MCP 名称不能重复"},
      {"80-byte name", {stdio(std::string(80, 'n'))}, ok},
      {"81-byte name", {stdio(std::string(81, 'n'))}, "MCP 名称无效"},
      {"blank name", {stdio("  ")}, "MCP 名称无效"},
      {"name with spaces around", {stdio(" docs ")}, ok},
      {"relative STDIO command", with(stdio("a"), [](auto& s) { s.command = "bin/server"; }),
       bad_command},
      {"128 arguments", with(stdio("a"), [](auto& s) { s.args.assign(128, "x"); }), ok},
      {"129 arguments", with(stdio("a"), [](auto& s) { s.args.assign(129, "x"); }), bad_command},
      {"http to localhost with port and path", {http("a", "http://localhost:8080/mcp")}, ok},
      {"HTTP scheme in capitals", {http("a", "HTTP://127.0.0.1/mcp")}, ok},
      {"http to the IPv6 loopback", {http("a", "http://[::1]:9/x")}, ok},
      {"http to another host", {http("a", "http://example.com/mcp")}, bad_command},
      {"http to a capitalised localhost", {http("a", "http://LOCALHOST/mcp")}, bad_command},
      {"https to any host", {http("a", "https://mcp.example.com/v1?x=1")}, ok},
      {"user information", {http("a", "https://u@mcp.example.com")}, bad_command},
      {"fragment", {http("a", "https://mcp.example.com/#x")}, bad_command},
      {"no authority", {http("a", "https:///x")}, bad_command},
      {"arguments to a URL", with(http("a", "https://x.example"), [](auto& s) { s.args = {"x"}; }),
       bad_command},
      {"unknown transport", with(stdio("a"), [](auto& s) { s.transport = "stdio"; }), bad_command},
      {"built-in, SSE",
       with(stdio("a"),
            [](auto& s) {
              // A built-in address is accepted under either transport, so it is not held to the
              // absolute path or URL rules. The name after the scheme must be a known one and no
              // arguments may follow.
              s.transport = "SSE";
              s.command = "builtin-mcp://pdf-mcp-server";
            }),
       ok},
      {"built-in, STDIO",
       with(stdio("a"), [](auto& s) { s.command = "builtin-mcp://pdf-mcp-server"; }), ok},
      {"unknown built-in", with(stdio("a"), [](auto& s) { s.command = "builtin-mcp://pdf"; }),
       bad_command},
      {"built-in with arguments",
       with(stdio("a"),
            [](auto& s) {
              s.command = "builtin-mcp://csv-mcp-server";
              s.args = {"x"};
            }),
       bad_command},
      {"time limit 1000", with(stdio("a"), [](auto& s) { s.timeout_ms = 1000; }), ok},
      {"time limit 120000", with(stdio("a"), [](auto& s) { s.timeout_ms = 120000; }), ok},
      {"time limit 999", with(stdio("a"), [](auto& s) { s.timeout_ms = 999; }), bad_command},
      {"time limit 120001", with(stdio("a"), [](auto& s) { s.timeout_ms = 120001; }), bad_command},
      {"env keys differing in case",
       with(stdio("a"),
            [](auto& s) {
              // Unlike server names, environment names are compared without regard to case, since
              // on Windows these two would be the same variable.
              s.env = {{"TOKEN", "1"}, {"token", "2"}};
            }),
       bad_env},
      {"hyphen without literal headers",
       with(stdio("a"),
            [](auto& s) {
              s.env = {{"X-Key", "1"}};
            }),
       bad_env},
      {"hyphen with literal headers",
       with(stdio("a"),
            [](auto& s) {
              // The same key as in the row before. literal_headers alone makes the hyphen
              // acceptable, because the key is then sent as a header name exactly as written.
              s.env = {{"X-Key", "1"}};
              s.literal_headers = true;
            }),
       ok},
      {"129-byte env name",
       with(stdio("a"),
            [](auto& s) {
              s.env = {{std::string(129, 'K'), "1"}};
            }),
       bad_env},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.servers), c.error);
  }
}

TEST(McpServers, AcpEntries) {
  McpServerConfig local = stdio("files");
  local.args = {"--root", "/w"};
  // Given as B before A, but the expected JSON lists A_KEY first: entries come out sorted by name,
  // whatever order they were added in.
  local.env = {{"B_KEY", "2"}, {"A_KEY", "1"}};
  local.auto_approve = {"read"};
  EXPECT_EQ(json::dump_compact(acp_mcp_server(local)),
            R"({"_meta":{"dravon/autoApprove":["read"],"dravon/timeoutMs":30000},)"
            R"("args":["--root","/w"],"command":"/usr/local/bin/server",)"
            R"("env":[{"name":"A_KEY","value":"1"},{"name":"B_KEY","value":"2"}],"name":"files"})");
  // A remote server is written with type, url and headers in place of command, args and env. Its
  // transport is renamed on the way, SSE to "sse" and STREAMABLE_HTTP to "http".
  McpServerConfig remote = http("docs", "https://mcp.example/v1");
  remote.transport = "SSE";
  // Without literal headers the underscores turn into hyphens, so X_API_KEY is sent as X-API-KEY.
  // Once the flag is set below, the name stays as it is.
  remote.env = {{"X_API_KEY", "k"}};
  remote.allowed_tools = {"search"};
  EXPECT_EQ(json::dump_compact(acp_mcp_server(remote)),
            R"({"_meta":{"dravon/allowedTools":["search"],"dravon/timeoutMs":30000},)"
            R"("headers":[{"name":"X-API-KEY","value":"k"}],"name":"docs","type":"sse",)"
            R"("url":"https://mcp.example/v1"})");
  remote.transport = "STREAMABLE_HTTP";
  remote.literal_headers = true;
  // An empty tool list drops its key from _meta altogether; it is not written as an empty array.
  remote.allowed_tools.clear();
  EXPECT_EQ(json::dump_compact(acp_mcp_server(remote)),
            R"({"_meta":{"dravon/literalHeaders":true,"dravon/timeoutMs":30000},)"
            R"("headers":[{"name":"X_API_KEY","value":"k"}],"name":"docs","type":"http",)"
            R"("url":"https://mcp.example/v1"})");
  EXPECT_EQ(json::dump_compact(acp_mcp_servers({})), "[]");
}

TEST(McpServers, SnapshotDigest) {
  McpServerConfig local = stdio("b-files");
  local.args = {"x"};
  local.env = {{"K", "v"}};
  McpServerConfig remote = http("a-docs", "https://mcp.example");
  // The repeated, unsorted names test that the tool list is treated as a set: the text below
  // counts 2 tools and lists a before z.
  remote.allowed_tools = {"z", "a", "z"};
  remote.literal_headers = true;
  remote.auto_approve = {"a"};
  // Each value is preceded by its length, as in 6:a-docs, and each list by its count, so a value
  // holding a line break cannot pass for another field. Servers are ordered by name. The STDIO
  // server has no transport or timeout line, and its unset options leave no line either. Any
  // change to this text changes every digest.
  const std::string expected_text =
      "dravon.mcp-snapshot.digest.v1\n"
      "server.name=6:a-docs\n"
      "server.transport=15:STREAMABLE_HTTP\n"
      "server.timeoutMs=5:30000\n"
      "server.command=19:https://mcp.example\n"
      "server.args=0\n"
      "server.env=0\n"
      "server.allowedTools=2\n"
      "server.allowedTool=1:a\n"
      "server.allowedTool=1:z\n"
      "server.literalHeaders=4:true\n"
      "server.autoApprove=1\n"
      "server.autoApprovedTool=1:a\n"
      "server.name=7:b-files\n"
      "server.command=21:/usr/local/bin/server\n"
      "server.args=1\n"
      "server.arg=1:x\n"
      "server.env=1\n"
      "server.env.name=1:K\n"
      "server.env.value=1:v\n";
  const std::string digest = *mcp_snapshot_digest({local, remote});
  EXPECT_EQ(digest, digest::sha256_hex(expected_text));
  // The servers are given in the other order; sorting by name makes the digest the same.
  EXPECT_EQ(*mcp_snapshot_digest({remote, local}), digest);
  McpServerConfig slower = local;
  slower.timeout_ms = 60000;
  // The time limit of a STDIO server is not part of the text, so doubling it leaves the digest
  // alone. For the remote server below it is part, and the digest must differ.
  EXPECT_EQ(*mcp_snapshot_digest({remote, slower}), digest);
  McpServerConfig slower_remote = remote;
  slower_remote.timeout_ms = 60000;
  EXPECT_NE(*mcp_snapshot_digest({slower_remote, local}), digest);
  // Names are the sort key and must be unique here too, even when both records are identical.
  EXPECT_EQ(mcp_snapshot_digest({local, local}).error(),
            AdapterError::invalid_config("MCP 名称不能重复"));
  // No servers is a valid set: the digest is then that of the heading line alone.
  EXPECT_EQ(*mcp_snapshot_digest({}), digest::sha256_hex("dravon.mcp-snapshot.digest.v1\n"));
}

}  // namespace
}  // namespace dravon::providers::adapter
