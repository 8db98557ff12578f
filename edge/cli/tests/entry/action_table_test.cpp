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

// The README's action table is this table; a change to an action's options changes both.
TEST(ActionTable, TheReadmeShowsTheTable) {
  const std::string readme = readme_text();
  const std::string begin = "<!-- action table: begin -->\n";
  const std::string end = "\n<!-- action table: end -->";
  const std::size_t from = readme.find(begin);
  const std::size_t to = readme.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const std::string shown = readme.substr(from + begin.size(), to - from - begin.size());
  const std::string expected = action_table_markdown(action_table());
  EXPECT_EQ(shown, expected) << "The README's table between the markers should read:\n" << expected;
}

}  // namespace
}  // namespace dravon::cli
