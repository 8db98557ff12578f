/*
 * Decides from the text of a permission prompt, and for attachments from the file system too,
 * whether a request is dangerous, belongs to the task or touches a sensitive name. The task-scoped
 * checks run in stages: the tool must be Bash, the command must start with a literal prefix, the
 * remainder must parse as one or two plain shell words, and the resulting path or id is then
 * tested. Failure at a stage answers false or none, so the request does not count as task-scoped.
 * No state is kept between calls, but the path checks describe the disk only at the moment they
 * run.
 */
#include "providers/approval_rules.hpp"

#include <array>
#include <system_error>
#include <vector>

#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "providers/text_rules.hpp"
#include "sandbox/paths.hpp"

namespace dravon::providers::adapter {

namespace {

namespace fs = std::filesystem;

// Expects text already lowered by the caller, since the patterns are lower-case: "chmod -R 777 /"
// is caught as "chmod -r 777 /". The match is on plain substrings, so a pattern counts wherever it
// stands in the target, even inside a longer command line.
bool has_dangerous_pattern(std::string_view target) {
  if (contains_any(target,
                   {"rm -rf", "rm -fr", "rm --recursive --force", "rm --force --recursive", "sudo ",
                    "mkfs.", "dd if=", ":(){", ":() {", "git reset --hard", "chmod -r 777 /"})) {
    return true;
  }
  // The "f" may stand anywhere in the target, so combined flags such as "git clean -xdf" match
  // without listing every order.
  if (contains(target, "git clean -") && contains(target, "f")) return true;
  // A download alone is not flagged; it takes a pipe into a shell as well, as in "curl host/x |
  // sh".
  if ((contains(target, "curl ") || contains(target, "wget ")) &&
      contains_any(target, {"| sh", "|sh", "| bash", "|bash", "| zsh", "|zsh"})) {
    return true;
  }
  return contains_any(target, {"> /dev/disk", ">/dev/disk", "> /dev/rdisk", ">/dev/rdisk",
                               "> /dev/sda", ">/dev/sda", "> /dev/nvme", ">/dev/nvme"});
}

// The pointer refers into `arguments` and is valid only while that value lives unchanged. A
// "tool_name" that is not a string does not end the search; "toolName" is still tried.
const std::string* tool_name(const json::Json& arguments) {
  if (!arguments.is_object()) return nullptr;
  for (const char* key : {"tool_name", "toolName"}) {
    const auto it = arguments.find(key);
    if (it != arguments.end() && it->is_string()) return &it->get_ref<const std::string&>();
  }
  return nullptr;
}

bool is_bash(const json::Json& arguments) {
  const std::string* name = tool_name(arguments);
  return name != nullptr && *name == "Bash";
}

// The nested "input" object is read first, and the top-level "command" serves when the nested one
// is absent or not a string. The result points into `arguments`, as with tool_name.
const std::string* command_of(const json::Json& arguments) {
  if (!arguments.is_object()) return nullptr;
  const auto input = arguments.find("input");
  if (input != arguments.end() && input->is_object()) {
    const auto command = input->find("command");
    if (command != input->end() && command->is_string()) {
      return &command->get_ref<const std::string&>();
    }
  }
  const auto command = arguments.find("command");
  if (command != arguments.end() && command->is_string()) {
    return &command->get_ref<const std::string&>();
  }
  return nullptr;
}

// The rest of the trimmed command after one of the prefixes.
std::optional<std::string_view> after_prefix(std::string_view command,
                                             std::initializer_list<std::string_view> prefixes) {
  for (const std::string_view prefix : prefixes) {
    if (command.starts_with(prefix)) return command.substr(prefix.size());
  }
  return std::nullopt;
}

// The rest of a Bash prompt's trimmed command after one of the prefixes.
std::optional<std::string_view> trimmed_bash_command_after(
    const json::Json& arguments, std::initializer_list<std::string_view> prefixes) {
  if (!is_bash(arguments)) return std::nullopt;
  const std::string* command = command_of(arguments);
  if (command == nullptr) return std::nullopt;
  // The view returned here points into the command string held by `arguments`, so it must not
  // outlive them.
  return after_prefix(utf8::trim(*command), prefixes);
}

bool dispatch_body_ok(std::string_view body) {
  if (body.size() > kMaxDispatchBodyBytes || utf8::trim(body).empty()) return false;
  // The body stood between single quotes, where bash takes every character literally except the
  // closing quote. A quote inside would end the word early and leave the rest to run as shell
  // text.
  if (contains(body, "'")) return false;
  std::size_t pos = 0;
  // The loop relies on decode_at to move pos past each character; malformed UTF-8 ends it with a
  // refusal.
  while (pos < body.size()) {
    const auto c = utf8::decode_at(body, pos);
    if (!c) return false;
    if (utf8::is_control(*c) && *c != U'\t' && *c != U'\n' && *c != U'\r') return false;
  }
  return contains(body, "mention://agent/");
}

// Every component a plain name: relative, no ".", "..", root or empty name.
std::optional<std::vector<fs::path>> plain_name_components(const fs::path& path) {
  if (path.empty() || path.has_root_path()) return std::nullopt;
  std::vector<fs::path> names;
  for (const fs::path& part : path) {
    // A trailing slash makes the path iterate with an empty last part, so "docs/" is refused here
    // while "docs/a.md" gives two names.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    names.push_back(part);
  }
  if (names.empty()) return std::nullopt;
  return names;
}

// Resolves links in the workspace path itself, so that the walks below start from a real directory
// and compare against the same form. A workspace that does not exist gives none.
std::optional<fs::path> canonical_workspace(const fs::path& workspace) {
  std::error_code ec;
  fs::path canonical = fs::canonical(workspace, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// Characters that would let bash turn one path into other words or other files: expansions
// (brace, glob, tilde, parameter, command), splitting, quoting and redirection. A file named
// "{a.md,--work-item=x}" would otherwise reach the command line as two arguments.
bool has_forbidden_character(std::string_view argument) {
  std::size_t pos = 0;
  while (pos < argument.size()) {
    const auto c = utf8::decode_at(argument, pos);
    if (!c) return true;
    if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F) || utf8::is_white_space(*c)) return true;
    switch (*c) {
      case U'{':
      case U'}':
      case U',':
      case U'(':
      case U')':
      case U'"':
      case U'\'':
      case U'$':
      case U'&':
      case U'*':
      case U';':
      case U'<':
      case U'>':
      case U'?':
      case U'[':
      case U'\\':
      case U']':
      case U'`':
      case U'|':
      case U'~':
        return true;
      default:
        break;
    }
  }
  return false;
}

// Malformed UTF-8 counts as white space, so the caller refuses such a bare word.
bool has_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = utf8::decode_at(text, pos);
    if (!c || utf8::is_white_space(*c)) return true;
  }
  return false;
}

}  // namespace

// The action is matched by substring, so "execute_command" counts as shell-like. Any other action
// gives false without looking at the target. For example "Bash" with "SUDO reboot" is lowered to
// "sudo reboot" and needs approval.
bool task_human_approval_required(std::string_view action, std::string_view target) {
  const std::string lowered_action = utf8::ascii_lower(utf8::trim(action));
  if (!contains_any(lowered_action,
                    {"bash", "command", "exec", "execute", "powershell", "shell", "terminal"})) {
    return false;
  }
  return has_dangerous_pattern(utf8::ascii_lower(utf8::trim(target)));
}

bool is_task_scoped_dispatch_comment(const json::Json& arguments) {
  if (!is_bash(arguments)) return false;
  const std::string* command = command_of(arguments);
  if (command == nullptr) return false;
  // The command is not trimmed here, unlike in the attachment checks, so it must begin exactly
  // with a prefix and end with the closing quote. The variables are compared as unexpanded text.
  const auto rest =
      after_prefix(*command, {R"(dravon comment create "$DRAVON_WORK_ITEM_ID" --body )",
                              R"("$DRAVON_CLI" comment create "$DRAVON_WORK_ITEM_ID" --body )"});
  // The size test keeps a lone quote from serving as both the opening and the closing one.
  if (!rest || rest->size() < 2 || rest->front() != '\'' || rest->back() != '\'') return false;
  return dispatch_body_ok(rest->substr(1, rest->size() - 2));
}

bool is_task_scoped_attachment_upload(const json::Json& arguments, const fs::path& workspace) {
  const auto rest = trimmed_bash_command_after(
      arguments, {R"("$DRAVON_CLI" attachment upload )", R"($DRAVON_CLI attachment upload )"});
  if (!rest) return false;
  const auto path = single_shell_path_argument(*rest);
  return path && workspace_attachment_target_is_safe(workspace, *path);
}

bool is_task_scoped_attachment_download(const json::Json& arguments, const fs::path& workspace) {
  const auto rest = trimmed_bash_command_after(
      arguments, {R"("$DRAVON_CLI" attachment download )", R"($DRAVON_CLI attachment download )"});
  if (!rest) return false;
  constexpr std::string_view kOutput = " --output ";
  // Splits at the first " --output ". A second one stays in the destination, as in "a.txt --output
  // b.txt", and is refused there for its white space.
  const std::size_t split = rest->find(kOutput);
  if (split == std::string_view::npos) return false;
  const auto id = single_shell_path_argument(rest->substr(0, split));
  const auto destination = single_shell_path_argument(rest->substr(split + kOutput.size()));
  return id && destination && task_attachment_id_is_safe(*id) &&
         workspace_attachment_destination_is_safe(workspace, *destination);
}

std::optional<std::string> single_shell_path_argument(std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty()) return std::nullopt;
  std::string_view argument;
  const char first = trimmed.front();
  if (first == '"' || first == '\'') {
    // A single quote character alone would match itself as front and back, hence the minimum of
    // two.
    if (trimmed.size() < 2 || trimmed.back() != first) return std::nullopt;
    argument = trimmed.substr(1, trimmed.size() - 2);
    if (argument.empty() || argument.find(first) != std::string_view::npos) return std::nullopt;
  } else {
    if (has_white_space(trimmed)) return std::nullopt;
    argument = trimmed;
  }
  // Both branches leave a non-empty argument, so front() is valid. Quoted words pass through this
  // test too, so "my file.txt" is refused for its space even inside quotes.
  if (argument.front() == '-' || has_forbidden_character(argument)) return std::nullopt;
  return std::string(argument);
}

bool task_attachment_id_is_safe(std::string_view id) {
  return text_forms::is_uuid(id, text_forms::HexCase::kEitherCase);
}

bool workspace_attachment_target_is_safe(const fs::path& workspace, const fs::path& path) {
  const auto names = plain_name_components(path);
  if (!names) return false;
  const auto root = canonical_workspace(workspace);
  if (!root) return false;
  fs::path walked = *root;
  // Checks each step with symlink_status, which does not follow links. Testing only the full path
  // would miss a linked directory in the middle.
  for (const fs::path& name : *names) {
    walked /= name;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(walked, ec);
    if (ec || !fs::exists(status) || fs::is_symlink(status)) return false;
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(walked, ec);
  if (ec) return false;
  // The error test comes last because the symlink_status call before it sets ec again. A directory
  // fails here, since only a regular file can be uploaded.
  return sandbox::paths::starts_with_components(canonical, *root) &&
         fs::is_regular_file(fs::symlink_status(canonical, ec)) && !ec;
}

bool workspace_attachment_destination_is_safe(const fs::path& workspace, const fs::path& path) {
  const auto names = plain_name_components(path);
  if (!names) return false;
  const auto root = canonical_workspace(workspace);
  if (!root) return false;
  fs::path walked = *root;
  for (std::size_t i = 0; i < names->size(); ++i) {
    walked /= (*names)[i];
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(walked, ec);
    // Must come before the ec test, because a missing entry may also set ec. Missing directories
    // are accepted: for "out/new.txt" with no "out", both steps continue and the path passes.
    if (status.type() == fs::file_type::not_found) continue;
    if (ec || fs::is_symlink(status)) return false;
    if (i + 1 == names->size()) return false;  // the file to write must not exist yet
  }
  return sandbox::paths::starts_with_components(walked, *root);
}

// Compares lowered names, so ".ENV" is caught like ".env". Directory names count at any depth,
// while file names count only as the last part: "a/.git/config" is sensitive,
// "credentials/readme.md" is not.
bool is_sensitive_workspace_path(const fs::path& relative_path) {
  std::vector<std::string> names;
  for (const fs::path& part : relative_path) {
    // Skipping empty parts keeps a trailing slash from hiding the last name: ".env/" is still
    // judged as ".env".
    if (part.empty() || part == "." || part == ".." || part.has_root_path()) continue;
    names.push_back(utf8::ascii_lower(lossy_utf8(part.native())));
  }
  if (names.empty()) return false;
  for (const std::string& name : names) {
    if (name == ".git" || name == ".ssh" || name == ".aws" || name == ".gnupg") return true;
  }
  const std::string& last = names.back();
  return last == ".env" || last.starts_with(".env.") || last == "id_rsa" || last == "id_ed25519" ||
         last == "credentials" || last == "credentials.json" || last.ends_with(".pem") ||
         last.ends_with(".key");
}

}  // namespace dravon::providers::adapter
