#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The subordinate id ranges of /etc/subgid (and /etc/subuid): ids an account may take in a user
// namespace of its own through the setuid newgidmap (newuidmap), whatever groups it belongs to.
namespace dravon::subordinate_ranges {

// One line "owner:start:count": the account as the line names it (a name or a uid written in
// decimal) and the ids from `start` on.
struct Range {
  std::string owner;
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  bool operator==(const Range&) const = default;
};

// Whether the range holds `id`, counted as the tools count it: from `start` to start + count - 1
// in unsigned arithmetic, so that a count of 0 from 0 holds every id.
[[nodiscard]] bool holds(const Range& range, std::uint64_t id);

// The ranges of the file as newgidmap reads them: a line with fewer than three fields or an empty
// one is no range, and fields after the third are ignored. Where a number is written in a form the
// tools may read otherwise than this reading (anything but plain decimal digits), or the text holds
// a NUL byte, the first line that does so (without its line feed) in place of the ranges.
[[nodiscard]] std::expected<std::vector<Range>, std::string_view> parse(std::string_view text);

// The line of an nsswitch.conf that gives the ranges to a source other than the files, where one
// does: the first line "subid:" that names a source decides, and any source but "files" is a module
// that answers for ranges unseen here. A line holding a NUL byte is not read with certainty and
// counts as one. Nothing where the files decide.
[[nodiscard]] std::optional<std::string_view> ranges_elsewhere(std::string_view nsswitch);

// The line of `text` that holds the byte at `at`, without its line feed, and its number from 1.
[[nodiscard]] std::pair<std::size_t, std::string_view> line_at(std::string_view text,
                                                               std::size_t at);

}  // namespace dravon::subordinate_ranges
