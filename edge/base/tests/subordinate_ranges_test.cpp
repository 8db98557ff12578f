#include "base/subordinate_ranges.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravon {
namespace {

using subordinate_ranges::Range;

// A range file is read as newgidmap reads it: "owner:start:count", the owner a name or a uid. A
// line that gives no range is passed over; a number the tools could read otherwise than this
// reading makes the whole file uncertain.
TEST(SubordinateRanges, EveryLineThatGivesARangeIsRead) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<Range>> ranges;
  };
  using namespace std::string_literals;
  const std::vector<Range> none;
  const Case cases[] = {
      {"an empty file", "", none},
      {"as useradd writes them",
       "acctb:100000:65536\nacctc:165536:65536\n",
       {{{"acctb", 100000, 65536}, {"acctc", 165536, 65536}}}},
      {"a uid for the owner", "1001:100000:65536\n", {{{"1001", 100000, 65536}}}},
      {"the last line without a line feed", "acctb:100000:65536", {{{"acctb", 100000, 65536}}}},
      {"fewer than three fields", "acctb:100000\nacctb\n\n", none},
      {"an empty field", "acctb::65536\n:1:2\nacctb:1:\n", none},
      {"fields after the third", "acctb:5:6:extra:more\n", {{{"acctb", 5, 6}}}},
      {"a hash is part of the name", "#acctb:5:6\n", {{{"#acctb", 5, 6}}}},
      {"zero", "acctb:0:0\n", {{{"acctb", 0, 0}}}},
      {"the largest count",
       "acctb:1:18446744073709551615\n",
       {{{"acctb", 1, 18446744073709551615u}}}},
      {"past 64 bits", "acctb:1:18446744073709551616\n", std::nullopt},
      {"a leading zero", "acctb:0100000:65536\n", std::nullopt},
      {"hexadecimal", "acctb:0x186a0:65536\n", std::nullopt},
      {"a sign", "acctb:+100000:65536\n", std::nullopt},
      {"a space", "acctb: 100000:65536\n", std::nullopt},
      {"a carriage return", "acctb:100000:65536\r\n", std::nullopt},
      {"a NUL byte", "acctb:100000:65536\n\0x:1:2\n"s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subordinate_ranges::parse(c.text), c.ranges);
  }
}

// A range holds its ids from the first to start + count - 1, summed as the tools sum them.
TEST(SubordinateRanges, ARangeHoldsItsIdsAndNoOthers) {
  struct Case {
    Range range;
    std::uint64_t id;
    bool held;
  };
  const Case cases[] = {
      {{"a", 100000, 65536}, 99999, false},        {{"a", 100000, 65536}, 100000, true},
      {{"a", 100000, 65536}, 165535, true},        {{"a", 100000, 65536}, 165536, false},
      {{"a", 100000, 0}, 100000, false},           {{"a", 0, 0}, 4294967295u, true},
      {{"a", 5, 18446744073709551615u}, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.range.start) + "+" + std::to_string(c.range.count) + " " +
                 std::to_string(c.id));
    EXPECT_EQ(subordinate_ranges::holds(c.range, c.id), c.held);
  }
}

// The first "subid:" line that names a source decides where the ranges come from; any source but
// the files is a module whose ranges are not seen here.
TEST(SubordinateRanges, OnlyTheFilesLeaveTheRangesToBeRead) {
  struct Case {
    const char* name;
    std::string_view text;
    bool files;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"no subid line", "passwd: files\ngroup: files\n", true},
      {"the files", "subid: files\n", true},
      {"a module", "subid: sss\n", false},
      {"upper case", "SUBID:\tsss\n", false},
      {"the first source decides", "subid: files sss\n", true},
      {"a module first", "subid: sss files\n", false},
      {"the first line decides", "subid: files\nsubid: sss\n", true},
      {"a line without a source is passed over", "subid:   \nsubid: sss\n", false},
      {"a comment", "#subid: sss\n", true},
      {"not at the line's start", " subid: sss\n", true},
      {"the last line without a line feed", "subid: sss", false},
      {"a carriage return", "subid: files\r\n", false},
      {"a NUL byte", "subid: files\0\nsubid: sss\n"sv, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subordinate_ranges::ranges_from_files(c.text), c.files);
  }
}

}  // namespace
}  // namespace dravon
