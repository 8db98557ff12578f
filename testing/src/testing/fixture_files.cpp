/*
 * Finds fixtures by relative path and splits them into lines, keeping any carriage returns.
 */
#include "testing/fixture_files.hpp"

#include <fstream>

namespace dravon::testing {

std::filesystem::path fixture_path(std::string_view relative) {
  return std::filesystem::path(DRAVON_FIXTURES_DIR) / relative;
}

std::vector<std::string> fixture_lines(std::string_view relative) {
  std::ifstream in(fixture_path(relative), std::ios::binary);
  std::vector<std::string> lines;
  // An unterminated last line still counts; an unopened file gives none.
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

}  // namespace dravon::testing
