/*
 * Turns an agent's permission request into a single event. A request flagged toolGuardrailCheck in
 * the runner's metadata becomes a ToolGuardrailCheck and must carry a tool name and a numeric id.
 * Any other becomes an Approval, whose action is settled first because the target depends on it.
 * With an id, the Approval also carries the option to answer with and the edited paths, and is
 * then refined from the metadata flags. The refinements append to the target in a fixed order, so
 * their sequence shapes the final text.
 */
#include "providers/acp_permission_request.hpp"

#include <algorithm>
#include <utility>

#include "providers/acp_update_content.hpp"

namespace dravon::providers::acp_trace {

using json::Json;

namespace {

bool meta_flag(const Json& params, std::string_view key) {
  const Json* dravon = dravon_meta(params);
  const Json* flag = dravon == nullptr ? nullptr : member(*dravon, key);
  // Only a JSON boolean true sets a flag; a missing member, the string "true" or the number 1
  // counts as false.
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

const Json* meta_value(const Json& params, std::string_view key) {
  const Json* dravon = dravon_meta(params);
  return dravon == nullptr ? nullptr : member(*dravon, key);
}

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Events guardrail_check(const Json& message, const Json* tool_call) {
  if (tool_call == nullptr) return invalid("缺少工具授权请求");
  auto declared = dravon_tool_name(*tool_call);
  if (!declared) return std::unexpected(std::move(declared.error()));
  // dravon_tool_name can succeed without finding a name. The check has nothing to fall back on, so
  // that is an error here, while permission_request goes on to other sources for its action.
  if (!*declared) return invalid("缺少待授权工具名");
  const std::optional<std::uint64_t> id = non_negative(member(message, "id"));
  if (!id) return invalid("缺少工具授权请求标识");
  adapter::ToolGuardrailCheck check;
  // The detail is built from the declared name before the next line moves that name into the
  // check; swapping the two would read a moved-from string.
  check.input = bounded_payload(tool_call_detail(**declared, *tool_call).value_or(""));
  check.tool = std::move(**declared);
  check.paths = acp_structured_file_paths(*tool_call);
  check.request_id = *id;
  return one(ProviderEvent(std::move(check)));
}

std::optional<std::string> approval_target(const std::string& action, const Json* tool_call,
                                           const Json& params) {
  // For a command the command text itself is the preferred target: action "runCommand" with
  // rawInput {"command": "ls"} gives "ls", even when params has a target. Without a command text
  // the general order below applies.
  if (tool_call != nullptr && tag_is(action, "run_command")) {
    const Json* raw = member(*tool_call, "rawInput");
    if (raw == nullptr) raw = member(*tool_call, "raw_input");
    if (raw != nullptr) {
      if (auto command = text_at(*raw, {"command"})) return command;
    }
  }
  if (auto target = text_at(params, {"target"})) return target;
  if (tool_call != nullptr) return text_at(*tool_call, {"title", "toolCallId"});
  return std::nullopt;
}

Events permission_request(const Json& message, const Json& params, const Json* tool_call) {
  if (meta_flag(params, "toolGuardrailCheck")) return guardrail_check(message, tool_call);

  std::optional<std::string> declared;
  if (tool_call != nullptr) {
    auto name = dravon_tool_name(*tool_call);
    if (!name) return std::unexpected(std::move(name.error()));
    declared = std::move(*name);
  }
  // The first source with a text wins: the request's action, the declared tool name, the tool
  // call's kind, then a fixed word. The action is therefore never empty unless the declared name
  // is.
  std::string action = text_at(params, {"action"})
                           .or_else([&] { return declared; })
                           .or_else([&]() -> std::optional<std::string> {
                             if (tool_call == nullptr) return std::nullopt;
                             return text_at(*tool_call, {"kind"});
                           })
                           .value_or("tool_permission");
  std::string target = approval_target(action, tool_call, params).value_or("approval_required");

  const std::optional<std::uint64_t> id = non_negative(member(message, "id"));
  // Without a usable id the plain approval is returned here, and the options, paths and metadata
  // flags below are not read.
  if (!id) return one(adapter::approval(std::move(action), std::move(target)));

  std::optional<std::string> option = permission_option_id(params, "allow_once");
  std::vector<std::string> paths;
  if (option) {
    // Paths go only with a one-time grant. When the choice falls to allow_always or allow, the
    // list stays empty; when none of the three kinds yields an id, the option stays empty too.
    paths = workspace_edit_paths(params);
  } else {
    option = permission_option_id(params, "allow_always");
    if (!option) option = permission_option_id(params, "allow");
  }
  auto built = adapter::approval_acp(std::move(action), std::move(target), *id, std::move(option),
                                     std::move(paths));
  if (!built) return std::unexpected(std::move(built.error()));
  // A reference into `built`, so the changes below are part of the event returned at the end.
  // std::get throws if the value holds another alternative, so approval_acp has to yield an
  // Approval.
  auto& event = std::get<adapter::Approval>(*built);
  if (meta_flag(params, "freshApprovalRequired")) event.fresh_approval_required = true;
  if (event.action == "e10_api_request") {
    const Json* digest = meta_value(params, "e10RequestDigest");
    // Both the human approval mark and the fields hang on a digest of exactly 64 hex digits. The
    // digest goes on a line of its own before the earlier target.
    if (digest != nullptr && digest->is_string() &&
        is_hex_digest(digest->get_ref<const std::string&>())) {
      event.human_approval_required = true;
      event.target = "e10-request:" + digest->get<std::string>() + "\n" + event.target;
      const Json* fields = meta_value(params, "e10Fields");
      // Fields that are no array, or exceed the byte limit when dumped compactly, are left out
      // while the digest line stays.
      if (fields != nullptr && fields->is_array() &&
          json::dump_compact(*fields).size() <= kMaxE10FieldsBytes) {
        event.e10_fields = *fields;
      }
    }
  }
  if (meta_flag(params, "durableApprovalCheckpoint") && tool_call != nullptr) {
    const std::optional<std::string> call_id = text_at(*tool_call, {"toolCallId"});
    // The id becomes the last line of the target, so a line break inside it would split that line.
    // An id that is missing, broken over lines or longer than the limit leaves the target and the
    // checkpoint mark untouched.
    if (call_id && call_id->find_first_of("\r\n") == std::string::npos &&
        call_id->size() <= kMaxContinuationIdBytes) {
      event.target += "\ncontinuation:" + *call_id;
      event.durable_checkpoint = true;
    }
  }
  return one(std::move(*built));
}

}  // namespace

Events decode_permission_request(const Json& message, const Json& params) {
  return permission_request(message, params, first_present(params, {"toolCall", "tool_call"}));
}

std::vector<std::string> workspace_edit_paths(const Json& params) {
  const Json* tool_call = first_present(params, {"toolCall", "tool_call"});
  if (tool_call == nullptr) return {};
  const std::optional<std::string_view> kind = text_view_at(*tool_call, {"kind"});
  if (!kind || !tag_is(*kind, "edit")) return {};
  if (const Json* raw = first_present(*tool_call, {"rawInput", "raw_input"})) {
    if (auto operation = text_view_at(*raw, {"tool", "name", "action"})) {
      // Normalising first lets "fileDelete" match as "file_delete". A deletion gets no paths even
      // when its kind is "edit".
      const std::string normalized = normalize_tag(*operation);
      if (normalized.find("delete") != std::string::npos ||
          normalized.find("remove") != std::string::npos) {
        return {};
      }
    }
  }
  const Json* content = member(*tool_call, "content");
  if (content == nullptr || !content->is_array()) return {};
  std::vector<std::string> paths;
  for (const Json& element : *content) {
    const std::optional<std::string_view> type = text_view_at(element, {"type"});
    if (!type || !tag_is(*type, "diff")) continue;
    const Json* new_text = first_present(element, {"newText", "new_text"});
    const std::optional<std::string_view> path = text_view_at(element, {"path"});
    // One incomplete diff empties the whole result, so a caller never gets a partial list. An
    // empty new text is accepted, an empty path is not.
    if (new_text == nullptr || !new_text->is_string() || !path) return {};
    // A file with several diffs is listed once, at its first position.
    if (std::ranges::find(paths, *path) == paths.end()) paths.emplace_back(*path);
  }
  return paths;
}

std::optional<std::string> permission_option_id(const Json& params, std::string_view wanted_kind) {
  const Json* options = member(params, "options");
  if (options == nullptr || !options->is_array()) return std::nullopt;
  for (const Json& option : *options) {
    const std::optional<std::string_view> kind = text_view_at(option, {"kind"});
    if (kind && tag_is(*kind, wanted_kind)) {
      // The first option of the kind settles the answer: if it has no non-empty string id, later
      // options of that kind are not tried.
      return text_at(option, {"optionId", "option_id", "id"});
    }
  }
  return std::nullopt;
}

}  // namespace dravon::providers::acp_trace
