/*
 * Finds out which models an installed agent tool offers and remembers the answer for the whole
 * process. discover_cli_models either runs the DV agent's catalogue command or looks up the tool's
 * row, finds its executable and lets discover_with_executable pick the method. One-shot methods
 * run a command and give its text to a parser, while the ACP and Codex methods are handed the
 * executable itself. Parsers may return blank or repeated ids, because unique_models cleans every
 * list before it is cached under the mutex. A failure at any step returns its text and skips the
 * cache.
 */
#include "daemon/model_discovery.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "agent_runtime/discovery.hpp"
#include "agent_runtime/launch.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/utf8.hpp"
#include "daemon/tool_inventory.hpp"

namespace dravon::self_host {

namespace {

using json::Json;

std::unexpected<std::string> model_failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Lines split at line feeds, one carriage return before each removed.
template <class OnLine>
void for_each_line(std::string_view text, OnLine&& on_line) {
  // Empty text yields no line, and a final line feed yields no extra empty one: "a\r\nb\n" gives
  // "a" and "b".
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed keeps its carriage return, so callers that care trim the
    // line themselves.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    on_line(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Returns views into `text`, which must outlive them. There is at least one piece, and empty ones
// are kept: "a,,b" gives "a", "" and "b", and empty text gives one empty piece.
std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string> string_elements(const Json& array) {
  std::vector<std::string> out;
  for (const Json& element : array) {
    // Elements of another type are passed over, so one odd entry doesn't fail the whole list.
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

ChildCommand one_shot(const std::string& executable, const std::vector<std::string_view>& args) {
  ChildCommand command;
  command.program = executable;
  for (const auto arg : args) command.arguments.emplace_back(arg);
  return command;
}

// Parses only when the command gave its output; otherwise its failure text is passed on. `parse`
// may return a plain list or a result that can itself fail, since both convert to DiscoveredIds.
template <class Parse>
DiscoveredIds run_and_parse(const ModelListingRow& row, const std::string& executable,
                            const std::atomic<bool>* stop, Parse&& parse) {
  auto text = command_output_from(one_shot(executable, row.arguments), row.limit, stop);
  if (!text) return std::unexpected(std::move(text.error()));
  return DiscoveredIds(parse(std::string_view(*text)));
}

// Built on the first call and shared afterwards. Rows without a limit get the 15 seconds of
// ModelListingRow. The kAcp and kCodex rows have no arguments because discover_with_executable
// passes those methods neither the row's arguments nor its limit.
const std::vector<ModelListingRow>& listing_rows() {
  static const std::vector<ModelListingRow> rows = {
      {"CLAUDE_CODE",
       ModelListing::kClaudeAnswer,
       {"--safe-mode", "-p", "--output-format", "json", "--max-budget-usd", "0.000001",
        "--no-session-persistence", "/model"}},
      {"CODEBUDDY", ModelListing::kCodeBuddyHelp, {"--help"}, std::chrono::seconds(10)},
      {"CODEX", ModelListing::kCodex, {}},
      {"CURSOR_AGENT", ModelListing::kCursorLines, {"--list-models"}},
      {"GEMINI", ModelListing::kAcp, {}},
      {"GITHUB_COPILOT_CLI", ModelListing::kAcp, {}},
      {"HERMES", ModelListing::kAcp, {}},
      {"KIMI", ModelListing::kAcp, {}},
      {"KIRO_CLI", ModelListing::kAcp, {}},
      {"OPENCLAW", ModelListing::kOpenClawJson, {"models", "list", "--json"}},
      {"OPENCODE", ModelListing::kLineWords, {"models"}},
      {"PI", ModelListing::kPiTable, {"--list-models"}},
      {"ANTIGRAVITY", ModelListing::kLines, {"models"}},
  };
  return rows;
}

}  // namespace

// Names are compared exactly, case included, and the caller gets its own copy of the row.
std::optional<ModelListingRow> model_listing_row(std::string_view tool) {
  for (const auto& row : listing_rows()) {
    if (row.tool == tool) return row;
  }
  return std::nullopt;
}

DiscoveredIds discover_cli_models(std::string_view tool, const std::atomic<bool>* stop) {
  DiscoveredIds found;
  // This protocol has no row in the table, so it must be handled before the look-up, which would
  // report it as unsupported.
  if (tool == kDvAgentProtocol) {
    const auto runtime = local_agent::validated_local_agent_runtime();
    if (!runtime) return std::unexpected(runtime.error().message);
    ChildCommand command = local_agent::command(*runtime);
    command.arguments.emplace_back("model");
    command.arguments.emplace_back("catalog");
    auto text = command_output_from(std::move(command), std::chrono::seconds(15), stop);
    if (!text) return std::unexpected(std::move(text.error()));
    found = parse_dv_agent_catalog(*text);
  } else {
    const auto row = model_listing_row(tool);
    if (!row) return model_failure(discovery_text::kUnsupportedTool);
    auto executable = model_discovery_executable(tool, stop);
    if (!executable) return std::unexpected(std::move(executable.error()));
    found = discover_with_executable(*row, *executable, stop);
  }
  // Leaving here keeps the list from an earlier successful discovery in the cache.
  if (!found) return found;
  auto models = unique_models(*found);
  auto& cache = discovered_model_cache();
  {
    // The lock covers only the store, not the process runs above, so a slow tool doesn't hold up
    // others that need the cache.
    std::lock_guard lock(cache.mutex);
    // Replaces the tool's earlier list outright, even with an empty one; models dropped by the
    // tool don't linger.
    cache.models.insert_or_assign(std::string(tool), models);
  }
  return models;
}

// The first inventory entry of this kind decides: when its executable isn't found, the search ends
// with a failure instead of trying further entries.
DiscoveryText model_discovery_executable(std::string_view tool, const std::atomic<bool>* stop) {
  for (const auto& candidate : detectable_tools()) {
    if (candidate.kind != tool) continue;
    auto path = find_executable(candidate.executable, candidate.override_name, stop);
    if (!path) return model_failure(discovery_text::kExecutableMissing);
    return std::move(*path);
  }
  return model_failure(discovery_text::kUnsupportedTool);
}

DiscoveredIds discover_with_executable(const ModelListingRow& row, const std::string& executable,
                                       const std::atomic<bool>* stop) {
  switch (row.listing) {
    case ModelListing::kClaudeAnswer:
      return run_and_parse(row, executable, stop, parse_claude_model_command);
    case ModelListing::kCodeBuddyHelp:
      return run_and_parse(row, executable, stop, parse_codebuddy_help);
    case ModelListing::kCursorLines:
      return run_and_parse(row, executable, stop, parse_cursor_models);
    case ModelListing::kAcp:
      return discover_acp_models(row.tool, executable, kAcpAnswerWait, stop);
    case ModelListing::kCodex:
      return discover_codex_models(executable, {}, stop);
    case ModelListing::kOpenClawJson:
      return run_and_parse(row, executable, stop, parse_openclaw_models);
    case ModelListing::kLineWords:
      return run_and_parse(row, executable, stop, parse_line_models);
    case ModelListing::kPiTable:
      return run_and_parse(row, executable, stop, parse_pi_models);
    case ModelListing::kLines:
      return run_and_parse(row, executable, stop, parse_plain_lines);
  }
  // Every enumerator returns above, so this is reached only by a value outside the enumeration.
  return model_failure(discovery_text::kUnsupportedTool);
}

std::vector<std::string> unique_models(const std::vector<std::string>& list) {
  std::vector<std::string> kept;
  std::unordered_set<std::string_view> seen;
  for (const auto& entry : list) {
    // The limit counts kept ids, so blanks, repeats and overlong entries don't use up places.
    if (kept.size() >= kModelListMax) break;
    const std::string_view id = utf8::trim(entry);
    // An overlong id is dropped, not cut, since a shortened id would name another model. Repeats
    // are compared after trimming and with case: " a" and "a" are one id, "A" and "a" are two.
    if (id.empty() || id.size() > kModelIdMaxBytes || seen.contains(id)) continue;
    seen.insert(id);  // views into `list`, which outlives the set
    kept.emplace_back(id);
  }
  return kept;
}

// Takes the ids out of a sentence inside the JSON answer. With a "result" of "Available: a, b, or
// a full model ID." the pieces are "a", "b" and "or a full model ID"; the last is a hint, not a
// model, and is dropped.
DiscoveredIds parse_claude_model_command(std::string_view text) {
  std::optional<Json> document;
  for_each_line(text, [&](std::string_view line) {
    // The first line that parses as JSON is the answer; notices before it are passed over and
    // later lines ignored.
    if (document) return;
    if (auto parsed = json::parse(line, json::Duplicates::kKeepLast)) document = std::move(*parsed);
  });
  if (!document) return model_failure(discovery_text::kClaudeNoCatalogue);
  const Json* result = json::member_at(*document, "result");
  if (result == nullptr || !result->is_string())
    return model_failure(discovery_text::kClaudeMalformed);
  std::string_view rest = result->get_ref<const std::string&>();
  constexpr std::string_view kMarker = "Available:";
  const std::size_t at = rest.find(kMarker);
  if (at == std::string_view::npos) return model_failure(discovery_text::kClaudeNoModels);
  rest.remove_prefix(at + kMarker.size());
  // Only the rest of the marker's own line is the list; without a line feed, find gives npos and
  // everything left is taken.
  rest = rest.substr(0, rest.find('\n'));
  if (rest.ends_with('\r')) rest.remove_suffix(1);
  rest = utf8::trim(rest);
  while (rest.ends_with('.')) rest.remove_suffix(1);
  std::vector<std::string> pieces;
  for (auto piece : split_at(rest, ',')) {
    piece = utf8::trim(piece);
    // The leading "or " must go before the comparison below, or the closing hint would not match
    // it.
    if (piece.starts_with("or ")) piece = utf8::trim(piece.substr(3));
    if (utf8::ascii_iequals(piece, "a full model id")) continue;
    pieces.emplace_back(piece);
  }
  // Cleaned here already so that a list of nothing but blanks counts as no models. The second
  // cleaning in discover_cli_models then changes nothing.
  auto models = unique_models(pieces);
  if (models.empty()) return model_failure(discovery_text::kClaudeNoModels);
  return models;
}

// Reads the list from the first line holding the marker: "Currently supported: (a, b)" gives "a"
// and "b". Without the marker the result is an empty list, not a failure, so discover_cli_models
// stores it as such.
std::vector<std::string> parse_codebuddy_help(std::string_view text) {
  constexpr std::string_view kMarker = "Currently supported:";
  std::optional<std::string_view> list;
  for_each_line(text, [&](std::string_view line) {
    if (list) return;
    if (const std::size_t at = line.find(kMarker); at != std::string_view::npos) {
      list = utf8::trim(line.substr(at + kMarker.size()));
    }
  });
  if (!list) return {};
  std::string_view body = *list;
  // The size test comes first because front and back need a non-empty view. Brackets are removed
  // only as a pair.
  if (body.size() >= 2 && body.front() == '(' && body.back() == ')') {
    body = body.substr(1, body.size() - 2);
  }
  std::vector<std::string> models;
  for (auto piece : split_at(body, ',')) {
    piece = utf8::trim(piece);
    if (!piece.empty()) models.emplace_back(piece);
  }
  return models;
}

std::vector<std::string> parse_cursor_models(std::string_view text) {
  std::vector<std::string> models;
  for_each_line(text, [&](std::string_view line) {
    // The spaces are part of the separator, so hyphens within an id survive: "a-1 - Name" gives
    // "a-1". Lines without it, such as headings, are skipped.
    if (const std::size_t at = line.find(" - "); at != std::string_view::npos) {
      models.emplace_back(utf8::trim(line.substr(0, at)));
    }
  });
  return models;
}

std::vector<std::string> parse_line_models(std::string_view text) {
  std::vector<std::string> models;
  for_each_line(text, [&](std::string_view line) {
    const auto words = utf8::split_white_space(line);
    // A blank line has no words, and front below needs one.
    if (words.empty()) return;
    const std::string_view word = words.front();
    if (word.find('/') == std::string_view::npos) return;
    // The column heading also contains a slash, so it would otherwise pass as a model.
    if (utf8::ascii_lower(word) == "provider/model") return;
    models.emplace_back(word);
  });
  return models;
}

// Turns one line into "provider/model", or nothing for notices and headings. "a:b", "a/b" and the
// table row "a b" all become "a/b".
std::optional<std::string> parse_pi_model_line(std::string_view line) {
  line = utf8::trim(line);
  if (line.empty()) return std::nullopt;
  const std::string lower = utf8::ascii_lower(line);
  // "no models" also covers the notice printed when no provider is configured at all.
  for (const std::string_view prefix : {"warning:", "error:", "info:", "no models"}) {
    if (lower.starts_with(prefix)) return std::nullopt;
  }
  // The prefixes above match only at the start; this notice is recognised anywhere in the line.
  if (lower.find("no models match pattern") != std::string::npos) return std::nullopt;
  const auto words = utf8::split_white_space(line);
  const std::string_view first = words.front();
  if (utf8::ascii_iequals(first, "provider")) return std::nullopt;
  std::string candidate;
  if (const std::size_t colon = first.find(':'); colon != std::string_view::npos) {
    candidate = std::string(first);
    // Only the first colon is the separator, so a later one stays in the model's name: "a:b:c"
    // becomes "a/b:c".
    candidate[colon] = '/';
  } else if (first.find('/') != std::string_view::npos) {
    candidate = std::string(first);
  } else if (words.size() == 1) {
    // A lone word without a separator names no provider, and there is no second column to read.
    return std::nullopt;
  } else {
    candidate = std::string(first) + "/" + std::string(words[1]);
  }
  const std::size_t slash = candidate.find('/');
  // Each branch that gets here put or found a slash, so the search succeeds. "/b" and "a/" are
  // refused because one half is empty.
  if (slash == 0 || slash + 1 == candidate.size()) return std::nullopt;
  return candidate;
}

std::vector<std::string> parse_pi_models(std::string_view text) {
  std::vector<std::string> models;
  for_each_line(text, [&](std::string_view line) {
    if (auto model = parse_pi_model_line(line)) models.push_back(std::move(*model));
  });
  return models;
}

std::vector<std::string> parse_plain_lines(std::string_view text) {
  std::vector<std::string> models;
  for_each_line(text, [&](std::string_view line) {
    // The whole trimmed line is the id, inner spaces included, so a heading or notice would be
    // listed as a model too.
    const std::string_view model = utf8::trim(line);
    if (!model.empty()) models.emplace_back(model);
  });
  return models;
}

DiscoveredIds parse_openclaw_models(std::string_view text) {
  // Parsing starts at the first brace, which skips log lines printed before the JSON as long as
  // they hold no brace themselves.
  const std::size_t brace = text.find('{');
  if (brace == std::string_view::npos) return model_failure(discovery_text::kOpenClawNoCatalogue);
  const auto document = json::parse(text.substr(brace), json::Duplicates::kKeepLast);
  if (!document) return model_failure(discovery_text::kOpenClawMalformed);
  const Json* models = json::member_at(*document, "models");
  if (models == nullptr || !models->is_array()) {
    return model_failure(discovery_text::kOpenClawMalformed);
  }
  std::vector<std::string> ids;
  for (const Json& element : *models) {
    if (json::bool_at(element, "available") == false) continue;
    if (json::bool_at(element, "missing") == true) continue;
    const Json* id = json::member_at(element, "key");
    // "id" is consulted only when "key" is absent. A "key" that isn't a string drops the entry
    // without trying "id".
    if (id == nullptr) id = json::member_at(element, "id");
    if (id != nullptr && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

// The whole output must be JSON here; unlike the OpenClaw parser, nothing before it is skipped. An
// empty "models" array is a success with no ids, while a missing one is a failure.
DiscoveredIds parse_dv_agent_catalog(std::string_view text) {
  const auto document = json::parse(text, json::Duplicates::kKeepLast);
  if (!document) return model_failure(discovery_text::kDvAgentInvalid);
  const Json* models = json::member_at(*document, "models");
  if (models == nullptr || !models->is_array()) {
    return model_failure(discovery_text::kDvAgentNoCatalogue);
  }
  return string_elements(*models);
}

}  // namespace dravon::self_host
