#include "base/private_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/unique_fd.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon {
namespace {

namespace fs = std::filesystem;
using testing::permission_bits;
using testing::ScopedUmask;

class PrivateDirTest : public test::ScratchDirTest {};

TEST_F(PrivateDirTest, CreatedFoldersAreOwnerOnlyWhateverTheUmask) {
  // 022 is the usual umask; 0277 would also take the owner's write and search bits.
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    const fs::path base = root_ / std::to_string(mask);
    const ScopedUmask umask(mask);
    ASSERT_TRUE(private_dir::create(base / "a/b/c/"));
    for (const fs::path& folder : {base, base / "a", base / "a/b", base / "a/b/c"}) {
      EXPECT_EQ(permission_bits(folder), 0700u) << folder;
    }
    const UniqueFd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(private_dir::create_at(parent.get(), "one"));
    EXPECT_EQ(permission_bits(base / "one"), 0700u);
    EXPECT_EQ(private_dir::create_at(parent.get(), "one").error(), EEXIST);
  }
}

TEST_F(PrivateDirTest, FoldersThatExistKeepTheirModeAndAFileInTheWayFails) {
  const ScopedUmask umask(022);
  fs::create_directory(root_ / "named");
  fs::permissions(root_ / "named", fs::perms(0755));
  ASSERT_TRUE(private_dir::create(root_ / "named/attempt/1"));
  EXPECT_EQ(permission_bits(root_ / "named"), 0755u);
  EXPECT_EQ(permission_bits(root_ / "named/attempt"), 0700u);
  EXPECT_EQ(permission_bits(root_ / "named/attempt/1"), 0700u);
  ASSERT_TRUE(private_dir::create(root_ / "named"));  // all there: nothing to do
  EXPECT_EQ(permission_bits(root_ / "named"), 0755u);

  testing::write_file(root_ / "file", "x");
  EXPECT_EQ(private_dir::create(root_ / "file/sub").error(), ENOTDIR);
  EXPECT_EQ(private_dir::create(root_ / "file").error(), ENOTDIR);
  EXPECT_EQ(private_dir::create("").error(), ENOENT);
}

TEST_F(PrivateDirTest, NarrowingTakesOnlyTheGroupAndOthersPermissions) {
  struct Case {
    mode_t before;
    mode_t after;
  };
  for (const Case c : {Case{0755, 0700}, Case{0777, 0700}, Case{0750, 0700}, Case{0700, 0700},
                       Case{0500, 0500}, Case{01777, 01700}}) {
    SCOPED_TRACE(c.before);
    const fs::path folder = root_ / ("state-" + std::to_string(c.before));
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.before), 0);
    ASSERT_TRUE(private_dir::narrow(folder));
    EXPECT_EQ(permission_bits(folder), c.after);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);  // so that the scratch folder can go
  }
  EXPECT_TRUE(private_dir::narrow(root_ / "missing"));
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  testing::write_file(root_ / "plain", "x", fs::perms(0644));
  EXPECT_EQ(private_dir::narrow(root_ / "plain").error(), ENOTDIR);
  EXPECT_EQ(permission_bits(root_ / "plain"), 0644u);
}

}  // namespace
}  // namespace dravon
