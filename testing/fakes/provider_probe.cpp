// provider_probe: drives the provider framework from outside, as a whole process.
//   provider_probe acp-decode CODE   one line per stdin line: the JSON array of the ACP decoder's
//                                    events for that line, or {"error":TEXT}
//   provider_probe redact            the redacted text of all stdin, nothing appended
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "providers/acp_trace.hpp"
#include "providers/redact.hpp"

namespace {

using dravon::json::Json;
namespace adapter = dravon::providers::adapter;

template <typename T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::string_view outcome_word(adapter::DeclaredOutcome outcome) {
  switch (outcome) {
    case adapter::DeclaredOutcome::kSucceeded:
      return "succeeded";
    case adapter::DeclaredOutcome::kBlocked:
      return "blocked";
    case adapter::DeclaredOutcome::kPartial:
      return "partial";
    case adapter::DeclaredOutcome::kFailed:
      return "failed";
    case adapter::DeclaredOutcome::kUnconfirmed:
      break;
  }
  return "unconfirmed";
}

Json event_json(const adapter::ProviderEvent& event) {
  return std::visit(
      [](const auto& e) -> Json {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, adapter::Started>) {
          return {{"type", "Started"}, {"session_id", e.session_id}};
        } else if constexpr (std::is_same_v<E, adapter::Model>) {
          return {{"type", "Model"}, {"model", e.model}};
        } else if constexpr (std::is_same_v<E, adapter::Ignored>) {
          return {{"type", "Ignored"}};
        } else if constexpr (std::is_same_v<E, adapter::Output>) {
          return {{"type", "Output"}, {"text", e.text}};
        } else if constexpr (std::is_same_v<E, adapter::Plan>) {
          return {{"type", "Plan"}, {"text", e.text}};
        } else if constexpr (std::is_same_v<E, adapter::Thinking>) {
          return {{"type", "Thinking"}, {"text", e.text}};
        } else if constexpr (std::is_same_v<E, adapter::ProgressSummary>) {
          return {{"type", "ProgressSummary"}, {"text", e.text}};
        } else if constexpr (std::is_same_v<E, adapter::ToolCall>) {
          return {{"type", "ToolCall"},
                  {"tool", e.tool},
                  {"input", e.input},
                  {"paths", optional_value(e.paths)}};
        } else if constexpr (std::is_same_v<E, adapter::ToolResult>) {
          return {{"type", "ToolResult"}, {"tool", e.tool}, {"output", e.output}};
        } else if constexpr (std::is_same_v<E, adapter::ToolGuardrailCheck>) {
          return {{"type", "ToolGuardrailCheck"},
                  {"tool", e.tool},
                  {"input", e.input},
                  {"paths", e.paths},
                  {"request_id", e.request_id}};
        } else if constexpr (std::is_same_v<E, adapter::Usage>) {
          return {{"type", "Usage"},
                  {"model", optional_value(e.model)},
                  {"input_tokens", e.input_tokens},
                  {"output_tokens", e.output_tokens},
                  {"cache_read_tokens", e.cache_read_tokens},
                  {"cache_write_tokens", e.cache_write_tokens},
                  {"cost_micros", e.cost_micros}};
        } else if constexpr (std::is_same_v<E, adapter::Approval>) {
          return {{"type", "Approval"},
                  {"request_id", optional_value(e.request_id)},
                  {"action", e.action},
                  {"target", e.target},
                  {"paths", e.paths},
                  {"option_id", optional_value(e.option_id)},
                  {"e10_fields", e.e10_fields.value_or(Json(nullptr))},
                  {"fresh_approval_required", e.fresh_approval_required},
                  {"human_approval_required", e.human_approval_required},
                  {"task_scoped", e.task_scoped},
                  {"durable_checkpoint", e.durable_checkpoint}};
        } else if constexpr (std::is_same_v<E, adapter::TaskOutcome>) {
          return {{"type", "TaskOutcome"}, {"outcome", outcome_word(e.outcome)}};
        } else if constexpr (std::is_same_v<E, adapter::Completed>) {
          return {{"type", "Completed"}};
        } else {
          return {{"type", "Failed"}, {"code", e.code}, {"message", e.message}};
        }
      },
      event);
}

int acp_decode(std::string_view code) {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto events = dravon::providers::acp_trace::decode_line(line, code);
    Json out;
    if (events) {
      out = Json::array();
      for (const adapter::ProviderEvent& event : *events) out.push_back(event_json(event));
    } else {
      out = {{"error", events.error().text()}};
    }
    std::cout << dravon::json::dump_compact(out) << '\n';
  }
  return 0;
}

int redact_stdin() {
  const std::string text{std::istreambuf_iterator<char>(std::cin), {}};
  std::cout << adapter::redact(text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "acp-decode" && argc == 3) return acp_decode(argv[2]);
  if (mode == "redact" && argc == 2) return redact_stdin();
  std::cerr << "usage: provider_probe acp-decode CODE | redact\n";
  return 2;
}
