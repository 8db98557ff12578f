#pragma once

// The attempts the workers of an installation settled, kept on disk beside their workspaces so
// that a later worker knows them too: a platform may hand a lease back after its run was reported
// (a repeated claim answer), and a second run under its fence would send its usage event ids and
// message batch numbers again with other content. One file in the workspaces root,
// ".settled-attempts", one line per settled lease: "<seconds since 1970> <fence> <attempt id>;",
// the attempt id with every byte outside '!'..'~', every '%' and every ';' written as "%XX". Lines
// are only ever appended, each flushed to disk; a last line without its line break was cut by a
// crash, and one without its ';' by a write that failed: neither means anything. The file is
// rewritten (a temporary file renamed over it) without the lines older than the time a lease is
// kept for.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dravon::execution_loop {

inline constexpr std::string_view kSettledAttemptsFile = ".settled-attempts";

struct SettledLease {
  std::string attempt_id;
  std::uint64_t fence = 0;
  std::int64_t settled_at = 0;  // seconds since 1970
  friend bool operator==(const SettledLease&, const SettledLease&) = default;
};

// What the file holds, in its order, but the lines settled before `kept_from` (seconds since
// 1970), and how many lines could not be read (the cut last one not counted).
struct SettledRead {
  std::vector<SettledLease> leases;
  std::size_t damaged = 0;
  bool found = false;  // the file was there (a new installation's workspaces root may not be yet)
};

// The file's line of a settled lease, its line break included.
[[nodiscard]] std::string settled_line(const SettledLease& lease);

// The file below `root`, reached through folders private_dir::open_own opened and never through a
// link; a missing one holds nothing. Why it could not be read otherwise, as a sentence.
[[nodiscard]] std::expected<SettledRead, std::string> read_settled(
    const std::filesystem::path& root, std::int64_t kept_from);

// Replaces the file with one holding exactly `leases`, 0600: written under a temporary name,
// flushed and renamed over it. Why not, as a sentence.
[[nodiscard]] std::expected<void, std::string> replace_settled(
    const std::filesystem::path& root, const std::vector<SettledLease>& leases);

// Adds the lease's line at the file's end (making the file, 0600, when missing) and flushes it.
// Why not, as a sentence; part of the line may then be in the file. After such a failure
// `after_failed_write` puts a line break first, so that what it left stays a line of its own.
[[nodiscard]] std::expected<void, std::string> append_settled(const std::filesystem::path& root,
                                                              const SettledLease& lease,
                                                              bool after_failed_write = false);

}  // namespace dravon::execution_loop
