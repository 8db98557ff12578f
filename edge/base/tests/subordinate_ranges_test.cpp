#include "base/subordinate_ranges.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravon {
namespace {

using subordinate_ranges::Range;

// A range file is read as newgidmap reads it: "owner:start:count", the owner a name or a uid. A
// line that gives no range is passed over; a number the tools could read otherwise than this
// reading makes the whole file uncertain, and is named.
TEST(SubordinateRanges, EveryLineThatGivesARangeIsRead) {
  struct Case {
    const char* name;
    std::string text;
    std::expected<std::vector<Range>, std::string_view> ranges;
  };
  using namespace std::string_literals;
  using namespace std::string_view_literals;
  const auto doubted = [](std::string_view line) { return std::unexpected(line); };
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
      {"past 64 bits", "acctb:1:18446744073709551616\n", doubted("acctb:1:18446744073709551616")},
      {"a leading zero", "x:1:2\nacctb:0100000:65536\ny:01:2\n", doubted("acctb:0100000:65536")},
      {"hexadecimal", "acctb:0x186a0:65536\n", doubted("acctb:0x186a0:65536")},
      {"a sign", "acctb:+100000:65536\n", doubted("acctb:+100000:65536")},
      {"a space", "acctb: 100000:65536\n", doubted("acctb: 100000:65536")},
      {"a carriage return", "acctb:100000:65536\r\n", doubted("acctb:100000:65536\r")},
      {"a NUL byte", "acctb:100000:65536\n\0x:1:2\n"s, doubted("\0x:1:2"sv)},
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
// the files is a module whose ranges are not seen here, and that line is named.
TEST(SubordinateRanges, OnlyTheFilesLeaveTheRangesToBeRead) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<std::string_view> elsewhere;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"no subid line", "passwd: files\ngroup: files\n", std::nullopt},
      {"the files", "subid: files\n", std::nullopt},
      {"a module", "passwd: files\nsubid: sss\n", "subid: sss"},
      {"upper case", "SUBID:\tsss\n", "SUBID:\tsss"},
      {"the first source decides", "subid: files sss\n", std::nullopt},
      {"a module first", "subid: sss files\n", "subid: sss files"},
      {"the first line decides", "subid: files\nsubid: sss\n", std::nullopt},
      {"a line without a source is passed over", "subid:   \nsubid: sss\n", "subid: sss"},
      {"a comment", "#subid: sss\n", std::nullopt},
      {"not at the line's start", " subid: sss\n", std::nullopt},
      {"the last line without a line feed", "subid: sss", "subid: sss"},
      {"a carriage return", "subid: files\r\n", "subid: files\r"},
      {"a NUL byte", "subid: files\0\nsubid: sss\n"sv, "subid: files\0"sv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subordinate_ranges::ranges_elsewhere(c.text), c.elsewhere);
  }
}

// A line is named by its number, counted from 1, whatever byte of it is asked about.
TEST(SubordinateRanges, ALineIsFoundByAnyOfItsBytes) {
  const std::string_view text = "one\ntwo\n\nfour";
  using Line = std::pair<std::size_t, std::string_view>;
  EXPECT_EQ(subordinate_ranges::line_at(text, 0), Line(1, "one"));
  EXPECT_EQ(subordinate_ranges::line_at(text, 3), Line(1, "one"));
  EXPECT_EQ(subordinate_ranges::line_at(text, 4), Line(2, "two"));
  EXPECT_EQ(subordinate_ranges::line_at(text, 8), Line(3, ""));
  EXPECT_EQ(subordinate_ranges::line_at(text, 12), Line(4, "four"));
}

}  // namespace
}  // namespace dravon
