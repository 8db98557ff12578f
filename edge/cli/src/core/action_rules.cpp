/*
 * Answers questions about the action table: which row a pair has, which rule a word has, how many
 * positionals fit. The pointers returned lead into the caller's table and last only as long as it
 * does.
 */
#include "core/action_rules.hpp"

namespace dravon::cli {

bool OptionRule::admits(std::string_view text) const {
  if (form != OptionForm::kChoice) return true;
  std::string_view rest = value;
  for (;;) {
    const std::size_t bar = rest.find('|');
    // The last choice has no bar, and substr with npos then takes the rest. Text that itself holds
    // a bar, such as "headless|device", matches nothing.
    if (rest.substr(0, bar) == text) return true;
    if (bar == std::string_view::npos) return false;
    rest.remove_prefix(bar + 1);
  }
}

std::optional<std::size_t> most_arguments(std::string_view arguments) {
  std::size_t words = 0;
  for (std::size_t at = 0; at < arguments.size();) {
    const std::size_t space = arguments.find(' ', at);
    // Without a further space the length is huge, and substr cuts it to the end.
    const std::string_view word = arguments.substr(at, space - at);
    if (word.find("...") != std::string_view::npos) return std::nullopt;
    if (!word.empty()) ++words;
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  return words;
}

const ActionEntry* find_action(ActionTable table, std::string_view family,
                               std::string_view action) {
  for (const ActionEntry& entry : table) {
    if (entry.family == family && entry.action == action) return &entry;
  }
  return nullptr;
}

const OptionRule* find_option(const ActionEntry& entry, std::string_view word) {
  for (const OptionRule& rule : entry.options) {
    if (rule.word == word) return &rule;
  }
  return nullptr;
}

}  // namespace dravon::cli
