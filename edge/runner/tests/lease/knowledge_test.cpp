/*
 * Checks how a list of knowledge files, each with a target and an expected digest, gets into a
 * workspace. materialize writes the list in order and returns the resulting paths, while check
 * judges the same list without a folder and has to refuse it with the same words. Neither may let
 * a target leave the workspace, and writing may not pass through links. The file digest and the
 * lenient hex decoder are tested alongside.
 */
#include "lease/knowledge.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/digest.hpp"
#include "lease/capability_manifest.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::knowledge {
namespace {

namespace fs = std::filesystem;

class KnowledgeTest : public test::ScratchDirTest {
 protected:
  // Binary mode and a stream copy keep NUL bytes and line ends intact. A file that cannot be
  // opened reads as an empty string, so comparing with non-empty content also proves that the file
  // exists.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // The digest has to be taken before content is moved from, or it would describe a moved-from
  // string.
  static KnowledgeFile file(std::string target, std::string content) {
    std::string digest = sha256_hex(content);
    return KnowledgeFile{std::move(target), std::move(digest), std::move(content)};
  }
};

TEST_F(KnowledgeTest, FileDigestMatchesInMemoryDigestAcrossBoundaries) {
  // SHA-256 works on 64-byte blocks and pads with at least 9 bytes: 55 + 9 fills one block
  // exactly, while 56 needs a second. The larger sizes cross 64 KiB, and 200000 leaves a partial
  // piece after three of them.
  for (std::size_t size : {0, 3, 55, 56, 63, 64, 65, 65536, 65537, 200000}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // As 131 is odd, any 256 bytes in a row hold each byte value once, starting 7, 138, 13, so
    // zero and high bytes are covered.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    const fs::path path = root_ / "data";
    write(path, bytes);
    auto file_digest = sha256_file_hex(path);
    ASSERT_TRUE(file_digest.has_value());
    EXPECT_EQ(*file_digest, sha256_hex(bytes));
  }
  // The loop shows that the two digests agree with each other; this published value for "abc"
  // shows that they are SHA-256.
  write(root_ / "abc", "abc");
  EXPECT_EQ(sha256_file_hex(root_ / "abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(KnowledgeTest, FileDigestReportsTheSystemError) {
  auto missing = sha256_file_hex(root_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // On Linux a directory can be opened for reading and the read is what fails, so errors after a
  // successful open have to be reported as well.
  auto directory = sha256_file_hex(root_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), std::errc::is_a_directory);
}

TEST_F(KnowledgeTest, WritesFilesUnderCreatedWorkspace) {
  const fs::path workspace = root_ / "ws" / "attempt";
  KnowledgeFile upper = file("skills/a/./b.md", "second");
  // An upper-case digest still has to match, so the comparison ignores case.
  for (char& c : upper.expected_sha256) c = static_cast<char>(std::toupper(c));
  auto written = materialize(
      workspace, {file("top.md", "first"), upper, file("x//y/z.txt", std::string("bin\0ary", 7))});
  ASSERT_TRUE(written.has_value()) << written.error().message;
  // Paths come back in the order of the input, with the inner dot segment and the doubled slash
  // gone.
  ASSERT_EQ(written->size(), 3u);
  EXPECT_EQ((*written)[0], workspace / "top.md");
  EXPECT_EQ((*written)[1], workspace / "skills/a/b.md");
  EXPECT_EQ((*written)[2], workspace / "x/y/z.txt");
  EXPECT_EQ(read((*written)[0]), "first");
  EXPECT_EQ(read((*written)[1]), "second");
  EXPECT_EQ(read((*written)[2]), std::string("bin\0ary", 7));

  // An existing regular file is overwritten; no files is an empty list.
  auto again = materialize(workspace, {file("top.md", "new")});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(read(workspace / "top.md"), "new");
  EXPECT_TRUE(materialize(workspace, {})->empty());
}

TEST_F(KnowledgeTest, RefusesUnsafeTargets) {
  struct Case {
    std::string target;
    const char* message;
  };
  // The NUL case needs its explicit length of 3, or the literal would end at "a", a valid target.
  // "a/../x" would stay inside the workspace, yet it is refused like the others: the segment
  // itself is forbidden, wherever it leads.
  const Case cases[] = {
      {"a\\b", "知识目标必须是安全的相对路径"},
      {"", "知识目标必须是安全的相对路径"},
      {std::string("a\0b", 3), "知识目标必须是安全的相对路径"},
      {"/etc/x", "知识目标不能是绝对路径"},
      {"../x", "知识目标不能包含点段或遍历段"},
      {"./x", "知识目标不能包含点段或遍历段"},
      {"a/../x", "知识目标不能包含点段或遍历段"},
      {".", "知识目标不能包含点段或遍历段"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto result = materialize(root_, {file(c.target, "x")});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
  }
  KnowledgeFile wrong = file("a.md", "content");
  // Changed after the digest was taken. The mismatch has to be found before anything is written,
  // which the last check of this test confirms.
  wrong.content = "tampered";
  auto mismatch = materialize(root_, {wrong});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message, "知识文件内容哈希不匹配");
  EXPECT_FALSE(fs::exists(root_ / "a.md"));
}

TEST_F(KnowledgeTest, DuplicateTargetFailsAfterTheFirstIsWritten) {
  // Both targets normalize to notes/a.md. Files are written one at a time and nothing is rolled
  // back, so a caller that gets a refusal may find earlier files in place.
  auto result = materialize(root_, {file("notes/a.md", "one"), file("notes//a.md", "two")});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "知识包包含重复目标路径");
  EXPECT_EQ(read(root_ / "notes/a.md"), "one");
}

TEST_F(KnowledgeTest, DoesNotFollowPlantedLinksOrReplaceOtherKinds) {
  const fs::path workspace = root_ / "ws";
  const fs::path outside = root_ / "outside";
  fs::create_directories(workspace / "dir");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, workspace / "link");
  // The link dangles. A test that follows links would report nothing there, and a write through it
  // would create outside/target.md, which the check for an empty outside folder would catch.
  fs::create_symlink(outside / "target.md", workspace / "file-link.md");
  fs::create_directories(workspace / "plain");
  write(workspace / "plain-file", "x");
  ASSERT_EQ(::mkfifo((workspace / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* target;
    const char* message;
  };
  const Case cases[] = {
      {"link/evil.md", "知识目标父目录不能是符号链接"},
      {"link/deeper/evil.md", "知识目标父目录不能是符号链接"},
      {"plain-file/evil.md", "知识目标父路径不是目录"},
      {"dir", "知识目标不能是符号链接或目录"},
      {"file-link.md", "知识目标不能是符号链接或目录"},
      // A FIFO would block the writer forever.
      {"fifo", "知识目标不能是符号链接或目录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto result = materialize(workspace, {file(c.target, "payload")});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
  }
  EXPECT_TRUE(fs::is_empty(outside));
}

// Judging the files alone refuses what writing them into an empty folder refuses, with the same
// words, the files' places among one another included.
TEST_F(KnowledgeTest, CheckRefusesWhatWritingIntoAnEmptyFolderRefuses) {
  KnowledgeFile tampered = file("a.md", "said");
  tampered.content = "sent";
  struct Case {
    const char* name;
    std::vector<KnowledgeFile> files;
    const char* refusal;  // none when the files are written
  };
  // The last case puts a file at "a" after "a/b/c.md", so check has to remember all folders above
  // a target and not just its direct parent.
  const std::vector<Case> cases = {
      {"files side by side and below one another's folders",
       {file("skills/a/SKILL.md", "a"), file("skills/b.md", "b"), file("skills/a/x/y.md", "c")},
       nullptr},
      {"content unlike its digest", {file("ok.md", "x"), tampered}, "知识文件内容哈希不匹配"},
      {"a target leaving the folder", {file("../x.md", "x")}, "知识目标不能包含点段或遍历段"},
      {"a target named twice",
       {file("notes/a.md", "x"), file("notes//a.md", "y")},
       "知识包包含重复目标路径"},
      {"a target below an earlier file",
       {file("skills", "x"), file("skills/a/SKILL.md", "y")},
       "知识目标父路径不是目录"},
      {"a target at an earlier target's folder",
       {file("skills/a/SKILL.md", "x"), file("skills/a", "y")},
       "知识目标不能是符号链接或目录"},
      {"a target at an earlier target's deeper folder",
       {file("a/b/c.md", "x"), file("a", "y")},
       "知识目标不能是符号链接或目录"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that files left by a refused write cannot collide with those
    // of the next one.
    const test::TempDir empty;
    const auto written = materialize(empty.path() / "ws", c.files);
    const auto checked = check(c.files);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(written.has_value()) << written.error().message;
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
      continue;
    }
    ASSERT_FALSE(written.has_value());
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(written.error().message, c.refusal);
    EXPECT_EQ(checked.error().message, c.refusal);
  }
}

// A regular file at a target gives way to the knowledge file; another name of it (a hard link
// from outside) keeps its bytes.
TEST_F(KnowledgeTest, AFileAtATargetIsReplacedNotWrittenThrough) {
  const fs::path workspace = root_ / "ws";
  fs::create_directories(workspace / "docs");
  write(root_ / "elsewhere.md", "kept");
  fs::create_hard_link(root_ / "elsewhere.md", workspace / "docs" / "a.md");

  const auto written = materialize(workspace, {file("docs/a.md", "knowledge")});

  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(read(workspace / "docs" / "a.md"), "knowledge");
  EXPECT_EQ(read(root_ / "elsewhere.md"), "kept");
  // The count drops from two to one because the workspace name now belongs to a new file. Writing
  // in place would have kept the link and changed both names.
  EXPECT_EQ(fs::hard_link_count(root_ / "elsewhere.md"), 1U);
}

TEST_F(KnowledgeTest, WorkspaceThatCannotBeCreated) {
  write(root_ / "blocker", "x");
  // A folder cannot be made below a regular file. The list is empty, so the workspace is created
  // even when there is nothing to write.
  auto result = materialize(root_ / "blocker" / "ws", {});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message.starts_with("创建工作区失败：")) << result.error().message;
}

TEST(CapabilityManifestHexBytes, DecodesPairsLeniently) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  // Bytes are taken in pairs and a lone last one is dropped, so "0aFF1" gives 0a ff. A pair that
  // is no number, or a negative one, becomes zero, while a plus sign is accepted. The last text is
  // split in two because the hex escape would otherwise swallow the digits 10.
  const Case cases[] = {
      {"0aFF1", std::string("\x0a\xff", 2)},
      {"zz", std::string(1, '\0')},
      {"+a", "\x0a"},
      {"-1", std::string(1, '\0')},
      {"", ""},
      {"\xc3\xa9"
       "10",
       std::string("\0\x10", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(capability_manifest::hex_bytes(c.text), c.bytes);
  }
}

}  // namespace
}  // namespace dravon::knowledge
