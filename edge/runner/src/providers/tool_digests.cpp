/*
 * Computes the digest of an open executable and keeps it in one process-wide map, keyed by device
 * and inode and guarded by a mutex. tool_digest compares the file's present identity with the kept
 * one, and on a miss reads the whole file before deciding whether the result may be kept.
 * forget_tool_digest removes an entry, so that the next tool_digest call reads the bytes again.
 */
#include "providers/tool_digests.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "providers/trust.hpp"

namespace dravon::providers::adapter {
namespace {

// A file system clock may count in whole seconds (or two): a file younger than this may still
// be written without its times moving.
constexpr auto kDigestSettled = std::chrono::seconds(2);
// More than any machine has agents; past it the cache starts afresh, so paths that come and go
// cannot make it grow.
constexpr std::size_t kMaxKeptDigests = 64;

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::int64_t timespec_nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::expected<FileIdentity, AdapterError> file_identity_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return std::unexpected(io_execution("检查受信可执行目标失败", errno));
  }
#ifdef __APPLE__
  return FileIdentity{info.st_dev, info.st_ino, info.st_size,
                      timespec_nanoseconds(info.st_mtimespec),
                      timespec_nanoseconds(info.st_ctimespec)};
#else
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, timespec_nanoseconds(info.st_mtim),
                      timespec_nanoseconds(info.st_ctim)};
#endif
}

struct DigestCache {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, std::pair<FileIdentity, std::string>> entries;
};

// Never destroyed: claim threads may still prepare while the process exits.
DigestCache& digest_cache() {
  static auto* made = new DigestCache;
  return *made;
}

}  // namespace

std::expected<ToolDigest, AdapterError> tool_digest(int fd,
                                                    std::chrono::system_clock::time_point now) {
  auto before = file_identity_of(fd);
  if (!before) return std::unexpected(std::move(before.error()));
  const std::pair key{before->device, before->inode};
  DigestCache& known = digest_cache();
  {
    // The lock ends before the file is read, so a long read does not hold up other threads. Two
    // threads may then read the same file; the later one overwrites the entry.
    const std::lock_guard lock(known.mutex);
    const auto found = known.entries.find(key);
    if (found != known.entries.end()) {
      if (found->second.first == *before) return ToolDigest{found->second.second, true};
      // Dropped before the read, so a read that fails leaves no outdated entry behind.
      known.entries.erase(found);
    }
  }
  auto digest = stream_digest(fd);
  if (!digest) return std::unexpected(std::move(digest.error()));
  const auto after = file_identity_of(fd);
  const std::int64_t settled_before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          (now - kDigestSettled).time_since_epoch())
                                          .count();
  // With `now` at 100 s, a file last changed at 97 s is kept and one changed at 98 s is not. A
  // failed second fstat only prevents keeping; the digest is still returned.
  if (after && *after == *before && before->modified_ns < settled_before &&
      before->changed_ns < settled_before) {
    const std::lock_guard lock(known.mutex);
    if (known.entries.size() >= kMaxKeptDigests) known.entries.clear();
    known.entries.insert_or_assign(key, std::pair{*before, *digest});
  }
  return ToolDigest{std::move(*digest), false};
}

void forget_tool_digest(int fd) {
  struct stat info {};
  // The key needs no times, so the entry goes whatever identity it was kept with; if fstat fails,
  // nothing is dropped.
  if (::fstat(fd, &info) != 0) return;
  DigestCache& known = digest_cache();
  const std::lock_guard lock(known.mutex);
  known.entries.erase(std::pair{info.st_dev, info.st_ino});
}

}  // namespace dravon::providers::adapter
