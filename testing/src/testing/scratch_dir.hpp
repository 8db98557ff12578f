#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace dravon::test {

// Gives the owner back its access to `path` and, when it is a real folder, to every folder below
// it: what a test or an agent closed (mode 0, read-only) only root passes otherwise. Links are
// never followed.
inline void open_tree_to_owner(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  if ((info.st_mode & S_IRWXU) != S_IRWXU) ::chmod(path.c_str(), (info.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(path, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    open_tree_to_owner(it->path());
  }
}

// Removes `path` with everything in it, folders closed to their owner included. What cannot be
// removed fails the test that made it, named: left behind, a folder tells no more than its owner.
inline void remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::remove_all(path, ec); !ec) return;
  open_tree_to_owner(path);
  std::filesystem::remove_all(path, ec);
  if (ec) ADD_FAILURE() << "cannot remove " << path.string() << ": " << ec.message();
}

// A fresh directory removed with everything in it when it goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dravon-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() { remove_tree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A fresh directory per test; `root_` is canonical.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace();
    root_ = std::filesystem::canonical(dir_->path());
  }
  void TearDown() override { dir_.reset(); }

  std::optional<TempDir> dir_;
  std::filesystem::path root_;
};

}  // namespace dravon::test
