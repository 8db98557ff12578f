/*
 * Writes the JSON-RPC scripts that drive the Codex app-server over standard input and turns the
 * lines it prints into provider events. A script opens the connection, starts or resumes a thread,
 * then starts a turn. On the way back, decode parses a line and decode_message picks a decoder by
 * the method name; the decoders read members through a few path helpers that separate optional
 * from required values. No state is kept between messages, so an event depends on its own message
 * alone.
 */
#include "providers/agents/codex.hpp"

#include <utility>

#include "base/utf8.hpp"
#include "providers/agents/compaction.hpp"
#include "providers/agents/decoding_rules.hpp"
#include "providers/text_rules.hpp"

namespace dravon::providers::codex {

namespace {

// The first four are limits handed to compact for JSON shown in events; plain text such as a
// command or a delta is not cut by them. kMaxModelBytes refuses a longer name instead of
// shortening it.
constexpr std::size_t kInputLimit = 4000;
constexpr std::size_t kResultLimit = 7000;
constexpr std::size_t kSleepLimit = 256;
constexpr std::size_t kPermissionsLimit = 800;
constexpr std::size_t kMaxModelBytes = 160;

// Both scripts open the connection alike: the app-server refuses an initialize without the
// client's name.
constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Dravon Runner","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"initialized"})"
    "\n";

// push_back moves the event in; a braced initializer list would copy it, since its elements are
// const.
Events one(ProviderEvent event) {
  std::vector<ProviderEvent> events;
  events.push_back(std::move(event));
  return events;
}

// Joins the event factories that can fail to the decoders' return type: an error passes through,
// an event becomes a list of one.
Events built(std::expected<ProviderEvent, AdapterError> event) {
  if (!event) return std::unexpected(std::move(event.error()));
  return one(std::move(*event));
}

// Gives a list holding one Ignored event, which is not the same as the empty list decode_message
// returns for settings without a model.
Events ignored() { return one(adapter::Ignored{}); }

AdapterError invalid(std::string message) {
  return AdapterError::invalid_output(std::move(message));
}

// Follows the names down through nested objects and returns a pointer into `value`, valid as long
// as that document is unchanged. Null means a step was missing or its parent was no object; a
// member that is present but holds JSON null gives a non-null pointer, so callers still check the
// type.
const json::Json* at(const json::Json& value, Path path) {
  const json::Json* current = &value;
  for (const std::string_view name : path) {
    if (!current->is_object()) return nullptr;
    const auto it = current->find(name);
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current;
}

// The thread id stays a placeholder on resume as well as on start. The prompt is escaped for
// scripts, so one that spells out a placeholder is not filled in by mistake.
std::string turn_start_line(std::string_view prompt) {
  std::string line =
      R"({"jsonrpc":"2.0","id":3,"method":"turn/start","params":{"threadId":"__DRAVON_SESSION_ID__","input":[{"type":"text","text":")";
  line += adapter::json_escape_in_script(prompt);
  line +=
      R"("}],"approvalPolicy":"on-request","sandboxPolicy":{"type":"workspaceWrite","networkAccess":false}}})"
      "\n";
  return line;
}

// A new object holding whichever of `members` the item has, compacted.
std::string result_object(const json::Json& item, std::initializer_list<std::string_view> members,
                          std::size_t limit) {
  json::Json object = json::Json::object();
  if (item.is_object()) {
    for (const std::string_view name : members) {
      const auto it = item.find(name);
      if (it != item.end()) object[std::string(name)] = *it;
    }
  }
  // The limit covers the whole object, so a long member shares it with the status fields.
  return compact(&object, limit);
}

// An id that is not an unsigned integer counts as none, and the approval is then built without an
// id.
std::optional<std::uint64_t> request_id(const json::Json& message) {
  const json::Json* id = at(message, {"id"});
  return id != nullptr ? json::as_u64(*id) : std::nullopt;
}

std::expected<ProviderEvent, AdapterError> approval(std::string action, std::string target,
                                                    std::optional<std::uint64_t> id) {
  if (id) return adapter::approval_with_id(std::move(action), std::move(target), *id);
  return adapter::approval(std::move(action), std::move(target));
}

// Target: the `first` member as text, else the `second`, else "approval_required".
Events simple_approval(const json::Json& message, const json::Json& params, std::string action,
                       std::string_view first, std::string_view second) {
  // The fallback goes by presence, not content: a first member of "" is found, so the second is
  // not consulted.
  std::optional<std::string> target = optional_string(params, {first});
  if (!target) target = optional_string(params, {second});
  return built(approval(std::move(action), target ? std::move(*target) : "approval_required",
                        request_id(message)));
}

// Permissions are required because they serve twice: as the target when no reason is given, and as
// the option id that carries the grant. Without a request id there is nothing to answer, so the
// option id is left unset.
Events permissions_approval(const json::Json& message, const json::Json& params) {
  const json::Json* permissions = at(params, {"permissions"});
  if (permissions == nullptr) return std::unexpected(invalid("Codex 附加权限请求缺少 permissions"));
  std::optional<std::string> target = optional_string(params, {"reason"});
  // A reason of blanks would tell the user nothing, so the compacted permissions stand in for it.
  if (!target || utf8::trim(*target).empty()) target = compact(permissions, kPermissionsLimit);
  const std::optional<std::uint64_t> id = request_id(message);
  auto event = approval("additional_permissions", std::move(*target), id);
  if (!event) return std::unexpected(std::move(event.error()));
  // The requested permissions go back, whole, in the answer that grants them.
  if (id) std::get<adapter::Approval>(*event).option_id = json::dump_compact(*permissions);
  return one(std::move(*event));
}

// The nested thread.id wins over a flat id.
Events thread_started(const json::Json& params) {
  std::optional<std::string> id = optional_string(params, {"thread", "id"});
  if (!id) id = optional_string(params, {"id"});
  if (!id) return std::unexpected(invalid("事件缺少或无效 thread.id"));
  return built(adapter::started(std::move(*id)));
}

// The code is optional and has a default, but a missing or empty message makes the event itself an
// error.
Events turn_failed(const json::Json& params) {
  std::optional<std::string> code = optional_string(params, {"code"});
  auto message = required_string(params, {"message"});
  if (!message) return std::unexpected(std::move(message.error()));
  return built(decoding_rules::failure(code ? std::move(*code) : "codex_turn_failed", *message));
}

Events error_notification(const json::Json& params) {
  const json::Json* retry = at(params, {"willRetry"});
  // An error that Codex will retry does not end the run, so it must not become a failure. Only a
  // JSON true counts; the string "true" goes on to the failure below.
  if (retry != nullptr && retry->is_boolean() && retry->get<bool>()) return ignored();
  auto message = required_string(params, {"error", "message"});
  if (!message) return std::unexpected(std::move(message.error()));
  return built(decoding_rules::failure("codex_error", *message));
}

// An absent field counts as 0, while one that is present must be valid: -1 is reported as not
// being a non-negative integer, and "5" or null as having the wrong type.
std::expected<std::uint64_t, AdapterError> token_count(const json::Json& last,
                                                       std::string_view name) {
  const json::Json* value = at(last, {name});
  if (value == nullptr) return 0;
  if (const auto count = json::as_u64(*value)) return *count;
  const std::string label = "Codex 用量字段 " + std::string(name);
  if (value->is_number()) return std::unexpected(invalid(label + " 必须是非负整数"));
  return std::unexpected(invalid(label + " 类型无效"));
}

// Takes the input as a result so that call sites can pass required_string or compact directly; a
// missing command surfaces here as the error.
Events tool_call(std::string tool, std::expected<std::string, AdapterError> input) {
  if (!input) return std::unexpected(std::move(input.error()));
  return built(adapter::tool_call(std::move(tool), std::move(*input)));
}

Events tool_result(std::string tool, std::string output) {
  return built(adapter::tool_result(std::move(tool), std::move(output)));
}

}  // namespace

// Neither the model nor the id reaches the command line. The thread is chosen by the script on
// standard input, which is why resume can use the same arguments.
std::vector<std::string> start(std::string_view, std::string_view) {
  return {"app-server", "--listen", "stdio://"};
}

std::vector<std::string> resume(std::string_view model, std::string_view session_id) {
  return start(model, session_id);
}

// The order matters: the thread request (id 2) must follow the handshake (id 1), and the turn (id
// 3) needs the thread's id.
std::string start_input(std::string_view prompt, std::string_view) {
  std::string script(kInitialize);
  script +=
      R"({"jsonrpc":"2.0","id":2,"method":"thread/start","params":{"approvalPolicy":"on-request","sandbox":"workspace-write"}})"
      "\n";
  script += turn_start_line(prompt);
  return script;
}

std::string resume_input(std::string_view thread_id, std::string_view, std::string_view prompt) {
  std::string script(kInitialize);
  script += R"({"jsonrpc":"2.0","id":2,"method":"thread/resume","params":{"threadId":")";
  // The thread id comes from outside the script, so it is escaped like the prompt and cannot end
  // the JSON string early.
  script += adapter::json_escape_in_script(thread_id);
  script += R"(","approvalPolicy":"on-request","sandbox":"workspace-write"}})"
            "\n";
  script += turn_start_line(prompt);
  return script;
}

// Renders scalars as text: true gives "true" and 12 gives "12". Null, arrays, objects and missing
// members give nothing, but an empty string is returned as a value.
std::optional<std::string> optional_string(const json::Json& value, Path path) {
  const json::Json* hit = at(value, path);
  if (hit == nullptr) return std::nullopt;
  if (hit->is_string()) return hit->get<std::string>();
  if (hit->is_boolean()) return std::string(hit->get<bool>() ? "true" : "false");
  if (hit->is_number()) return json::dump_compact(*hit);
  return std::nullopt;
}

namespace {

// The non-empty text at `path`, read in place.
std::expected<std::string_view, AdapterError> required_text_view(const json::Json& value,
                                                                 Path path) {
  // Stricter than optional_string: a number, a boolean or "" is refused. The view points into the
  // document, which must outlive it.
  const json::Json* hit = at(value, path);
  if (hit != nullptr && hit->is_string() && !hit->get_ref<const std::string&>().empty()) {
    return std::string_view(hit->get_ref<const std::string&>());
  }
  // The error names the dotted path, so {"error", "message"} is reported as error.message.
  std::string message = "事件缺少或无效 ";
  bool first = true;
  for (const std::string_view name : path) {
    if (!first) message += '.';
    message += name;
    first = false;
  }
  return std::unexpected(invalid(std::move(message)));
}

}  // namespace

// Copies the text, so the result may outlive the message it came from.
std::expected<std::string, AdapterError> required_string(const json::Json& value, Path path) {
  auto text = required_text_view(value, path);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

// `value` may be null: callers pass what `at` returned without checking that the member exists.
std::string compact(const json::Json* value, std::size_t limit) {
  return compaction::compact(value,
                             {limit, compaction::Marker::kEllipsis, compaction::Strings::kQuoted});
}

// Members the item lacks are left out. Naming one already in the list, as the sleep item does with
// durationMs, just sets the same key again.
std::string compact_item_result(const json::Json& item, std::string_view member) {
  return result_object(item, {"status", "success", "durationMs", member}, kResultLimit);
}

std::string command_result(const json::Json& item) {
  return result_object(item, {"status", "exitCode", "durationMs", "aggregatedOutput"},
                       kResultLimit);
}

// Used for both the call and its result, hence the input limit in both cases.
std::string compact_web_search(const json::Json& item) {
  return result_object(item, {"query", "action"}, kInputLimit);
}

// With server "files" and tool "read" the name is "files/read"; with no server, namespace or tool
// and the prefix "mcp" it is "mcp/unknown".
std::string qualified_tool(const json::Json& item, std::string_view default_prefix) {
  std::optional<std::string> prefix = optional_string(item, {"server"});
  if (!prefix) prefix = optional_string(item, {"namespace"});
  std::optional<std::string> name = optional_string(item, {"tool"});
  std::string tool = prefix ? std::move(*prefix) : std::string(default_prefix);
  tool += '/';
  tool += name ? *name : "unknown";
  return tool;
}

std::expected<ProviderEvent, AdapterError> selected_model(std::string_view model) {
  const std::string_view trimmed = utf8::trim(model);
  // The length is measured in bytes after trimming: 160 pass, 161 do not.
  if (trimmed.empty() || trimmed.size() > kMaxModelBytes || !adapter::free_of_controls(trimmed)) {
    return std::unexpected(invalid("Codex 模型名称无效"));
  }
  return adapter::Model{std::string(trimmed)};
}

// A started item becomes a tool call and a completed one a tool result. Both forms must use the
// same tool name, since no item id goes into the events to link them. A missing item is ignored,
// but an item without a type is an error.
Events decode_item(const json::Json& params, ItemForm form) {
  const json::Json* item_member = at(params, {"item"});
  if (item_member == nullptr) return ignored();
  const json::Json& item = *item_member;
  auto type = required_string(item, {"type"});
  if (!type) return std::unexpected(std::move(type.error()));
  const bool started = form == ItemForm::kStarted;
  const auto member = [&item](std::string_view name) { return at(item, {name}); };
  const auto text_or_empty = [&item](std::string_view name) {
    return optional_string(item, {name}).value_or("");
  };

  if (*type == "commandExecution") {
    if (started) return tool_call("terminal", required_string(item, {"command"}));
    return tool_result("terminal", command_result(item));
  }
  if (*type == "fileChange") {
    if (started) return tool_call("apply_patch", compact(member("changes"), kInputLimit));
    return tool_result("apply_patch", compact_item_result(item, "changes"));
  }
  if (*type == "mcpToolCall") {
    std::string tool = qualified_tool(item, "mcp");
    if (started) return tool_call(std::move(tool), compact(member("arguments"), kInputLimit));
    // An error message takes the place of the result and is passed on uncut. If error is null or
    // has no text message, the result is shown.
    const json::Json* error = at(item, {"error", "message"});
    if (error != nullptr && error->is_string())
      return tool_result(std::move(tool), error->get<std::string>());
    return tool_result(std::move(tool), compact(member("result"), kResultLimit));
  }
  if (*type == "dynamicToolCall") {
    std::string tool = qualified_tool(item, "tool");
    if (started) return tool_call(std::move(tool), compact(member("arguments"), kInputLimit));
    return tool_result(std::move(tool), compact_item_result(item, "contentItems"));
  }
  if (*type == "webSearch") {
    if (started) return tool_call("web_search", compact_web_search(item));
    return tool_result("web_search", compact_web_search(item));
  }
  if (*type == "imageView") {
    if (started) return tool_call("view_image", text_or_empty("path"));
    return tool_result("view_image", compact_item_result(item, "path"));
  }
  if (*type == "imageGeneration") {
    if (started) return tool_call("image_generation", text_or_empty("revisedPrompt"));
    return tool_result("image_generation", compact_item_result(item, "result"));
  }
  if (*type == "sleep") {
    if (started) return tool_call("wait", compact(member("durationMs"), kSleepLimit));
    return tool_result("wait", compact_item_result(item, "durationMs"));
  }
  if (*type == "collabAgentToolCall") {
    std::string tool = "collaboration/" + optional_string(item, {"tool"}).value_or("agent");
    // A completed call shows the agents' states. A started one shows the prompt or, without one,
    // the ids of the threads it addresses.
    if (!started) return tool_result(std::move(tool), compact_item_result(item, "agentsStates"));
    std::optional<std::string> prompt = optional_string(item, {"prompt"});
    if (!prompt) prompt = compact(member("receiverThreadIds"), kInputLimit);
    return tool_call(std::move(tool), std::move(*prompt));
  }
  if (*type == "plan") {
    // The text is read at completion, where it is required; the start shows nothing.
    if (started) return ignored();
    auto text = required_string(item, {"text"});
    if (!text) return std::unexpected(std::move(text.error()));
    return one(adapter::plan(std::move(*text)));
  }
  // Agent messages arrive as deltas, reasoning as summary deltas; nothing else is shown.
  return ignored();
}

// Builds one text from the explanation and a line per step: a step "Build" without a status reads
// "- [pending] Build". Steps without a name are skipped.
Events decode_plan(const json::Json& params) {
  std::string text;
  std::size_t lines = 0;
  const auto add = [&text, &lines](std::string_view line) {
    // Puts the line feed before each line but the first, so the text does not end in one.
    if (lines++ > 0) text += '\n';
    text += line;
  };
  const std::optional<std::string> explanation = optional_string(params, {"explanation"});
  if (explanation && !utf8::trim(*explanation).empty()) add(*explanation);
  if (const json::Json* steps = at(params, {"plan"}); steps != nullptr && steps->is_array()) {
    for (const json::Json& step : *steps) {
      const std::optional<std::string> name = optional_string(step, {"step"});
      if (!name) continue;
      add("- [" + optional_string(step, {"status"}).value_or("pending") + "] " + *name);
    }
  }
  if (lines == 0) return ignored();
  return one(adapter::plan(std::move(text)));
}

Events decode_token_usage(const json::Json& params) {
  const json::Json* last = at(params, {"tokenUsage", "last"});
  if (last == nullptr) return std::unexpected(invalid("Codex 用量通知缺少 tokenUsage.last"));
  adapter::Usage usage;
  // The three counts are read before any is stored, so one bad field gives an error and not a
  // partly filled usage event.
  auto input = token_count(*last, "inputTokens");
  if (!input) return std::unexpected(std::move(input.error()));
  auto output = token_count(*last, "outputTokens");
  if (!output) return std::unexpected(std::move(output.error()));
  auto cached = token_count(*last, "cachedInputTokens");
  if (!cached) return std::unexpected(std::move(cached.error()));
  usage.input_tokens = *input;
  usage.output_tokens = *output;
  usage.cache_read_tokens = *cached;
  return one(std::move(usage));
}

// A missing status counts as completed, and one that is neither completed, failed nor interrupted
// is ignored. An interrupted turn without an error message fails with code
// "codex_turn_interrupted" and text "Codex turn interrupted".
Events decode_turn_completed(const json::Json& params) {
  const std::string status = optional_string(params, {"turn", "status"}).value_or("completed");
  if (status == "completed") return one(adapter::Completed{});
  if (status != "failed" && status != "interrupted") return ignored();
  std::optional<std::string> message = optional_string(params, {"turn", "error", "message"});
  return built(
      decoding_rules::failure("codex_turn_" + status, message ? *message : "Codex turn " + status));
}

Events decode(std::string_view line) {
  // When a member is repeated, its last value counts instead of the line being refused.
  auto parsed = json::parse(line, json::Duplicates::kKeepLast);
  if (!parsed) return std::unexpected(invalid("提供商输出不是有效 JSON"));
  return decode_message(*parsed);
}

// Unknown methods are ignored, so new notifications do no harm, but a message with no method at
// all, as a JSON-RPC response is, gives an error.
Events decode_message(const json::Json& message) {
  auto method = required_text_view(message, {"method"});
  if (!method) return std::unexpected(std::move(method.error()));
  const json::Json* params_member = at(message, {"params"});
  // A message without params is read as its own params, so members at the top level are found too.
  const json::Json& params = params_member != nullptr ? *params_member : message;
  const std::string_view m = *method;

  if (m == "item/agentMessage/delta" || m == "item/reasoning/summaryTextDelta") {
    // An empty delta is an error, not an empty output event.
    auto delta = required_string(params, {"delta"});
    if (!delta) return std::unexpected(std::move(delta.error()));
    if (m == "item/agentMessage/delta") return one(adapter::output(std::move(*delta)));
    return one(adapter::thinking(std::move(*delta)));
  }
  if (m == "item/started") return decode_item(params, ItemForm::kStarted);
  if (m == "item/completed") return decode_item(params, ItemForm::kCompleted);
  if (m == "thread/started") return thread_started(params);
  if (m == "turn/plan/updated") return decode_plan(params);
  if (m == "thread/tokenUsage/updated") return decode_token_usage(params);
  if (m == "thread/settings/updated") {
    std::optional<std::string> model = optional_string(params, {"threadSettings", "model"});
    if (!model) return std::vector<ProviderEvent>{};
    return built(selected_model(*model));
  }
  // Gets the whole message, not params, unlike the decoders around it.
  if (m == "turn/usage") return built(adapter::usage_in(message));
  if (m == "turn/completed") return decode_turn_completed(params);
  if (m == "turn/failed") return turn_failed(params);
  if (m == "error") return error_notification(params);
  // Approvals need the message as well as params, because the request id to answer with stands
  // beside params.
  if (m == "item/commandExecution/requestApproval") {
    return simple_approval(message, params, "command_execution", "command", "reason");
  }
  if (m == "item/fileChange/requestApproval") {
    return simple_approval(message, params, "file_change", "grantRoot", "reason");
  }
  if (m == "item/permissions/requestApproval") return permissions_approval(message, params);
  return ignored();
}

}  // namespace dravon::providers::codex
