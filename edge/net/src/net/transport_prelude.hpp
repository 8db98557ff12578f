#pragma once

// What the transport's four operations (JSON call, byte fetch, download, upload) share: the
// loaded libcurl, the agent with its pool of idle connections, one exchange on a borrowed
// handle, header lists and the small checks each operation makes before it sends anything.
// Private to the net library.

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/curl_library.hpp"
#include "net/http_client_transport.hpp"

namespace dravon::http_client_transport {

namespace internal {

// The loaded libcurl. Only called once libcurl_loaded() has answered true on this request's path.
[[nodiscard]] const curl_library::Functions& curl_api();

// Loads libcurl on first use; false when it cannot be loaded, and the request cannot be sent.
[[nodiscard]] bool libcurl_loaded();

// Loads and initialises libcurl once per process.
[[nodiscard]] bool ensure_libcurl();

[[nodiscard]] std::optional<std::string> read_env(const char* name);

// Scheme and host of a base URL that passed the endpoint rule.
[[nodiscard]] std::pair<std::string_view, std::string_view> scheme_and_host(
    std::string_view base_url);

[[nodiscard]] bool is_success(long status);

// libcurl's time-out in milliseconds; never 0, which would mean "no time-out".
[[nodiscard]] long timeout_millis(std::chrono::nanoseconds timeout);

// What HTTP allows in a field value: visible characters, space, tab and bytes above 0x7f.
[[nodiscard]] bool is_http_field_value(std::string_view value);

// Whether libcurl's URL parser takes the text (with these CURLU_* flags).
[[nodiscard]] bool url_parses(const std::string& url, unsigned int flags = 0);

// The URL rule of get_bytes and download_to: under the base URL, with '/' right after it.
[[nodiscard]] bool is_under_base(std::string_view url, std::string_view base);

// A path that the request line carries exactly as given: it begins with one '/' and holds only
// visible ASCII other than '#' (the caller percent-encodes the rest). The HTTP client would
// otherwise cut it at a NUL or a '#', or encode spaces and non-ASCII bytes itself.
[[nodiscard]] bool is_request_path(std::string_view path);

// The Host header as the HTTP client would write it for a base URL (host as written, the port
// unless it is the scheme's default). Given explicitly, it takes its place after the headers
// the caller asked for instead of coming first.
[[nodiscard]] std::string host_header(std::string_view base_url);

// Whether a proxy value names a proxy the HTTP client can use at all.
[[nodiscard]] bool proxy_parses(const std::string& proxy);

// A request's header list, freed with it. It begins with the bridge token when the transport
// has one, and ends with Host (see host_header).
class HeaderList {
 public:
  explicit HeaderList(const std::optional<std::string>& bridge_token);
  ~HeaderList();
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  // libcurl reads "Name:" as "remove this header" and needs "Name;" for an empty value.
  void add(std::string_view name, std::string_view value);
  // Keeps libcurl from adding one of its own default headers.
  void suppress(std::string_view name);
  // Adds Host last; then the list is complete.
  void finish(std::string_view base_url);

  // False once libcurl could not take a line.
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] curl_slist* get() const { return list_; }

 private:
  void append(const std::string& line);
  curl_slist* list_ = nullptr;
  bool ok_ = true;
};

}  // namespace internal

// The configured client: settings every request shares, a DNS and TLS-session cache, and a
// pool of idle easy handles, each keeping its own idle connection. Handles (and so connections)
// are lent to one call at a time, which keeps concurrent callers on separate connections.
class Agent {
 public:
  struct Settings {
    std::uint64_t timeout_seconds = 0;
    ProxyChoice proxy;
    std::string ca_file;
    std::string ca_path;
  };

  explicit Agent(Settings settings) : settings_(std::move(settings)) {}
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  [[nodiscard]] const Settings& settings() const { return settings_; }

  // An exchange's handle and the multi handle that runs it, which keeps the handle's connections
  // between exchanges.
  struct Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };

  // A reset handle with the agent's settings applied, or none.
  Handles acquire();
  void release(Handles handles);

 private:
  static constexpr std::size_t kMaxIdle = 8;

  CURLSH* make_share();
  static void lock_data(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock_data(CURL*, curl_lock_data data, void* self);
  void configure(CURL* h) const;

  Settings settings_;
  std::mutex mutex_;
  std::vector<Handles> idle_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

namespace internal {

// One exchange on a borrowed handle: collects what the failure mapping needs and lets the
// caller decide, once the final answer's head is in, whether to take its body.
class Exchange {
 public:
  enum class Abort { None, Status, DeclaredTooLarge, TooLarge, Sink };

  // Decides on the final head (status and declared length, -1 when unknown).
  using HeadCheck = std::function<Abort(long status, curl_off_t declared_length)>;
  // Takes body bytes; returns Abort::None to go on.
  using BodySink = std::function<Abort(const char* data, std::size_t size)>;

  explicit Exchange(Agent& agent) : agent_(agent), handles_(agent.acquire()) {}
  ~Exchange() {
    if (handles_.easy != nullptr) agent_.release(handles_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  [[nodiscard]] CURL* handle() const { return handles_.easy; }

  // libcurl sends a request again, on a fresh connection, when a reused connection dies before
  // any answer. The server may have read and acted on the first one, so a request that may
  // change something refuses that: the dead connection becomes the call's failure.
  void refuse_replay() { replay_allowed_ = false; }

  // The exchange ends, as timed out, once the window's end has come.
  void watch(std::shared_ptr<RequestWindow> window) { window_ = std::move(window); }

  // Runs the exchange; true when it completed without error.
  bool perform(const std::string& url, curl_slist* headers, long timeout_ms, HeadCheck head,
               BodySink sink);

  [[nodiscard]] Abort aborted() const { return abort_; }
  [[nodiscard]] bool head_seen() const { return head_seen_; }
  [[nodiscard]] long status() const;

  // The failed exchange in the terms of the mapping.
  [[nodiscard]] ClientFailure failure() const;

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static curl_socket_t on_open_socket(void* self, curlsocktype, curl_sockaddr* address);
  static int on_connected(void* self, char*, char*, int, int);

  // Runs the added handle to its end, or the window's: the transfer's result.
  CURLcode run() const;

  Agent& agent_;
  Agent::Handles handles_;
  std::shared_ptr<RequestWindow> window_;
  // The window's end ended the exchange (set by run).
  mutable bool window_ended_ = false;
  HeadCheck head_;
  BodySink sink_;
  CURLcode result_ = CURLE_OK;
  Abort abort_ = Abort::None;
  bool head_seen_ = false;
  bool socket_opened_ = false;
  bool connected_ = false;
  bool replay_allowed_ = true;
  bool replay_refused_ = false;
  int attempts_ = 0;
};

// Collects a body in memory up to `cap` bytes.
[[nodiscard]] Exchange::BodySink collect_into(std::string& out, std::uint64_t cap);

// Reserves room for a declared body that fits the cap.
void reserve_for(std::string& out, curl_off_t declared, std::uint64_t cap);

}  // namespace internal

}  // namespace dravon::http_client_transport
