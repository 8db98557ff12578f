#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What each action takes after its name: positional arguments and named options. Each module
// keeps the rows of its own actions beside the code that reads them; the entry gathers them into
// one table, which the parser holds every command line to and the README's action table is
// checked against.
namespace dravon::cli {

enum class OptionForm {
  kFlag,    // alone, or given "=true" or "=false"
  kValue,   // with a value, which it cannot do without
  kChoice,  // with one of the values `value` lists, separated by "|"
};

struct OptionRule {
  std::string_view word;  // as typed: "--lines", or a short word such as "-f"
  OptionForm form = OptionForm::kValue;
  std::string_view value;  // what the value is, for the action table: "<1-10000>", "a|b"
  // The action refuses a line without it, with a code of its own; the action table says so.
  bool required = false;
  // Where the action answers a value outside the choice with a code of its own, that code: the
  // grammar then leaves such a value to the action, so that the answer keeps the action's form
  // (its message, and the envelope with "--output json"). Empty: the grammar refuses it.
  std::string_view action_code = {};

  // The key under which the parser stores a "--" option: the word without its dashes.
  [[nodiscard]] constexpr std::string_view key() const {
    return word.starts_with("--") ? word.substr(2) : word;
  }
  [[nodiscard]] constexpr bool takes_value() const { return form != OptionForm::kFlag; }
  // Whether the value is one the option takes: any, unless it is a choice.
  [[nodiscard]] bool admits(std::string_view text) const;
};

enum class OptionCheck {
  kGrammar,  // the parser refuses any option not listed
  kAction,   // the action refuses the options it does not take with codes of its own, first
};

// One module's row.
struct ActionRule {
  std::string_view family;
  std::string_view action;
  // The positional arguments as the action table shows them, one word each ("<comment>",
  // "[<user>]"); a word with "..." takes any number.
  std::string_view arguments;
  std::span<const OptionRule> options;
  OptionCheck check = OptionCheck::kGrammar;
};

// One row of the gathered table: the module's options and those of the path it takes (the
// command pipeline's idempotency key).
struct ActionEntry {
  std::string_view family;
  std::string_view action;
  std::string_view arguments;  // as in ActionRule
  std::vector<OptionRule> options;
  OptionCheck check = OptionCheck::kGrammar;
  bool served = true;  // false: the platform port answers CLI_OPERATION_UNAVAILABLE
};

using ActionTable = std::span<const ActionEntry>;

// The row of the pair; nullptr when the table has none.
[[nodiscard]] const ActionEntry* find_action(ActionTable table, std::string_view family,
                                             std::string_view action);

// The most positional arguments the text of a row's `arguments` allows; nullopt: any number.
[[nodiscard]] std::optional<std::size_t> most_arguments(std::string_view arguments);

// The rule of the word ("--lines", "-f") in the row; nullptr when the action does not take it.
[[nodiscard]] const OptionRule* find_option(const ActionEntry& entry, std::string_view word);

}  // namespace dravon::cli
