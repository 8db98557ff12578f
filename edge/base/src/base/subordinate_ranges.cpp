#include "base/subordinate_ranges.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace dravon::subordinate_ranges {

namespace {

// The lines of a text, the last one counted whether or not a line feed ends it, each with its
// line feed where it has one.
template <class Each>
bool each_line(std::string_view text, Each each) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size() - 1);
    if (!each(text.substr(0, end + 1))) return false;
    text.remove_prefix(end + 1);
  }
  return true;
}

// Plain decimal digits, without a leading zero unless it is the whole number: the one form that
// reads the same in every base the tools have used. Nothing for another form or past 64 bits.
std::optional<std::uint64_t> plain_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool holds(const Range& range, std::uint64_t id) {
  const std::uint64_t last = range.start + range.count - 1;  // wraps as the tools' sum does
  return id >= range.start && id <= last;
}

std::optional<std::vector<Range>> parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<Range> ranges;
  // Every line counts, whatever its length: the tools pass over one too long for their buffer,
  // but a range read where they read none only errs on the careful side.
  const bool certain = each_line(text, [&](std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    std::string_view fields[3];
    bool more = true;
    for (std::string_view& field : fields) {
      if (!more) return true;  // fewer than three fields: no range
      const std::size_t colon = line.find(':');
      more = colon != std::string_view::npos;
      field = line.substr(0, colon);
      line.remove_prefix(more ? colon + 1 : line.size());
    }
    if (fields[0].empty() || fields[1].empty() || fields[2].empty()) return true;
    const auto start = plain_number(fields[1]);
    const auto count = plain_number(fields[2]);
    if (!start || !count) return false;
    ranges.push_back(Range{std::string(fields[0]), *start, *count});
    return true;
  });
  if (!certain) return std::nullopt;
  return ranges;
}

bool ranges_from_files(std::string_view nsswitch) {
  // What a NUL byte cuts off is not read with certainty.
  if (nsswitch.find('\0') != std::string_view::npos) return false;
  std::optional<bool> files;
  (void)each_line(nsswitch, [&](std::string_view line) {
    // A line read counts only from its first byte on, and only at 8 bytes or more.
    if (line.starts_with('#') || line.size() < 8) return true;
    constexpr std::string_view kName = "subid:";
    const bool named = std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) {
      return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b);
    });
    if (!named) return true;
    line.remove_prefix(kName.size());
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    if (line.empty()) return true;  // no source: the next such line decides
    const std::string_view source = line.substr(0, line.find_first_of(" \t\n"));
    files = source == "files";
    return false;
  });
  return files.value_or(true);
}

}  // namespace dravon::subordinate_ranges
