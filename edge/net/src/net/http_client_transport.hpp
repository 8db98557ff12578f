#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The program's one blocking HTTP client for talking to the platform. It never interprets an
// answer: every final status comes back with its body, and failures are stable code texts.
namespace dravon::http_client_transport {

// Each failure has one stable code text, kept in the table of http_transport_failure.cpp.
enum class TransportFailure {
  EndpointDenied,
  DesktopBridgeTokenInvalid,
  RequestInvalid,
  HeaderInvalid,
  RequestFailed,
  ResponseTooLarge,
  ResponseInvalid,
  DownloadWriteFailed,
  ProtocolError,
  ConnectionRefused,
  ConnectionReset,
  NetworkUnreachable,
  ConnectionClosed,
  RequestTimeout,
  ConnectTimeout,
  DnsFailed,
  TlsFailed,
  ProxyFailed,
  UploadUriInvalid,
  UploadFailed,
  UploadResponseInvalid,
};
// The code table checks that it covers every failure up to this one; a new one goes before it.
inline constexpr TransportFailure kLastTransportFailure = TransportFailure::UploadResponseInvalid;

// The stable code text of a failure, e.g. "CLI_HTTP_REQUEST_TIMEOUT".
[[nodiscard]] std::string_view code(TransportFailure failure);

// Time-outs and response caps of every user of the transport, kept in one place.
namespace limits {
inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr auto kConnectTimeout = std::chrono::seconds(10);

struct Budget {
  std::chrono::seconds timeout;
  std::uint64_t cap;
};
// API commands, `setup self-host`, the daemon's device calls and the updater's release lookup.
inline constexpr Budget kCommandLine{std::chrono::seconds(30), 10 * kMiB};
// The runner executor's three control-plane transports.
inline constexpr Budget kRunnerDefault{std::chrono::seconds(5), 10 * kMiB};
inline constexpr Budget kRunnerClaim{std::chrono::seconds(60), 320 * kMiB};
inline constexpr Budget kRunnerLease{std::chrono::seconds(5), 10 * kMiB};
// `get_bytes` of the release description.
inline constexpr Budget kReleaseDescription{std::chrono::seconds(30), 1 * kMiB};
// `download_to` of an attachment and of an update package.
inline constexpr Budget kAttachmentDownload{std::chrono::seconds(120), 100 * kMiB};
inline constexpr Budget kUpdateDownload{std::chrono::seconds(1800), 2048 * kMiB};
// `upload_file`: its fixed time-out and the cap on the (discarded) answer.
inline constexpr Budget kUpload{std::chrono::seconds(120), 64 * 1024};
}  // namespace limits

using Headers = std::vector<std::pair<std::string, std::string>>;

// An end that a caller may put on the requests that watch it, those already out included: once
// it has come, each of them ends at once as timed out (RequestTimeout, or ConnectTimeout before
// it connected), and a request made after it is not sent. Shared by the threads that send and
// the one that sets the end.
class RequestWindow {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // The requests end by `instant` at the latest; an earlier end set before holds.
  void end_by(Instant instant);
  // The requests end now.
  void shut() { end_by(std::chrono::steady_clock::now()); }
  [[nodiscard]] std::optional<Instant> end() const;

  // Once `flag` (which must outlive the window) is seen set, the requests end `span` after that
  // moment: a request out looks at it at least every kFlagLook, so that a stop set while it waits
  // starts the window then.
  void follow(const std::atomic<bool>& flag, std::chrono::nanoseconds span);
  // When the flag followed was first seen set, if it was.
  [[nodiscard]] std::optional<Instant> flag_seen() const;
  static constexpr std::chrono::milliseconds kFlagLook{100};

  // For the transport: looks at the flag followed; whether there is one.
  bool look();
  // How a request out is woken to look at the end again, until unwatched (after which `wake` is
  // never called).
  [[nodiscard]] std::uint64_t watch(std::function<void()> wake);
  void unwatch(std::uint64_t key);

 private:
  void end_by_locked(Instant instant);

  mutable std::mutex mutex_;
  std::optional<Instant> end_;
  const std::atomic<bool>* flag_ = nullptr;
  std::chrono::nanoseconds flag_span_{0};
  std::optional<Instant> flag_seen_;
  std::uint64_t next_key_ = 0;
  std::map<std::uint64_t, std::function<void()>> watching_;
};

struct TransportRequest {
  std::string method;               // "GET", "POST", ...
  std::string path;                 // begins with '/', query included, already percent-encoded
  Headers headers;                  // sent in this order
  std::optional<std::string> body;  // sent as given when present
};

struct TransportResponse {
  std::uint16_t status = 0;
  std::string body;  // valid UTF-8
};

// What `download_to` may do with the destination path.
enum class DownloadTarget {
  Replace,    // the file is replaced atomically on success
  CreateNew,  // the path must not exist yet (nor be a symbolic link)
};

class Agent;  // the configured client with its pool of idle connections (shared by copies)

class HttpClientTransport {
 public:
  // The only constructor: checks the endpoint, reads DRAVON_DESKTOP_BRIDGE_TOKEN for the loopback
  // bridge address, and configures the agent. Sends nothing and does not initialise libcurl.
  [[nodiscard]] static std::expected<HttpClientTransport, TransportFailure> with_timeout(
      std::string_view endpoint, std::uint64_t timeout_seconds, std::uint64_t response_cap);

  // One JSON API call. Adds Accept: application/json and X-Dravon-Contract-Version: 1 after the
  // caller's headers. A per-call time-out replaces the transport's overall one; a window, when
  // given, may end the call earlier.
  [[nodiscard]] std::expected<TransportResponse, TransportFailure> execute_with_timeout(
      const TransportRequest& request,
      std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
      const std::shared_ptr<RequestWindow>& window = nullptr) const;

  // GETs a document under the base URL; only 2xx answers succeed.
  [[nodiscard]] std::expected<std::string, TransportFailure> get_bytes(
      std::string_view url, std::string_view accept, std::chrono::nanoseconds timeout,
      std::uint64_t cap) const;

  // Streams a document under the base URL into a file. Never leaves a partial file at the
  // destination: the body goes to a temporary file beside it that is renamed on success
  // (Replace), or into a freshly created file that is removed on failure (CreateNew).
  [[nodiscard]] std::expected<void, TransportFailure> download_to(
      std::string_view url, const std::filesystem::path& destination,
      std::chrono::nanoseconds timeout, std::uint64_t cap,
      DownloadTarget target = DownloadTarget::Replace) const;

  // Streams a document under the base URL into an open descriptor, as `download_to` does but
  // leaving the descriptor and whatever was written to the caller, who chose where the file
  // lives (a file created relative to a directory descriptor, for example).
  [[nodiscard]] std::expected<void, TransportFailure> download_into(
      std::string_view url, int fd, std::chrono::nanoseconds timeout, std::uint64_t cap) const;

  // PUTs a local file to a signed upload address issued by the platform.
  [[nodiscard]] std::expected<void, TransportFailure> upload_file(
      std::string_view upload_uri, const std::filesystem::path& source,
      std::string_view content_type, std::uint64_t content_length) const;

  // The same with the body read from an open descriptor, from its current offset, so that the
  // caller decides which file is sent (one opened and checked beforehand, for example).
  [[nodiscard]] std::expected<void, TransportFailure> upload_from(
      std::string_view upload_uri, int fd, std::string_view content_type,
      std::uint64_t content_length) const;

  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] bool has_bridge_token() const { return bridge_token_.has_value(); }
  [[nodiscard]] std::uint64_t response_cap() const { return response_cap_; }

 private:
  HttpClientTransport(std::string base_url, std::optional<std::string> bridge_token,
                      std::shared_ptr<Agent> agent, std::uint64_t response_cap);

  // The GET of both downloads: `begin` runs once a 2xx head within the cap has arrived,
  // `write` takes the body piece by piece (at most cap + 1 bytes in all).
  [[nodiscard]] std::expected<void, TransportFailure> stream_get(
      std::string_view url, std::chrono::nanoseconds timeout, std::uint64_t cap,
      const std::function<bool()>& begin, const std::function<bool(std::string_view)>& write) const;

  std::string base_url_;
  std::optional<std::string> bridge_token_;
  std::shared_ptr<Agent> agent_;
  std::uint64_t response_cap_ = 0;
};

// A failed exchange as the HTTP client reports it, reduced to what the code mapping needs.
struct ClientFailure {
  enum class Kind {
    Protocol,     // malformed or unexpected HTTP from the server
    Os,           // an operating-system error, see os_error
    EndOfStream,  // the peer closed the connection early
    Timeout,      // see phase
    HostNotFound,
    Tls,
    ProxyTunnel,  // the proxy refused or failed the CONNECT tunnel
    Other,
  };
  enum class Phase { Resolving, Connecting, Exchanging };
  Kind kind = Kind::Other;
  int os_error = 0;
  Phase phase = Phase::Exchanging;
};

// Maps a failed exchange to its code (shared by every operation except uploads).
[[nodiscard]] TransportFailure http_transport_failure(const ClientFailure& failure);

// The proxy for a request to `host` over `scheme`, from ALL_PROXY, HTTPS_PROXY and HTTP_PROXY
// (lower case first, then upper case) and the NO_PROXY exceptions. Loopback hosts never use a
// proxy, so bridge and bearer tokens do not leave the machine. `getenv` reads one variable.
struct ProxyChoice {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // handed to the client for its own matching
};
[[nodiscard]] ProxyChoice choose_proxy(
    std::string_view scheme, std::string_view host,
    const std::function<std::optional<std::string>(const char*)>& getenv);

// True once libcurl has been initialised in this process (only a request does that).
[[nodiscard]] bool libcurl_initialised();

}  // namespace dravon::http_client_transport
