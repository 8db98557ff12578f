/*
 * Runs an HTTP/1.1 server on the loopback address, plain or over TLS, that records requests and
 * plays back scripted answers. One thread accepts connections and gives each its own worker, which
 * reads a request, records it, picks an answer and writes it, until one side is to close. A single
 * mutex guards the script, the records, the open connections and the stop flag; the condition
 * variable announces requests, held clients that leave, and the stop. Script an answer before the
 * client sends its request, as an unscripted one gets a 500. Stopping shuts the sockets first,
 * then joins the threads.
 */
#include "testing/http_test_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "base/utf8.hpp"

namespace dravon::testing {

// Names match whatever their ASCII case, and the first of several equal headers wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (utf8::ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& [n, v] : headers) names.push_back(n);
  return names;
}

ScriptedResponse ScriptedResponse::json(std::uint16_t status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

ScriptedResponse ScriptedResponse::text(std::uint16_t status, std::string body,
                                        std::string content_type) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

ScriptedResponse ScriptedResponse::chunked(std::uint16_t status, std::string body,
                                           std::size_t chunk_size) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.framing = Framing::Chunked;
  // A size of 0 becomes 1, since serve() advances by this step and would never finish the body
  // with 0.
  r.chunk_size = chunk_size == 0 ? 1 : chunk_size;
  return r;
}

// Stores only the length and the byte; serve() generates the body piece by piece, so a huge answer
// takes little memory. A length of 0 falls back to `body`, which is empty here.
ScriptedResponse ScriptedResponse::filled(std::uint16_t status, std::uint64_t length,
                                          Framing framing, char byte) {
  ScriptedResponse r;
  r.status = status;
  r.filler_length = length;
  r.filler = byte;
  r.framing = framing;
  return r;
}

ScriptedResponse ScriptedResponse::redirect(std::uint16_t status, std::string location) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

ScriptedResponse ScriptedResponse::no_content() {
  ScriptedResponse r;
  r.status = 204;
  // A 204 has no body, so it carries neither a Content-Length nor a Transfer-Encoding header.
  r.framing = Framing::None;
  return r;
}

ScriptedResponse ScriptedResponse::raw_bytes(std::string bytes) {
  ScriptedResponse r;
  r.kind = Kind::Raw;
  r.raw = std::move(bytes);
  return r;
}

// Sends the bytes, then holds the connection open without closing it, so the client is left
// waiting in the middle of an answer.
ScriptedResponse ScriptedResponse::stall_after(std::string bytes) {
  ScriptedResponse r;
  r.kind = Kind::RawThenStall;
  r.raw = std::move(bytes);
  return r;
}

ScriptedResponse ScriptedResponse::close_without_answer() {
  ScriptedResponse r;
  r.kind = Kind::CloseWithoutAnswer;
  return r;
}

ScriptedResponse ScriptedResponse::never_answer() {
  ScriptedResponse r;
  r.kind = Kind::NeverAnswer;
  return r;
}

ScriptedResponse ScriptedResponse::reset() {
  ScriptedResponse r;
  r.kind = Kind::Reset;
  return r;
}

// The header announces `declared` bytes but only `partial` is sent before the close. With 10 bytes
// and a declared 100, the client meets the end 90 bytes early.
ScriptedResponse ScriptedResponse::close_mid_body(std::string partial, std::uint64_t declared) {
  ScriptedResponse r;
  r.body = std::move(partial);
  r.declared_length = declared;
  r.close_after = true;
  return r;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a vanished peer
    // into an error instead of a SIGPIPE.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

UniqueFd listen_on_loopback(std::uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    ADD_FAILURE() << "socket: " << errno;
    std::abort();
  }
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one, so servers running side by side do not collide;
  // getsockname reads the number back for the caller.
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    ADD_FAILURE() << "bind/listen: " << errno;
    std::abort();
  }
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

struct HttpTestServer::TlsContext {
  SSL_CTX* ctx = nullptr;
  ~TlsContext() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

// One accepted connection: its socket, the TLS session over it when there is one, and the bytes
// read but not yet consumed.
struct HttpTestServer::Connection {
  UniqueFd fd;
  SSL* ssl = nullptr;
  std::size_t index = 0;
  std::string buffer;

  // Runs before the members are destroyed, so the session is freed while its socket is still open.
  ~Connection() {
    if (ssl != nullptr) SSL_free(ssl);
  }

  // Appends whatever one read brings. False means the peer ended or the read failed; callers treat
  // both as the end of the connection.
  bool fill() {
    char chunk[16384];
    for (;;) {
      const int got = ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk)
                                     : static_cast<int>(::recv(fd.get(), chunk, sizeof chunk, 0));
      if (got > 0) {
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
      }
      if (ssl == nullptr && got < 0 && errno == EINTR) continue;
      return false;
    }
  }

  bool write(std::string_view bytes) {
    if (ssl == nullptr) return send_all(fd.get(), bytes);
    while (!bytes.empty()) {
      const int sent = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // The bytes up to and including `delimiter`, or nullopt when the peer stops first.
  std::optional<std::string> read_until(std::string_view delimiter, std::size_t limit) {
    for (;;) {
      const auto at = buffer.find(delimiter);
      if (at != std::string::npos) {
        // Only the part through the delimiter is taken. What was read beyond it stays in `buffer`
        // for the body or the next request.
        std::string head = buffer.substr(0, at + delimiter.size());
        buffer.erase(0, at + delimiter.size());
        return head;
      }
      // The limit is looked at only while the delimiter is missing, so the buffer can pass it by
      // up to one read.
      if (buffer.size() > limit || !fill()) return std::nullopt;
    }
  }

  std::optional<std::string> read_exact(std::size_t count) {
    while (buffer.size() < count) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buffer.substr(0, count);
    buffer.erase(0, count);
    return out;
  }

  // Wakes a worker blocked on this socket without closing it, so the descriptor's number cannot be
  // reused under that worker. After a Reset answer the descriptor is gone and this does nothing.
  void shutdown() {
    if (fd.valid()) ::shutdown(fd.get(), SHUT_RDWR);
  }

  // Whether the peer has closed its side, with nothing left unread before that end.
  bool peer_closed() const {
    // A timeout of 0 only looks and does not wait.
    pollfd readable{fd.get(), POLLIN, 0};
    if (::poll(&readable, 1, 0) <= 0) return false;
    char byte = 0;
    const ssize_t got = ::recv(fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Peeking a byte means unread data, so not closed yet; 0 is an orderly end. Errors other than
    // "nothing now" or an interruption, such as a connection reset, count as closed too.
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
};

namespace {
// A TLS write to a peer that went away would otherwise end the test process.
void ignore_sigpipe() {
  // The static initializer runs once per process, even when servers are made on several threads.
  static const bool done = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}
}  // namespace

HttpTestServer::HttpTestServer() {
  ignore_sigpipe();
  // Listening and `port_` are settled before the thread starts, so a client may connect as soon as
  // the constructor returns.
  listener_ = listen_on_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::HttpTestServer(const TlsIdentity& tls) : tls_(std::make_unique<TlsContext>()) {
  ignore_sigpipe();
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio =
      BIO_new_mem_buf(tls.certificate_pem.data(), static_cast<int>(tls.certificate_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio =
      BIO_new_mem_buf(tls.private_key_pem.data(), static_cast<int>(tls.private_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(tls_->ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->ctx, key) != 1) {
    ADD_FAILURE() << "the TLS identity could not be loaded";
    std::abort();
  }
  // The context took its own references to the certificate and key, so the local ones are released
  // here.
  X509_free(cert);
  EVP_PKEY_free(key);
  listener_ = listen_on_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() { stop(); }

std::string HttpTestServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void HttpTestServer::enqueue(ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(response));
}

void HttpTestServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts requests recorded since the server was made, not since the call. The result is whether
// the count was reached, even at the very end of the timeout.
bool HttpTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::size_t HttpTestServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// `connection` is the index kept in RecordedRequest. Only a plain connection whose client left
// while its answer was being held has an entry.
std::optional<std::chrono::steady_clock::time_point> HttpTestServer::closed_while_held(
    std::size_t connection) const {
  std::lock_guard lock(mutex_);
  const auto found = closed_while_held_.find(connection);
  if (found == closed_while_held_.end()) return std::nullopt;
  return found->second;
}

// May be called again: once the acceptor has been joined, a later call, such as the destructor's,
// returns at once.
void HttpTestServer::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !acceptor_.joinable()) return;
    // Set under the mutex that accept_until_stopped() holds while handing over a connection. A new
    // one is therefore either in `open_` already and shut down below, or sees the flag and is
    // closed.
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    for (auto& connection : open_) connection->shutdown();
  }
  changed_.notify_all();
  // The acceptor is what adds to `workers_`, so it has to end before the list is taken.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Swapped out so the joins run without the mutex, which workers need in order to finish.
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
  std::lock_guard lock(mutex_);
  open_.clear();
}

// `stopping` is read, and `on_accept` called, with `mutex` held, so the callback must not lock it
// again. The callback takes over the descriptor.
void accept_until_stopped(int listener, std::mutex& mutex, const bool& stopping,
                          const std::function<void(int fd)>& on_accept) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex);
    if (stopping) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // These two concern one attempt or one client; other errors, such as that of a listener shut
      // down, end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    on_accept(fd);
  }
}

void HttpTestServer::accept_loop() {
  accept_until_stopped(listener_.get(), mutex_, stopping_, [this](int fd) {
    // Answers go out in several writes; without this, delayed acknowledgements stall each one.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Shared by the worker, which uses it, and `open_`, through which stop() can reach the socket.
    auto connection = std::make_shared<Connection>();
    connection->fd.reset(fd);
    open_.push_back(connection);
    workers_.emplace_back([this, connection] { serve(connection); });
  });
}

// The queue is one for all connections: answers go out in the order requests ask for them,
// whichever connection they came on. The handler is asked only when the queue is empty.
ScriptedResponse HttpTestServer::next_response(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      ScriptedResponse response = std::move(queue_.front());
      queue_.pop_front();
      return response;
    }
    // Copied so that it runs without the mutex; a handler may then call enqueue() or requests()
    // without blocking itself.
    handler = handler_;
  }
  if (handler) return handler(request);
  return ScriptedResponse::text(500, "unscripted request");
}

namespace {

std::string reason_for(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

void HttpTestServer::serve(std::shared_ptr<Connection> connection) {
  // The handshake happens in the worker, so a slow client does not hold up the accepting of
  // others.
  if (tls_) {
    connection->ssl = SSL_new(tls_->ctx);
    SSL_set_fd(connection->ssl, connection->fd.get());
    if (SSL_accept(connection->ssl) != 1) {
      ERR_clear_error();
      connection->shutdown();
      return;
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Numbered after any handshake: a client that fails it is not counted, and the order may
    // differ from that of accepting.
    connection->index = connections_++;
  }
  constexpr std::size_t kHeadLimit = 1 << 20;
  for (;;) {
    auto head = connection->read_until("\r\n\r\n", kHeadLimit);
    if (!head) break;
    RecordedRequest request;
    request.connection = connection->index;
    // A view into `head`, which must outlive the parsing. The head ends with an empty line, so
    // every search for a line end below finds one.
    std::string_view rest(*head);
    const auto line_end = rest.find("\r\n");
    request.request_line = std::string(rest.substr(0, line_end));
    rest.remove_prefix(line_end + 2);
    const auto first_space = request.request_line.find(' ');
    const auto last_space = request.request_line.rfind(' ');
    request.method = request.request_line.substr(0, first_space);
    if (first_space != std::string::npos && last_space > first_space) {
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
      // With fewer than two spaces it stays empty.
      request.target = request.request_line.substr(first_space + 1, last_space - first_space - 1);
    }
    while (!rest.empty() && !rest.starts_with("\r\n")) {
      const auto end = rest.find("\r\n");
      const std::string_view field = rest.substr(0, end);
      rest.remove_prefix(end + 2);
      const auto colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      // Names keep their case, order and duplicates, so a test can check exactly what was sent.
      request.headers.emplace_back(std::string(field.substr(0, colon)),
                                   std::string(trim_ows(field.substr(colon + 1))));
    }
    // A client that sends this may hold back its body until it has the interim answer, so it must
    // go out before the body is read.
    if (auto expect = request.header("Expect");
        expect && utf8::ascii_iequals(*expect, "100-continue")) {
      if (!connection->write("HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    bool body_ok = true;
    const auto encoding = request.header("Transfer-Encoding");
    if (encoding && utf8::ascii_iequals(*encoding, "chunked")) {
      for (;;) {
        auto size_line = connection->read_until("\r\n", kHeadLimit);
        if (!size_line) {
          body_ok = false;
          break;
        }
        // strtoull stops at the first character that is not a hex digit, which skips the line end
        // and any chunk extension.
        const std::size_t size = std::strtoull(size_line->c_str(), nullptr, 16);
        // The 2 extra bytes are the line end after the data. For "5", "hello", "0" it reads 7
        // bytes and keeps 5, then reads 2 and stops.
        auto chunk = connection->read_exact(size + 2);
        if (!chunk) {
          body_ok = false;
          break;
        }
        if (size == 0) break;
        request.body.append(*chunk, 0, size);
      }
    } else if (auto length = request.header("Content-Length")) {
      auto body = connection->read_exact(std::strtoull(length->c_str(), nullptr, 10));
      if (body) {
        request.body = std::move(*body);
      } else {
        body_ok = false;
      }
    }
    // A request cut off in its body is neither recorded nor answered.
    if (!body_ok) break;
    const bool client_closes = [&] {
      auto value = request.header("Connection");
      return value && utf8::ascii_iequals(*value, "close");
    }();
    request.received_at = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      // Recorded before an answer is chosen, so wait_for_requests() also sees requests that are
      // never answered, and a handler finds its own request in requests().
      requests_.push_back(request);
    }
    changed_.notify_all();

    ScriptedResponse response = next_response(request);
    if (response.kind == ScriptedResponse::Kind::CloseWithoutAnswer) break;
    if (response.kind == ScriptedResponse::Kind::Reset) {
      // Lingering for 0 seconds makes close send a reset instead of an orderly end.
      const linger abort_on_close{1, 0};
      // stop() may be shutting this same socket from another thread, so closing it takes the
      // mutex.
      std::lock_guard lock(mutex_);
      ::setsockopt(connection->fd.get(), SOL_SOCKET, SO_LINGER, &abort_on_close,
                   sizeof abort_on_close);
      connection->fd.reset();
      return;
    }
    if (response.kind == ScriptedResponse::Kind::RawThenStall) connection->write(response.raw);
    if (response.kind == ScriptedResponse::Kind::NeverAnswer ||
        response.kind == ScriptedResponse::Kind::RawThenStall) {
      // Held until the server stops; the moment the client gives up on a plain connection is
      // kept.
      constexpr auto kHeldLook = std::chrono::milliseconds(20);
      std::unique_lock lock(mutex_);
      // The wait gives up the mutex between looks, and the stop ends it at once; without one, the
      // peer is checked every 20 ms.
      while (!changed_.wait_for(lock, kHeldLook, [&] { return stopping_; })) {
        if (connection->ssl != nullptr || !connection->peer_closed()) continue;
        closed_while_held_.emplace(connection->index, std::chrono::steady_clock::now());
        changed_.notify_all();
        break;
      }
      break;
    }
    if (response.kind == ScriptedResponse::Kind::Raw) {
      // Raw bytes carry whatever framing the test wrote, so the connection closes after them
      // instead of going on to another request.
      connection->write(response.raw);
      break;
    }
    // A filler length takes the place of `body` when both are set.
    const std::uint64_t body_size =
        response.filler_length > 0 ? response.filler_length : response.body.size();
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      (response.reason.empty() ? reason_for(response.status) : response.reason) +
                      "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    switch (response.framing) {
      case ScriptedResponse::Framing::ContentLength:
        // A declared length changes only the header; `body_size` still decides how much is sent.
        out += "Content-Length: " + std::to_string(response.declared_length.value_or(body_size)) +
               "\r\n";
        break;
      case ScriptedResponse::Framing::Chunked:
        out += "Transfer-Encoding: chunked\r\n";
        break;
      case ScriptedResponse::Framing::UntilClose:
        out += "Connection: close\r\n";
        break;
      case ScriptedResponse::Framing::None:
        break;
    }
    out += "\r\n";
    bool ok = connection->write(out);
    // The body in pieces, generated or sliced, each framed as asked.
    std::string piece;
    std::uint64_t sent = 0;
    // Chunks have the scripted size, other bodies go out 65536 bytes at a time. A chunked body of
    // 10 with size 4 is sent as 4, 4 and 2.
    const std::size_t step = response.framing == ScriptedResponse::Framing::Chunked
                                 ? response.chunk_size
                                 : std::size_t{1} << 16;
    while (ok && sent < body_size && request.method != "HEAD") {
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(step, body_size - sent));
      if (response.filler_length > 0) {
        piece.assign(take, response.filler);
      } else {
        piece = response.body.substr(static_cast<std::size_t>(sent), take);
      }
      if (response.framing == ScriptedResponse::Framing::Chunked) {
        char size_line[32];
        // Chunk sizes are written in hex: 26 bytes are announced as "1a".
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", take);
        ok = connection->write(size_line) && connection->write(piece) && connection->write("\r\n");
      } else {
        ok = connection->write(piece);
      }
      sent += take;
    }
    if (ok && response.framing == ScriptedResponse::Framing::Chunked)
      ok = connection->write("0\r\n\r\n");
    // If none of these holds, the connection stays open and the loop reads the next request,
    // beginning with bytes already buffered.
    if (!ok || client_closes || response.close_after ||
        response.framing == ScriptedResponse::Framing::UntilClose) {
      break;
    }
  }
  // The TLS closing notice has to go out while the socket can still send; it lets the client tell
  // this end from a cut connection.
  if (connection->ssl != nullptr) SSL_shutdown(connection->ssl);
  // The client sees the end now, but the descriptor stays open until stop() clears `open_`.
  connection->shutdown();
}

}  // namespace dravon::testing
