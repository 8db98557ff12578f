/*
 * Prepares text for the control plane: it cuts by characters, maps a provider's action name to an
 * approval kind, and builds the question shown to a person. The functions keep no state and copy
 * what they return, except for the approval kind, which is a view of a string literal. Prompt and
 * payload are meant to be used in turn, since the fallback form takes its question from the prompt
 * given to it and does not check that it is filled.
 */
#include "control_plane/text.hpp"

#include <array>
#include <utility>

#include "base/utf8.hpp"
#include "control_plane/failure.hpp"

namespace dravon::control_plane {

std::string truncate(std::string_view text, std::size_t max_chars) {
  return std::string(utf8::truncate_chars(text, max_chars));
}

std::string_view approval_action_kind(std::string_view provider_action) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kKinds = {{
      {"edit", "file_change"},
      {"edit_file", "file_change"},
      {"write_file", "file_change"},
      {"file_change", "file_change"},
      {"apply_patch", "file_change"},
      {"delete_file", "file_change"},
      {"execute", "command_execution"},
      {"run_command", "command_execution"},
      {"command_execution", "command_execution"},
      {"network", "network"},
      {"publish", "publish"},
      {"production", "production"},
  }};
  // The table match is exact once spaces and case are gone: " Edit_File " becomes "edit_file" and
  // yields "file_change", while an unlisted name yields "tool".
  const std::string name = utf8::ascii_lower(utf8::trim(provider_action));
  for (const auto& [action, kind] : kKinds) {
    if (name == action) return kind;
  }
  return "tool";
}

std::string normalize_human_request_prompt(std::string_view prompt) {
  const std::string_view trimmed = utf8::trim(prompt);
  if (trimmed.empty()) return "任务需要用户补充信息后才能继续。";
  return truncate(trimmed, 4000);
}

std::string normalize_human_request_payload(std::string_view payload, std::string_view prompt) {
  const std::string_view trimmed = utf8::trim(payload);
  const std::size_t chars = utf8::count_chars(trimmed);
  // The count is taken after trimming, so a blank payload has 0 characters and falls through to
  // the generated form.
  if (chars >= 1 && chars <= 8000 && parse_answer(trimmed)) return std::string(trimmed);

  json::Json question = {
      {"allowCustom", true},
      {"id", "question"},
      {"multiple", false},
      {"options", json::Json::array()},
      {"question", truncate(prompt, 1900)},
      {"required", true},
  };
  const json::Json document = {
      {"questions", json::Json::array({std::move(question)})},
      {"schema", "dravon.execution.human-request.v1"},
  };
  return json::dump_compact(document);
}

bool valid_path_piece(std::string_view piece) {
  // "." and ".." would be folded into the neighbouring pieces by URL normalisation.
  if (piece.empty() || piece == "." || piece == "..") return false;
  std::size_t pos = 0;
  // decode_at moves pos past the character it reads, which is what ends this loop.
  while (pos < piece.size()) {
    const auto c = utf8::decode_at(piece, pos);
    if (!c || utf8::is_control(*c) || utf8::is_white_space(*c)) return false;
    if (*c == U'/' || *c == U'?' || *c == U'#' || *c == U'%') return false;
  }
  return true;
}

}  // namespace dravon::control_plane
