#include "net/http_client_transport.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "base/fd_io.hpp"
#include "base/hex.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "net/curl_library.hpp"
#include "net/endpoint.hpp"

namespace dravon::http_client_transport {

std::string_view code(TransportFailure failure) {
  switch (failure) {
    case TransportFailure::EndpointDenied:
      return "CLI_ENDPOINT_DENIED";
    case TransportFailure::DesktopBridgeTokenInvalid:
      return "CLI_DESKTOP_BRIDGE_TOKEN_INVALID";
    case TransportFailure::RequestInvalid:
      return "CLI_HTTP_REQUEST_INVALID";
    case TransportFailure::HeaderInvalid:
      return "CLI_HTTP_HEADER_INVALID";
    case TransportFailure::RequestFailed:
      return "CLI_HTTP_REQUEST_FAILED";
    case TransportFailure::ResponseTooLarge:
      return "CLI_HTTP_RESPONSE_TOO_LARGE";
    case TransportFailure::ResponseInvalid:
      return "CLI_HTTP_RESPONSE_INVALID";
    case TransportFailure::DownloadWriteFailed:
      return "CLI_HTTP_DOWNLOAD_WRITE_FAILED";
    case TransportFailure::ProtocolError:
      return "CLI_HTTP_PROTOCOL_ERROR";
    case TransportFailure::ConnectionRefused:
      return "CLI_HTTP_CONNECTION_REFUSED";
    case TransportFailure::ConnectionReset:
      return "CLI_HTTP_CONNECTION_RESET";
    case TransportFailure::NetworkUnreachable:
      return "CLI_HTTP_NETWORK_UNREACHABLE";
    case TransportFailure::ConnectionClosed:
      return "CLI_HTTP_CONNECTION_CLOSED";
    case TransportFailure::RequestTimeout:
      return "CLI_HTTP_REQUEST_TIMEOUT";
    case TransportFailure::ConnectTimeout:
      return "CLI_HTTP_CONNECT_TIMEOUT";
    case TransportFailure::DnsFailed:
      return "CLI_HTTP_DNS_FAILED";
    case TransportFailure::TlsFailed:
      return "CLI_HTTP_TLS_FAILED";
    case TransportFailure::ProxyFailed:
      return "CLI_HTTP_PROXY_FAILED";
    case TransportFailure::UploadUriInvalid:
      return "CLI_ATTACHMENT_UPLOAD_URI_INVALID";
    case TransportFailure::UploadFailed:
      return "CLI_ATTACHMENT_UPLOAD_FAILED";
    case TransportFailure::UploadResponseInvalid:
      return "CLI_ATTACHMENT_UPLOAD_RESPONSE_INVALID";
  }
  return "CLI_HTTP_REQUEST_FAILED";
}

TransportFailure http_transport_failure(const ClientFailure& failure) {
  using Kind = ClientFailure::Kind;
  switch (failure.kind) {
    case Kind::Protocol:
      return TransportFailure::ProtocolError;
    case Kind::Os:
      switch (failure.os_error) {
        case ECONNREFUSED:
          return TransportFailure::ConnectionRefused;
        case ECONNRESET:
          return TransportFailure::ConnectionReset;
        case EHOSTUNREACH:
        case ENETUNREACH:
          return TransportFailure::NetworkUnreachable;
        case ECONNABORTED:
        case ENOTCONN:
        case EPIPE:
          return TransportFailure::ConnectionClosed;
        case ETIMEDOUT:
          return TransportFailure::RequestTimeout;
        default:
          return TransportFailure::RequestFailed;
      }
    case Kind::EndOfStream:
      return TransportFailure::ConnectionClosed;
    case Kind::Timeout:
      switch (failure.phase) {
        case ClientFailure::Phase::Resolving:
          return TransportFailure::DnsFailed;
        case ClientFailure::Phase::Connecting:
          return TransportFailure::ConnectTimeout;
        case ClientFailure::Phase::Exchanging:
          return TransportFailure::RequestTimeout;
      }
      return TransportFailure::RequestTimeout;
    case Kind::HostNotFound:
      return TransportFailure::DnsFailed;
    case Kind::Tls:
      return TransportFailure::TlsFailed;
    case Kind::ProxyTunnel:
      return TransportFailure::ProxyFailed;
    case Kind::Other:
      return TransportFailure::RequestFailed;
  }
  return TransportFailure::RequestFailed;
}

namespace {

std::atomic<bool> g_libcurl_initialised{false};

// The loaded libcurl. Only called once libcurl_loaded() has answered true on this request's path.
const curl_library::Functions& curl_api() { return *curl_library::load(); }

// Loads libcurl on first use; false when it cannot be loaded, and the request cannot be sent.
bool libcurl_loaded() { return curl_library::load() != nullptr; }

bool ensure_libcurl() {
  if (!libcurl_loaded()) return false;
  static std::once_flag once;
  std::call_once(once, [] {
    curl_api().global_init(CURL_GLOBAL_DEFAULT);
    g_libcurl_initialised.store(true);
  });
  return true;
}

std::optional<std::string> read_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

// Scheme and host of a base URL that passed the endpoint rule.
std::pair<std::string_view, std::string_view> scheme_and_host(std::string_view base_url) {
  const auto sep = base_url.find("://");
  if (sep == std::string_view::npos) return {};
  const std::string_view scheme = base_url.substr(0, sep);
  std::string_view rest = base_url.substr(sep + 3);
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    return {scheme, rest.substr(1, close == std::string_view::npos ? rest.size() : close - 1)};
  }
  return {scheme, rest.substr(0, rest.find(':'))};
}

bool is_bridge_token(std::string_view token) {
  if (token.size() < 32 || token.size() > 128) return false;
  for (const char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_token_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_method_token(std::string_view method) {
  if (method.empty()) return false;
  for (const char c : method) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

bool is_our_header_name(std::string_view name) {
  for (const char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// What HTTP allows in a field value: visible characters, space, tab and bytes above 0x7f. A NUL
// would otherwise cut the value short inside the client.
bool is_http_field_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool is_uuid_v7(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return text[14] == '7' && std::string_view("89abAB").find(text[19]) != std::string_view::npos;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

long timeout_millis(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return 1;  // 0 would mean "no time-out"
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return millis > LONG_MAX ? LONG_MAX : static_cast<long>(millis);
}

// A curl_slist that frees itself.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_api().slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  // libcurl reads "Name:" as "remove this header" and needs "Name;" for an empty value.
  bool add(std::string_view name, std::string_view value) {
    std::string line(name);
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    return append(line);
  }
  // Keeps libcurl from adding one of its own default headers.
  bool suppress(std::string_view name) { return append(std::string(name) + ":"); }
  [[nodiscard]] curl_slist* get() const { return list_; }

 private:
  bool append(const std::string& line) {
    curl_slist* next = curl_api().slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* list_ = nullptr;
};

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (utf8::ascii_iequals(n, name)) return true;
  }
  return false;
}

bool url_parses(const std::string& url) {
  CURLU* parsed = curl_api().url();
  if (parsed == nullptr) return false;
  const bool ok = curl_api().url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  curl_api().url_cleanup(parsed);
  return ok;
}

}  // namespace

ProxyChoice choose_proxy(std::string_view scheme, std::string_view host,
                         const std::function<std::optional<std::string>(const char*)>& getenv) {
  ProxyChoice choice;
  if (is_loopback_host(host)) return choice;
  const auto first_set = [&](std::initializer_list<const char*> names) -> std::string {
    for (const char* name : names) {
      auto value = getenv(name);
      if (value && !value->empty() && utf8::is_valid(*value)) return *value;
    }
    return {};
  };
  if (scheme == "https") {
    choice.proxy = first_set({"https_proxy", "HTTPS_PROXY"});
  } else {
    choice.proxy = first_set({"http_proxy", "HTTP_PROXY"});
  }
  if (choice.proxy.empty()) choice.proxy = first_set({"all_proxy", "ALL_PROXY"});
  if (!choice.proxy.empty()) choice.no_proxy = first_set({"no_proxy", "NO_PROXY"});
  return choice;
}

bool libcurl_initialised() { return g_libcurl_initialised.load(); }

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
  ~Agent() {
    for (CURL* handle : idle_) curl_api().easy_cleanup(handle);
    if (share_ != nullptr) curl_api().share_cleanup(share_);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  [[nodiscard]] const Settings& settings() const { return settings_; }

  // A reset handle with the agent's settings applied, or nullptr.
  CURL* acquire() {
    if (!ensure_libcurl()) return nullptr;
    CURL* handle = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (share_ == nullptr) share_ = make_share();
      if (!idle_.empty()) {
        handle = idle_.back();
        idle_.pop_back();
      }
    }
    if (handle == nullptr) {
      handle = curl_api().easy_init();
      if (handle == nullptr) return nullptr;
    } else {
      curl_api().easy_reset(handle);
    }
    configure(handle);
    return handle;
  }

  void release(CURL* handle) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(handle);
      return;
    }
    curl_api().easy_cleanup(handle);
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;

  CURLSH* make_share() {
    CURLSH* share = curl_api().share_init();
    if (share == nullptr) return nullptr;
    curl_api().share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_api().share_setopt(share, CURLSHOPT_LOCKFUNC, &Agent::lock_data);
    curl_api().share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Agent::unlock_data);
    curl_api().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_api().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return share;
  }

  static void lock_data(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Agent*>(self)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock_data(CURL*, curl_lock_data data, void* self) {
    static_cast<Agent*>(self)->locks_[static_cast<std::size_t>(data)].unlock();
  }

  void configure(CURL* h) const {
    curl_api().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_api().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_api().easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_api().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_api().easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_api().easy_setopt(
        h, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::milliseconds(limits::kConnectTimeout).count()));
    curl_api().easy_setopt(h, CURLOPT_TIMEOUT_MS,
                           timeout_millis(std::chrono::seconds(settings_.timeout_seconds)));
    curl_api().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_api().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.ca_file.empty()) {
      curl_api().easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file.c_str());
    }
    if (!settings_.ca_path.empty()) {
      curl_api().easy_setopt(h, CURLOPT_CAPATH, settings_.ca_path.c_str());
    }
    // An empty proxy keeps libcurl from reading the environment on its own.
    curl_api().easy_setopt(h, CURLOPT_PROXY, settings_.proxy.proxy.c_str());
    if (!settings_.proxy.no_proxy.empty()) {
      curl_api().easy_setopt(h, CURLOPT_NOPROXY, settings_.proxy.no_proxy.c_str());
    }
    curl_api().easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (share_ != nullptr) curl_api().easy_setopt(h, CURLOPT_SHARE, share_);
  }

  Settings settings_;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

namespace {

// One exchange on a borrowed handle: collects what the failure mapping needs and lets the
// caller decide, once the final answer's head is in, whether to take its body.
class Exchange {
 public:
  enum class Abort { None, Status, DeclaredTooLarge, TooLarge, Sink };

  // Decides on the final head (status and declared length, -1 when unknown).
  using HeadCheck = std::function<Abort(long status, curl_off_t declared_length)>;
  // Takes body bytes; returns Abort::None to go on.
  using BodySink = std::function<Abort(const char* data, std::size_t size)>;

  explicit Exchange(Agent& agent) : agent_(agent), handle_(agent.acquire()) {}
  ~Exchange() {
    if (handle_ != nullptr) agent_.release(handle_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  [[nodiscard]] CURL* handle() const { return handle_; }

  // Runs the exchange; true when it completed without error.
  bool perform(const std::string& url, curl_slist* headers, long timeout_ms, HeadCheck head,
               BodySink sink) {
    head_ = std::move(head);
    sink_ = std::move(sink);
    CURL* h = handle_;
    curl_api().easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_api().easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_api().easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_api().easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl_api().easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_api().easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    curl_api().easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_api().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Exchange::on_open_socket);
    curl_api().easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
    curl_api().easy_setopt(h, CURLOPT_PREREQFUNCTION, &Exchange::on_connected);
    curl_api().easy_setopt(h, CURLOPT_PREREQDATA, this);
    result_ = curl_api().easy_perform(h);
    if (result_ == CURLE_OK && !head_seen_) {
      // No final head was announced through the callback (cannot happen with HTTP, but the
      // decision must still be made once).
      long status = 0;
      curl_api().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      abort_ = head_ ? head_(status, -1) : Abort::None;
      head_seen_ = true;
    }
    return result_ == CURLE_OK && abort_ == Abort::None;
  }

  [[nodiscard]] Abort aborted() const { return abort_; }
  [[nodiscard]] bool head_seen() const { return head_seen_; }
  [[nodiscard]] long status() const {
    long status = 0;
    curl_api().easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  // The failed exchange in the terms of the mapping.
  [[nodiscard]] ClientFailure failure() const {
    ClientFailure f;
    long os_error = 0;
    curl_api().easy_getinfo(handle_, CURLINFO_OS_ERRNO, &os_error);
    long connect_code = 0;
    curl_api().easy_getinfo(handle_, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    f.os_error = static_cast<int>(os_error);
    f.phase = connected_       ? ClientFailure::Phase::Exchanging
              : socket_opened_ ? ClientFailure::Phase::Connecting
                               : ClientFailure::Phase::Resolving;
    using Kind = ClientFailure::Kind;
    if (connect_code != 0 && !is_success(connect_code)) {
      f.kind = Kind::ProxyTunnel;
      return f;
    }
    switch (result_) {
      case CURLE_COULDNT_RESOLVE_HOST:
        f.kind = Kind::HostNotFound;
        break;
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_PROXY:
        f.kind = Kind::ProxyTunnel;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        f.kind = Kind::Timeout;
        break;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ENGINE_NOTFOUND:
      case CURLE_SSL_ENGINE_SETFAILED:
      case CURLE_SSL_ENGINE_INITFAILED:
      case CURLE_SSL_SHUTDOWN_FAILED:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_CLIENTCERT:
      case CURLE_USE_SSL_FAILED:
        f.kind = Kind::Tls;
        break;
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_UNSUPPORTED_PROTOCOL:  // an HTTP/0.9-style answer
      case CURLE_BAD_CONTENT_ENCODING:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
        f.kind = Kind::Protocol;
        break;
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
        f.kind = Kind::EndOfStream;
        break;
      case CURLE_COULDNT_CONNECT:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
        if (f.os_error != 0) {
          f.kind = Kind::Os;
        } else if (result_ == CURLE_RECV_ERROR && connected_) {
          f.kind = Kind::Protocol;  // e.g. a malformed chunked body
        } else {
          f.kind = Kind::Other;
        }
        break;
      default:
        f.kind = Kind::Other;
        break;
    }
    return f;
  }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line != "\r\n" && line != "\n") return bytes;
    long status = 0;
    curl_api().easy_getinfo(ex->handle_, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return bytes;  // an interim answer; the final one follows
    ex->head_seen_ = true;
    curl_off_t declared = -1;
    curl_api().easy_getinfo(ex->handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (ex->head_) ex->abort_ = ex->head_(status, declared);
    return ex->abort_ == Abort::None ? bytes : 0;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    const std::size_t bytes = size * count;
    if (ex->abort_ != Abort::None) return 0;
    if (ex->sink_) ex->abort_ = ex->sink_(data, bytes);
    return ex->abort_ == Abort::None ? bytes : 0;
  }

  static curl_socket_t on_open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    static_cast<Exchange*>(self)->socket_opened_ = true;
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  static int on_connected(void* self, char*, char*, int, int) {
    static_cast<Exchange*>(self)->connected_ = true;
    return CURL_PREREQFUNC_OK;
  }

  Agent& agent_;
  CURL* handle_ = nullptr;
  HeadCheck head_;
  BodySink sink_;
  CURLcode result_ = CURLE_OK;
  Abort abort_ = Abort::None;
  bool head_seen_ = false;
  bool socket_opened_ = false;
  bool connected_ = false;
};

// Collects a body in memory up to `cap` bytes.
Exchange::BodySink collect_into(std::string& out, std::uint64_t cap) {
  return [&out, cap](const char* data, std::size_t size) {
    if (out.size() + size > cap) return Exchange::Abort::TooLarge;
    out.append(data, size);
    return Exchange::Abort::None;
  };
}

void reserve_for(std::string& out, curl_off_t declared, std::uint64_t cap) {
  if (declared > 0 && static_cast<std::uint64_t>(declared) <= cap) {
    out.reserve(static_cast<std::size_t>(declared));
  }
}

// The URL rule of get_bytes and download_to: under the base URL, with '/' right after it.
bool is_under_base(std::string_view url, std::string_view base) {
  return url.size() > base.size() && url.starts_with(base) && url[base.size()] == '/';
}

std::string random_suffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  const unsigned value = device() ^ (counter.fetch_add(1) << 20);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%08x", value);
  return buffer;
}

// The file that a download writes into, and what becomes of it at the end.
class DownloadFile {
 public:
  DownloadFile(std::filesystem::path destination, DownloadTarget target)
      : destination_(std::move(destination)), target_(target) {}
  ~DownloadFile() { discard(); }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  bool open() {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // Only a file this call created is ever removed.
    if (target_ == DownloadTarget::CreateNew) {
      fd_.reset(::open(destination_.c_str(), kFlags, 0666));
      if (fd_.valid()) path_ = destination_;
      return fd_.valid();
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::filesystem::path candidate = destination_;
      candidate.replace_filename("." + destination_.filename().string() + ".part-" +
                                 random_suffix());
      fd_.reset(::open(candidate.c_str(), kFlags, 0666));
      if (fd_.valid()) {
        path_ = std::move(candidate);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  [[nodiscard]] bool is_open() const { return fd_.valid(); }

  bool write(const char* data, std::size_t size) {
    return write_all(fd_.get(), std::string_view(data, size)).has_value();
  }

  // Closes the file and puts it in place.
  bool commit() {
    if (!fd_.valid()) return false;
    const bool closed = ::close(fd_.release()) == 0;
    if (!closed) return false;
    if (target_ == DownloadTarget::Replace && ::rename(path_.c_str(), destination_.c_str()) != 0) {
      return false;
    }
    path_.clear();
    return true;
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

HttpClientTransport::HttpClientTransport(std::string base_url,
                                         std::optional<std::string> bridge_token,
                                         std::shared_ptr<Agent> agent, std::uint64_t response_cap)
    : base_url_(std::move(base_url)),
      bridge_token_(std::move(bridge_token)),
      agent_(std::move(agent)),
      response_cap_(response_cap) {}

std::expected<HttpClientTransport, TransportFailure> HttpClientTransport::with_timeout(
    std::string_view endpoint, std::uint64_t timeout_seconds, std::uint64_t response_cap) {
  if (!endpoint::valid_control_plane_endpoint(endpoint)) {
    return std::unexpected(TransportFailure::EndpointDenied);
  }
  std::string base_url(endpoint);
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();

  std::optional<std::string> bridge_token;
  constexpr std::string_view kBridgePrefix = "http://127.0.0.1:";
  if (base_url.size() >= 17 && base_url.starts_with(kBridgePrefix)) {
    auto value = read_env("DRAVON_DESKTOP_BRIDGE_TOKEN");
    if (value && utf8::is_valid(*value)) {
      if (!is_bridge_token(*value))
        return std::unexpected(TransportFailure::DesktopBridgeTokenInvalid);
      bridge_token = std::move(*value);
    }
  }

  Agent::Settings settings;
  settings.timeout_seconds = timeout_seconds;
  const auto [scheme, host] = scheme_and_host(base_url);
  settings.proxy = choose_proxy(scheme, host, read_env);
  // The trust store's location as OpenSSL users configure it.
  settings.ca_file = read_env("SSL_CERT_FILE").value_or("");
  settings.ca_path = read_env("SSL_CERT_DIR").value_or("");
  return HttpClientTransport(std::move(base_url), std::move(bridge_token),
                             std::make_shared<Agent>(std::move(settings)), response_cap);
}

std::expected<TransportResponse, TransportFailure> HttpClientTransport::execute_with_timeout(
    const TransportRequest& request, std::optional<std::chrono::nanoseconds> timeout) const {
  const std::string& path = request.path;
  if (path.empty() || path.front() != '/' || path.starts_with("//") ||
      path.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(TransportFailure::RequestInvalid);
  }
  const std::string url = base_url_ + path;
  if (!is_method_token(request.method)) return std::unexpected(TransportFailure::RequestInvalid);

  Headers headers = request.headers;
  headers.emplace_back("Accept", "application/json");
  headers.emplace_back("X-Dravon-Contract-Version", "1");
  bool rejected_by_http = false;
  for (const auto& [name, value] : headers) {
    if (!is_our_header_name(name) || value.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(TransportFailure::HeaderInvalid);
    }
    if (name.empty() || !is_http_field_value(value)) rejected_by_http = true;
  }
  if (!libcurl_loaded()) return std::unexpected(TransportFailure::RequestFailed);
  if (rejected_by_http || !url_parses(url))
    return std::unexpected(TransportFailure::RequestInvalid);

  HeaderList list;
  bool built = true;
  if (bridge_token_) built = list.add("X-Dravon-Desktop-Bridge-Token", *bridge_token_);
  for (const auto& [name, value] : headers) built = built && list.add(name, value);
  if (request.body && !has_header(headers, "Content-Type"))
    built = built && list.suppress("Content-Type");
  built = built && list.suppress("Expect");
  if (!built) return std::unexpected(TransportFailure::RequestFailed);

  Exchange exchange(*agent_);
  CURL* h = exchange.handle();
  if (h == nullptr) return std::unexpected(TransportFailure::RequestFailed);
  if (request.body) {
    curl_api().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body->size()));
    curl_api().easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_api().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    curl_api().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_api().easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") {
      curl_api().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }

  const long timeout_ms =
      timeout ? timeout_millis(*timeout)
              : timeout_millis(std::chrono::seconds(agent_->settings().timeout_seconds));
  std::string body;
  const std::uint64_t cap = response_cap_;
  auto head = [&body, cap](long, curl_off_t declared) {
    reserve_for(body, declared, cap);
    return Exchange::Abort::None;
  };
  if (!exchange.perform(url, list.get(), timeout_ms, head, collect_into(body, cap))) {
    if (exchange.aborted() == Exchange::Abort::TooLarge) {
      return std::unexpected(TransportFailure::ResponseTooLarge);
    }
    return std::unexpected(http_transport_failure(exchange.failure()));
  }
  if (!utf8::is_valid(body)) return std::unexpected(TransportFailure::ResponseInvalid);
  return TransportResponse{static_cast<std::uint16_t>(exchange.status()), std::move(body)};
}

std::expected<std::string, TransportFailure> HttpClientTransport::get_bytes(
    std::string_view url, std::string_view accept, std::chrono::nanoseconds timeout,
    std::uint64_t cap) const {
  if (!is_under_base(url, base_url_)) return std::unexpected(TransportFailure::RequestInvalid);
  const std::string full(url);
  if (!libcurl_loaded()) return std::unexpected(TransportFailure::RequestFailed);
  if (!url_parses(full) || !is_http_field_value(accept) ||
      accept.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(TransportFailure::RequestInvalid);
  }
  HeaderList list;
  bool built = true;
  if (bridge_token_) built = list.add("X-Dravon-Desktop-Bridge-Token", *bridge_token_);
  built = built && (accept.empty() ? list.add("Accept", "") : list.add("Accept", accept));
  if (!built) return std::unexpected(TransportFailure::RequestInvalid);

  Exchange exchange(*agent_);
  if (exchange.handle() == nullptr) return std::unexpected(TransportFailure::RequestFailed);
  curl_api().easy_setopt(exchange.handle(), CURLOPT_HTTPGET, 1L);
  std::string body;
  auto head = [&body, cap](long status, curl_off_t declared) {
    if (!is_success(status)) return Exchange::Abort::Status;
    reserve_for(body, declared, cap);
    return Exchange::Abort::None;
  };
  if (!exchange.perform(full, list.get(), timeout_millis(timeout), head, collect_into(body, cap))) {
    switch (exchange.aborted()) {
      case Exchange::Abort::Status:
        return std::unexpected(TransportFailure::RequestFailed);
      case Exchange::Abort::TooLarge:
        return std::unexpected(TransportFailure::ResponseTooLarge);
      default:
        return std::unexpected(http_transport_failure(exchange.failure()));
    }
  }
  return body;
}

std::expected<void, TransportFailure> HttpClientTransport::stream_get(
    std::string_view url, std::chrono::nanoseconds timeout, std::uint64_t cap,
    const std::function<bool()>& begin, const std::function<bool(std::string_view)>& write) const {
  if (!is_under_base(url, base_url_)) return std::unexpected(TransportFailure::RequestInvalid);
  const std::string full(url);
  if (!libcurl_loaded()) return std::unexpected(TransportFailure::RequestFailed);
  if (!url_parses(full)) return std::unexpected(TransportFailure::RequestInvalid);
  HeaderList list;
  bool built = true;
  if (bridge_token_) built = list.add("X-Dravon-Desktop-Bridge-Token", *bridge_token_);
  built = built && list.suppress("Accept");
  if (!built) return std::unexpected(TransportFailure::RequestInvalid);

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

std::expected<void, TransportFailure> HttpClientTransport::upload_file(
    std::string_view upload_uri, const std::filesystem::path& source, std::string_view content_type,
    std::uint64_t content_length) const {
  constexpr std::string_view kPrefix = "/v1/files/uploads/";
  constexpr std::string_view kTokenMarker = "/content?token=";
  if (!upload_uri.starts_with(kPrefix)) return std::unexpected(TransportFailure::UploadUriInvalid);
  const std::string_view rest = upload_uri.substr(kPrefix.size());
  const auto marker = rest.find(kTokenMarker);
  if (marker == std::string_view::npos || !is_uuid_v7(rest.substr(0, marker)) ||
      !hex::is_lower_sha256(rest.substr(marker + kTokenMarker.size()))) {
    return std::unexpected(TransportFailure::UploadUriInvalid);
  }
  const std::string url = base_url_ + std::string(upload_uri);

  UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(TransportFailure::UploadFailed);

  if (!libcurl_loaded()) return std::unexpected(TransportFailure::UploadFailed);
  if (!is_http_field_value(content_type) || !url_parses(url)) {
    return std::unexpected(TransportFailure::UploadFailed);
  }
  HeaderList list;
  bool built = true;
  if (bridge_token_) built = list.add("X-Dravon-Desktop-Bridge-Token", *bridge_token_);
  built = built && list.add("Content-Type", content_type) &&
          list.add("Content-Length", std::to_string(content_length)) && list.suppress("Accept") &&
          list.suppress("Expect") && list.suppress("Transfer-Encoding");
  if (!built) return std::unexpected(TransportFailure::UploadFailed);

  struct Source {
    int fd;
    std::uint64_t remaining;
    bool failed = false;
  } body_source{fd.get(), content_length};
  auto read_body =
      +[](char* buffer, std::size_t size, std::size_t count, void* self) -> std::size_t {
    auto* src = static_cast<Source*>(self);
    std::size_t want = size * count;
    if (want > src->remaining) want = static_cast<std::size_t>(src->remaining);
    if (want == 0) return 0;
    for (;;) {
      const ssize_t got = ::read(src->fd, buffer, want);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // The file ended or failed before the declared length: abandon the upload.
        src->failed = true;
        return CURL_READFUNC_ABORT;
      }
      src->remaining -= static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
  };

  Exchange exchange(*agent_);
  CURL* h = exchange.handle();
  if (h == nullptr) return std::unexpected(TransportFailure::UploadFailed);
  curl_api().easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_api().easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(content_length));
  curl_api().easy_setopt(h, CURLOPT_READFUNCTION, read_body);
  curl_api().easy_setopt(h, CURLOPT_READDATA, &body_source);

  std::string answer;
  auto head = [](long status, curl_off_t) {
    return is_success(status) ? Exchange::Abort::None : Exchange::Abort::Status;
  };
  const long timeout_ms = timeout_millis(limits::kUpload.timeout);
  if (!exchange.perform(url, list.get(), timeout_ms, head,
                        collect_into(answer, limits::kUpload.cap))) {
    // A failure after a 2xx head is a failure to read the answer.
    if (exchange.aborted() == Exchange::Abort::TooLarge ||
        (exchange.head_seen() && exchange.aborted() == Exchange::Abort::None &&
         is_success(exchange.status()))) {
      return std::unexpected(TransportFailure::UploadResponseInvalid);
    }
    return std::unexpected(TransportFailure::UploadFailed);
  }
  return {};
}

}  // namespace dravon::http_client_transport
