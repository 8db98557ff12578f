// Every test process runs with a home and a temporary folder of its own in place of the
// account's, made before its first test: a test that gives the code it drives no folder of its
// own then writes nowhere a person keeps anything (the account's configuration folder and its
// daemon.log, its workspaces, /tmp). After the last test both must be as they were made, or the
// process fails naming what was left or changed there: what a test makes it removes, and what it
// would have written into the account's own folders shows here.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Names the folders in the process, and so in a test binary a test runs again (a death test's
// child), which keeps them rather than making folders it would never judge or remove.
constexpr const char* kOwnFoldersVariable = "DRAVON_TEST_PROCESS_FOLDERS";

// What else leads the program, and the programs it starts, to the account's own folders: each
// test sets what it needs.
constexpr const char* kAccountFolderVariables[] = {"XDG_CONFIG_HOME",
                                                   "DRAVON_CONFIG_DIR",
                                                   "DRAVON_RUNNER_WORKSPACES",
                                                   "CODEX_HOME",
                                                   "DRAVON_AGENTIC_HOME",
                                                   "USERPROFILE",
                                                   "TMP",
                                                   "TEMP",
                                                   "TEMPDIR"};

// As a home is, and as /tmp is: shared with every account, each keeping to what it made.
constexpr mode_t kOwnHomeMode = 0700;
constexpr mode_t kOwnTemporaryMode = 01777;

constexpr std::size_t kLeftoversShown = 20;

std::string leftover_kind(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "gone";
  if (S_ISDIR(info.st_mode)) return "folder";
  if (S_ISLNK(info.st_mode)) return "link";
  if (S_ISREG(info.st_mode)) return "file, " + std::to_string(info.st_size) + " bytes";
  return "special file";
}

std::string own_folder_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

[[noreturn]] void cannot_make(const std::string& what) {
  std::perror(("cannot make the test process's folder " + what).c_str());
  std::abort();
}

// The folder must still be an empty folder of the account with the mode it was made with.
void judge_own_folder(const fs::path& folder, mode_t mode, std::string_view what) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    ADD_FAILURE() << "the " << what << " this test process gives every test, " << folder.string()
                  << ", is no longer a folder";
    return;
  }
  std::string changed;
  if (info.st_uid != ::geteuid()) changed += "; its owner became " + std::to_string(info.st_uid);
  if ((info.st_mode & 07777) != mode) {
    changed += "; its mode became " + own_folder_mode(info.st_mode);
  }
  std::string left;
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (++count > kLeftoversShown) continue;
    left +=
        "\n  " + fs::relative(it->path(), folder).string() + " (" + leftover_kind(it->path()) + ")";
  }
  if (count > kLeftoversShown) left += "\n  … " + std::to_string(count - kLeftoversShown) + " more";
  if (changed.empty() && left.empty()) return;
  ADD_FAILURE() << "a test changed the " << what << " this test process gives every test in place "
                << "of the account's, " << folder.string() << changed
                << (left.empty() ? "" : "; left in it:") << left
                << "\nA test that makes files makes them in a folder of its own (test::TempDir), "
                   "and gives the code it drives a HOME or DRAVON_CONFIG_DIR there.";
}

class OwnFolders final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::getenv(kOwnFoldersVariable) != nullptr) return;
    std::string pattern = (fs::temp_directory_path() / "dravon-test-process-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) cannot_make(pattern);
    root_ = pattern;
    // Passable, as the folders above a home and /tmp are: a test may run a check as another
    // account.
    if (::chmod(root_.c_str(), 0755) != 0) cannot_make(root_.string());
    home_ = root_ / "home";
    temporary_ = root_ / "tmp";
    for (const auto& [folder, mode] :
         {std::pair{home_, kOwnHomeMode}, {temporary_, kOwnTemporaryMode}}) {
      if (::mkdir(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), mode) != 0) {
        cannot_make(folder.string());
      }
    }
    ::setenv(kOwnFoldersVariable, root_.c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TMPDIR", temporary_.c_str(), 1);
    for (const char* variable : kAccountFolderVariables) ::unsetenv(variable);
  }

  void TearDown() override {
    if (root_.empty()) return;
    judge_own_folder(home_, kOwnHomeMode, "home (HOME)");
    judge_own_folder(temporary_, kOwnTemporaryMode, "temporary folder (TMPDIR)");
    dravon::test::remove_tree(root_);
    // A repeated run (--gtest_repeat) makes them anew.
    ::unsetenv(kOwnFoldersVariable);
    root_.clear();
  }

 private:
  fs::path root_;
  fs::path home_;
  fs::path temporary_;
};

[[maybe_unused]] ::testing::Environment* const kOwnFolders =
    ::testing::AddGlobalTestEnvironment(new OwnFolders);

}  // namespace

// Named by the test binaries' link, so that this file is part of every one of them.
extern "C" void dravon_testing_own_folders() {}
