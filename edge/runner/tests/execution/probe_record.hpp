#pragma once

// A provider record for tests of the whole execution road: the fake agent speaks it by writing
// one JSON object per line, {"probe": <kind>, ...}, and the record turns each line into the
// event the framework's builders make of it. The prompt is the agent's last argument; a start
// passes "--probe-start", a resume "--probe-resume <session>"; nothing goes to standard input
// but the opening line that the JSON-RPC agents' launch insists on.
//
//   started {session}                   tool_call {tool, input, paths?}   usage {model, input,
//   text / thinking / plan / progress    tool_result {tool, output}         output, cacheRead,
//     {text}                             approval {action, target,          cacheWrite}
//   outcome {value}: succeeded,            paths?, id?, option?, human?}    completed
//     blocked, partial, failed, ...                                         failed {code, message}

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "providers/events.hpp"
#include "providers/shared_adapter.hpp"

namespace dravon::execution_loop::probe {

using namespace providers::adapter;

inline std::vector<std::string> start_args(std::string_view, std::string_view) {
  return {"--probe-start"};
}
inline std::vector<std::string> resume_args(std::string_view, std::string_view session) {
  return {"--probe-resume", std::string(session)};
}
inline std::string no_start_input(std::string_view, std::string_view) { return {}; }
// The agents driven over JSON-RPC need an opening script; the probe agent never answers it, so
// only its first line is written.
inline std::string acp_opening(std::string_view, std::string_view) {
  return R"({"jsonrpc":"2.0","id":0,"method":"initialize"})"
         "\n"
         R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{}})"
         "\n"
         R"({"jsonrpc":"2.0","id":2,"method":"session/prompt"})";
}
inline std::string codex_opening(std::string_view prompt, std::string_view id) {
  return acp_opening(prompt, id) + "\n" + R"({"jsonrpc":"2.0","id":3,"method":"turn/start"})";
}
inline std::string no_resume_input(std::string_view, std::string_view, std::string_view) {
  return {};
}

inline std::string text_member(const json::Json& line, const char* key) {
  const auto it = line.find(key);
  return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline std::uint64_t count_member(const json::Json& line, const char* key) {
  const auto it = line.find(key);
  return it != line.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

inline std::expected<std::vector<ProviderEvent>, AdapterError> one(
    std::expected<ProviderEvent, AdapterError> event) {
  if (!event) return std::unexpected(std::move(event.error()));
  return std::vector<ProviderEvent>{std::move(*event)};
}

inline DeclaredOutcome outcome_of(std::string_view value) {
  if (value == "succeeded") return DeclaredOutcome::kSucceeded;
  if (value == "blocked") return DeclaredOutcome::kBlocked;
  if (value == "partial") return DeclaredOutcome::kPartial;
  if (value == "failed") return DeclaredOutcome::kFailed;
  return DeclaredOutcome::kUnconfirmed;
}

// A probe line as the parser has read it.
inline std::expected<std::vector<ProviderEvent>, AdapterError> decode_value(
    const json::Json& value) {
  const std::string kind = value.is_object() ? text_member(value, "probe") : "";
  const auto paths = [&]() -> std::optional<std::vector<std::string>> {
    const auto it = value.find("paths");
    if (it == value.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& path : *it) out.push_back(path.is_string() ? path.get<std::string>() : "");
    return out;
  };
  if (kind == "started") return one(started(text_member(value, "session")));
  if (kind == "text") return std::vector<ProviderEvent>{output(text_member(value, "text"))};
  if (kind == "thinking") return std::vector<ProviderEvent>{thinking(text_member(value, "text"))};
  if (kind == "plan") return std::vector<ProviderEvent>{plan(text_member(value, "text"))};
  if (kind == "progress") {
    return std::vector<ProviderEvent>{progress_summary(text_member(value, "text"))};
  }
  if (kind == "tool_call") {
    if (auto listed = paths()) {
      return one(tool_call_with_structured_file_paths(text_member(value, "tool"),
                                                      text_member(value, "input"), *listed));
    }
    return one(tool_call(text_member(value, "tool"), text_member(value, "input")));
  }
  if (kind == "tool_result") {
    return one(tool_result(text_member(value, "tool"), text_member(value, "output")));
  }
  if (kind == "usage") {
    Usage usage{.model = std::nullopt,
                .input_tokens = count_member(value, "input"),
                .output_tokens = count_member(value, "output"),
                .cache_read_tokens = count_member(value, "cacheRead"),
                .cache_write_tokens = count_member(value, "cacheWrite"),
                .cost_micros = 0};
    if (const auto model = text_member(value, "model"); !model.empty()) usage.model = model;
    return std::vector<ProviderEvent>{usage};
  }
  if (kind == "approval") {
    const std::string action = text_member(value, "action");
    const std::string target = text_member(value, "target");
    const auto id = value.find("id");
    if (id == value.end() || !id->is_number_unsigned()) return one(approval(action, target));
    if (const auto option = value.find("option"); option != value.end() && option->is_string()) {
      auto event =
          approval_acp(action, target, id->get<std::uint64_t>(), option->get<std::string>(),
                       paths().value_or(std::vector<std::string>{}));
      // As the ACP decoder marks the requests that need a person's decision.
      if (event && value.value("human", false)) {
        std::get<Approval>(*event).human_approval_required = true;
      }
      return one(std::move(event));
    }
    if (auto listed = paths()) {
      return one(approval_acp(action, target, id->get<std::uint64_t>(), std::nullopt, *listed));
    }
    return one(approval_with_id(action, target, id->get<std::uint64_t>()));
  }
  if (kind == "outcome") {
    return std::vector<ProviderEvent>{TaskOutcome{outcome_of(text_member(value, "value"))}};
  }
  if (kind == "completed") return std::vector<ProviderEvent>{Completed{}};
  if (kind == "failed") {
    return one(failed(text_member(value, "code"), text_member(value, "message")));
  }
  return std::unexpected(AdapterError::invalid_output("探针行无法识别"));
}

inline std::expected<std::vector<ProviderEvent>, AdapterError> decode(std::string_view line) {
  auto parsed = parsed_json(line);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return decode_value(*parsed);
}

// The record of `kind`, named by that kind's executable.
inline SharedAdapter record(ProviderKind kind) {
  SharedAdapter r;
  r.kind = kind;
  r.executable = provider_kind_names(kind).executable;
  r.prompt_argument = std::string_view();
  r.start_args = start_args;
  r.resume_args = resume_args;
  r.start_input = kind == ProviderKind::kCodex ? codex_opening
                  : is_json_rpc_kind(kind)     ? acp_opening
                                               : no_start_input;
  r.resume_input = no_resume_input;
  r.decode = {decode, decode_value};
  r.parse_mode = ParseMode::kJsonLines;
  return r;
}

}  // namespace dravon::execution_loop::probe
