#pragma once

#include <sys/stat.h>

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

// The permission bits of a path, links followed; 0xffff (no mode) when it cannot be read.
inline mode_t permission_bits(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0xffff;
  return info.st_mode & 07777;
}

// Makes `shared` afresh as a folder every account may write into, as a shared workspaces root is
// (1777), and `elsewhere` afresh (0755): where a link planted in the shared one may lead.
inline void fresh_shared_root(const std::filesystem::path& shared,
                              const std::filesystem::path& elsewhere) {
  namespace fs = std::filesystem;
  fs::remove_all(shared);
  fs::remove_all(elsewhere);
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms(0755));
}

// The process umask for the life of a test: a mode under test must not come from the umask the
// test run happened to inherit.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

}  // namespace dravon::testing
