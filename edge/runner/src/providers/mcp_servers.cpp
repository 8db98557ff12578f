/*
 * Checks a list of MCP server settings, renders it as the JSON handed to ACP agents, and computes
 * a digest that identifies it. validate_mcp_servers stops at the first bad entry; the rendering
 * functions check nothing themselves and so rely on validated input. mcp_snapshot_digest repeats
 * the checks on duplicate server names and on environment names, because its text is built from
 * both. A server's `command` is a path, a URL or a built-in name depending on the scheme and
 * transport, and its `env` becomes either environment variables or HTTP headers.
 */
#include "providers/mcp_servers.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "base/digest.hpp"
#include "base/proof_headers.hpp"
#include "base/proof_text.hpp"
#include "base/utf8.hpp"
#include "providers/text_rules.hpp"

namespace dravon::providers::adapter {

namespace {

constexpr std::string_view kBuiltinScheme = "builtin-mcp://";
constexpr std::array<std::string_view, 12> kBuiltinServers = {
    "ima-mcp-server",        "pdf-mcp-server",           "csv-mcp-server",
    "excel-mcp-server",      "email-mcp-server",         "notion-mcp-server",
    "gitlab-mcp-server",     "mcp-server-sql-lite",      "filesystem-mcp-server",
    "powerpoint-mcp-server", "mcp-server-markdown-docs", "mcp-server-office-parser"};

AdapterError invalid_command() { return AdapterError::invalid_config("MCP 命令或参数无效"); }
AdapterError invalid_env() {
  return AdapterError::invalid_config("MCP 环境变量名无效或在 Windows 上重复");
}

bool is_transport(std::string_view transport) {
  return transport == "STDIO" || transport == "SSE" || transport == "STREAMABLE_HTTP";
}

bool is_builtin(std::string_view command) {
  if (!command.starts_with(kBuiltinScheme)) return false;
  const std::string_view name = command.substr(kBuiltinScheme.size());
  return std::find(kBuiltinServers.begin(), kBuiltinServers.end(), name) != kBuiltinServers.end();
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An absolute URI with an authority, https to any host or http to a loopback host written as
// "localhost", "127.0.0.1" or "[::1]".
bool acceptable_server_url(std::string_view url) {
  // Refusing "@" anywhere rules out user information before the host, which could make the URL
  // look as if it led elsewhere; it also refuses "@" in a path or query. "#" rules out fragments.
  if (url.find('@') != std::string_view::npos || url.find('#') != std::string_view::npos ||
      !free_of_controls(url)) {
    return false;
  }
  for (const char c : url) {
    // Where char is signed, bytes from 0x80 up are negative, so the comparison needs the unsigned
    // value.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      return false;
    }
  }
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos || separator == 0 || !is_alpha(url[0])) return false;
  const std::string_view scheme = url.substr(0, separator);
  for (const char c : scheme) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = url.substr(separator + 3);
  // The authority ends at the first "/" or "?"; without either, find_first_of returns npos and
  // substr takes all that is left.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.empty()) return false;
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 host holds colons itself, so its port is looked for only after the bracket:
  // "[::1]:8080" splits into "[::1]" and ":8080".
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
    if (!port.empty() && port.front() != ':') return false;
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    if (!std::all_of(port.begin(), port.end(), is_digit)) return false;
  }
  if (host.empty()) return false;
  const std::string lowered_scheme = utf8::ascii_lower(scheme);
  if (lowered_scheme == "https") return true;
  return lowered_scheme == "http" &&
         (host == "localhost" || host == "127.0.0.1" || host == "[::1]");
}

// Names are either variable names, made of letters, digits and "_", or, with `literal_headers`,
// HTTP header names, which may use the wider set of token characters.
bool env_name_ok(std::string_view name, bool literal_headers) {
  if (name.empty()) return false;
  if (!literal_headers) {
    if (name.size() > kMaxMcpEnvNameBytes) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return is_alpha(c) || is_digit(c) || c == '_'; });
  }
  constexpr std::string_view kTokenExtras = "!#$%&'*+.^_`|~-";
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return is_alpha(c) || is_digit(c) || kTokenExtras.find(c) != std::string_view::npos;
  });
}

std::expected<void, AdapterError> check_env(const McpServerConfig& server) {
  std::set<std::string> seen;
  for (const auto& [name, value] : server.env) {
    // Lowering the name makes "Path" and "PATH" collide, as they would on Windows; HTTP header
    // names ignore case too. insert reports false in `second` for a name already seen.
    if (!env_name_ok(name, server.literal_headers) ||
        !seen.insert(utf8::ascii_lower(name)).second) {
      return std::unexpected(invalid_env());
    }
  }
  return {};
}

std::expected<void, AdapterError> check_command(const McpServerConfig& server) {
  // The built-in scheme is tested before the transport because such a command is neither an
  // absolute path nor an http(s) URL and would fail the branches below. It may be combined with
  // each of the three transports but takes no arguments.
  if (server.command.starts_with(kBuiltinScheme)) {
    if (!is_builtin(server.command) || !server.args.empty() || !is_transport(server.transport)) {
      return std::unexpected(invalid_command());
    }
  } else if (server.transport == "STDIO") {
    if (!server.command.starts_with('/') || server.args.size() > kMaxMcpArgs) {
      return std::unexpected(invalid_command());
    }
  } else if (server.transport == "SSE" || server.transport == "STREAMABLE_HTTP") {
    if (!acceptable_server_url(server.command) || !server.args.empty()) {
      return std::unexpected(invalid_command());
    }
  } else {
    return std::unexpected(invalid_command());
  }
  // Both bounds are themselves allowed, and the range holds for built-in, STDIO and URL servers
  // alike.
  if (server.timeout_ms < kMinMcpTimeoutMs || server.timeout_ms > kMaxMcpTimeoutMs) {
    return std::unexpected(invalid_command());
  }
  return {};
}

json::Json name_value_pairs(const std::map<std::string, std::string>& entries, bool as_headers,
                            bool literal) {
  json::Json list = json::Json::array();
  for (const auto& [key, value] : entries) {
    std::string name = key;
    // "X_API_KEY" becomes "X-API-KEY". Names checked as non-literal contain no "-", so two
    // different ones cannot become the same header here. Literal names go out unchanged.
    if (as_headers && !literal) std::replace(name.begin(), name.end(), '_', '-');
    list.push_back(json::Json{{"name", std::move(name)}, {"value", value}});
  }
  return list;
}

void push_count(std::string& text, std::string_view label, std::size_t count) {
  text += label;
  text += '=';
  text += std::to_string(count);
  text += '\n';
}

void push_distinct(std::string& text, std::string_view count_label, std::string_view field,
                   const std::vector<std::string>& tools) {
  // The set sorts the tools and drops repeats, so {"b", "a", "b"} is written as count 2, then "a"
  // and "b". Reordering a tool list therefore leaves the digest as it was.
  const std::set<std::string> distinct(tools.begin(), tools.end());
  push_count(text, count_label, distinct.size());
  for (const std::string& tool : distinct) proof_text::push_field(text, field, tool);
}

}  // namespace

std::expected<void, AdapterError> validate_mcp_servers(
    const std::vector<McpServerConfig>& servers) {
  if (servers.size() > kMaxMcpServers) {
    return std::unexpected(AdapterError::invalid_config("MCP 数量不能超过 64"));
  }
  // The views refer to names inside `servers`, which outlives this set. Names are compared byte
  // for byte, so two that differ only in case are distinct.
  std::set<std::string_view> names;
  for (const McpServerConfig& server : servers) {
    // Trimming serves only to refuse blank names; surrounding spaces in an accepted name are kept
    // and count towards its length.
    if (utf8::trim(server.name).empty() || server.name.size() > kMaxMcpNameBytes ||
        !free_of_controls(server.name)) {
      return std::unexpected(AdapterError::invalid_config("MCP 名称无效"));
    }
    if (!names.insert(server.name).second) {
      return std::unexpected(AdapterError::invalid_config("MCP 名称不能重复"));
    }
    if (auto ok = check_command(server); !ok) return ok;
    if (auto ok = check_env(server); !ok) return ok;
  }
  return {};
}

// Optional settings enter "_meta" only when set, so an absent key means an empty list or false.
json::Json acp_mcp_server(const McpServerConfig& server) {
  json::Json meta = json::Json::object();
  meta["dravon/timeoutMs"] = server.timeout_ms;
  if (!server.auto_approve.empty()) meta["dravon/autoApprove"] = server.auto_approve;
  if (!server.allowed_tools.empty()) meta["dravon/allowedTools"] = server.allowed_tools;
  if (server.literal_headers) meta["dravon/literalHeaders"] = true;
  json::Json entry = json::Json::object();
  entry["_meta"] = std::move(meta);
  entry["name"] = server.name;
  if (server.transport == "STDIO") {
    entry["command"] = server.command;
    entry["args"] = server.args;
    entry["env"] = name_value_pairs(server.env, false, false);
  } else {
    // Any transport other than STDIO and SSE comes out as "http", which is right only because
    // validation admits just STREAMABLE_HTTP besides those two.
    entry["type"] = server.transport == "SSE" ? "sse" : "http";
    entry["url"] = server.command;
    entry["headers"] = name_value_pairs(server.env, true, server.literal_headers);
  }
  return entry;
}

json::Json acp_mcp_servers(const std::vector<McpServerConfig>& servers) {
  json::Json list = json::Json::array();
  for (const McpServerConfig& server : servers) list.push_back(acp_mcp_server(server));
  return list;
}

std::expected<std::string, AdapterError> mcp_snapshot_digest(
    const std::vector<McpServerConfig>& servers) {
  // Pointers are sorted instead of the servers, leaving the caller's list untouched; the digest
  // does not depend on the order in which servers are configured.
  std::vector<const McpServerConfig*> sorted;
  for (const McpServerConfig& server : servers) sorted.push_back(&server);
  std::sort(sorted.begin(), sorted.end(),
            [](const McpServerConfig* a, const McpServerConfig* b) { return a->name < b->name; });
  // After sorting, equal names are neighbours. They must be refused, since std::sort leaves the
  // order of equal elements open and the digest could then vary for the same set.
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1]->name == sorted[i]->name) {
      return std::unexpected(AdapterError::invalid_config("MCP 名称不能重复"));
    }
  }
  // The labels, their order and the conditions below are all part of the hashed text; changing any
  // of them changes digests for unchanged settings.
  std::string text(proof_headers::kMcpSnapshotDigest);
  for (const McpServerConfig* server : sorted) {
    if (auto ok = check_env(*server); !ok) return std::unexpected(ok.error());
    proof_text::push_field(text, "server.name", server->name);
    if (server->transport != "STDIO") {
      proof_text::push_field(text, "server.transport", server->transport);
      proof_text::push_field(text, "server.timeoutMs", std::to_string(server->timeout_ms));
    }
    proof_text::push_field(text, "server.command", server->command);
    // The count marks where the list ends. Arguments keep their order and repeats, unlike the tool
    // lists, because both matter to a command.
    push_count(text, "server.args", server->args.size());
    for (const std::string& arg : server->args) proof_text::push_field(text, "server.arg", arg);
    push_count(text, "server.env", server->env.size());
    for (const auto& [name, value] : server->env) {
      proof_text::push_field(text, "server.env.name", name);
      proof_text::push_field(text, "server.env.value", value);
    }
    // An empty tool list writes nothing at all, whereas empty arguments and environment still
    // write a count of 0.
    if (!server->allowed_tools.empty()) {
      push_distinct(text, "server.allowedTools", "server.allowedTool", server->allowed_tools);
    }
    if (server->literal_headers) proof_text::push_field(text, "server.literalHeaders", "true");
    if (!server->auto_approve.empty()) {
      push_distinct(text, "server.autoApprove", "server.autoApprovedTool", server->auto_approve);
    }
  }
  return digest::sha256_hex(text);
}

}  // namespace dravon::providers::adapter
