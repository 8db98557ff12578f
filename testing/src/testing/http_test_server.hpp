#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"
#include "testing/patience.hpp"

// A real HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for tests. It records every
// request as it arrived on the wire and answers from a script:
//
//   dravon::testing::HttpTestServer server;
//   server.enqueue(ScriptedResponse::json(200, R"({"ok":true})"));
//   ... point the client at server.base_url() ...
//   ASSERT_TRUE(server.wait_for_requests(1));
//   EXPECT_EQ(server.requests()[0].request_line, "GET /v1/profile HTTP/1.1");
//
// Answers come from the queue first (in order); when it is empty, from the handler; without a
// handler the server answers 500 with the body "unscripted request". Requests are recorded
// before they are answered, so a test can await a request whose answer never comes.
namespace dravon::testing {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string request_line;  // e.g. "POST /v1/x HTTP/1.1"
  std::string method;
  std::string target;          // as sent: origin form, or absolute form through a proxy
  HeaderFields headers;        // names as sent, in wire order
  std::string body;            // de-chunked when sent chunked
  std::size_t connection = 0;  // 0 for the first accepted connection, 1 for the next, ...
  // When the whole request had arrived (before it was answered).
  std::chrono::steady_clock::time_point received_at;

  // The value of the first header with this name (case-insensitive).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The header names in wire order.
  [[nodiscard]] std::vector<std::string> header_names() const;
};

struct ScriptedResponse {
  enum class Kind {
    Answer,              // a status line, headers and a body framed as `framing` says
    Raw,                 // `raw` written verbatim, then the connection is closed
    RawThenStall,        // `raw` written verbatim, then nothing more until the server stops
    CloseWithoutAnswer,  // the connection is closed as soon as the request is read
    NeverAnswer,         // nothing is written until the server stops
    Reset,               // the connection is reset (RST) as soon as the request is read
  };
  enum class Framing {
    ContentLength,  // Content-Length: declared_length, or the body's size
    Chunked,        // Transfer-Encoding: chunked, chunks of chunk_size bytes
    UntilClose,     // no length; the body ends when the connection closes
    None,           // no framing header at all (204, 304)
  };

  Kind kind = Kind::Answer;
  std::uint16_t status = 200;
  std::string reason;    // empty: a standard reason phrase
  HeaderFields headers;  // written in this order, before the framing header
  std::string body;
  // When set, the body is `filler_length` copies of `filler` generated while writing, so that
  // large bodies cost the server no memory.
  std::uint64_t filler_length = 0;
  char filler = 'x';
  Framing framing = Framing::ContentLength;
  std::optional<std::uint64_t> declared_length;  // announce this length instead of the real one
  std::size_t chunk_size = 8192;
  bool close_after = false;  // close the connection after this answer
  std::string raw;

  [[nodiscard]] static ScriptedResponse json(std::uint16_t status, std::string body);
  [[nodiscard]] static ScriptedResponse text(
      std::uint16_t status, std::string body,
      std::string content_type = "text/plain; charset=utf-8");
  [[nodiscard]] static ScriptedResponse chunked(std::uint16_t status, std::string body,
                                                std::size_t chunk_size = 8192);
  // A body of `length` bytes of `byte`, framed as asked.
  [[nodiscard]] static ScriptedResponse filled(std::uint16_t status, std::uint64_t length,
                                               Framing framing = Framing::ContentLength,
                                               char byte = 'x');
  [[nodiscard]] static ScriptedResponse redirect(std::uint16_t status, std::string location);
  [[nodiscard]] static ScriptedResponse no_content();
  [[nodiscard]] static ScriptedResponse raw_bytes(std::string bytes);
  // Writes `bytes` (a head and part of a body, say) and then holds the connection, silent.
  [[nodiscard]] static ScriptedResponse stall_after(std::string bytes);
  [[nodiscard]] static ScriptedResponse close_without_answer();
  [[nodiscard]] static ScriptedResponse never_answer();
  [[nodiscard]] static ScriptedResponse reset();
  // Announces `declared` bytes, sends `partial` (shorter) and closes.
  [[nodiscard]] static ScriptedResponse close_mid_body(std::string partial, std::uint64_t declared);
};

// A certificate chain and its private key in PEM, for the TLS variant.
struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

class HttpTestServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  HttpTestServer();                                 // plain HTTP
  explicit HttpTestServer(const TlsIdentity& tls);  // HTTPS with this identity
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] std::string url(std::string_view path) const {
    return base_url() + std::string(path);
  }

  void enqueue(ScriptedResponse response);
  void set_handler(Handler handler);

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests have been recorded.
  [[nodiscard]] bool wait_for_requests(std::size_t count,
                                       std::chrono::milliseconds timeout = kPatience) const;
  // Connections accepted so far (TLS connections count once the handshake succeeded).
  [[nodiscard]] std::size_t connection_count() const;
  // When the client closed a plain connection (`RecordedRequest::connection`) while this server
  // held its request unanswered (never_answer, stall_after); nothing while it has not.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> closed_while_held(
      std::size_t connection) const;

  // Closes the listener and every connection and joins the threads; the destructor calls it.
  void stop();

 private:
  struct Connection;
  void accept_loop();
  void serve(std::shared_ptr<Connection> connection);
  ScriptedResponse next_response(const RecordedRequest& request);

  struct TlsContext;
  std::unique_ptr<TlsContext> tls_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<ScriptedResponse> queue_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::size_t connections_ = 0;
  std::map<std::size_t, std::chrono::steady_clock::time_point> closed_while_held_;
  std::vector<std::shared_ptr<Connection>> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Loopback listening socket on 127.0.0.1 with a system-chosen port; aborts the test on failure.
[[nodiscard]] UniqueFd listen_on_loopback(std::uint16_t& port);

// Accepts connections until the listener is shut down or `stopping` (read under `mutex`) is
// set; hands each accepted descriptor to `on_accept`, called with the mutex held.
void accept_until_stopped(int listener, std::mutex& mutex, const bool& stopping,
                          const std::function<void(int fd)>& on_accept);

// Writes all bytes to a socket (MSG_NOSIGNAL); false on failure.
bool send_all(int fd, std::string_view bytes);

}  // namespace dravon::testing
