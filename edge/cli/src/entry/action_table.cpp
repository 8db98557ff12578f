/*
 * Joins the command families' list of actions with the rules the modules declare for them, and
 * renders the result as help text or Markdown. The families decide which pairs exist and in what
 * order; a matching rule supplies arguments, options and the check, and marks the entry as served.
 * A pair without a rule stays in the table unserved, and both renderers word it differently. The
 * table is built once, on first use.
 */
#include "entry/action_table.hpp"

#include <algorithm>
#include <vector>

#include "agent_runtime/launch.hpp"
#include "commands/adapter_failure.hpp"
#include "commands/attachments.hpp"
#include "commands/platform_operations.hpp"
#include "core/cli_error.hpp"
#include "core/families.hpp"
#include "core/version.hpp"
#include "daemon/daemon_commands.hpp"
#include "pipeline/runtime.hpp"
#include "self_update/update.hpp"

namespace dravon::cli {
namespace {

struct GatheredRule {
  ActionRule rule;
  bool through_pipeline = false;  // the pipeline's own options come with it
};

// The order of the lists matters when two modules declare the same pair: built_table takes the
// first match, so the platform rules win.
std::vector<GatheredRule> gathered_rules() {
  std::vector<GatheredRule> rules;
  const auto add = [&](auto&& list, bool through_pipeline) {
    for (const ActionRule& rule : list) rules.push_back({rule, through_pipeline});
  };
  // The platform port's pairs go through the command pipeline; the others are routed around it.
  add(http::platform_action_rules(), true);
  add(http::attachment_action_rules(), true);
  add(self_host::self_host_action_rules(), false);
  add(local_agent::local_action_rules(), false);
  add(update::update_action_rules(), false);
  add(runtime::version_action_rules(), false);
  return rules;
}

// The families drive the loops, so a rule whose pair no family lists never reaches the table.
std::vector<ActionEntry> built_table() {
  const std::vector<GatheredRule> rules = gathered_rules();
  std::vector<ActionEntry> table;
  for (const commands::FamilySpec& family : commands::families()) {
    for (const std::string_view action : family.actions) {
      ActionEntry entry{family.name, action, "", {}, OptionCheck::kGrammar, false};
      // True until a rule says otherwise, so an unserved pair also gets the pipeline's options.
      bool through_pipeline = true;
      for (const GatheredRule& gathered : rules) {
        if (gathered.rule.family != family.name || gathered.rule.action != action) continue;
        entry.arguments = gathered.rule.arguments;
        entry.options.assign(gathered.rule.options.begin(), gathered.rule.options.end());
        entry.check = gathered.rule.check;
        entry.served = true;
        through_pipeline = gathered.through_pipeline;
        break;
      }
      if (through_pipeline) {
        // The shared options follow the action's own, and both renderers show them in that order.
        const auto shared = runtime::pipeline_options(family.name, action);
        entry.options.insert(entry.options.end(), shared.begin(), shared.end());
      }
      table.push_back(std::move(entry));
    }
  }
  return table;
}

// Inside a table cell a "|" would end the cell.
std::string cell_text(std::string_view text) {
  // For example, "a|b" becomes "a\|b".
  std::string out;
  for (const char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string option_text(const OptionRule& rule) {
  std::string out = "`" + cell_text(option_usage(rule)) + "`";
  if (rule.required) out += " (required)";
  return out;
}

std::string_view option_kind(OptionForm form) {
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when a form is added; the last return covers a value outside the enum.
  switch (form) {
    case OptionForm::kFlag:
      return "开关";
    case OptionForm::kValue:
      return "带值";
    case OptionForm::kChoice:
      return "取所列值之一";
  }
  return "";
}

}  // namespace

// A flag gives its word alone; an option with a value gives the word, a space and the value text.
// Help and Markdown both use this, so they spell an option alike.
std::string option_usage(const OptionRule& rule) {
  std::string out(rule.word);
  if (rule.takes_value()) out += " " + std::string(rule.value);
  return out;
}

std::string action_help(const ActionEntry& entry) {
  std::string out = std::string(entry.family) + " " + std::string(entry.action);
  // A family that is not found only leaves the description out.
  if (const commands::FamilySpec* family = commands::family(entry.family)) {
    out += "：" + std::string(family->description);
  }
  if (entry.served) {
    out +=
        "\n参数：" + (entry.arguments.empty() ? std::string("无") : std::string(entry.arguments));
  } else {
    // Nothing counts its arguments: it ends the same way whatever it is given.
    const std::string_view code = http::code(http::AdapterFailure::OperationUnavailable);
    out += "\n平台暂不提供此操作：执行时以 " + std::string(code) + "（退出码 " +
           std::to_string(problem_error(code).exit) + "）结束";
  }
  out += entry.options.empty() ? "\n选项：无" : "\n选项：";
  std::size_t width = 0;
  // The widest usage sets the column for the whole list, measured in bytes.
  for (const OptionRule& rule : entry.options) width = std::max(width, option_usage(rule).size());
  for (const OptionRule& rule : entry.options) {
    const std::string usage = option_usage(rule);
    // The subtraction cannot go below zero because width is the maximum of these same sizes. With
    // a width of 24, a usage of 10 bytes is followed by 16 spaces.
    out += "\n  " + usage + std::string(width - usage.size() + 2, ' ') +
           std::string(option_kind(rule.form));
    if (rule.required) out += "（必填）";
  }
  return out;
}

// These are the rules as declared, including duplicates and pairs that no family lists, which the
// table leaves out.
std::vector<ActionRule> module_action_rules() {
  std::vector<ActionRule> rules;
  for (const GatheredRule& gathered : gathered_rules()) rules.push_back(gathered.rule);
  return rules;
}

ActionTable action_table() {
  // Concurrent first calls wait for a single build, and later calls reuse it.
  static const std::vector<ActionEntry> table = built_table();
  return table;
}

std::string action_table_markdown(ActionTable table) {
  std::string out = "| action | arguments | options |\n|---|---|---|";
  for (const ActionEntry& entry : table) {
    if (!entry.served) continue;
    out += "\n| `" + std::string(entry.family) + " " + std::string(entry.action) + "` | ";
    // Without arguments the cell stays blank instead of showing an empty pair of backticks.
    if (!entry.arguments.empty()) out += "`" + cell_text(entry.arguments) + "`";
    out += " | ";
    for (std::size_t i = 0; i < entry.options.size(); ++i) {
      if (i > 0) out += ", ";
      out += option_text(entry.options[i]);
    }
    out += " |";
  }
  out +=
      "\n\nThe platform port does not serve the actions below: after the endpoint and tenant "
      "checks they answer CLI_OPERATION_UNAVAILABLE (exit 6), before any question and with "
      "nothing sent; those that would change something take `--idempotency-key <key>` and no "
      "other option.\n";
  std::string_view family;
  for (const ActionEntry& entry : table) {
    if (entry.served) continue;
    // Grouping by a change of family works only while a family's entries are adjacent, as
    // built_table leaves them. Unserved "a x", "a y" and "b z" give one line for a with two
    // actions and one for b. A family whose actions are all served gets no line.
    if (entry.family != family) {
      family = entry.family;
      out += "\n- `" + std::string(family) + "`: ";
    } else {
      out += ", ";
    }
    out += "`" + std::string(entry.action) + "`";
  }
  return out;
}

}  // namespace dravon::cli
