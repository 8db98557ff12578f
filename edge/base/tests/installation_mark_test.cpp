/*
 * Checks the text form of a process mark and the one-time choice of the installation folder. A
 * mark is written as five numbers joined by dots: pid, start, pid namespace, and the device and
 * inode of the folder. The second test works on state that outlives its calls, so its steps depend
 * on their order and on nothing having configured an installation earlier in the same process.
 */
#include "base/installation_mark.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "testing/expected_matchers.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::installation_mark {
namespace {

using dravon::testing::HasError;
using dravon::testing::HasValue;

// The keepers' marks take a 0 as a value no scope matches, the run marks refuse it; both refuse
// anything but five parts of digits naming a pid of 2 or more within pid_t.
TEST(InstallationMark, ParsingTakesOnlyFivePartsOfDigitsAndAPlausiblePid) {
  struct Case {
    const char* text;
    bool accepted_with_zeros;
    bool accepted_without;
  };
  // The numbers sit on the limits: 2147483647 is the largest 32-bit pid_t and one more is refused,
  // as is 18446744073709551616, one past the largest 64-bit value. Accepting zeros doesn't extend
  // to the pid, so 0.17.1.1.1 fails in both modes.
  const Case cases[] = {
      {"4242.17.4026531836.2049.131073", true, true},
      {"2.1.1.1.1", true, true},
      {"2147483647.1.1.1.1", true, true},
      {"4242.17.0.0.0", true, false},
      {"4242.0.1.1.1", true, false},
      {"1.17.1.1.1", false, false},
      {"0.17.1.1.1", false, false},
      {"2147483648.17.1.1.1", false, false},
      {"4242.17.1.1", false, false},
      {"4242.17.1.1.1.1", false, false},
      {"4242.17.1.1.", false, false},
      {".4242.17.1.1.1", false, false},
      {"4242..1.1.1", false, false},
      {"+4242.17.1.1.1", false, false},
      {"-4242.17.1.1.1", false, false},
      {"4242.17.1.1.1 ", false, false},
      {"4242.17.1.1.1\n", false, false},
      {"4242.17.1.1.18446744073709551616", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_mark(c.text, ZeroParts::kAccepted).has_value(), c.accepted_with_zeros);
    EXPECT_EQ(parse_mark(c.text, ZeroParts::kRefused).has_value(), c.accepted_without);
  }
  const ProcessMark mark{4242, 17, 4026531836, {2049, 18446744073709551615u}};
  EXPECT_EQ(mark_text(mark), "4242.17.4026531836.2049.18446744073709551615");
  // Read back in the stricter mode, which this mark passes because none of its parts is 0.
  const auto read = parse_mark(mark_text(mark), ZeroParts::kRefused);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->pid, mark.pid);
  EXPECT_EQ(read->started, mark.started);
  EXPECT_EQ(read->pid_namespace, mark.pid_namespace);
  EXPECT_EQ(read->installation, mark.installation);
}

// The installation is set once: a folder that is none changes nothing, the same folder again is
// accepted, another one is refused and the first stays.
TEST(InstallationMark, TheInstallationIsSetOnceFromAFolder) {
  const dravon::test::TempDir scratch;
  const std::filesystem::path ours = scratch.path() / "ours";
  const std::filesystem::path theirs = scratch.path() / "theirs";
  std::filesystem::create_directory(ours);
  std::filesystem::create_directory(theirs);
  // The unnamed stream is closed at the end of this statement, so the file exists before configure
  // is tried on it.
  std::ofstream(scratch.path() / "file") << "x";
  EXPECT_FALSE(configured().has_value());
  EXPECT_FALSE(own_scope().has_value());

  EXPECT_THAT(configure((scratch.path() / "file").string()), HasError(ENOTDIR));
  EXPECT_THAT(configure((scratch.path() / "missing").string()), HasError(ENOENT));
  // The two failed calls must leave nothing set, or the valid folder after them would be refused.
  EXPECT_FALSE(configured().has_value());
  EXPECT_THAT(configure(ours.string()), HasValue());
  EXPECT_THAT(configure(ours.string()), HasValue());
  EXPECT_THAT(configure(theirs.string()), HasError(EEXIST));

  struct stat info {};
  ASSERT_EQ(::stat(ours.c_str(), &info), 0);
  // The folder is known by device and inode rather than by its path; finding those of ours here
  // also shows that the refused theirs replaced nothing.
  const InstallationFolder expected{static_cast<std::uint64_t>(info.st_dev),
                                    static_cast<std::uint64_t>(info.st_ino)};
  EXPECT_EQ(configured(), expected);
  ASSERT_TRUE(own_scope().has_value());
  EXPECT_EQ(own_scope()->installation, expected);
}

}  // namespace
}  // namespace dravon::installation_mark
