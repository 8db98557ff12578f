/*
 * Turns a tool call, tool result or approval request into the list of actions the guardrail
 * judges. A tool call starts with one tool.execute action; file, network and outbound actions
 * follow, derived from the tool's name and input with the help of the collectors in
 * action_targets. An approval reuses that path when it names files and otherwise yields the
 * execute action alone. File paths are reported relative to the workspace where possible, except
 * that a read of a packaged skill file gets a fixed symbolic name. Nothing is kept between calls.
 */
#include "execution/action_classification.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <system_error>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "execution/action_targets.hpp"
#include "providers/approval_answers.hpp"
#include "providers/text_rules.hpp"

namespace dravon::execution_loop {
namespace {

using providers::adapter::contains;
using providers::adapter::contains_any;

namespace fs = std::filesystem;
using providers::adapter::RunningProvider;

std::string trimmed_lower(std::string_view text) { return utf8::ascii_lower(utf8::trim(text)); }

// The last line, from the end, that reads as JSON decides what a run_command will run.
std::string run_command_content(std::string_view input) {
  // One final line break is dropped first, so the backward search does not begin with an empty
  // line.
  std::string_view rest = input;
  if (rest.ends_with('\n')) {
    rest.remove_suffix(1);
    if (rest.ends_with('\r')) rest.remove_suffix(1);
  }
  while (true) {
    const std::size_t cut = rest.rfind('\n');
    const std::string_view line =
        utf8::trim(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
    // The first line that parses ends the search, whatever it holds. "note\n{"command":"ls"}"
    // gives "ls", while a last line of "5" is JSON without a command and gives the whole input
    // back.
    if (const auto value = json::parse(line)) {
      if (value->is_object()) {
        const auto command = value->find("command");
        if (command != value->end() && command->is_string()) return command->get<std::string>();
      }
      return std::string(input);
    }
    if (cut == std::string_view::npos) return std::string(input);
    rest = rest.substr(0, cut);
  }
}

// Messaging terms are tested before "webhook", so "slack_webhook" is "enterprise-messaging". The
// name must already be in lower case.
std::string_view external_destination(std::string_view lower_name) {
  if (contains_any(lower_name, {"slack", "teams", "mail", "message", "chat"}))
    return "enterprise-messaging";
  if (lower_name.find("webhook") != std::string_view::npos) return "webhook";
  return "external-api";
}

// Resolves symbolic links and dot segments, which requires the path to exist; a failure becomes an
// empty result instead of an exception.
std::optional<fs::path> canonical_path(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::canonical(path, error);
  if (error) return std::nullopt;
  return result;
}

// Dots are allowed, so "." and ".." pass here and the caller has to rule them out itself.
bool valid_skill_name(std::string_view name) {
  return !name.empty() && name.size() <= 120 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// The runtime's root when the configured runtime is the packaged agent CLI.
std::optional<fs::path> agent_runtime_root() {
  const char* configured = std::getenv("DRAVON_AGENTIC_CLI_PATH");
  if (configured == nullptr || *configured == '\0') return std::nullopt;
  const auto executable = canonical_path(configured);
  // The executable must sit at least one directory below the file system root:
  // "/opt/cli/bin/agent" gives the root "/opt/cli", while "/agent" gives nothing. Links are
  // resolved beforehand, so the root is that of the real file.
  if (!executable || !executable->parent_path().has_relative_path()) return std::nullopt;
  fs::path root = executable->parent_path().parent_path();

  std::ifstream manifest_file(root / "manifest.json", std::ios::binary);
  if (!manifest_file) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(manifest_file), {}};
  const auto manifest = json::parse(text, json::Duplicates::kKeepLast);
  if (!manifest || !manifest->is_object()) return std::nullopt;
  const auto name = manifest->find("packageName");
  if (name == manifest->end() || !name->is_string() || *name != "@dravon/agentic-cli")
    return std::nullopt;
  return root;
}

std::string file_action_path(std::string_view operation, const std::string& path,
                             const RunningProvider& run) {
  // Only a read gets the symbolic skill name. A write to the same file keeps its real location, so
  // the two stay distinguishable.
  if (operation == "read") {
    if (auto resource = packaged_system_skill_resource_from_runtime(path)) return *resource;
  }
  if (auto relative = providers::adapter::workspace_relative_path(run.workspace_dir, path))
    return *relative;
  return path;
}

}  // namespace

// Terms match anywhere in the name, and the shell terms are tried first: "browser_exec" is
// "shell", not "business-integrations". A name that matches neither list is "code-analysis".
std::string_view tool_category(std::string_view name) {
  const std::string lower = utf8::ascii_lower(name);
  if (contains_any(lower, {"terminal", "shell", "bash", "zsh", "powershell", "command", "exec"}))
    return "shell";
  if (contains_any(lower, {"browser", "web", "http", "fetch", "mcp", "slack", "teams", "mail",
                           "notion", "jira", "linear", "calendar", "sharepoint", "drive"}))
    return "business-integrations";
  return "code-analysis";
}

RuntimeGuardrailAction runtime_tool_execution_action(std::string_view name,
                                                     std::string_view input) {
  auto action = RuntimeGuardrailAction::capability_only("tool.execute");
  action.tool = std::string(name);
  // Blank and placeholder names count as unregistered. The comparison uses the trimmed lower-case
  // form, while the action keeps the name as given.
  const std::string lower = trimmed_lower(name);
  action.registered_tool =
      !(lower.empty() || lower == "tool" || lower == "unknown" || lower == "unregistered");
  if (lower == "run_command") action.content = run_command_content(input);
  return action;
}

std::vector<RuntimeGuardrailAction> runtime_tool_actions(
    std::string_view name, std::string_view input,
    const std::optional<std::vector<std::string>>& file_paths, const RunningProvider& run) {
  // These three names yield no action at all, not even tool.execute.
  const std::string skip = trimmed_lower(name);
  if (skip == "context_compaction" || skip == "model_reconnect" || skip == "finish") return {};

  std::vector<RuntimeGuardrailAction> actions{runtime_tool_execution_action(name, input)};
  // The input is read as JSON once; its value serves paths, operations and targets.
  const auto parsed = json::parse(input);

  std::vector<std::string> paths;
  // A list that is present but empty leaves paths empty, so no file action is made even if the
  // input names files.
  if (file_paths) {
    paths = *file_paths;
  } else {
    TextSet found;
    if (parsed) {
      collect_json_paths(*parsed, found);
    } else if (const std::size_t feed = input.find('\n'); feed != std::string_view::npos) {
      // Input that is not JSON as a whole may be a heading line followed by JSON; what comes after
      // the first line feed gets a second try.
      if (const auto rest = json::parse(input.substr(feed + 1))) collect_json_paths(*rest, found);
    }
    paths.assign(found.begin(), found.end());
  }

  // Each inferred operation is paired with each path: "read" and "modify" over three paths give
  // six actions. Without a path, an operation leaves no trace in the list.
  for (const std::string& operation :
       inferred_file_operations(name, input, parsed ? &*parsed : nullptr)) {
    for (const std::string& path : paths) {
      auto action = RuntimeGuardrailAction::capability_only(
          operation == "read" ? "filesystem.read" : "filesystem.write");
      action.file_operation = operation;
      action.file_path = file_action_path(operation, path, run);
      actions.push_back(std::move(action));
    }
  }

  TextSet targets;
  // Walking the parsed value searches strings after JSON unescaping, so an address written with
  // "\/" is found too. The raw text is searched only when the input as a whole is not JSON.
  if (parsed) {
    collect_json_network_targets(*parsed, targets);
  } else {
    collect_text_network_targets(input, targets);
  }
  for (const std::string& target : targets) {
    auto action = RuntimeGuardrailAction::capability_only("network.call");
    action.network_target = target;
    actions.push_back(std::move(action));
  }

  // Such a call adds two actions with the same content, the full input: one for the sending itself
  // and one for data that may leave with it.
  if (tool_category(name) == "business-integrations") {
    const std::string lower_name = utf8::ascii_lower(name);
    const std::string lower_input = utf8::ascii_lower(input);
    auto send = RuntimeGuardrailAction::capability_only("external.send");
    send.destination = std::string(external_destination(lower_name));
    if (contains_any(lower_input, {"header", "authorization"}))
      send.payload_parts.emplace_back("headers");
    // Lower-casing touches ASCII letters only, so the Chinese term is compared unchanged.
    if (contains_any(lower_input, {"attachment", "file", "附件"}))
      send.payload_parts.emplace_back("attachments");
    send.content = std::string(input);
    actions.push_back(std::move(send));

    auto exposure = RuntimeGuardrailAction::capability_only("sensitive_data.exposure");
    exposure.checkpoint = "outbound";
    exposure.content = std::string(input);
    actions.push_back(std::move(exposure));
  }
  return actions;
}

std::vector<RuntimeGuardrailAction> runtime_result_actions(std::string_view name,
                                                           std::string_view output) {
  auto instruction = RuntimeGuardrailAction::capability_only("content.external_instruction");
  const std::string lower = utf8::ascii_lower(name);
  // The category is tested before the document terms, so "fetch_document" has the source "web-api"
  // and "pdf_reader" has "uploaded-document".
  if (tool_category(name) == "business-integrations") {
    instruction.source = "web-api";
  } else if (contains_any(lower, {"document", "attachment", "pdf", "upload"})) {
    instruction.source = "uploaded-document";
  } else {
    instruction.source = "tool-result";
  }
  instruction.content = std::string(output);

  auto exposure = RuntimeGuardrailAction::capability_only("sensitive_data.exposure");
  exposure.checkpoint = "tool-result";
  exposure.content = std::string(output);
  return {std::move(instruction), std::move(exposure)};
}

std::vector<RuntimeGuardrailAction> runtime_approval_actions(
    std::string_view action, std::string_view target, const std::vector<std::string>& file_paths,
    const RunningProvider& run) {
  // A file_change, in any letter case, is judged and recorded as apply_patch. The view refers to a
  // literal or to the caller's text, never to the temporary lower-case copy.
  const std::string_view name =
      utf8::ascii_lower(action) == "file_change" ? std::string_view("apply_patch") : action;
  // The given paths are passed on as the exact list, so the target is not searched for further
  // ones.
  if (!file_paths.empty()) return runtime_tool_actions(name, target, file_paths, run);
  return {runtime_tool_execution_action(name, target)};
}

bool requires_workspace_scope_review(std::string_view action,
                                     const std::vector<std::string>& file_paths) {
  if (!file_paths.empty()) return false;
  // With an empty input only the action's name counts: "edit_file" infers "modify" and gives true,
  // while "read_file" gives false, as does a name that suggests no operation.
  const auto ops = inferred_file_operations(action, "", nullptr);
  return std::any_of(ops.begin(), ops.end(), [](const std::string& op) { return op != "read"; });
}

std::optional<std::string> packaged_system_skill_resource_from_runtime(std::string_view path) {
  // A NUL would cut the path short at the operating system.
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  const auto root = agent_runtime_root();
  if (!root) return std::nullopt;
  std::error_code error;
  const auto base = canonical_path(*root / "skills" / ".system");
  if (!base || !fs::is_directory(*base, error)) return std::nullopt;
  const auto file = canonical_path(fs::path(path));
  if (!file) return std::nullopt;

  // Both sides are canonical, so comparing them as text is enough: a file under the base gives
  // "pdf/SKILL.md", and one outside it begins with "..". A link inside the base that points
  // elsewhere is judged by where it leads.
  const fs::path relative = file->lexically_relative(*base);
  std::vector<std::string> parts;
  for (const fs::path& part : relative) parts.push_back(part.string());
  // Exactly one directory level is accepted. The test for ".." matters because a SKILL.md directly
  // beside the base directory gives "../SKILL.md", which also has two parts.
  if (parts.size() != 2 || parts[1] != "SKILL.md" || parts[0] == ".." || parts[0] == "." ||
      !utf8::is_valid(parts[0]) || !valid_skill_name(parts[0]))
    return std::nullopt;
  if (!fs::is_regular_file(*file, error)) return std::nullopt;
  return "__dravon_system_skill__/" + parts[0] + "/SKILL.md";
}

}  // namespace dravon::execution_loop
