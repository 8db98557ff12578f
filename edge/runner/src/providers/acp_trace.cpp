/*
 * Routes one line of agent output to the decoder that turns it into provider events. decode_line
 * parses the text and decode_message picks a path by method name, or by id when there is no
 * method. Session updates go on to decode_update, which chooses again by the update's kind. Names
 * are compared through tag_is, so the spellings agents use for one name meet in the same branch.
 * Kinds and methods not known here give an Ignored event, while broken JSON or a missing required
 * field gives an error. No state is kept between lines.
 */
#include "providers/acp_trace.hpp"

#include <utility>

namespace dravon::providers::acp_trace {

using json::Json;

namespace {

Events tool_call_events(const Json& body) {
  auto name = tool_name(body);
  if (!name) return std::unexpected(std::move(name.error()));
  std::vector<std::string> paths = acp_structured_file_paths(body);
  // A write must name its files in structured fields; the title or detail text does not make up
  // for missing paths.
  if (is_acp_file_write_tool(*name) && paths.empty()) {
    return invalid("ACP 文件写入缺少结构化路径字段");
  }
  // The name is still needed here, so it is moved into the event only at the end.
  const std::optional<std::string> detail = tool_call_detail(*name, body);
  const std::optional<std::string> title = text_at(body, {"title"});
  std::string input;
  // Title "Run" with detail "ls" gives "Run" and "ls" on two lines; with neither, a fixed text
  // keeps the input from being empty.
  if (title && detail) {
    input = *title + "\n" + *detail;
  } else if (title) {
    input = *title;
  } else if (detail) {
    input = *detail;
  } else {
    input = "已调用工具";
  }
  return one(adapter::tool_call_with_structured_file_paths(std::move(*name), bounded_payload(input),
                                                           std::move(paths)));
}

// Says whether an output may skip the length bound. Cutting such a document could leave invalid
// JSON, so it passes whole, but only from a tool named "mcp__..." and with one of the two known
// schema values. The prefix test comes first and spares other outputs the parse.
bool is_whole_structured_output(std::string_view name, const std::string& output) {
  if (!name.starts_with("mcp__")) return false;
  auto parsed = json::parse(output, json::Duplicates::kKeepLast);
  if (!parsed) return false;
  const Json* schema = member(*parsed, "schema");
  if (schema == nullptr || !schema->is_string()) return false;
  const auto& text = schema->get_ref<const std::string&>();
  return text == "dravon.workflow-receipt.v1" || text == "dravon.system-data.v1";
}

Events tool_result_events(const Json& body) {
  const std::optional<std::string_view> status = text_view_at(body, {"status"});
  // Only a final status makes a result. An update without a status, or with one such as
  // "in_progress", is ignored, so progress reports do not appear as results.
  if (!status ||
      (!tag_is(*status, "completed") && !tag_is(*status, "failed") && !tag_is(*status, "error"))) {
    return ignored();
  }
  auto name = tool_name(body);
  if (!name) return std::unexpected(std::move(name.error()));
  std::optional<std::string> payload =
      tool_payload(body, {"rawOutput", "raw_output", "output", "content"});
  // Without a payload the normalised status stands in as the output.
  std::string output = payload ? std::move(*payload) : "工具执行状态：" + normalize_tag(*status);
  if (!is_whole_structured_output(*name, output)) output = bounded_payload(output);
  return one(adapter::tool_result(std::move(*name), std::move(output)));
}

}  // namespace

Events decode_update(const Json& params, std::string_view failure_code) {
  const Json* inner = member(params, "update");
  const Json& update = inner != nullptr ? *inner : params;
  // The kind as the agent spelled it; its normal form is empty exactly when it is.
  std::string_view kind_text;
  const Json* body = &update;
  if (auto named = text_view_at(update, {"sessionUpdate", "session_update", "type"})) {
    // The view points into `params`, which has to outlive its use; nothing is copied.
    kind_text = *named;
  } else if (update.is_object() && update.size() == 1) {
    // An update may also be wrapped under its kind: {"agentMessageChunk": {...}} makes the key the
    // kind and the inner value the body. A named kind keeps the whole update as the body.
    kind_text = update.begin().key();
    body = &update.begin().value();
  }
  const auto kind_is = [kind_text](std::string_view kind) { return tag_is(kind_text, kind); };

  if (kind_is("agent_message_chunk")) {
    bool summary = false;
    // Only the DV agent's chunks are tested for being a progress summary; for other agents each
    // chunk with public text is plain output.
    if (failure_code == kDvAgentCode) {
      auto is_summary = is_public_progress_summary(*body);
      if (!is_summary) return std::unexpected(std::move(is_summary.error()));
      summary = *is_summary;
    }
    std::optional<std::string> text = public_content_text(*body);
    if (!text) return ignored();
    return one(summary ? adapter::progress_summary(std::move(*text))
                       : adapter::output(std::move(*text)));
  }
  if (kind_is("agent_thought_chunk")) {
    std::optional<std::string> text = public_content_text(*body);
    if (!text) return ignored();
    return one(adapter::thinking(std::move(*text)));
  }
  if (kind_is("plan")) {
    const Json* entries = member(*body, "entries");
    if (entries == nullptr || !entries->is_array()) return ignored();
    std::vector<std::string> lines;
    for (const Json& entry : *entries) {
      // Entries that render to nothing are skipped, and a plan left without lines is ignored and
      // not sent empty.
      if (auto line = render_plan(entry)) lines.push_back(std::move(*line));
    }
    if (lines.empty()) return ignored();
    return one(adapter::plan(join(lines, "\n")));
  }
  if (kind_is("tool_call")) return tool_call_events(*body);
  if (kind_is("tool_call_update")) return tool_result_events(*body);
  // The flag is the difference between these two kinds: turn_end adds Completed even when its
  // counters are all zero.
  if (kind_is("usage_update")) return usage_events(*body, false);
  if (kind_is("turn_end")) return usage_events(*body, true);
  if (kind_is("available_commands_update")) {
    if (failure_code != kOpenClawCode) return ignored();
    // The session id is read from `params`, because it stands beside "update" and not inside it.
    std::optional<std::string> session = text_at(params, {"sessionId", "session_id"});
    if (!session) return ignored();
    return one(adapter::started(std::move(*session)));
  }
  // A bare text counts as output only when no kind was found; an unknown kind goes past this to
  // Ignored.
  if (kind_text.empty()) {
    std::optional<std::string> text = text_at(update, {"text"});
    if (!text) return ignored();
    return one(adapter::output(std::move(*text)));
  }
  return ignored();
}

Events decode_line(std::string_view line, std::string_view failure_code) {
  auto parsed = json::parse(line, json::Duplicates::kKeepLast);
  if (!parsed) return invalid("ACP 输出不是有效 JSON");
  return decode_message(*parsed, failure_code);
}

Events decode_message(const Json& message, std::string_view failure_code) {
  const Json* method = member(message, "method");
  if (method == nullptr) {
    // A message without a method is taken as a response, and only id 3 leads to the prompt answer.
    // A missing or unusable id is an empty optional, which never equals 3.
    if (non_negative(member(message, "id")) == 3U) {
      return decode_prompt_response(message, failure_code);
    }
    return ignored();
  }
  // This test has to come before get_ref, which requires a string.
  if (!method->is_string()) return ignored();
  const std::string_view method_text = method->get_ref<const std::string&>();
  const auto name_is = [method_text](std::string_view name) { return tag_is(method_text, name); };

  const Json* params_member = member(message, "params");
  // Without "params" the message itself is searched, so a sessionId at the top level is found too.
  const Json& params = params_member != nullptr ? *params_member : message;

  if (name_is("session_update") || name_is("session_notification")) {
    return decode_update(params, failure_code);
  }
  if (name_is("session_request_permission")) {
    return decode_permission_request(message, params);
  }
  if (name_is("session_usage")) return usage_events(params, false);
  if (name_is("session_started")) {
    auto session = required_text(params, {"sessionId", "session_id"});
    if (!session) return std::unexpected(std::move(session.error()));
    return one(adapter::started(std::move(*session)));
  }
  if (name_is("session_completed")) return one(ProviderEvent(adapter::Completed{}));
  // An error notice must have a non-empty message; without one the line is invalid output and not
  // a Failed event.
  if (name_is("session_error")) {
    auto text = required_text(params, {"message"});
    if (!text) return std::unexpected(std::move(text.error()));
    return one(adapter::failed(std::string(failure_code), bounded(*text)));
  }
  return ignored();
}

}  // namespace dravon::providers::acp_trace
