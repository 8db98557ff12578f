// The README's exit-code table against the exits the program gives each code it lists: the core's
// and the platform commands' tables, and the errors the other modules make where they fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent_runtime/discovery.hpp"
#include "bridges/runtime_handoff.hpp"
#include "commands/adapter_failure.hpp"
#include "core/cli_error.hpp"
#include "self_update/release.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::cli {
namespace {

namespace fs = std::filesystem;

using ExitsOfCodes = std::map<std::string, std::set<int>>;

std::string exit_table_file_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every code the README's exit-code tables name, with the exits of the rows that name it.
ExitsOfCodes readme_exit_table() {
  const std::string readme = exit_table_file_text(dravon::testing::source_tree_path("README.md"));
  const std::string begin = "<!-- exit codes: begin -->";
  const std::string end = "<!-- exit codes: end -->";
  const std::size_t from = readme.find(begin);
  const std::size_t to = readme.find(end);
  ExitsOfCodes shown;
  if (from == std::string::npos || to == std::string::npos || to < from) return shown;
  std::istringstream table(readme.substr(from, to - from));
  const std::regex row(R"(^\| (\d) \|)");
  const std::regex code(R"(CLI_[A-Z0-9_]*[A-Z0-9])");
  for (std::string line; std::getline(table, line);) {
    std::smatch exit;
    if (!std::regex_search(line, exit, row)) continue;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), code);
         it != std::sregex_iterator(); ++it) {
      shown[it->str()].insert(std::stoi(exit[1]));
    }
  }
  return shown;
}

// The exit each maker of an error in the command line's sources gives: a validation is 2
// everywhere; what `failure` and `retryable` give depends on the folder's own helpers, which the
// test below calls where they are declared.
std::optional<int> maker_exit(const std::string& maker, const std::string& folder) {
  if (maker == "CliError::validation" || maker == "validation" || maker == "refuse") return 2;
  if (maker == "retryable" && folder == "self_update") return 6;
  if (maker == "failure") {
    if (folder == "self_update" || folder == "agent_runtime") return 1;
    if (folder == "daemon") return 2;
    if (folder == "bridges") return 3;
  }
  if (maker == "fail" && folder == "bridges") return 3;
  return std::nullopt;
}

// The exits the program gives each code: its two tables of codes, then every error made from a
// code written in a source of the command line, directly or through a named constant.
ExitsOfCodes program_exits() {
  ExitsOfCodes exits;
  for (std::size_t i = 0; i <= static_cast<std::size_t>(kLastCliCode); ++i) {
    const auto code = static_cast<CliCode>(i);
    exits[std::string(code_text(code))].insert(cli_error(code).exit);
  }
  for (std::size_t i = 0; i <= static_cast<std::size_t>(http::kLastAdapterFailure); ++i) {
    const std::string text(http::code(static_cast<http::AdapterFailure>(i)));
    exits[text].insert(problem_error(text).exit);
  }

  const fs::path root = dravon::testing::source_tree_path("edge/cli/src");
  const std::regex space(R"(\s+)");
  const std::regex alias(R"re((k[A-Za-z0-9]+) = "(CLI_[A-Z0-9_]+)")re");
  const std::regex made(
      R"re(([A-Za-z_]+(?:::[A-Za-z_]+)?)\( ?(?:"(CLI_[A-Z0-9_]+)"|(k[A-Za-z0-9]+)\b))re");
  const std::regex braced(R"re(CliError ?\{ ?"(CLI_[A-Z0-9_]+)"[^{}]*?, ?(\d+) ?\})re");
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const fs::path& path = item.path();
    if (path.extension() != ".cpp" && path.extension() != ".hpp") continue;
    const std::string folder = fs::relative(path, root).begin()->string();
    const std::string text =
        std::regex_replace(exit_table_file_text(path), space, std::string(" "));
    std::map<std::string, std::string> names;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), alias);
         it != std::sregex_iterator(); ++it) {
      names[(*it)[1]] = (*it)[2];
    }
    for (auto it = std::sregex_iterator(text.begin(), text.end(), made);
         it != std::sregex_iterator(); ++it) {
      const std::string code = (*it)[2].matched ? (*it)[2].str() : names[(*it)[3]];
      const std::optional<int> exit = maker_exit((*it)[1], folder);
      if (!code.empty() && exit) exits[code].insert(*exit);
    }
    for (auto it = std::sregex_iterator(text.begin(), text.end(), braced);
         it != std::sregex_iterator(); ++it) {
      exits[(*it)[1]].insert(std::stoi((*it)[2]));
    }
  }
  return exits;
}

std::string shown_exits(const std::set<int>& exits) {
  std::string out;
  for (const int exit : exits) out += (out.empty() ? "" : " and ") + std::to_string(exit);
  return out.empty() ? "none" : out;
}

TEST(ExitCodeTable, TheModulesHelpersGiveTheExitsTheScanReads) {
  EXPECT_EQ(update::failure("CLI_X", "m").exit, 1);
  EXPECT_EQ(update::retryable("CLI_X", "m").exit, 6);
  EXPECT_EQ(local_agent::failure("CLI_X", "m").exit, 1);
  EXPECT_EQ(runtime_handoff::failure("CLI_X").exit, 3);
}

// Each code the README's exit-code tables name exits as they say, in every row that names it and
// in no other; and every code that exits otherwise than the table's rules (the program's own
// checks 2, the platform commands' codes by the words they hold) is named.
TEST(ExitCodeTable, TheReadmesCodesExitAsTheProgramMakesThem) {
  const ExitsOfCodes shown = readme_exit_table();
  ASSERT_FALSE(shown.empty()) << "README.md has no exit-code table between its markers";
  const ExitsOfCodes made = program_exits();
  for (const auto& [code, exits] : shown) {
    SCOPED_TRACE(code);
    const auto found = made.find(code);
    ASSERT_NE(found, made.end()) << code << " is made nowhere the test can read";
    EXPECT_EQ(exits, found->second) << "the README gives " << shown_exits(exits) << ", the program "
                                    << shown_exits(found->second);
  }

  std::set<std::string> platform_codes;
  for (std::size_t i = 0; i <= static_cast<std::size_t>(http::kLastAdapterFailure); ++i) {
    platform_codes.emplace(http::code(static_cast<http::AdapterFailure>(i)));
  }
  for (const auto& [code, exits] : made) {
    if (platform_codes.contains(code) && exits == std::set{problem_exit(code)}) continue;
    if (exits == std::set{2}) continue;
    EXPECT_TRUE(shown.contains(code))
        << code << " exits " << shown_exits(exits) << " and the README's table does not say so";
  }
}

}  // namespace
}  // namespace dravon::cli
