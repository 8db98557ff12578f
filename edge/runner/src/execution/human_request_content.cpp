/*
 * Turns what an agent wrote, or passed to a tool, into a prompt and a compact question form for a
 * person. blocked_human_request_content drives the work for a blocked answer: it takes a waiting
 * tool form if there is one, else has structured_human_request_payload look for JSON in the text,
 * and falls back to default_human_request_form. Each JSON candidate goes through form_of, which
 * has normalize_human_request_question rebuild every question from checked members, so nothing is
 * copied through unchecked. The caller's pending_tool_form is the one piece of outside state
 * changed here. blocked_platform_failure stands apart and is meant to be asked first.
 */
#include "execution/human_request_content.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/utf8.hpp"
#include "execution/action_targets.hpp"
#include "providers/text_rules.hpp"

namespace dravon::execution_loop {
namespace {

using providers::adapter::contains;
using providers::adapter::contains_any;

using json::Json;

constexpr std::size_t kOptionTextChars = 500;
constexpr std::size_t kOptionDescriptionChars = 1000;
constexpr std::size_t kPlaceholderChars = 500;
constexpr std::size_t kTitleChars = 300;
constexpr std::size_t kMaxOptions = 12;
constexpr std::size_t kMaxQuestions = 3;
constexpr std::size_t kMaxQuestionIdChars = 64;

constexpr std::string_view kFence = "```";

// Plain ranges instead of std::isalnum, so the locale has no say and a negative char is no danger;
// bytes from 0x80 up give false whether char is signed or not.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The pointer refers into `object` and lasts only as long as that member does. Null means the key
// is absent; a member holding JSON null still gives a pointer, so callers check the type
// themselves.
const Json* member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A member of another type counts as absent: "true" as a string or the number 1 leaves the
// caller's default in force.
std::optional<bool> boolean_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// The span borrows the array behind the braced key list, which lives until the caller's full
// expression ends. That is long enough for this call, but the span must not be stored.
std::optional<std::string> usable_string(const Json& object,
                                         std::initializer_list<std::string_view> keys,
                                         std::size_t limit) {
  return json_string_field(object, std::span<const std::string_view>(keys.begin(), keys.size()),
                           limit);
}

// Letters, digits, "_", "-" and "." kept, every other character a "-"; dashes stripped from
// both ends; at most 64 characters; nothing unless it begins with a letter or digit.
std::optional<std::string> usable_question_id(std::string_view id) {
  // For example "发布 v1.2" becomes "---v1.2", one dash for each Chinese character and one for the
  // space, and then "v1.2" once the outer dashes are gone.
  const std::string_view trimmed = utf8::trim(id);
  std::string cleaned;
  cleaned.reserve(trimmed.size());
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    const std::size_t start = pos;
    const auto c = utf8::decode_at(trimmed, pos);
    if (!c) {
      // Steps one byte past the start of the bad sequence, wherever the decoder left `pos`, so the
      // loop moves on and each undecodable byte costs one dash.
      pos = start + 1;
      cleaned.push_back('-');
      continue;
    }
    // The range test must come before the cast: U+0141 cut down to a char would be 0x41 and pass
    // for the letter "A".
    const bool kept = *c < 0x80 && (is_ascii_alnum(static_cast<char>(*c)) || *c == U'_' ||
                                    *c == U'-' || *c == U'.');
    cleaned.push_back(kept ? static_cast<char>(*c) : '-');
  }
  const std::size_t first = cleaned.find_first_not_of('-');
  if (first == std::string::npos) return std::nullopt;
  const std::size_t last = cleaned.find_last_not_of('-');
  // Dashes are stripped before the cut, so leading ones do not use up the 64 places. Every
  // character is ASCII by now, so cutting by bytes cannot split one.
  cleaned = cleaned.substr(first, last - first + 1).substr(0, kMaxQuestionIdChars);
  // The string holds at least one character other than a dash here, so front() is valid. It may
  // still be "_" or ".", and "_id" is turned down for that.
  if (!is_ascii_alnum(cleaned.front())) return std::nullopt;
  return cleaned;
}

// An id the form gives is used when it can be cleaned; otherwise the position names the question:
// 0 gives "question", 1 gives "question2", 2 gives "question3".
std::string question_id(const Json& object, std::size_t position) {
  for (const std::string_view key : {"id", "questionId", "key"}) {
    const Json* value = member(object, key);
    if (value == nullptr) continue;
    // The first member present decides, whatever its type.
    if (value->is_string()) {
      if (auto id = usable_question_id(value->get_ref<const std::string&>())) return *id;
    }
    break;
  }
  return position == 0 ? std::string("question") : "question" + std::to_string(position + 1);
}

// Accepts plain strings and objects side by side and brings both to the same shape. Elements
// without a usable label are left out, and a missing or non-array "options" gives an empty array,
// which the caller reads as a free-text question.
Json normalized_options(const Json& object) {
  Json options = Json::array();
  const Json* source = member(object, "options");
  if (source == nullptr || !source->is_array()) return options;
  std::vector<std::string> values;
  for (const Json& element : *source) {
    Json option;
    if (element.is_string()) {
      const std::string_view trimmed = utf8::trim(element.get_ref<const std::string&>());
      if (trimmed.empty()) continue;
      const std::string label = utf8::clip(trimmed, kOptionTextChars);
      option = Json{{"label", label}, {"recommended", false}, {"value", label}};
    } else if (element.is_object()) {
      // The label may come from "value" when nothing better is there, and the value falls back to
      // the label, so {"label":"A"} gives label "A" and value "A".
      auto label = usable_string(element, {"label", "title", "name", "value"}, kOptionTextChars);
      if (!label) continue;
      auto value = usable_string(element, {"value", "id", "key"}, kOptionTextChars);
      option = Json{{"label", *label},
                    {"recommended", boolean_member(element, "recommended").value_or(false)},
                    {"value", value ? std::move(*value) : *label}};
      if (auto description =
              usable_string(element, {"description", "hint"}, kOptionDescriptionChars)) {
        option["description"] = std::move(*description);
      }
    } else {
      continue;
    }
    const std::string& value = option["value"].get_ref<const std::string&>();
    // Duplicates are judged by value, not by label, and the first one wins: two options may share
    // a label as long as their values differ.
    if (std::find(values.begin(), values.end(), value) != values.end()) continue;
    // `value` refers into `option`, so it has to be copied before the next line moves the option
    // away.
    values.push_back(value);
    options.push_back(std::move(option));
    // Counts the options kept, so skipped elements and duplicates do not use up the twelve places.
    if (options.size() == kMaxOptions) break;
  }
  return options;
}

// The first balanced object from the first "{", braces inside JSON strings not counted.
std::optional<std::string_view> first_balanced_object(std::string_view text) {
  // In `x {"a":"}"} y` the scan starts at the first brace with depth 1, passes over the brace
  // inside the string, and returns `{"a":"}"}` at the last one. An object that never closes gives
  // nothing; no later "{" is tried.
  const std::size_t start = text.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t pos = start; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      // The depth drops only on a closing brace, and it cannot go below zero: the scan starts on a
      // "{" and returns as soon as the depth is back at 0.
      return text.substr(start, pos - start + 1);
    }
  }
  return std::nullopt;
}

// The body of a fenced block: after a json tag line when there is one, else the whole piece.
std::string_view fenced_body(std::string_view piece) {
  const std::string_view trimmed = utf8::trim(piece);
  const std::size_t line_end = trimmed.find('\n');
  // A one-line block has no tag line to take off, so it is offered whole.
  if (line_end == std::string_view::npos) return trimmed;
  const std::string tag = utf8::ascii_lower(utf8::trim(trimmed.substr(0, line_end)));
  if (tag == "js" || tag == "json" || tag == "javascript") {
    return utf8::trim(trimmed.substr(line_end + 1));
  }
  return trimmed;
}

// Collects the texts that may be a form, in the order they are tried: the whole text, the body of
// each fenced block, then the first balanced object. Splitting at the fences makes every second
// piece a block body: "a```json\n{}```b" gives "a", "json\n{}" and "b", and only the middle one is
// offered.
std::vector<std::string> form_candidates(std::string_view text) {
  TextSet seen;
  std::vector<std::string> candidates;
  add_json_object_candidate(seen, candidates, text);
  std::size_t piece_start = 0;
  bool odd = false;
  while (true) {
    const std::size_t fence = text.find(kFence, piece_start);
    const std::string_view piece =
        text.substr(piece_start,
                    fence == std::string_view::npos ? std::string_view::npos : fence - piece_start);
    // Done before the end check, so a last block whose closing fence is missing still offers its
    // body.
    if (odd) add_json_object_candidate(seen, candidates, fenced_body(piece));
    if (fence == std::string_view::npos) break;
    piece_start = fence + kFence.size();
    odd = !odd;
  }
  if (const auto object = first_balanced_object(text)) {
    add_json_object_candidate(seen, candidates, *object);
  }
  return candidates;
}

// A "questions" array decides alone, even when it is empty; without one the object itself is read
// as a single question.
std::optional<HumanRequestContent> form_of(const Json& object, std::string_view fallback) {
  Json questions = Json::array();
  const Json* listed = member(object, "questions");
  if (listed != nullptr && listed->is_array()) {
    // Only the first three entries are looked at, and a rejected one is not replaced by a fourth.
    // The index in the source is passed on, so when entry 0 is dropped an entry 1 without an id is
    // still "question2".
    for (std::size_t position = 0; position < std::min(listed->size(), kMaxQuestions); ++position) {
      if (auto question =
              normalize_human_request_question((*listed)[position], fallback, position)) {
        questions.push_back(std::move(*question));
      }
    }
  } else if (auto question = normalize_human_request_question(object, fallback, 0)) {
    questions.push_back(std::move(*question));
  }
  if (questions.empty()) return std::nullopt;
  // Copied out before the questions are moved into the payload below.
  std::string prompt = utf8::clip(questions.front()["question"].get_ref<const std::string&>(),
                                  kHumanRequestPromptChars);
  std::string payload = json::dump_compact(
      Json{{"questions", std::move(questions)}, {"schema", kHumanRequestSchema}});
  // The limit covers the whole serialised form, keys and punctuation included. A form that is too
  // long is refused, not cut, since cut JSON would no longer parse; the search then goes on with
  // the next candidate.
  if (utf8::count_chars(payload) > kHumanRequestPayloadChars) return std::nullopt;
  return HumanRequestContent{.prompt = std::move(prompt), .payload = std::move(payload)};
}

}  // namespace

// The checks run from top to bottom and the first hit wins, so a text naming both a security
// rejection and HTTP 401 is reported as SECURITY_POLICY_REJECTED. Codes are sought in the
// lowercased text, the Chinese phrases in the text as it stands. The views returned point at
// literals and stay valid.
std::optional<BlockedPlatformFailure> blocked_platform_failure(std::string_view text) {
  static constexpr std::string_view kSecurity = "安全策略拒绝了当前动作，无法通过用户补充信息继续";
  const std::string lower = utf8::ascii_lower(text);
  if (contains(lower, "security_policy_rejected") || contains(text, "联网目标属于私网或本机地址") ||
      contains(text, "检查安全策略与网络允许列表")) {
    return BlockedPlatformFailure{"SECURITY_POLICY_REJECTED", kSecurity};
  }
  if (contains(lower, "model_gateway_credential_scope_mismatch") ||
      contains(lower, "credential_scope_mismatch")) {
    return BlockedPlatformFailure{"MODEL_GATEWAY_CREDENTIAL_SCOPE_MISMATCH",
                                  "模型网关任务凭据范围不匹配，无法通过用户补充信息继续"};
  }
  if (contains(lower, "authentication_required") || contains(lower, "http 401") ||
      contains(lower, "unauthorized")) {
    return BlockedPlatformFailure{"AUTHENTICATION_REQUIRED",
                                  "平台认证失败，无法通过用户补充信息继续"};
  }
  return std::nullopt;
}

// The same shape normalize_human_request_question gives a question without options: free text
// allowed, one answer, required.
std::string default_human_request_form(std::string_view question) {
  const Json document{
      {"questions",
       Json::array({Json{{"allowCustom", true},
                         {"id", "question"},
                         {"multiple", false},
                         {"options", Json::array()},
                         {"question", utf8::clip(utf8::trim(question), kHumanRequestPromptChars)},
                         {"required", true}}})},
      {"schema", kHumanRequestSchema}};
  return json::dump_compact(document);
}

BlockedHumanRequest blocked_human_request_content(
    std::string_view text, std::optional<HumanRequestContent>& pending_tool_form) {
  // A tool form is a question by nature, so it is never an intervention, and `text` is not looked
  // at.
  if (pending_tool_form) {
    BlockedHumanRequest taken{.intervention = false, .content = std::move(*pending_tool_form)};
    // Moving the content out leaves the optional engaged; without the reset the next blocked
    // answer would find an emptied form.
    pending_tool_form.reset();
    return taken;
  }
  static constexpr std::array<std::string_view, 19> kInterventionWords = {
      "登录", "登陆", "授权", "绑定", "安装",   "启动",     "打开",    "上传",  "连接",  "配置",
      "凭据", "权限", "手动", "人工", "浏览器", "本机目录", "api key", "token", "secret"};
  const bool intervention = contains_any(utf8::ascii_lower(text), kInterventionWords);
  const std::string_view trimmed = utf8::trim(text);
  std::string prompt;
  if (!trimmed.empty()) {
    prompt = utf8::clip(trimmed, kHumanRequestPromptChars);
  } else if (intervention) {
    prompt = "任务需要用户完成外部操作或人工介入后才能继续，请说明需要完成的动作。";
  } else {
    prompt = "任务需要用户补充信息才能继续，请说明缺少的输入。";
  }
  // The raw text is searched, while the clipped prompt only stands in for a question that has no
  // text of its own.
  if (auto content = structured_human_request_payload(text, prompt)) {
    return BlockedHumanRequest{.intervention = intervention, .content = std::move(*content)};
  }
  // Built before `prompt` is moved into the result, so the question in the form and the prompt
  // agree.
  std::string payload = default_human_request_form(prompt);
  return BlockedHumanRequest{
      .intervention = intervention,
      .content = HumanRequestContent{.prompt = std::move(prompt), .payload = std::move(payload)}};
}

std::optional<HumanRequestContent> structured_human_request_payload(
    std::string_view text, std::string_view fallback_prompt) {
  // A candidate that does not parse, is no object, or yields no question is passed over without an
  // error, as ordinary prose is expected among them.
  for (const std::string& candidate : form_candidates(text)) {
    auto value = json::parse(candidate, json::Duplicates::kKeepLast);
    if (!value || !value->is_object()) continue;
    if (auto content = form_of(*value, fallback_prompt)) return content;
  }
  return std::nullopt;
}

std::optional<Json> normalize_human_request_question(const Json& value,
                                                     std::string_view fallback_prompt,
                                                     std::size_t position) {
  if (!value.is_object()) return std::nullopt;
  std::optional<std::string> text =
      usable_string(value, {"question", "prompt"}, kHumanRequestPromptChars);
  if (!text) {
    // Without text of its own, an object must show at least one member of a question.
    // {"options":["A","B"]} then asks the fallback prompt, while an unrelated {"foo":1} is not
    // taken for a question.
    static constexpr std::array<std::string_view, 9> kQuestionMembers = {
        "question", "prompt",      "options", "allowCustom", "multiple",
        "required", "placeholder", "title",   "header"};
    const bool looks_like_question =
        std::any_of(kQuestionMembers.begin(), kQuestionMembers.end(),
                    [&](std::string_view key) { return value.contains(key); });
    if (!looks_like_question) return std::nullopt;
    text = utf8::clip(utf8::trim(fallback_prompt), kHumanRequestPromptChars);
  }
  // Reached with blank text when the fallback is blank too, as it is for tool calls.
  if (utf8::trim(*text).empty()) return std::nullopt;

  Json options = normalized_options(value);
  // Has to be read before `options` is moved into the question.
  const bool has_options = !options.empty();
  // Without options a person can only answer in free text, so allowCustom is forced to true and
  // multiple to false, whatever the form says.
  Json question{
      {"allowCustom", has_options ? boolean_member(value, "allowCustom").value_or(true) : true},
      {"id", question_id(value, position)},
      {"multiple", has_options && boolean_member(value, "multiple").value_or(false)},
      {"options", std::move(options)},
      {"question", std::move(*text)},
      {"required", boolean_member(value, "required").value_or(true)}};
  if (auto placeholder = usable_string(value, {"placeholder"}, kPlaceholderChars)) {
    question["placeholder"] = std::move(*placeholder);
  }
  if (auto title = usable_string(value, {"title", "header"}, kTitleChars)) {
    question["title"] = std::move(*title);
  }
  return question;
}

std::optional<HumanRequestContent> tool_human_request_content(std::string_view tool_name,
                                                              std::string_view tool_input) {
  if (tool_name != "request_user_input") return std::nullopt;
  // The empty fallback means the tool input must bring its own question text; options alone give
  // no form.
  return structured_human_request_payload(tool_input, {});
}

}  // namespace dravon::execution_loop
