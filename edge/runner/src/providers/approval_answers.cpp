/*
 * Writes the JSON replies to agents' approval requests and judges the paths an agent wants to
 * write. The reply functions only build text, without a line feed at the end, and the shape
 * depends on the provider kind. The path functions stand apart from them: one gives a path as text
 * relative to the workspace, the other decides whether a set of writes needs no question. That
 * decision looks at the file system and answers false at the first path that does not pass.
 */
#include "providers/approval_answers.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "providers/approval_rules.hpp"
#include "providers/text_rules.hpp"
#include "sandbox/paths.hpp"

namespace dravon::providers::adapter {

namespace {

namespace fs = std::filesystem;

// The result includes its quotes and escapes, so callers insert it without adding their own.
std::string json_text(std::string_view text) {
  return json::dump_compact(json::Json(std::string(text)));
}

// Compares whole components: "a/../b" is caught, while a file named "a..b" is not.
bool has_parent_component(const fs::path& path) {
  for (const fs::path& part : path) {
    if (part == "..") return true;
  }
  return false;
}

}  // namespace

// `option` changes meaning with the kind: an option id for the first group, JSON text of the
// permissions for `kCodex`, and unused for the others.
std::expected<std::string, AdapterError> approval_answer_line(
    ProviderKind kind, std::uint64_t request_id, std::optional<std::string_view> option,
    bool approved) {
  const std::string id = std::to_string(request_id);
  switch (kind) {
    case ProviderKind::kDvAgent:
    case ProviderKind::kHermes:
    case ProviderKind::kKimi:
    case ProviderKind::kKiroCli:
    case ProviderKind::kOpenClaw:
      // Refusal comes first because it needs no option; an approval has to name the option chosen,
      // so a missing one is an error.
      if (!approved) {
        return R"({"jsonrpc":"2.0","id":)" + id +
               R"(,"result":{"outcome":{"outcome":"cancelled"}}})";
      }
      if (!option) {
        return std::unexpected(AdapterError::execution("ACP 审批请求缺少放行 optionId,无法批准"));
      }
      return R"({"jsonrpc":"2.0","id":)" + id +
             R"(,"result":{"outcome":{"outcome":"selected","optionId":)" + json_text(*option) +
             "}}}";
    case ProviderKind::kCodex: {
      if (!option) {
        return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"decision":")" +
               (approved ? "accept" : "decline") + "\"}}";
      }
      // A refusal sends this object empty and never parses the option, so malformed option text
      // can fail only an approval.
      json::Json permissions = json::Json::object();
      if (approved) {
        auto parsed = json::parse(*option, json::Duplicates::kKeepLast);
        if (!parsed) {
          return std::unexpected(AdapterError::execution("Codex 权限审批上下文不是有效 JSON"));
        }
        permissions = std::move(*parsed);
      }
      return json::dump_compact(
          json::Json{{"id", request_id},
                     {"jsonrpc", "2.0"},
                     {"result", {{"permissions", std::move(permissions)}, {"scope", "turn"}}}});
    }
    case ProviderKind::kCodeBuddy:
      return R"({"type":"permission_response","id":)" + id + R"(,"behavior":")" +
             (approved ? "allow" : "deny") + "\"}";
    case ProviderKind::kGemini:
      return R"({"type":"tool_confirmation_response","id":)" + id + R"(,"outcome":")" +
             (approved ? "proceed_once" : "cancel") + "\"}";
    case ProviderKind::kCopilotCli:
      return R"({"type":"permission.response","id":)" + id + R"(,"approved":)" +
             (approved ? "true" : "false") + "}";
    // An unsupported kind gets an error, so the caller learns that no reply was built. A newly
    // added kind also lands here until it has a case.
    default:
      return std::unexpected(AdapterError::execution("该 provider 尚不支持交互审批回写"));
  }
}

std::string approval_denial_line(std::uint64_t request_id, std::string_view status,
                                 std::string_view reason) {
  const json::Json decision = {{"continueAfterDenial", true},
                               {"reason", std::string(reason)},
                               {"status", std::string(status)}};
  // The doubled braces matter: a list becomes an object only if its elements are pairs led by a
  // string. With single braces, "outcome" and "cancelled" would form an array of two texts.
  return json::dump_compact(json::Json{{"id", request_id},
                                       {"jsonrpc", "2.0"},
                                       {"result",
                                        {{"_meta", {{"dravon", {{"approvalDecision", decision}}}}},
                                         {"outcome", {{"outcome", "cancelled"}}}}}});
}

std::optional<std::string> workspace_relative_path(const fs::path& workspace_dir,
                                                   const fs::path& path) {
  // The lossy conversion lets the control check run on bytes that are not valid UTF-8. Strict
  // validity is tested later, on the relative part alone, since only that part is returned.
  if (path.empty() || !free_of_controls(lossy_utf8(path.native())) ||
      path.native().find('\0') != std::string::npos || has_parent_component(path)) {
    return std::nullopt;
  }
  fs::path relative = path;
  // With workspace "/w", "/w/src/a.cpp" becomes "src/a.cpp", and an absolute path outside gives
  // nullopt. A relative path is taken as already relative to the workspace.
  if (path.is_absolute()) {
    auto stripped = sandbox::paths::strip_components(path, workspace_dir);
    if (!stripped) return std::nullopt;
    relative = std::move(*stripped);
  }
  std::string text = relative.native();
  if (text.empty() || !utf8::is_valid(text)) return std::nullopt;
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// All paths must pass, as the request is approved or questioned as a whole; an empty list proves
// nothing and is refused.
bool can_auto_approve_workspace_write(const fs::path& workspace_dir,
                                      const std::vector<std::string>& paths) {
  if (paths.empty()) return false;
  for (const std::string& text : paths) {
    if (text.empty() || !free_of_controls(text)) return false;
    const fs::path path(text);
    if (has_parent_component(path)) return false;
    const fs::path full = path.is_absolute() ? path : workspace_dir / path;
    const auto relative = sandbox::paths::strip_components(full, workspace_dir);
    // Nothing left after stripping means the path is the workspace directory itself, not a file in
    // it.
    if (!relative || relative->empty()) return false;
    if (is_sensitive_workspace_path(*relative)) return false;
    std::vector<fs::path> names;
    for (const fs::path& part : *relative) {
      if (part.empty() || part == "." || part == "..") return false;
      names.push_back(part);
    }
    fs::path walked = workspace_dir;
    for (std::size_t i = 0; i < names.size(); ++i) {
      walked /= names[i];
      struct stat st {};
      const bool last = i + 1 == names.size();
      // `lstat` does not follow links, so a symbolic link shows up as a link and fails the
      // directory or regular-file test below. Otherwise a link inside the workspace could lead the
      // write elsewhere.
      if (::lstat(walked.c_str(), &st) != 0) {
        // Only the last name may be missing: "src/new.cpp" passes if "src" exists, but is refused
        // if "src" is missing too.
        if (last && errno == ENOENT) break;  // a new file
        return false;
      }
      if (!last && !S_ISDIR(st.st_mode)) return false;
      // A link count of 2 or more means the file has another name, perhaps outside the workspace,
      // and a write would change it there as well.
      if (last && (!S_ISREG(st.st_mode) || st.st_nlink >= 2)) return false;
    }
  }
  return true;
}

}  // namespace dravon::providers::adapter
