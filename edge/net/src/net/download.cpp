#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>

#include "base/atomic_file.hpp"
#include "base/fd_io.hpp"
#include "base/os/os.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "net/http_client_transport.hpp"
#include "net/transport_prelude.hpp"

namespace dravon::http_client_transport {

using internal::curl_api;
using internal::Exchange;
using internal::HeaderList;
using internal::is_success;
using internal::is_under_base;
using internal::libcurl_loaded;
using internal::timeout_millis;
using internal::url_parses;

namespace {

std::string random_suffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  const unsigned value = device() ^ (counter.fetch_add(1) << 20);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%08x", value);
  return buffer;
}

// The temporary name beside `destination`: hidden, recognisably the download's, and never
// longer than the longest name the destination's could be.
std::string temporary_name(const std::filesystem::path& destination) {
  constexpr std::string_view kPart = ".part-";
  constexpr std::size_t kSuffix = 8;  // random_suffix()
  constexpr std::size_t kRoom = NAME_MAX - 1 - kPart.size() - kSuffix;
  const std::string name = destination.filename().string();
  return "." + std::string(utf8::truncate_bytes(name, kRoom)) + std::string(kPart) +
         random_suffix();
}

// The file that a download writes into, and what becomes of it at the end.
class DownloadFile {
 public:
  DownloadFile(std::filesystem::path destination, DownloadTarget target)
      : destination_(std::move(destination)), target_(target) {}
  ~DownloadFile() { discard(); }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // A new file is created 0666 before the umask. A regular file that is replaced keeps its
  // permission bits; a symbolic link at the destination is replaced by the file, never
  // written through.
  bool open() {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // Only a file this call created is ever removed.
    if (target_ == DownloadTarget::CreateNew) {
      fd_.reset(::open(destination_.c_str(), kFlags, 0666));
      if (fd_.valid()) path_ = destination_;
      return fd_.valid();
    }
    struct stat existing {};
    const bool keep_mode =
        ::lstat(destination_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::filesystem::path candidate = destination_;
      candidate.replace_filename(temporary_name(destination_));
      fd_.reset(::open(candidate.c_str(), kFlags, 0666));
      if (fd_.valid()) {
        path_ = std::move(candidate);
        return !keep_mode || ::fchmod(fd_.get(), existing.st_mode & 0777) == 0;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  [[nodiscard]] bool is_open() const { return fd_.valid(); }

  bool write(const char* data, std::size_t size) {
    return write_all(fd_.get(), std::string_view(data, size)).has_value();
  }

  // Flushes the file, closes it, puts it in place and flushes the directory, so that after a
  // crash the destination holds the old file or the whole new one.
  bool commit() {
    if (!fd_.valid() || !os::durable_flush(fd_.get())) return false;
    if (::close(fd_.release()) != 0) return false;
    if (target_ == DownloadTarget::Replace && ::rename(path_.c_str(), destination_.c_str()) != 0) {
      return false;
    }
    path_.clear();
    const std::filesystem::path directory = destination_.parent_path();
    return atomic_file::flush_directory(directory.empty() ? std::filesystem::path(".") : directory)
        .has_value();
  }

 private:
  void discard() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

  std::filesystem::path destination_;
  DownloadTarget target_;
  std::filesystem::path path_;  // the file written, removed unless committed
  UniqueFd fd_;
};

}  // namespace

std::expected<void, TransportFailure> HttpClientTransport::stream_get(
    std::string_view url, std::chrono::nanoseconds timeout, std::uint64_t cap,
    const std::function<bool()>& begin, const std::function<bool(std::string_view)>& write) const {
  if (!is_under_base(url, base_url_)) return std::unexpected(TransportFailure::RequestInvalid);
  const std::string full(url);
  if (!libcurl_loaded()) return std::unexpected(TransportFailure::RequestFailed);
  if (!url_parses(full)) return std::unexpected(TransportFailure::RequestInvalid);
  HeaderList list(bridge_token_);
  list.suppress("Accept");
  list.finish(base_url_);
  if (!list.ok()) return std::unexpected(TransportFailure::RequestInvalid);

  Exchange exchange(*agent_);
  if (exchange.handle() == nullptr) return std::unexpected(TransportFailure::RequestFailed);
  curl_api().easy_setopt(exchange.handle(), CURLOPT_HTTPGET, 1L);
  bool begun = false;
  std::uint64_t copied = 0;
  auto head = [&begin, &begun, cap](long status, curl_off_t declared) {
    if (!is_success(status)) return Exchange::Abort::Status;
    if (declared >= 0 && static_cast<std::uint64_t>(declared) > cap) {
      return Exchange::Abort::DeclaredTooLarge;
    }
    begun = true;
    return begin() ? Exchange::Abort::None : Exchange::Abort::Sink;
  };
  // At most cap + 1 bytes are written; one byte past the cap proves the body too large.
  auto sink = [&write, &copied, cap](const char* data, std::size_t size) {
    const std::uint64_t room = cap + 1 - copied;
    const std::size_t take = size > room ? static_cast<std::size_t>(room) : size;
    if (!write(std::string_view(data, take))) return Exchange::Abort::Sink;
    copied += take;
    return copied > cap ? Exchange::Abort::TooLarge : Exchange::Abort::None;
  };
  if (!exchange.perform(full, list.get(), timeout_millis(timeout), head, sink)) {
    switch (exchange.aborted()) {
      case Exchange::Abort::Status:
      case Exchange::Abort::DeclaredTooLarge:
        return std::unexpected(TransportFailure::RequestFailed);
      case Exchange::Abort::TooLarge:
        return std::unexpected(TransportFailure::ResponseTooLarge);
      case Exchange::Abort::Sink:
        return std::unexpected(TransportFailure::DownloadWriteFailed);
      case Exchange::Abort::None:
        break;
    }
    // Once the body has begun to arrive, any failure is a failed copy.
    if (begun) return std::unexpected(TransportFailure::DownloadWriteFailed);
    return std::unexpected(http_transport_failure(exchange.failure()));
  }
  return {};
}

std::expected<void, TransportFailure> HttpClientTransport::download_to(
    std::string_view url, const std::filesystem::path& destination,
    std::chrono::nanoseconds timeout, std::uint64_t cap, DownloadTarget target) const {
  DownloadFile file(destination, target);
  DRAVON_TRY_VOID(stream_get(
      url, timeout, cap, [&file] { return file.open(); },
      [&file](std::string_view bytes) { return file.write(bytes.data(), bytes.size()); }));
  if (!file.commit()) return std::unexpected(TransportFailure::DownloadWriteFailed);
  return {};
}

std::expected<void, TransportFailure> HttpClientTransport::download_into(
    std::string_view url, int fd, std::chrono::nanoseconds timeout, std::uint64_t cap) const {
  return stream_get(
      url, timeout, cap, [] { return true; },
      [fd](std::string_view bytes) { return write_all(fd, bytes).has_value(); });
}

}  // namespace dravon::http_client_transport
