/*
 * Turns the JSON of a session update into the strings, path lists and flags that describe it. A
 * tool's name is taken from declared metadata first and from the call's own fields after that,
 * while the detail shown for a call depends on the name passed in. Message and tool texts are
 * flattened by recursion through nested content, and file paths are gathered by walking the tool's
 * input. Absent data gives an empty optional, false or an empty list, whereas malformed declared
 * metadata gives an error.
 */
#include "providers/acp_update_content.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8.hpp"
#include "providers/text_rules.hpp"

namespace dravon::providers::acp_trace {

using json::Json;

namespace {

// A member name in lower case without '-' and '_', when it is short enough to be one of the
// names looked for (none is longer than this); else nothing, which matches none of them.
constexpr std::size_t kMaxReducedKeyBytes = 16;
// The returned view points into `out`, so it holds until that buffer is written again. For example
// "file_path" and "filePath" both give "filepath".
std::optional<std::string_view> reduced_key(std::string_view key,
                                            std::array<char, kMaxReducedKeyBytes>& out) {
  std::size_t size = 0;
  for (const char c : key) {
    if (c == '-' || c == '_') continue;
    // Separators were skipped above and do not count towards the 16 bytes; the check stands before
    // the write so that a longer name cannot overrun the buffer.
    if (size == out.size()) return std::nullopt;
    out[size++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::string_view(out.data(), size);
}

}  // namespace

// Three outcomes are kept apart: no declaration gives an empty optional, a usable one gives the
// name, and a malformed one gives an error. A `_meta` that is not an object counts as no
// declaration, but a `dravon` member that is not an object is an error.
std::expected<std::optional<std::string>, AdapterError> dravon_tool_name(const Json& tool_call) {
  const Json* meta = member(tool_call, "_meta");
  if (meta == nullptr || !meta->is_object()) return std::nullopt;
  const Json* dravon = member(*meta, "dravon");
  if (dravon == nullptr) return std::nullopt;
  if (!dravon->is_object()) return invalid("ACP dravon 工具元数据必须是对象");
  const Json* name = member(*dravon, "toolName");
  if (name == nullptr) return std::nullopt;
  if (!name->is_string()) return invalid("ACP dravon toolName 必须是非空字符串");
  const std::string_view trimmed = utf8::trim(name->get_ref<const std::string&>());
  if (trimmed.empty()) return invalid("ACP dravon toolName 必须是非空字符串");
  // The limit counts characters of the trimmed name, not bytes, and a name that is too long is
  // refused rather than shortened.
  if (utf8::count_chars(trimmed) > kMaxToolNameChars || !adapter::free_of_controls(trimmed)) {
    return invalid("ACP dravon toolName 超过长度限制或包含控制字符");
  }
  return std::string(trimmed);
}

// A malformed declaration fails the whole lookup instead of falling through to `name`, `title` and
// `kind`; the literal "tool" is the last resort.
std::expected<std::string, AdapterError> tool_name(const Json& tool_call) {
  auto declared = dravon_tool_name(tool_call);
  if (!declared) return std::unexpected(std::move(declared.error()));
  if (*declared) return std::move(**declared);
  if (auto name = text_at(tool_call, {"name"})) return bounded_tool_name(*name);
  if (auto title = text_at(tool_call, {"title"})) {
    // Without a colon `find` gives npos and the whole title is kept. "Read file: a.txt" gives
    // "Read file", while ": a.txt" leaves nothing and the search moves on to `kind`.
    const std::string_view before = std::string_view(*title).substr(0, title->find(':'));
    const std::string_view trimmed = utf8::trim(before);
    if (!trimmed.empty()) return bounded_tool_name(trimmed);
  }
  if (auto kind = text_at(tool_call, {"kind"})) return bounded_tool_name(*kind);
  return std::string("tool");
}

// A `content` member, when there is one, is read in place of the value around it. For example
// {"content":[{"text":"a"},{"content":"b"}]} gives "a" and "b" on two lines.
std::optional<std::string> public_content_text(const Json& value) {
  const Json* content = member(value, "content");
  const Json& c = content != nullptr ? *content : value;
  if (c.is_string() && !c.get_ref<const std::string&>().empty()) return c.get<std::string>();
  if (c.is_array()) {
    std::vector<std::string> texts;
    for (const Json& element : c) {
      if (auto text = public_content_text(element)) texts.push_back(std::move(*text));
    }
    if (texts.empty()) return std::nullopt;
    return join(texts, "\n");
  }
  if (c.is_object()) return text_at(c, {"text"});
  // Reached when the content is an empty string or another scalar, so a text beside it can still
  // be used. An array without texts has already returned nothing.
  return text_at(value, {"text"});
}

// Unlike `public_content_text`, an object without readable text is still shown, as compact JSON at
// the end. Numbers, booleans and null give nothing.
std::optional<std::string> display_tool_content(const Json& value) {
  if (value.is_string()) {
    if (value.get_ref<const std::string&>().empty()) return std::nullopt;
    return value.get<std::string>();
  }
  if (value.is_array()) {
    std::vector<std::string> texts;
    for (const Json& element : value) {
      if (auto text = display_tool_content(element)) texts.push_back(std::move(*text));
    }
    if (texts.empty()) return std::nullopt;
    return join(texts, "\n");
  }
  if (!value.is_object()) return std::nullopt;
  if (const Json* content = member(value, "content")) {
    if (auto text = display_tool_content(*content)) return text;
  }
  if (auto text = text_at(value, {"text"})) return text;
  const Json* type = member(value, "type");
  // `content` and `text` have been tried by now, so a diff is reduced to its path only when
  // neither gave a text.
  if (type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "diff") {
    const Json* path = member(value, "path");
    return std::string("文件变更：") +
           (path != nullptr && path->is_string() ? path->get<std::string>() : "未知文件");
  }
  return json::dump_compact(value);
}

// The order of `keys` is the priority. A null member is passed over, but a string ends the search
// even when it is empty.
std::optional<std::string> tool_payload(const Json& value, Keys keys) {
  for (const std::string_view key : keys) {
    const Json* hit = member(value, key);
    if (hit == nullptr || hit->is_null()) continue;
    if (hit->is_string()) return hit->get<std::string>();
    // Structured content may hold nothing to show, and then the next key gets its turn; other
    // structured members are dumped as they are.
    if (key == "content") {
      if (auto text = display_tool_content(*hit)) return text;
      continue;
    }
    return json::dump_compact(*hit);
  }
  return std::nullopt;
}

bool is_acp_file_write_tool(std::string_view tool_name) {
  return tag_is(tool_name, "write_file") || tag_is(tool_name, "replace_in_file");
}

// For a file-writing tool just the path is reported, which keeps the written content out of the
// detail. With no input or no path member the result is {"path":""}, not an empty optional.
std::optional<std::string> tool_call_detail(std::string_view name, const Json& tool_call) {
  if (!is_acp_file_write_tool(name)) {
    return tool_payload(tool_call, {"rawInput", "raw_input", "input", "parameters", "content"});
  }
  std::string path;
  if (const Json* input =
          first_present(tool_call, {"rawInput", "raw_input", "input", "parameters"})) {
    path = text_at(*input, {"path", "filePath", "file_path", "filename", "file", "targetPath",
                            "target_path"})
               .value_or("");
  }
  return json::dump_compact(Json{{"path", path}});
}

// Keys are compared in reduced form at each depth.
// {"edits":[{"file_path":"b"},{"filePath":"a"}],"content":{"path":"c"}} gives a and b: content
// keys are skipped so that data inside a file's text is not taken for a path.
void collect_structured_file_paths(const Json& value, std::set<std::string>& paths) {
  static constexpr std::array<std::string_view, 5> kPathKeys{"path", "file", "filepath", "filename",
                                                             "targetpath"};
  static constexpr std::array<std::string_view, 13> kContentKeys{
      "css",     "diff",    "text",    "code",    "html",       "patch",      "source",
      "content", "replace", "oldtext", "newtext", "javascript", "replacement"};
  if (value.is_array()) {
    for (const Json& element : value) collect_structured_file_paths(element, paths);
    return;
  }
  if (!value.is_object()) return;
  std::array<char, kMaxReducedKeyBytes> buffer{};
  for (const auto& [key, member_value] : value.items()) {
    // The buffer is reused for each key, and a recursive call has its own. A key that is too long
    // becomes the empty view, which is in neither list, so its value is still searched.
    const std::string_view reduced = reduced_key(key, buffer).value_or(std::string_view());
    if (std::ranges::find(kPathKeys, reduced) != kPathKeys.end()) {
      if (member_value.is_string()) {
        const auto& path = member_value.get_ref<const std::string&>();
        // An empty or overlong path, or one with control characters, is dropped silently; the rest
        // of the walk goes on.
        if (!path.empty() && path.size() <= adapter::kMaxStructuredPathBytes &&
            adapter::free_of_controls(path)) {
          paths.insert(path);
        }
      }
      continue;
    }
    if (std::ranges::find(kContentKeys, reduced) != kContentKeys.end()) continue;
    collect_structured_file_paths(member_value, paths);
  }
}

// Going through a set makes the result sorted and free of duplicates, whatever the order in the
// input.
std::vector<std::string> acp_structured_file_paths(const Json& tool_call) {
  const Json* input = first_present(tool_call, {"rawInput", "raw_input", "input", "parameters"});
  if (input == nullptr) return {};
  std::set<std::string> paths;
  collect_structured_file_paths(*input, paths);
  return {paths.begin(), paths.end()};
}

// Missing metadata means false, and so does a kind with another name; a `dravon` or `messageKind`
// of the wrong type is an error.
std::expected<bool, AdapterError> is_public_progress_summary(const Json& update) {
  const Json* meta = member(update, "_meta");
  if (meta == nullptr || !meta->is_object()) return false;
  const Json* dravon = member(*meta, "dravon");
  if (dravon == nullptr) return false;
  if (!dravon->is_object()) return invalid("ACP dravon 消息元数据必须是对象");
  const Json* kind = member(*dravon, "messageKind");
  if (kind == nullptr) return false;
  if (!kind->is_string()) return invalid("ACP dravon messageKind 必须是字符串");
  return tag_is(kind->get_ref<const std::string&>(), "progress_summary");
}

std::optional<std::string> render_plan(const Json& entry) {
  const std::optional<std::string_view> content = text_view_at(entry, {"content"});
  if (!content) return std::nullopt;
  // The bullet stays for an entry whose status is missing or unknown. An entry "Build" with status
  // "completed" becomes "✓ Build".
  std::string_view marker = "•";
  if (const std::optional<std::string_view> status = text_view_at(entry, {"status"})) {
    if (tag_is(*status, "pending")) {
      marker = "○";
    } else if (tag_is(*status, "in_progress")) {
      marker = "→";
    } else if (tag_is(*status, "completed")) {
      marker = "✓";
    }
  }
  std::string line;
  line.reserve(marker.size() + 1 + content->size());
  line += marker;
  line += ' ';
  line += *content;
  return line;
}

}  // namespace dravon::providers::acp_trace
