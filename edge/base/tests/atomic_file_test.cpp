/*
 * Runs atomic_file against real files below the fixture's root_, both through the one-call write
 * and through a PendingFile that is filled by descriptor and then committed or dropped. Content
 * and mode are read back from disk, and counting the directory's entries shows whether a temporary
 * file stayed behind.
 */
#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/fd_io.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, so the tests compare with text that is not.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Does not descend: a subdirectory counts as one entry, whatever it holds.
std::size_t entries(const fs::path& directory) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // Drops the file type bits and keeps the permissions.
  return st.st_mode & 07777;
}

class AtomicFileTest : public test::ScratchDirTest {};

TEST_F(AtomicFileTest, ReplacesTheDestinationWholeWithTheRequestedMode) {
  for (const auto durability :
       {atomic_file::Durability::kFlushed, atomic_file::Durability::kReplacedOnly}) {
    SCOPED_TRACE(static_cast<int>(durability));
    const fs::path target = root_ / "state.json";
    ASSERT_TRUE(atomic_file::write(target, "old", 0600, durability));
    EXPECT_EQ(mode_of(target), 0600u);

    // Replaces a file of mode 0600, so 0644 afterwards shows that the mode comes from the argument
    // and not from the old file.
    ASSERT_TRUE(atomic_file::write(target, "new content", 0644, durability));
    EXPECT_EQ(read(target), "new content");
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_EQ(entries(root_), 1u);  // no temporary file left beside it
    fs::remove(target);
  }
}

TEST_F(AtomicFileTest, ALongestPossibleNameStillGetsItsTemporaryFile) {
  // Common file systems allow names of at most 255 bytes, so a temporary name made by lengthening
  // this one would be refused.
  const fs::path destination = root_ / std::string(255, 'n');
  ASSERT_TRUE(atomic_file::write(destination, "whole").has_value());
  EXPECT_EQ(read(destination), "whole");
  EXPECT_EQ(entries(root_), 1u);
}

TEST_F(AtomicFileTest, AnUncommittedFileLeavesTheDestinationAlone) {
  const fs::path target = root_ / "download.bin";
  ASSERT_TRUE(atomic_file::write(target, "kept"));
  // Declared outside the block so that the path can still be checked once pending is destroyed
  // without a commit.
  fs::path temporary;
  {
    auto pending = atomic_file::PendingFile::create(target);
    ASSERT_TRUE(pending);
    temporary = pending->temporary_path();
    EXPECT_EQ(temporary.parent_path(), root_);
    ASSERT_TRUE(write_all(pending->fd(), "partial"));
    EXPECT_TRUE(fs::exists(temporary));
  }
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(read(target), "kept");
}

TEST_F(AtomicFileTest, StreamedContentAppearsOnCommit) {
  const fs::path target = root_ / "spool";
  auto pending = atomic_file::PendingFile::create(target);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(write_all(pending->fd(), "one "));
  ASSERT_TRUE(write_all(pending->fd(), "two"));
  // Until the commit, the bytes are only in the temporary file.
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE(pending->commit());
  EXPECT_EQ(read(target), "one two");
  EXPECT_EQ(entries(root_), 1u);
}

TEST_F(AtomicFileTest, FailuresNameTheirStep) {
  const auto missing = atomic_file::write(root_ / "no-such-dir" / "file", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, atomic_file::Step::kCreate);
  EXPECT_EQ(missing.error().err, ENOENT);

  // A directory in the way: the rename fails and the temporary file is removed.
  fs::create_directory(root_ / "occupied");
  fs::create_directory(root_ / "occupied" / "inside");
  const auto blocked = atomic_file::write(root_ / "occupied", "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().step, atomic_file::Step::kRename);
  // Only "occupied" itself is counted.
  EXPECT_EQ(entries(root_), 1u);
  // Searching back from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(blocked.error().description().rfind("rename: ", 0), 0u);
}

}  // namespace
}  // namespace dravon
