/*
 * Runs one HTTP/1.1 exchange with an upstream server on the calling thread, using libcurl's multi
 * interface. `perform` configures the handle, then alternates between driving libcurl and waiting.
 * The callbacks run inside the driving step and leave phase times, header fields and byte counts
 * in a shared `Call`, from which the loop picks the time limit that applies next. The answer
 * reaches the caller's receiver as it arrives, head first. At the end, the loop's own reason for
 * stopping outranks a refusal by the receiver, which outranks libcurl's result code.
 */
#include "egress_broker/egress_transport.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/utf8.hpp"
#include "net/curl_library.hpp"

namespace dravon::egress_transport {

namespace {

using Clock = std::chrono::steady_clock;

// The static initializer runs once even when several threads arrive together, so `global_init`
// finishes before any handle is created here. A failed load is remembered as null, and every later
// call then ends with kOther.
const curl_library::Functions* curl() {
  static const curl_library::Functions* functions = [] {
    const auto* loaded = curl_library::load();
    if (loaded != nullptr) loaded->global_init(CURL_GLOBAL_DEFAULT);
    return loaded;
  }();
  return functions;
}

// The state one call's callbacks share with its waiting loop.
struct Call {
  const Receiver& receiver;
  std::string_view body_left{};
  bool has_body = false;
  std::optional<Clock::time_point> connected{};  // TCP and TLS are up; the request goes next
  std::optional<Clock::time_point> body_started{};
  std::optional<Clock::time_point> body_sent{};
  // Status of the latest status line; it reaches `head.status` only when a final head is complete,
  // so the receiver never sees an interim one.
  std::uint16_t current_status = 0;
  AnswerHead head{};
  bool head_done = false;
  // Set when the receiver returns false. libcurl itself reports only a write error for that, which
  // `from_code` would turn into kOther.
  bool refused = false;
  // Start of the idle limit; meaningful only once `head_done` is true.
  Clock::time_point last_byte{};
  std::uint64_t body_bytes = 0;
};

// libcurl hands over one complete header line per call, line ending included. Returning anything
// but `n` makes it fail the transfer, which is how a refused head ends the call.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& call = *static_cast<Call*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (call.head_done) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    const std::size_t space = line.find(' ');
    call.current_status = 0;
    // For "HTTP/1.1 204 No Content" the space is at 8, so at least 12 characters are needed; the
    // digits then build up 2, 20, 204. A shorter line leaves the status at 0.
    if (space != std::string_view::npos && line.size() >= space + 4) {
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return n;
        call.current_status = static_cast<std::uint16_t>(call.current_status * 10 + (c - '0'));
      }
    }
    // Each status line begins a new head, so fields of an interim answer do not mix with those of
    // the final one.
    call.head.headers.clear();
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (call.current_status < 200) return n;  // an interim answer; the final one follows
    call.head.status = call.current_status;
    call.head_done = true;
    // The idle limit starts with the end of the head, even if no body byte ever follows.
    call.last_byte = Clock::now();
    if (!call.receiver.head(call.head)) {
      call.refused = true;
      return 0;
    }
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A line without a colon is skipped, not refused.
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    call.head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

// Passes each piece on without keeping it. The bytes are counted before the receiver sees them, so
// the total includes a piece that it then refuses.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& call = *static_cast<Call*>(user);
  const std::size_t n = size * count;
  if (call.refused) return 0;
  call.last_byte = Clock::now();
  if (n == 0) return 0;
  call.body_bytes += n;
  if (!call.receiver.body(std::string_view(data, n))) {
    call.refused = true;
    return 0;
  }
  return n;
}

// Runs once the connection is ready and before the request is sent; the request-head and
// answer-head limits both count from this moment.
int on_connected(void* user, char*, char*, int, int) {
  static_cast<Call*>(user)->connected = Clock::now();
  return CURL_PREREQFUNC_OK;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& call = *static_cast<Call*>(user);
  // The first call ends the request-head phase for the waiting loop and starts the request-body
  // limit.
  if (!call.body_started) call.body_started = Clock::now();
  const std::size_t n = std::min(size * count, call.body_left.size());
  std::memcpy(buffer, call.body_left.data(), n);
  call.body_left.remove_prefix(n);
  if (n == 0 && !call.body_sent) call.body_sent = Clock::now();
  return n;
}

// Frees the handles in the right order whatever path the call takes.
struct Handles {
  const curl_library::Functions& f;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  bool added = false;
  ~Handles() {
    // The easy handle must leave the multi handle before either is cleaned up, and the header list
    // goes last because libcurl refers to it without copying it.
    if (added) f.multi_remove_handle(multi, easy);
    if (multi != nullptr) f.multi_cleanup(multi);
    if (easy != nullptr) f.easy_cleanup(easy);
    if (headers != nullptr) f.slist_free_all(headers);
  }
};

Failure from_code(CURLcode code, bool connected, int os_error) {
  switch (code) {
    case CURLE_OK:
      return Failure::kNone;
    case CURLE_COULDNT_RESOLVE_HOST:
      return Failure::kResolve;
    case CURLE_COULDNT_CONNECT:
      return Failure::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      // libcurl is given only a connect limit; the limits after the connection belong to the loop
      // in `perform`.
      return connected ? Failure::kOther : Failure::kConnectTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return Failure::kTls;
    case CURLE_GOT_NOTHING:
      return Failure::kNothing;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // Without an errno libcurl refused what it read (chunk framing, head size).
      return os_error != 0 ? Failure::kIo : Failure::kInvalid;
    case CURLE_PARTIAL_FILE:
      return Failure::kPartial;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_TOO_MANY_REDIRECTS:
      return Failure::kInvalid;
    default:
      return Failure::kOther;
  }
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so it does not replace libcurl's certificate store with an
  // empty path.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> AnswerHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (utf8::ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Blocks until the call has ended. The receiver and the probe run on this same thread, so a slow
// one delays the checks of `stop` and of the time limits.
Outcome perform(const UpstreamRequest& request, const Limits& limits, const std::atomic<bool>& stop,
                const Probe& probe, const Receiver& receiver) {
  Outcome outcome;
  const curl_library::Functions* f = curl();
  if (f == nullptr) {
    outcome.failure = Failure::kOther;
    return outcome;
  }
  Handles h{*f};
  h.easy = f->easy_init();
  h.multi = f->multi_init();
  if (h.easy == nullptr || h.multi == nullptr) {
    outcome.failure = Failure::kOther;
    return outcome;
  }
  Call call{.receiver = receiver};
  // Presence counts, not size: an empty body is still uploaded, with length 0.
  call.has_body = request.body.has_value();
  if (request.body) call.body_left = *request.body;

  bool has_accept = false;
  for (const auto& [name, value] : request.headers) {
    has_accept = has_accept || utf8::ascii_iequals(name, "Accept");
    h.headers = f->slist_append(h.headers, (name + ": " + value).c_str());
  }
  // libcurl's own Expect and, when the route sends none, Accept stay out.
  h.headers = f->slist_append(h.headers, "Expect:");
  // A name with nothing after the colon removes libcurl's default header instead of sending an
  // empty one.
  if (!has_accept) h.headers = f->slist_append(h.headers, "Accept:");

  CURL* e = h.easy;
  f->easy_setopt(e, CURLOPT_URL, request.url.c_str());
  f->easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  f->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string also makes libcurl ignore the proxy environment variables.
  f->easy_setopt(e, CURLOPT_PROXY, "");
  f->easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  f->easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  // Keeps libcurl from using signals for timeouts, which would affect the whole multi-threaded
  // process.
  f->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  f->easy_setopt(e, CURLOPT_BUFFERSIZE, 8192L);
  // The loop watches the same limit; whichever notices first, the result is kConnectTimeout.
  f->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  f->easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  f->easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  const auto ca_file = environment("SSL_CERT_FILE");
  const auto ca_path = environment("SSL_CERT_DIR");
  if (ca_file) f->easy_setopt(e, CURLOPT_CAINFO, ca_file->c_str());
  if (ca_path) f->easy_setopt(e, CURLOPT_CAPATH, ca_path->c_str());
  f->easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  // The pre-request callback (libcurl 7.80 and later) marks the connection; older libraries are
  // asked for their connect time on every pass instead.
  const bool marks_connection =
      f->easy_setopt(e, CURLOPT_PREREQFUNCTION, on_connected) == CURLE_OK &&
      f->easy_setopt(e, CURLOPT_PREREQDATA, &call) == CURLE_OK;
  f->easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  f->easy_setopt(e, CURLOPT_HEADERDATA, &call);
  f->easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  f->easy_setopt(e, CURLOPT_WRITEDATA, &call);
  if (request.body) {
    f->easy_setopt(e, CURLOPT_UPLOAD, 1L);
    f->easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    f->easy_setopt(e, CURLOPT_READFUNCTION, on_read);
    f->easy_setopt(e, CURLOPT_READDATA, &call);
    // The upload option alone would send PUT; this replaces the method word, so a POST body takes
    // the same path through `on_read`.
    f->easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    f->easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (f->multi_add_handle(h.multi, e) != CURLM_OK) {
    outcome.failure = Failure::kOther;
    return outcome;
  }
  h.added = true;

  const auto started = Clock::now();
  auto last_probe = started;
  Failure ours = Failure::kNone;
  // Completion is checked before `stop`, the probe and the limits, so an answer that finishes in
  // this pass counts even if a limit has just run out.
  for (;;) {
    int running = 0;
    if (f->multi_perform(h.multi, &running) != CURLM_OK) {
      ours = Failure::kOther;
      break;
    }
    if (running == 0) break;
    const auto now = Clock::now();
    if (!marks_connection && !call.connected) {
      curl_off_t connect_time = 0;
      if (f->easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect_time) == CURLE_OK &&
          connect_time > 0) {
        call.connected = now;
      }
    }
    const std::optional<Clock::time_point> connected = call.connected;
    // `stop` is read on every pass, the probe at most once per poll interval. The comma expression
    // restarts the interval before probing, and an empty probe counts as an agent still present.
    if (stop.load() || (now - last_probe >= limits.poll && (last_probe = now, probe && probe()))) {
      ours = Failure::kAborted;
      break;
    }
    // The nearest deadline of the phase the call is in.
    Clock::time_point deadline = now + limits.poll;
    // While this stays kNone, the wake-up serves only to look at `stop` and the probe again.
    Failure expiring = Failure::kNone;
    // Keeps the earliest deadline; on a tie the later call wins. With the default limits, 9,950 ms
    // into connecting, the connect deadline is 50 ms away and beats the 100 ms poll, so the loop
    // waits at most 50 ms and the next pass from 10,000 ms on ends the call.
    const auto consider = [&](Clock::time_point at, Failure kind) {
      if (at <= deadline) {
        deadline = at;
        expiring = kind;
      }
    };
    if (!connected) {
      consider(started + limits.connect, Failure::kConnectTimeout);
    } else if (!call.head_done) {
      if (call.has_body && !call.body_started) {
        consider(*connected + limits.request_head, Failure::kRequestHeadTimeout);
      } else if (call.has_body && !call.body_sent) {
        // Counts from the first read of the body and is not extended by progress.
        consider(*call.body_started + limits.request_body, Failure::kRequestBodyTimeout);
      }
      // Runs alongside the request limits, and is the only one of the three for a request without
      // a body.
      consider(*connected + limits.answer_head, Failure::kAnswerHeadTimeout);
    } else {
      // `on_body` moves this start forward, so a long answer has no total limit as long as its
      // pieces keep coming.
      consider(call.last_byte + limits.idle, Failure::kIdleTimeout);
    }
    if (expiring != Failure::kNone && deadline <= now) {
      ours = expiring;
      break;
    }
    // Rounded up because 0.4 ms cut down to 0 would make the poll return at once, and the loop
    // would spin until the deadline.
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - now, Clock::duration{0}));
    // Returns early on socket activity, and sleeps even while libcurl has no socket to watch, as
    // during name lookup.
    f->multi_poll(h.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }

  // Filled in for failed calls too, so the caller can tell whether an answer had already begun.
  outcome.head_received = call.head_done;
  outcome.body_bytes = call.body_bytes;
  if (ours != Failure::kNone) {
    outcome.failure = ours;
    return outcome;
  }
  int queued = 0;
  CURLcode code = CURLE_OK;
  while (CURLMsg* message = f->multi_info_read(h.multi, &queued)) {
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  }
  long os_error = 0;
  f->easy_getinfo(e, CURLINFO_OS_ERRNO, &os_error);
  outcome.os_error = static_cast<int>(os_error);
  if (call.refused) {
    outcome.failure = Failure::kReceiver;
  } else {
    outcome.failure = from_code(code, call.connected.has_value(), outcome.os_error);
  }
  return outcome;
}

}  // namespace dravon::egress_transport
