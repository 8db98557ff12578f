#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "net/transport_prelude.hpp"

namespace dravon::http_client_transport::internal {

bool is_success(long status) { return status >= 200 && status <= 299; }

long timeout_millis(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return 1;  // 0 would mean "no time-out"
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return millis > LONG_MAX ? LONG_MAX : static_cast<long>(millis);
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

bool url_parses(const std::string& url, unsigned int flags) {
  CURLU* parsed = curl_api().url();
  if (parsed == nullptr) return false;
  const bool ok = curl_api().url_set(parsed, CURLUPART_URL, url.c_str(), flags) == CURLUE_OK;
  curl_api().url_cleanup(parsed);
  return ok;
}

// The URL rule of get_bytes and download_to: under the base URL, with '/' right after it.
bool is_under_base(std::string_view url, std::string_view base) {
  return url.size() > base.size() && url.starts_with(base) && url[base.size()] == '/';
}

bool is_request_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.starts_with("//")) return false;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || c == '#') return false;
  }
  return true;
}

std::string host_header(std::string_view base_url) {
  const auto [scheme, host] = scheme_and_host(base_url);
  std::string_view authority = base_url.substr(base_url.find("://") + 3);
  // The host as written: brackets kept around an IPv6 address.
  const std::size_t host_end = authority.front() == '[' ? host.size() + 2 : host.size();
  std::string out(authority.substr(0, host_end));
  std::string_view port = authority.substr(host_end);
  if (port.empty()) return out;
  port.remove_prefix(1);  // ':'
  const unsigned value = text_forms::parse_decimal<unsigned>(port).value_or(0);
  const unsigned default_port = scheme == "https" ? 443 : 80;
  if (value != default_port) out += ":" + std::to_string(value);
  return out;
}

bool proxy_parses(const std::string& proxy) {
  // A proxy may be written without a scheme ("host:port").
  return url_parses(proxy, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
}

HeaderList::HeaderList(const std::optional<std::string>& bridge_token) {
  if (bridge_token) add("X-Dravon-Desktop-Bridge-Token", *bridge_token);
}

HeaderList::~HeaderList() { curl_api().slist_free_all(list_); }

void HeaderList::add(std::string_view name, std::string_view value) {
  std::string line(name);
  if (value.empty()) {
    line += ';';
  } else {
    line += ": ";
    line += value;
  }
  append(line);
}

void HeaderList::suppress(std::string_view name) { append(std::string(name) + ":"); }

void HeaderList::finish(std::string_view base_url) {
  // libcurl writes a Host header first, or hoists a given one there. A cleared Host before the
  // given one keeps the given one where it stands, at the end.
  suppress("Host");
  add("Host", host_header(base_url));
}

void HeaderList::append(const std::string& line) {
  if (!ok_) return;
  curl_slist* next = curl_api().slist_append(list_, line.c_str());
  if (next == nullptr) {
    ok_ = false;
    return;
  }
  list_ = next;
}

// Runs the exchange; true when it completed without error.
bool Exchange::perform(const std::string& url, curl_slist* headers, long timeout_ms, HeadCheck head,
                       BodySink sink) {
  head_ = std::move(head);
  sink_ = std::move(sink);
  CURL* h = handles_.easy;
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
  result_ = run();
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

// The transfer on the pooled multi handle, which keeps the connection for the next exchange.
// Each wait lasts until the transfer's sockets are ready or its next deadline (the time-outs set
// on the handle, and the window's end), so a long poll that waits minutes for its answer sleeps
// throughout: the library's own blocking call would wake every second. A window whose end moves
// wakes the wait to look again.
CURLcode Exchange::run() const {
  constexpr int kLongestWait = 60'000;  // milliseconds; curl shortens it to its next deadline
  CURLM* multi = handles_.multi;
  const auto failed = [](CURLMcode code) {
    return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
  };
  // The wait until the window's end, or its next look at the flag it follows; none once the end
  // has come.
  const auto window_wait = [this]() -> std::optional<int> {
    if (!window_) return kLongestWait;
    const int longest =
        window_->look() ? static_cast<int>(RequestWindow::kFlagLook.count()) : kLongestWait;
    const auto end = window_->end();
    if (!end) return longest;
    const auto now = std::chrono::steady_clock::now();
    if (now >= *end) return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - now).count();
    return static_cast<int>(std::min<std::int64_t>(left, longest));
  };
  if (!window_wait()) {
    window_ended_ = true;
    return CURLE_OPERATION_TIMEDOUT;
  }
  if (const CURLMcode added = curl_api().multi_add_handle(multi, handles_.easy);
      added != CURLM_OK) {
    return failed(added);
  }
  const std::uint64_t watch_key =
      window_ ? window_->watch([multi] { (void)curl_api().multi_wakeup(multi); }) : 0;
  CURLcode result = CURLE_OK;
  while (true) {
    int running = 0;
    if (const CURLMcode code = curl_api().multi_perform(multi, &running); code != CURLM_OK) {
      result = failed(code);
      break;
    }
    if (running == 0) {
      int queued = 0;
      while (const CURLMsg* message = curl_api().multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      break;
    }
    const std::optional<int> wait = window_wait();
    if (!wait) {
      window_ended_ = true;
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    if (const CURLMcode code = curl_api().multi_poll(multi, nullptr, 0, *wait, nullptr);
        code != CURLM_OK) {
      result = failed(code);
      break;
    }
  }
  // No wake reaches the handle once it is back in the pool, where it may be freed.
  if (window_) window_->unwatch(watch_key);
  curl_api().multi_remove_handle(multi, handles_.easy);
  return result;
}

long Exchange::status() const {
  long status = 0;
  curl_api().easy_getinfo(handles_.easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// The failed exchange in the terms of the mapping.
ClientFailure Exchange::failure() const {
  ClientFailure f;
  long os_error = 0;
  curl_api().easy_getinfo(handles_.easy, CURLINFO_OS_ERRNO, &os_error);
  long connect_code = 0;
  curl_api().easy_getinfo(handles_.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  f.os_error = static_cast<int>(os_error);
  f.phase = connected_       ? ClientFailure::Phase::Exchanging
            : socket_opened_ ? ClientFailure::Phase::Connecting
                             : ClientFailure::Phase::Resolving;
  using Kind = ClientFailure::Kind;
  if (window_ended_) {
    // Cut by its window: a time-out of the request, whatever step it had reached.
    f.kind = Kind::Timeout;
    if (f.phase == ClientFailure::Phase::Resolving) f.phase = ClientFailure::Phase::Exchanging;
    return f;
  }
  if (replay_refused_) {
    // The connection closed after the request was sent and before any answer.
    f.kind = Kind::EndOfStream;
    return f;
  }
  if (connect_code != 0 && !is_success(connect_code)) {
    f.kind = Kind::ProxyTunnel;
    return f;
  }
  switch (result_) {
    case CURLE_COULDNT_RESOLVE_HOST:
      f.kind = Kind::HostNotFound;
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
      // libcurl says this of a proxy value it cannot even parse, too.
      f.kind = proxy_parses(agent_.settings().proxy.proxy) ? Kind::HostNotFound : Kind::Other;
      break;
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

std::size_t Exchange::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (line != "\r\n" && line != "\n") return bytes;
  long status = 0;
  curl_api().easy_getinfo(ex->handles_.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return bytes;  // an interim answer; the final one follows
  ex->head_seen_ = true;
  curl_off_t declared = -1;
  curl_api().easy_getinfo(ex->handles_.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (ex->head_) ex->abort_ = ex->head_(status, declared);
  return ex->abort_ == Abort::None ? bytes : 0;
}

std::size_t Exchange::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  const std::size_t bytes = size * count;
  if (ex->abort_ != Abort::None) return 0;
  if (ex->sink_) ex->abort_ = ex->sink_(data, bytes);
  return ex->abort_ == Abort::None ? bytes : 0;
}

curl_socket_t Exchange::on_open_socket(void* self, curlsocktype, curl_sockaddr* address) {
  static_cast<Exchange*>(self)->socket_opened_ = true;
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int Exchange::on_connected(void* self, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(self);
  ex->connected_ = true;
  if (ex->attempts_++ > 0 && !ex->replay_allowed_) {
    ex->replay_refused_ = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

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

}  // namespace dravon::http_client_transport::internal
