#include "core/action_rules.hpp"

namespace dravon::cli {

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
