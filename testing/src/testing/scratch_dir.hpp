#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace dravon::test {

// A fresh directory removed with everything in it when it goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dravon-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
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
