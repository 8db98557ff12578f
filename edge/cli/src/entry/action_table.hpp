#pragma once

#include <string>
#include <vector>

#include "core/action_rules.hpp"

// The one table of what every action takes, gathered from the modules that read the options.
namespace dravon::cli {

// The rows the modules keep, each beside the code that reads its options.
[[nodiscard]] std::vector<ActionRule> module_action_rules();

// One row per action of every family, in the families' order; built once. An action no module
// keeps a row for goes through the command pipeline, which the platform port does not serve.
[[nodiscard]] ActionTable action_table();

// The table as the README shows it: the served actions with their arguments and options, then
// the actions the platform port does not serve. Without a final line feed.
[[nodiscard]] std::string action_table_markdown(ActionTable table);

// An option as the table and the help show it: "--follow", "--body <text>",
// "--mode headless|device".
[[nodiscard]] std::string option_usage(const OptionRule& rule);

// What `dravon FAMILY ACTION --help` prints: the action, its family's description, its arguments
// and each option with its kind, the required ones marked. Without a final line feed.
[[nodiscard]] std::string action_help(const ActionEntry& entry);

}  // namespace dravon::cli
