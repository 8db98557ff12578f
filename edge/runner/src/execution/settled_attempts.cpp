/*
 * Keeps settled leases in a text file below the workspaces root, one line per lease: settle time,
 * fence and escaped attempt id, closed by a semicolon. Reading parses those lines, drops expired
 * leases and counts damaged ones; a new lease is appended, or the whole file is replaced through a
 * temporary one. Each of these operations opens the root anew and hands errors back as finished
 * text. Nothing here locks, so callers must take turns; AttemptMemory calls in with its mutex
 * held.
 */
#include "execution/settled_attempts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/fd_io.hpp"
#include "base/hex.hpp"
#include "base/os/os.hpp"
#include "base/private_dir.hpp"
#include "base/text_forms.hpp"
#include "base/unique_fd.hpp"
#include "sandbox/workspace_removal.hpp"

namespace dravon::execution_loop {

namespace fs = std::filesystem;

namespace {

// Lies in the same folder as the record, so that the final rename stays within one filesystem and
// can replace the record in one step.
constexpr std::string_view kTemporaryFile = ".settled-attempts.tmp";
// No line of a lease is longer (an attempt id of a thousand bytes, each written as "%XX"): a
// longer one is damage, skipped to its end.
constexpr std::size_t kMaxLineBytes = 4096;

std::string file_text(const fs::path& root) {
  return text_forms::shown_text((root / kSettledAttemptsFile).string());
}

// Takes the errno value as an argument because cleanup calls made before the text is built may
// change errno.
std::string failure(const fs::path& root, std::string_view doing, int error) {
  return "无法" + std::string(doing) + "已结束执行的记录 " + file_text(root) + "：" +
         std::strerror(error);
}

// The workspaces root, opened as every file of the runner's below it is; the errno of a folder
// that could not be had, or why the root was refused.
std::expected<UniqueFd, std::string> open_root(const fs::path& root, std::string_view doing,
                                               bool* missing = nullptr) {
  auto folder = private_dir::open_own(root, {}, false);
  if (folder) return std::move(*folder);
  // Only a caller that passes `missing` can tell an absent root from a failure. The error text is
  // then empty, so the flag must be looked at first; without it, ENOENT is reported like any other
  // error.
  if (missing != nullptr && !private_dir::refused(folder.error()) &&
      folder.error().error == ENOENT) {
    *missing = true;
    return std::unexpected(std::string());
  }
  if (private_dir::refused(folder.error())) {
    return std::unexpected("无法" + std::string(doing) + "已结束执行的记录 " + file_text(root) +
                           "：" +
                           private_dir::describe(folder.error(), sandbox::kWorkspacesRootWhat));
  }
  return std::unexpected(failure(root, doing, folder.error().error));
}

// Whether the open file is one the record may be: a regular file of this account.
bool own_regular_file(int fd) {
  // Asks the open descriptor, not the path, so the file checked is the very one read or written
  // afterwards.
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

std::string not_own_file(const fs::path& root) {
  return "已结束执行的记录 " + file_text(root) + " 不是本账户的普通文件，未读取也未写入";
}

// Space separates the fields, '%' starts an escape and ';' ends the line, so none of them may
// stand for itself in an id. Control bytes and bytes above '~' are escaped too, which keeps a line
// feed in an id from splitting its line.
bool plain_byte(char c) { return c > ' ' && c <= '~' && c != '%' && c != ';'; }

// The id "a b;" becomes "a%20b%3B"; unescaped() turns it back.
std::string escaped(std::string_view id) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : id) {
    if (plain_byte(c)) {
      out += c;
    } else {
      // Made unsigned before the shift: a negative char would give a negative index into kHex.
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (plain_byte(text[i])) {
      out += text[i];
      continue;
    }
    // An escape needs three bytes, so "%4" at the end of the text is refused rather than read past
    // its end.
    if (text[i] != '%' || text.size() - i < 3) return std::nullopt;
    const int high = hex::digit_value(text[i + 1]);
    const int low = hex::digit_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>((high << 4) | low);
    i += 2;
  }
  // An empty id names no attempt, so its line counts as damaged.
  if (out.empty()) return std::nullopt;
  return out;
}

template <typename Number>
std::optional<Number> number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole field must be consumed, so "12x" is refused, and so is a value too large for the
  // type.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // "0" is accepted but "007" is not, as std::to_string never writes leading zeros.
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  return value;
}

// "1700000000 7 a%20b;" gives settle time 1700000000, fence 7 and id "a b". All after the second
// space is the id, so a further space makes unescaped() refuse the line.
std::optional<SettledLease> parse_line(std::string_view line) {
  // A line a failed write cut short, and the next line completed, lacks its end.
  if (!line.ends_with(';')) return std::nullopt;
  line.remove_suffix(1);
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto at = number<std::int64_t>(line.substr(0, first));
  const auto fence = number<std::uint64_t>(line.substr(first + 1, second - first - 1));
  auto id = unescaped(line.substr(second + 1));
  // The time is parsed as a signed number, so a minus sign gets through number() and has to be
  // caught here.
  if (!at || *at < 0 || !fence || !id) return std::nullopt;
  return SettledLease{std::move(*id), *fence, *at};
}

// An expired lease is dropped without counting as damage; one settled exactly at kept_from is
// still kept.
void take_line(std::optional<SettledLease> lease, std::int64_t kept_from, SettledRead& read) {
  if (!lease) {
    ++read.damaged;
  } else if (lease->settled_at >= kept_from) {
    read.leases.push_back(std::move(*lease));
  }
}

// Reads the lines of the open file as they come, so that a file grown past any sense costs no
// more memory than the leases it holds that are still kept.
SettledRead read_lines(int fd, std::int64_t kept_from, int* error) {
  SettledRead read;
  // Lives outside the read loop because a line may begin in one buffer and end in the next.
  std::string line;
  bool overlong = false;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = errno;
      // The leases gathered so far are returned too, but read_settled drops them once the error is
      // set.
      return read;
    }
    // A last line without its break was cut as it was written: it means nothing.
    if (got == 0) break;
    for (const char c : std::string_view(buffer.data(), static_cast<std::size_t>(got))) {
      if (c != '\n') {
        // A line of exactly 4096 bytes is still parsed; one more byte marks it overlong, and the
        // rest is skipped without being stored.
        if (line.size() < kMaxLineBytes) {
          line += c;
        } else {
          overlong = true;
        }
        continue;
      }
      take_line(overlong ? std::nullopt : parse_line(line), kept_from, read);
      line.clear();
      overlong = false;
    }
  }
  return read;
}

}  // namespace

std::string settled_line(const SettledLease& lease) {
  return std::to_string(lease.settled_at) + " " + std::to_string(lease.fence) + " " +
         escaped(lease.attempt_id) + ";\n";
}

std::expected<SettledRead, std::string> read_settled(const fs::path& root, std::int64_t kept_from) {
  bool missing = false;
  auto folder = open_root(root, "读取", &missing);
  if (!folder) {
    // No root yet means no record yet: an empty result with `found` unset, not an error.
    if (missing) return SettledRead{};
    return std::unexpected(folder.error());
  }
  const std::string name(kSettledAttemptsFile);
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from waiting
  // for a writer should the name be a FIFO.
  const UniqueFd fd(
      ::openat(folder->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return SettledRead{};
    if (errno == ELOOP) return std::unexpected(not_own_file(root));
    return std::unexpected(failure(root, "读取", errno));
  }
  if (!own_regular_file(fd.get())) return std::unexpected(not_own_file(root));
  int error = 0;
  SettledRead read = read_lines(fd.get(), kept_from, &error);
  if (error != 0) return std::unexpected(failure(root, "读取", error));
  // Set only after the file was read to its end; AttemptMemory rewrites the record at start-up
  // only when it is set.
  read.found = true;
  return read;
}

// The new text is written and flushed under the temporary name before the rename, so a crash
// leaves either the old record or the complete new one.
std::expected<void, std::string> replace_settled(const fs::path& root,
                                                 const std::vector<SettledLease>& leases) {
  auto folder = open_root(root, "写入");
  if (!folder) return std::unexpected(folder.error());
  std::string text;
  for (const SettledLease& lease : leases) text += settled_line(lease);
  const std::string temporary(kTemporaryFile);
  // One a killed worker left goes first: a name made anew is surely this account's own file.
  (void)::unlinkat(folder->get(), temporary.c_str(), 0);
  {
    const UniqueFd fd(::openat(folder->get(), temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               private_dir::kFileMode));
    if (!fd.valid()) return std::unexpected(failure(root, "写入", errno));
    // The mode given to openat is narrowed by the umask; this sets it exactly.
    if (::fchmod(fd.get(), private_dir::kFileMode) != 0) {
      const int error = errno;
      (void)::unlinkat(folder->get(), temporary.c_str(), 0);
      return std::unexpected(failure(root, "写入", error));
    }
    if (auto written = write_all(fd.get(), text); !written) {
      (void)::unlinkat(folder->get(), temporary.c_str(), 0);
      return std::unexpected(failure(root, "写入", written.error()));
    }
    if (auto flushed = os::durable_flush(fd.get()); !flushed) {
      (void)::unlinkat(folder->get(), temporary.c_str(), 0);
      return std::unexpected(failure(root, "写入", flushed.error()));
    }
  }
  const std::string name(kSettledAttemptsFile);
  if (::renameat(folder->get(), temporary.c_str(), folder->get(), name.c_str()) != 0) {
    const int error = errno;
    (void)::unlinkat(folder->get(), temporary.c_str(), 0);
    return std::unexpected(failure(root, "写入", error));
  }
  // Flushes the folder so that the rename itself lasts. If this fails, the error is returned
  // although the new record already stands under its name.
  if (auto flushed = os::durable_flush(folder->get()); !flushed) {
    return std::unexpected(failure(root, "写入", flushed.error()));
  }
  return {};
}

std::expected<void, std::string> append_settled(const fs::path& root, const SettledLease& lease,
                                                bool after_failed_write) {
  auto folder = open_root(root, "写入");
  if (!folder) return std::unexpected(folder.error());
  const std::string name(kSettledAttemptsFile);
  // O_CREAT lets the first settle make the record, and O_APPEND puts each write at the file's
  // current end.
  const UniqueFd fd(::openat(folder->get(), name.c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                             private_dir::kFileMode));
  if (!fd.valid()) {
    if (errno == ELOOP) return std::unexpected(not_own_file(root));
    return std::unexpected(failure(root, "写入", errno));
  }
  if (!own_regular_file(fd.get())) return std::unexpected(not_own_file(root));
  // The leading line feed ends whatever part of a line the failed write left, so this lease starts
  // on a line of its own. If nothing was left, it only adds a blank line, which a later read
  // counts as damaged.
  const std::string line = (after_failed_write ? "\n" : "") + settled_line(lease);
  if (auto written = write_all(fd.get(), line); !written) {
    return std::unexpected(failure(root, "写入", written.error()));
  }
  // The lease counts as recorded only once flushed. On an error here the line may already be in
  // the file, and the caller treats it as a failed write.
  if (auto flushed = os::durable_flush(fd.get()); !flushed) {
    return std::unexpected(failure(root, "写入", flushed.error()));
  }
  return {};
}

}  // namespace dravon::execution_loop
