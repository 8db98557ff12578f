// The README's exit-code table against the exits the command line's tables of codes give: the
// core's, the platform commands' and each module's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "agent_runtime/agent_codes.hpp"
#include "bridges/bridge_codes.hpp"
#include "commands/adapter_failure.hpp"
#include "core/cli_error.hpp"
#include "daemon/daemon_codes.hpp"
#include "self_update/update_codes.hpp"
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

// Adds the code and exit of the error `make` gives for each enumerator up to `last`.
template <typename Code, typename Make>
void add_table_exits(ExitsOfCodes& exits, Code last, Make make) {
  for (std::size_t i = 0; i <= static_cast<std::size_t>(last); ++i) {
    const CliError error = make(static_cast<Code>(i));
    exits[error.code].insert(error.exit);
  }
}

// The exits the program gives each code of its tables.
ExitsOfCodes program_exits() {
  ExitsOfCodes exits;
  add_table_exits(exits, kLastCliCode, [](CliCode code) { return cli_error(code); });
  add_table_exits(exits, http::kLastAdapterFailure,
                  [](http::AdapterFailure failure) { return problem_error(http::code(failure)); });
  add_table_exits(exits, update::kLastUpdateCode,
                  [](update::UpdateCode code) { return update::update_error(code, "m"); });
  add_table_exits(exits, local_agent::kLastAgentCode,
                  [](local_agent::AgentCode code) { return local_agent::agent_error(code, "m"); });
  add_table_exits(exits, bridges::kLastBridgeCode, bridges::bridge_error);
  add_table_exits(exits, self_host::kLastDaemonCode,
                  [](self_host::DaemonCode code) { return self_host::daemon_error(code, "m"); });
  return exits;
}

std::string shown_exits(const std::set<int>& exits) {
  std::string out;
  for (const int exit : exits) out += (out.empty() ? "" : " and ") + std::to_string(exit);
  return out.empty() ? "none" : out;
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
    ASSERT_NE(found, made.end()) << code << " is in none of the command line's tables of codes";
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

// The tables above hold every code only while no source writes one of its own: a code written
// where an error is made would exit as that place says, unseen by the test above.
TEST(ExitCodeTable, CodesAreWrittenOnlyInTheTables) {
  const fs::path root = dravon::testing::source_tree_path("edge/cli/src");
  const std::set<std::string> tables = {"core/cli_error.cpp", "commands/adapter_failure.cpp"};
  const std::regex written(R"re("((?:CLI|DESKTOP)_[A-Z0-9_]+)")re");
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const fs::path& path = item.path();
    if (path.extension() != ".cpp" && path.extension() != ".hpp") continue;
    const std::string name = fs::relative(path, root).generic_string();
    if (tables.contains(name) || path.filename().string().ends_with("_codes.cpp")) continue;
    std::istringstream text(exit_table_file_text(path));
    int number = 0;
    for (std::string line; std::getline(text, line);) {
      ++number;
      const std::size_t start = line.find_first_not_of(' ');
      if (start == std::string::npos || line.compare(start, 2, "//") == 0) continue;
      std::smatch code;
      EXPECT_FALSE(std::regex_search(line, code, written))
          << name << ":" << number << " writes " << code[1] << " outside a table of codes";
    }
  }
}

}  // namespace
}  // namespace dravon::cli
