// The whole-tree digest of the runtime package: record layout, order and refusals.
#include "agent_runtime/tree_digest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/digest.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::local_agent {
namespace {

namespace fs = std::filesystem;

// The scratch directory itself is the package root here. digest() is for trees that must succeed,
// since value() throws on an error; failure_message() is for refusals and gives code and message
// without the exit code.
class TreeDigest : public test::ScratchDirTest {
 protected:
  void write(const std::string& relative, const std::string& content) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // Opening for output truncates by default, so a second write to the same path replaces the
    // content.
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string digest() const { return agentic_runtime_tree_sha256(root_).value(); }
  std::string failure_message() const {
    const auto result = agentic_runtime_tree_sha256(root_);
    return result ? "no failure" : result.error().code + " " + result.error().message;
  }
};

// One record is the tag, the value's length in bytes, a colon, the value and a NUL: record('F',
// "a-b") is F3:a-b plus NUL. The NUL is added as a one-character string because a "\0" literal
// would append nothing.
std::string record(char tag, const std::string& value) {
  return std::string(1, tag) + std::to_string(value.size()) + ":" + value + std::string(1, '\0');
}

TEST_F(TreeDigest, KnownVectors) {
  write("manifest.json", "{}");
  // The top manifest.json yields no record, so this is the SHA-256 of empty input. The next vector
  // is a fixed value too, which catches a layout change that record() might share.
  EXPECT_EQ(digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  write("dist/index.js", "x");
  write("package.json", "{}");
  EXPECT_EQ(digest(), "df0be583a188af5a0fd77702be234a118678d1e5764b981585e30e24bbfd41eb");
}

TEST_F(TreeDigest, RecordsFollowUtf16OrderAndSkipOnlyTheTopManifest) {
  // Paths are sorted as whole strings, not directory by directory: '-' (2D) < '/' (2F) < '0' (30)
  // puts a-b between directory a and its child a/b.
  write("a-b", "");
  write("a/b", "2");
  write("a0", "3");
  write("sub/manifest.json", "m");
  // As a directory, the top manifest.json is left out with all its content, while
  // sub/manifest.json is kept.
  write("manifest.json/inner", "ignored");
  // In UTF-16 this name starts with the surrogate D83D and sorts before E000. As UTF-8 bytes the
  // order would be reversed, F0 after EE.
  write("\xF0\x9F\x98\x80", "astral");  // U+1F600
  write("\xEE\x80\x80", "private");     // U+E000
  fs::create_directories(root_ / "bin");
  fs::create_symlink("../dist/index.js", root_ / "bin/dv-agent");
  write("dist/index.js", "x");
  fs::create_symlink("./index.js", root_ / "dist/self");
  // A directory is a D record alone, a file is F then C, a link is L then T. The target
  // "./index.js" is recorded as "index.js".
  const std::string stream =
      record('D', "a") + record('F', "a-b") + record('C', "") + record('F', "a/b") +
      record('C', "2") + record('F', "a0") + record('C', "3") + record('D', "bin") +
      record('L', "bin/dv-agent") + record('T', "../dist/index.js") + record('D', "dist") +
      record('F', "dist/index.js") + record('C', "x") + record('L', "dist/self") +
      record('T', "index.js") + record('D', "sub") + record('F', "sub/manifest.json") +
      record('C', "m") + record('F', "\xF0\x9F\x98\x80") + record('C', "astral") +
      record('F', "\xEE\x80\x80") + record('C', "private");
  EXPECT_EQ(digest(), digest::sha256_hex(stream));
}

TEST_F(TreeDigest, ChangesThatMatterAndChangesThatDoNot) {
  write("dist/index.js", "x");
  const std::string before = digest();
  // Permission bits are not part of the digest; content is.
  fs::permissions(root_ / "dist/index.js", fs::perms(0700));
  EXPECT_EQ(digest(), before);
  write("dist/index.js", "y");
  EXPECT_NE(digest(), before);
}

TEST_F(TreeDigest, UnsafeTreesAreRefused) {
  const fs::path outside = root_.parent_path() / (root_.filename().string() + "-outside");
  fs::create_directories(outside);
  struct Case {
    const char* name;
    // Returns void because ASSERT_EQ in the pipe case requires it.
    std::function<void()> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"pipe", [&] { ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0); },
       "CLI_AGENT_RUNTIME_INTEGRITY_FAILED Agent Runtime 包含不支持的文件类型"},
      {"absolute link", [&] { fs::create_symlink("/etc/passwd", root_ / "link"); },
       "CLI_AGENT_RUNTIME_INTEGRITY_FAILED Agent Runtime 符号链接必须使用相对目标：link"},
      {"climbing link", [&] { fs::create_symlink("../../x", root_ / "link"); },
       "CLI_AGENT_RUNTIME_INTEGRITY_FAILED Agent Runtime 符号链接越界：link"},
      {"dangling link", [&] { fs::create_symlink("missing", root_ / "link"); },
       "CLI_AGENT_RUNTIME_INTEGRITY_FAILED Agent Runtime 符号链接目标不存在：link"},
      {"link out through another link",
       [&] {
         fs::create_symlink(outside, root_ / "hop");
         fs::create_symlink("hop", root_ / "link");
       },
       // Whichever of the two links the walk meets first.
       "CLI_AGENT_RUNTIME_INTEGRITY_FAILED Agent Runtime 符号链接最终目标越界："},
      {"name that is not UTF-8", [&] { write("bad\xFF", "x"); },
       "CLI_AGENT_RUNTIME_PATH_INVALID Agent Runtime 目录项路径必须是有效 UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the root keeps a leftover from one case from being refused in the next.
    for (const auto& item : fs::directory_iterator(root_)) fs::remove_all(item.path());
    c.arrange();
    EXPECT_TRUE(failure_message().starts_with(c.expected)) << failure_message();
  }
  for (const auto& item : fs::directory_iterator(root_)) fs::remove_all(item.path());
  fs::create_symlink(".", root_ / "self");
  EXPECT_EQ(failure_message(), "no failure");  // a link to the root itself
  // This directory lies beside root_, not in it, so it is removed separately.
  fs::remove_all(outside);
}

}  // namespace
}  // namespace dravon::local_agent
