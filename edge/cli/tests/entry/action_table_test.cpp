// The one table of what every action takes: complete, holding the command lines other programs
// run, and the same as the README's.
#include "entry/action_table.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/families.hpp"
#include "core/grammar.hpp"
#include "daemon/launch_agent.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::cli {
namespace {

using Words = std::vector<std::string>;

std::string readme_text() {
  std::ifstream in(dravon::testing::source_tree_path("README.md"));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

TEST(ActionTable, EveryActionHasOneRowAndEveryModuleRowAnAction) {
  const ActionTable table = action_table();
  std::size_t actions = 0;
  for (const commands::FamilySpec& family : commands::families()) {
    for (const std::string_view action : family.actions) {
      ++actions;
      EXPECT_NE(find_action(table, family.name, action), nullptr) << family.name << " " << action;
    }
  }
  EXPECT_EQ(table.size(), actions);

  const std::vector<ActionRule> rules = module_action_rules();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const ActionRule& rule = rules[i];
    SCOPED_TRACE(std::string(rule.family) + " " + std::string(rule.action));
    const commands::FamilySpec* family = commands::family(rule.family);
    ASSERT_NE(family, nullptr);
    EXPECT_TRUE(family->accepts(rule.action));
    for (std::size_t j = i + 1; j < rules.size(); ++j) {
      EXPECT_FALSE(rules[j].family == rule.family && rules[j].action == rule.action);
    }
  }
}

// The lines the services, the desktop application and a set-up script run keep parsing.
TEST(ActionTable, TheCommandLinesOtherProgramsRunAreAccepted) {
  std::vector<Words> lines = {
      {"setup", "self-host", "--server-url", "https://api.example", "--app-url",
       "https://app.example", "--desktop-managed"},
      {"setup", "self-host", "--server-url", "https://api.example", "--app-url",
       "https://app.example", "--token", "T", "--workspace-id", "W", "--non-interactive",
       "--output", "json"},
      {"daemon", "start"},
      {"daemon", "restart"},
      {"daemon", "stop", "--yes"},
      {"daemon", "status", "--output", "json"},
      {"daemon", "disconnect"},
      {"daemon", "logs", "--lines", "200", "--follow"},
      {"daemon", "logs", "-f"},
  };

  // The launchd service's program arguments, after the program itself.
  const std::string plist = self_host::launch_agent_definition(
      "/bin/dravon", "/cfg/daemon.log", "/cfg", "/bin", {}, self_host::kServiceLabel);
  const std::string open = "<key>ProgramArguments</key><array>";
  const std::size_t start = plist.find(open);
  ASSERT_NE(start, std::string::npos) << plist;
  const std::size_t end = plist.find("</array>", start);
  Words service;
  for (std::size_t at = plist.find("<string>", start); at < end; at = plist.find("<string>", at)) {
    at += 8;
    service.push_back(plist.substr(at, plist.find("</string>", at) - at));
  }
  ASSERT_GE(service.size(), 2U) << plist;
  lines.emplace_back(service.begin() + 1, service.end());

  // The systemd unit the README gives.
  std::istringstream readme(readme_text());
  std::size_t units = 0;
  for (std::string line; std::getline(readme, line);) {
    if (!line.starts_with("ExecStart=")) continue;
    ++units;
    const Words words = split_words(line);
    lines.emplace_back(words.begin() + 1, words.end());
  }
  EXPECT_GE(units, 1U);

  for (const Words& line : lines) {
    std::string shown;
    for (const std::string& word : line) shown += word + " ";
    SCOPED_TRACE(shown);
    const auto parsed = parse(line, action_table());
    EXPECT_TRUE(parsed.has_value()) << parsed.error().display();
  }
}

// The README's action table, between its markers; empty when the markers are missing.
std::string readme_table() {
  const std::string readme = readme_text();
  const std::string begin = "<!-- action table: begin -->\n";
  const std::string end = "\n<!-- action table: end -->";
  const std::size_t from = readme.find(begin);
  const std::size_t to = readme.find(end);
  if (from == std::string::npos || to == std::string::npos || to < from) return {};
  return readme.substr(from + begin.size(), to - from - begin.size());
}

// The README's action table is this table; a change to an action's options changes both.
TEST(ActionTable, TheReadmeShowsTheTable) {
  const std::string shown = readme_table();
  ASSERT_FALSE(shown.empty());
  const std::string expected = action_table_markdown(action_table());
  EXPECT_EQ(shown, expected) << "The README's table between the markers should read:\n" << expected;
}

// One option as a row of the README's table shows it: "--follow", "--body <text>",
// "--mode headless|device".
struct ShownOption {
  std::string word;
  std::string value;  // empty for a flag
  [[nodiscard]] bool is_flag() const { return value.empty(); }
  [[nodiscard]] bool is_placeholder() const {
    return value.starts_with('<') && value.ends_with('>');
  }
  [[nodiscard]] std::vector<std::string> choices() const {
    std::vector<std::string> out;
    for (std::size_t at = 0;;) {
      const std::size_t bar = value.find('|', at);
      out.push_back(value.substr(at, bar - at));
      if (bar == std::string::npos) return out;
      at = bar + 1;
    }
  }
};

struct ShownRow {
  std::string family;
  std::string action;
  std::vector<ShownOption> options;
};

// The rows of the README's table of served actions, read from its text alone.
std::vector<ShownRow> readme_rows() {
  std::vector<ShownRow> rows;
  std::istringstream table(readme_table());
  for (std::string line; std::getline(table, line);) {
    if (!line.starts_with("| `")) continue;
    // Cells end at a "|" that is not written "\|"; inside backticks "\|" is a "|".
    std::vector<std::string> cells;
    std::string cell;
    for (std::size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
        cell += '|';
        ++i;
      } else if (line[i] == '|') {
        cells.push_back(cell);
        cell.clear();
      } else {
        cell += line[i];
      }
    }
    if (cells.size() != 3) continue;
    ShownRow row;
    const std::vector<std::string> name = split_words(cells[0]);
    if (name.size() != 2) continue;
    row.family = name[0].substr(1);
    row.action = name[1].substr(0, name[1].size() - 1);
    const std::string& options = cells[2];
    for (std::size_t open = options.find('`'); open != std::string::npos;) {
      const std::size_t close = options.find('`', open + 1);
      if (close == std::string::npos) break;
      const std::string text = options.substr(open + 1, close - open - 1);
      const std::size_t space = text.find(' ');
      row.options.push_back(
          {text.substr(0, space), space == std::string::npos ? "" : text.substr(space + 1)});
      open = options.find('`', close + 1);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// What the README tells of each option (a flag, an option that must have a value, one that takes
// only the values it lists) is what the program does with it.
TEST(ActionTable, TheReadmesOptionKindsAreTheGrammars) {
  const std::vector<ShownRow> rows = readme_rows();
  ASSERT_FALSE(rows.empty());
  std::size_t flags = 0;
  std::size_t values = 0;
  std::size_t choices = 0;
  for (const ShownRow& row : rows) {
    for (const ShownOption& option : row.options) {
      SCOPED_TRACE(row.family + " " + row.action + " " + option.word + " " + option.value);
      const auto line = [&](std::initializer_list<std::string> tail) {
        Words words{row.family, row.action};
        words.insert(words.end(), tail.begin(), tail.end());
        return parse(words, action_table());
      };
      const std::string key = option.word.starts_with("--") ? option.word.substr(2) : "";
      const ActionEntry* entry = find_action(action_table(), row.family, row.action);
      ASSERT_NE(entry, nullptr);
      const OptionRule* rule = find_option(*entry, option.word);
      ASSERT_NE(rule, nullptr);

      if (option.is_flag()) {
        ++flags;
        const auto alone = line({option.word, "--yes"});
        ASSERT_TRUE(alone.has_value()) << alone.error().display();
        if (key.empty()) {
          EXPECT_EQ(alone->args, Words{option.word});
          continue;
        }
        EXPECT_EQ(alone->options.at(key), "true");
        // Given a value, it means that value or stops the line; the actions that check their own
        // options answer with their own code.
        for (const std::string value : {"true", "false"}) {
          const auto given = line({option.word + "=" + value});
          ASSERT_TRUE(given.has_value()) << given.error().display();
          EXPECT_EQ(given->options.at(key), value);
        }
        const auto other = line({option.word + "=yes"});
        if (entry->check == OptionCheck::kAction) {
          EXPECT_TRUE(other.has_value()) << other.error().display();
          continue;
        }
        ASSERT_FALSE(other.has_value());
        EXPECT_EQ(other.error(), CliError::validation("CLI_OPTION_VALUE_INVALID",
                                                      option.word + " 只支持 true 或 false"));
        continue;
      }

      // Without its value, at the end of the line or before another option, it stops the line.
      for (const auto& bare : {line({option.word}), line({option.word, "--yes"})}) {
        ASSERT_FALSE(bare.has_value());
        EXPECT_EQ(bare.error().code, "CLI_OPTION_VALUE_REQUIRED");
        EXPECT_EQ(bare.error().exit, 2);
        EXPECT_TRUE(bare.error().message.starts_with(option.word + " ")) << bare.error().message;
      }

      if (option.is_placeholder()) {
        ++values;
        const auto given = line({option.word, "some-value"});
        ASSERT_TRUE(given.has_value()) << given.error().display();
        EXPECT_EQ(given->options.at(key), "some-value");
        continue;
      }

      ++choices;
      for (const std::string& value : option.choices()) {
        const auto given = line({option.word, value});
        ASSERT_TRUE(given.has_value()) << value << ": " << given.error().display();
        EXPECT_EQ(given->options.at(key), value);
      }
      const auto outside = line({option.word, "not-one-of-them"});
      if (!rule->action_code.empty()) {
        // The action answers it, in its own form (the envelope with --output json).
        EXPECT_TRUE(outside.has_value()) << outside.error().display();
        continue;
      }
      ASSERT_FALSE(outside.has_value());
      EXPECT_EQ(outside.error().exit, 2);
      EXPECT_NE(outside.error().message.find(option.word), std::string::npos)
          << outside.error().message;
      for (const std::string& value : option.choices()) {
        EXPECT_NE(outside.error().message.find(value), std::string::npos)
            << outside.error().message;
      }
    }
  }
  // The table shows each kind at least once, or the check above proves less than it seems to.
  EXPECT_GT(flags, 0U);
  EXPECT_GT(values, 0U);
  EXPECT_GT(choices, 0U);
}

// An action's help is its row: the arguments, and each option with its kind, the required ones
// marked; the platform port's unserved actions say so.
TEST(ActionTable, AnActionsHelpShowsItsRow) {
  const auto help_of = [](std::string_view family, std::string_view action) {
    const ActionEntry* entry = find_action(action_table(), family, action);
    return entry == nullptr ? std::string("(no row)") : action_help(*entry);
  };
  EXPECT_EQ(help_of("comment", "create"),
            "comment create：评论与表情\n"
            "参数：<work-item>\n"
            "选项：\n"
            "  --body <text>            带值（必填）\n"
            "  --idempotency-key <key>  带值");
  EXPECT_EQ(help_of("workspace", "list"), "workspace list：工作区与租户选择\n参数：无\n选项：无");
  EXPECT_EQ(help_of("auth", "login"),
            "auth login：认证与无头登录\n"
            "参数：无\n"
            "选项：\n"
            "  --mode headless|device   取所列值之一\n"
            "  --idempotency-key <key>  带值");
  EXPECT_EQ(help_of("daemon", "logs"),
            "daemon logs：本地守护进程\n"
            "参数：无\n"
            "选项：\n"
            "  --lines <1-10000>  带值\n"
            "  --follow           开关\n"
            "  -f                 开关");
  EXPECT_EQ(help_of("work", "delete"),
            "work delete：工作项管理\n"
            "平台暂不提供此操作：执行时以 CLI_OPERATION_UNAVAILABLE（退出码 6）结束\n"
            "选项：\n"
            "  --idempotency-key <key>  带值");
}

}  // namespace
}  // namespace dravon::cli
