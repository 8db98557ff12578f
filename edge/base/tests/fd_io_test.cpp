/*
 * Checks read_file's size limit, its treatment of symbolic links and its errno results on files in
 * a scratch folder.
 */
#include "base/fd_io.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "testing/file_fixtures.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon {
namespace {

namespace fs = std::filesystem;

class ReadFileTest : public test::ScratchDirTest {};

TEST_F(ReadFileTest, ReadsUpToItsLimitAndRefusesLinksWhenAsked) {
  testing::write_file(root_ / "f", std::string(70000, 'x'));
  fs::create_symlink(root_ / "f", root_ / "link");
  EXPECT_EQ(read_file(root_ / "f", 70000).value().size(), 70000u);
  // The limit is inclusive, and one byte over gives EFBIG, not a shortened text.
  EXPECT_EQ(read_file(root_ / "f", 69999).error(), EFBIG);
  // Links are refused unless the caller passes Links::kFollow.
  EXPECT_EQ(read_file(root_ / "link", 70000).error(), ELOOP);
  EXPECT_EQ(read_file(root_ / "link", 70000, Links::kFollow).value().size(), 70000u);
  EXPECT_EQ(read_file(root_ / "missing", 1).error(), ENOENT);
}

}  // namespace
}  // namespace dravon
