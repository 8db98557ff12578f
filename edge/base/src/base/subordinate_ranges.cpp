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

std::pair<std::size_t, std::string_view> line_at(std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  const std::size_t before = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  const std::size_t begin = before == std::string_view::npos ? 0 : before + 1;
  const std::size_t end = std::min(text.find('\n', at), text.size());
  const auto number =
      static_cast<std::size_t>(std::count(text.begin(), text.begin() + begin, '\n')) + 1;
  return {number, text.substr(begin, end - begin)};
}

std::expected<std::vector<Range>, std::string_view> parse(std::string_view text) {
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(line_at(text, nul).second);
  }
  std::vector<Range> ranges;
  std::string_view doubted;
  // Every line counts, whatever its length: the tools pass over one too long for their buffer,
  // but a range read where they read none only errs on the careful side.
  const bool certain = each_line(text, [&](std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    const std::string_view whole = line;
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
    if (!start || !count) {
      doubted = whole;
      return false;
    }
    ranges.push_back(Range{std::string(fields[0]), *start, *count});
    return true;
  });
  if (!certain) return std::unexpected(doubted);
  return ranges;
}

std::optional<std::string_view> ranges_elsewhere(std::string_view nsswitch) {
  // What a NUL byte cuts off is not read with certainty.
  if (const std::size_t nul = nsswitch.find('\0'); nul != std::string_view::npos) {
    return line_at(nsswitch, nul).second;
  }
  std::optional<std::string_view> elsewhere;
  (void)each_line(nsswitch, [&](std::string_view line) {
    // A line read counts only from its first byte on, and only at 8 bytes or more.
    if (line.starts_with('#') || line.size() < 8) return true;
    constexpr std::string_view kName = "subid:";
    const bool named = std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) {
      return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b);
    });
    if (!named) return true;
    const std::string_view whole = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
    line.remove_prefix(kName.size());
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    if (line.empty()) return true;  // no source: the next such line decides
    const std::string_view source = line.substr(0, line.find_first_of(" \t\n"));
    if (source != "files") elsewhere = whole;
    return false;
  });
  return elsewhere;
}

}  // namespace dravon::subordinate_ranges
