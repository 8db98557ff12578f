#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Small files for tests: written with their parents and a mode, read back whole.
namespace dravon::testing {

inline void write_file(const std::filesystem::path& path, const std::string& text,
                       std::filesystem::perms mode = std::filesystem::perms(0644)) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(path, mode);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace dravon::testing
