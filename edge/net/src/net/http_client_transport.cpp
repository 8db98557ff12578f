/*
 * Turns calls to one platform origin into single blocking libcurl exchanges and reduces their
 * failures to TransportFailure values. A factory checks the endpoint, picks up the token, proxy
 * and trust settings from the environment once, and stores them in a transport whose requests
 * share one agent. Each operation then follows the same path: check the input as text, load
 * libcurl, build the header list, take an Exchange, set its options, perform it, and sort the
 * outcome. The request window is the one piece changed from other threads while an exchange runs,
 * so its state sits behind a mutex and a moved end wakes the waiting exchanges.
 */
#include "net/http_client_transport.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/hex.hpp"
#include "base/text_forms.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "net/endpoint.hpp"
#include "net/transport_prelude.hpp"

namespace dravon::http_client_transport {

using internal::collect_into;
using internal::curl_api;
using internal::Exchange;
using internal::HeaderList;
using internal::is_http_field_value;
using internal::is_request_path;
using internal::is_success;
using internal::is_under_base;
using internal::libcurl_loaded;
using internal::read_env;
using internal::reserve_for;
using internal::scheme_and_host;
using internal::timeout_millis;
using internal::url_parses;

namespace {

// Accepts 32 to 128 characters from letters, digits, '-' and '_', so 31 characters fail and 32
// pass. HeaderList writes the token into a header line without checking it again, so this test is
// what keeps line breaks and other separators out.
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
  // The punctuation HTTP allows in a token. A NUL is refused as well, since the view made from the
  // literal does not include its terminator.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The method may reach the request line exactly as given, so a space or line break in it would
// change the request. An empty method is refused here because the loop alone would pass it.
bool is_method_token(std::string_view method) {
  if (method.empty()) return false;
  for (const char c : method) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Narrower than an HTTP token: letters, digits and '-' only. An empty name passes, and
// execute_with_timeout catches it separately under another failure.
bool is_our_header_name(std::string_view name) {
  for (const char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    // Header names ignore case, so a caller's "content-type" counts as Content-Type.
    if (utf8::ascii_iequals(n, name)) return true;
  }
  return false;
}

}  // namespace

// Stores its arguments unchecked; with_timeout has validated them before calling.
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
    // A value that is not UTF-8 counts as not set, while a readable value of the wrong form stops
    // the construction.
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

void RequestWindow::end_by(Instant instant) {
  const std::lock_guard lock(mutex_);
  end_by_locked(instant);
}

// The caller must hold mutex_. The end only moves earlier: with an end at 10 s, a call for 12 s
// changes nothing, while one for 5 s replaces it and wakes every watcher. The wakes run under this
// non-recursive lock, so a wake function must not call back into the window.
void RequestWindow::end_by_locked(Instant instant) {
  if (end_ && *end_ <= instant) return;
  end_ = instant;
  // Under the lock, so that no wake comes after its request has stopped watching.
  for (const auto& [key, wake] : watching_) wake();
}

std::optional<RequestWindow::Instant> RequestWindow::end() const {
  const std::lock_guard lock(mutex_);
  return end_;
}

// Keeps the flag's address, not its value. Nobody is woken here, so call it before the requests go
// out: a wait begun without a flag is not shortened to kFlagLook.
void RequestWindow::follow(const std::atomic<bool>& flag, std::chrono::nanoseconds span) {
  const std::lock_guard lock(mutex_);
  flag_ = &flag;
  flag_span_ = span;
}

std::optional<RequestWindow::Instant> RequestWindow::flag_seen() const {
  const std::lock_guard lock(mutex_);
  return flag_seen_;
}

// The first sighting is latched, so clearing the flag later does not undo it. With a span of 2 s
// and the flag first seen at 3 s, the end becomes 5 s unless an earlier one is set. Exchange::run
// calls this before it reads end(), so a flag just seen already counts in that same pass.
bool RequestWindow::look() {
  const std::lock_guard lock(mutex_);
  if (flag_ == nullptr) return false;
  if (!flag_seen_ && flag_->load()) {
    flag_seen_ = std::chrono::steady_clock::now();
    end_by_locked(*flag_seen_ +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(flag_span_));
  }
  return true;
}

std::uint64_t RequestWindow::watch(std::function<void()> wake) {
  const std::lock_guard lock(mutex_);
  const std::uint64_t key = next_key_++;
  watching_.emplace(key, std::move(wake));
  return key;
}

// Waits for the lock, so a round of wakes in progress finishes first and the removed function
// cannot run after this returns.
void RequestWindow::unwatch(std::uint64_t key) {
  const std::lock_guard lock(mutex_);
  watching_.erase(key);
}

std::expected<TransportResponse, TransportFailure> HttpClientTransport::execute_with_timeout(
    const TransportRequest& request, std::optional<std::chrono::nanoseconds> timeout,
    const std::shared_ptr<RequestWindow>& window) const {
  if (!is_request_path(request.path)) return std::unexpected(TransportFailure::RequestInvalid);
  const std::string url = base_url_ + request.path;
  if (!is_method_token(request.method)) return std::unexpected(TransportFailure::RequestInvalid);

  Headers headers = request.headers;
  headers.emplace_back("Accept", "application/json");
  headers.emplace_back("X-Dravon-Contract-Version", "1");
  // Noted rather than returned at once, so that a bad name or line break in a later header still
  // yields HeaderInvalid.
  bool rejected_by_http = false;
  for (const auto& [name, value] : headers) {
    if (!is_our_header_name(name) || value.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(TransportFailure::HeaderInvalid);
    }
    if (name.empty() || !is_http_field_value(value)) rejected_by_http = true;
  }
  // Must come before url_parses and HeaderList, which both call into libcurl.
  if (!libcurl_loaded()) return std::unexpected(TransportFailure::RequestFailed);
  if (rejected_by_http || !url_parses(url))
    return std::unexpected(TransportFailure::RequestInvalid);

  // libcurl keeps a pointer to this list instead of copying it. Declared before the exchange, it
  // is also destroyed after it.
  HeaderList list(bridge_token_);
  for (const auto& [name, value] : headers) list.add(name, value);
  // With a body set, libcurl would otherwise add its own form content type.
  if (request.body && !has_header(headers, "Content-Type")) list.suppress("Content-Type");
  // Stops libcurl from announcing a body with "Expect: 100-continue" and waiting for the go-ahead.
  list.suppress("Expect");
  list.finish(base_url_);
  if (!list.ok()) return std::unexpected(TransportFailure::RequestFailed);

  Exchange exchange(*agent_);
  CURL* h = exchange.handle();
  if (h == nullptr) return std::unexpected(TransportFailure::RequestFailed);
  if (window) exchange.watch(window);
  // Only a request that changes nothing may go out a second time.
  if (request.body || (request.method != "GET" && request.method != "HEAD")) {
    exchange.refuse_replay();
  }
  if (request.body) {
    curl_api().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body->size()));
    // The bytes are not copied, so request.body must stay unchanged until perform returns. The
    // explicit size lets a body contain NUL bytes.
    curl_api().easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    // Setting the body selects POST; this replaces only the method word, e.g. with PUT or PATCH.
    curl_api().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    // Not done by renaming a GET, because libcurl would then wait for a body that a HEAD answer
    // does not carry.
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
  // Accepts any status, so a 404 comes back with its body. The declared length only sizes the
  // buffer; the cap is enforced by collect_into on the bytes that arrive.
  auto head = [&body, cap](long, curl_off_t declared) {
    reserve_for(body, declared, cap);
    return Exchange::Abort::None;
  };
  if (!exchange.perform(url, list.get(), timeout_ms, head, collect_into(body, cap))) {
    // Checked first, because failure() knows nothing of aborts made by the sink and would report a
    // general error.
    if (exchange.aborted() == Exchange::Abort::TooLarge) {
      return std::unexpected(TransportFailure::ResponseTooLarge);
    }
    return std::unexpected(http_transport_failure(exchange.failure()));
  }
  // Checked on the whole body, since a character may be split between two pieces.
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
  HeaderList list(bridge_token_);
  list.add("Accept", accept);
  list.finish(base_url_);
  if (!list.ok()) return std::unexpected(TransportFailure::RequestInvalid);

  Exchange exchange(*agent_);
  if (exchange.handle() == nullptr) return std::unexpected(TransportFailure::RequestFailed);
  curl_api().easy_setopt(exchange.handle(), CURLOPT_HTTPGET, 1L);
  std::string body;
  auto head = [&body, cap](long status, curl_off_t declared) {
    // Stops at the head, so the body of an error answer is not collected.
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

namespace {

// The only address form the platform issues: a version-7 upload id and a 64-digit token.
bool valid_upload_uri(std::string_view upload_uri) {
  constexpr std::string_view kPrefix = "/v1/files/uploads/";
  constexpr std::string_view kTokenMarker = "/content?token=";
  if (!upload_uri.starts_with(kPrefix)) return false;
  const std::string_view rest = upload_uri.substr(kPrefix.size());
  // Splits at the first marker; everything after it must be the token, so no further query
  // parameter can follow.
  const auto marker = rest.find(kTokenMarker);
  return marker != std::string_view::npos && text_forms::is_uuid_v7(rest.substr(0, marker)) &&
         hex::is_lower_sha256(rest.substr(marker + kTokenMarker.size()));
}

}  // namespace

std::expected<void, TransportFailure> HttpClientTransport::upload_file(
    std::string_view upload_uri, const std::filesystem::path& source, std::string_view content_type,
    std::uint64_t content_length) const {
  // Repeated in upload_from, but done here too so that a bad address is reported before the file
  // is opened.
  if (!valid_upload_uri(upload_uri)) return std::unexpected(TransportFailure::UploadUriInvalid);
  UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(TransportFailure::UploadFailed);
  return upload_from(upload_uri, fd.get(), content_type, content_length);
}

std::expected<void, TransportFailure> HttpClientTransport::upload_from(
    std::string_view upload_uri, int fd, std::string_view content_type,
    std::uint64_t content_length) const {
  if (!valid_upload_uri(upload_uri)) return std::unexpected(TransportFailure::UploadUriInvalid);
  const std::string url = base_url_ + std::string(upload_uri);

  if (!libcurl_loaded()) return std::unexpected(TransportFailure::UploadFailed);
  if (!is_http_field_value(content_type) || !url_parses(url)) {
    return std::unexpected(TransportFailure::UploadFailed);
  }
  HeaderList list(bridge_token_);
  list.add("Content-Type", content_type);
  // The length is declared up front and Transfer-Encoding suppressed below, so the body goes out
  // with a fixed length, not chunked.
  list.add("Content-Length", std::to_string(content_length));
  list.suppress("Accept");
  list.suppress("Expect");
  list.suppress("Transfer-Encoding");
  list.finish(base_url_);
  if (!list.ok()) return std::unexpected(TransportFailure::UploadFailed);

  struct Source {
    int fd;
    std::uint64_t remaining;
    bool failed = false;
  } body_source{fd, content_length};
  auto read_body =
      +[](char* buffer, std::size_t size, std::size_t count, void* self) -> std::size_t {
    auto* src = static_cast<Source*>(self);
    std::size_t want = size * count;
    // Never reads past the declared length: with 10 bytes remaining and a 65536-byte buffer it
    // asks for 10, and the next call returns 0, which ends the body. A longer file is cut there,
    // and a length of 0 reads nothing.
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
  // Reading moves the descriptor's offset and nothing here rewinds it, so a second send could not
  // start from the same byte.
  exchange.refuse_replay();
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
      // For example, a 200 followed by a dropped connection, or by more than 64 KiB of answer,
      // ends here, while a 500 ends as UploadFailed. The caller can thus tell that the platform
      // had already answered with success.
      return std::unexpected(TransportFailure::UploadResponseInvalid);
    }
    return std::unexpected(TransportFailure::UploadFailed);
  }
  return {};
}

}  // namespace dravon::http_client_transport
