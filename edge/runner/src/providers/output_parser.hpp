#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "providers/adapter_error.hpp"
#include "providers/events.hpp"

// Turns an agent's standard output, in chunks cut anywhere, into events within the run's limits,
// and picks out the JSON-RPC answers that drive the agent's scripted start.
namespace dravon::providers::adapter {

enum class ParseMode : std::uint8_t {
  kJsonLines = 0,
  kAcp = 1,       // JSON-RPC lines of the ACP agents
  kRawLines = 2,  // plain text, every line to the decoder
};

inline constexpr std::size_t kMaxJsonLineBytes = 10'485'760;
inline constexpr std::size_t kMaxRawLineBytes = 65'536;
inline constexpr std::uint64_t kMaxWindowBytes = 16'777'216;
inline constexpr std::uint64_t kMaxWindowEvents = 10'000;
inline constexpr std::chrono::seconds kRateWindow{1};
// A wait of the runner this long or longer, during which it took none of the agent's output, is
// time the agent is owed (see ParseState::held_back); a shorter one is a pass of the runner's own.
inline constexpr std::chrono::milliseconds kHeldBackAtLeast{250};

// A provider's line decoder: one line of valid UTF-8 in, without its line feed, its events out;
// trimmed in the JSON modes, as printed in the raw one. In the JSON modes the parser has read the
// line already; a decoder that can take that reading is handed it instead of the text, so the
// line is read once and only one tree of it is ever held. A provider whose lines may carry
// something around their JSON reads them itself.
class LineDecoder {
 public:
  using Result = std::expected<std::vector<ProviderEvent>, AdapterError>;
  using TextFunction = std::function<Result(std::string_view)>;
  using ValueFunction = std::function<Result(const json::Json&)>;
  using ReadFunction = std::function<std::expected<json::Json, AdapterError>(std::string_view)>;

  LineDecoder() = default;
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, LineDecoder> &&
           std::is_invocable_r_v<Result, F&, std::string_view>)
      LineDecoder(F text)  // NOLINT(google-explicit-constructor): any text decoder is one
      : text_(std::move(text)) {}
  LineDecoder(TextFunction text, ValueFunction value, ReadFunction read = nullptr)
      : text_(std::move(text)), value_(std::move(value)), read_(std::move(read)) {}

  Result operator()(std::string_view line) const { return text_(line); }
  // The line with the parser's reading of it.
  Result operator()(std::string_view line, const json::Json& value) const {
    return value_ ? value_(value) : text_(line);
  }
  // The JSON value of a line in the JSON modes.
  [[nodiscard]] std::expected<json::Json, AdapterError> read(std::string_view line) const {
    return read_ ? read_(line) : parsed_json(line);
  }

 private:
  TextFunction text_;
  ValueFunction value_;
  ReadFunction read_;
};

// A JSON-RPC answer the parser consumed.
struct RpcResponse {
  std::uint64_t id = 0;
  std::optional<std::string> session_id;
  friend bool operator==(const RpcResponse&, const RpcResponse&) = default;
};

// The ACP session request (id 2) as the script wrote it, known before any output is read.
struct AcpSessionRequest {
  std::optional<std::string> session_id;  // the session it names (a load or a resume)
  bool replays_history = false;           // a load: the earlier turns come back before the answer
  friend bool operator==(const AcpSessionRequest&, const AcpSessionRequest&) = default;
};

struct ParseResult {
  std::vector<ProviderEvent> events;
  std::vector<RpcResponse> responses;
};

// The incremental parser of one run's standard output.
struct ParseState {
  std::string partial;  // the current line, not yet ended by a line feed
  std::optional<std::chrono::steady_clock::time_point> window_started;
  std::uint64_t window_bytes = 0;
  std::uint64_t window_events = 0;
  // What the runner owes the agent for the time it held its output back: events and bytes past a
  // window's limits that count as written during that time.
  std::uint64_t owed_events = 0;
  std::uint64_t owed_bytes = 0;
  bool terminal = false;
  // ACP tool calls whose final update was seen: session id, NUL, tool-call id.
  std::set<std::string> settled_tool_calls;
  // ACP: what the session request asked for, and whether its answer has arrived.
  AcpSessionRequest session_request;
  bool session_answered = false;

  // The runner took none of the agent's output for `held` (it waited on the platform, or was held
  // up otherwise), so the agent could not write meanwhile: the backlog it writes once let go is
  // the agent's pace over that time, not within one window. A wait of at least kHeldBackAtLeast
  // lets the windows that follow take, beyond their limits, what the limits allow for that time.
  void held_back(std::chrono::nanoseconds held);

  // The events and answers of one chunk, in output order; on failure the chunk's events and
  // answers are dropped while the counters and buffered text keep what they became.
  [[nodiscard]] std::expected<ParseResult, AdapterError> parse(const LineDecoder& decode,
                                                               ParseMode mode,
                                                               bool tolerate_after_terminal,
                                                               std::string_view bytes);
  // The same at a given instant (the rate window is measured from it).
  [[nodiscard]] std::expected<ParseResult, AdapterError> parse(
      const LineDecoder& decode, ParseMode mode, bool tolerate_after_terminal,
      std::string_view bytes, std::chrono::steady_clock::time_point now);
  // The same, adding the chunk's events and answers to those of `out`, so that a caller reading
  // many chunks grows one list. On failure `out` keeps the events of the lines before the failing
  // one (the agent's text among them still goes out) and its answers as they were.
  [[nodiscard]] std::expected<void, AdapterError> parse_into(
      const LineDecoder& decode, ParseMode mode, bool tolerate_after_terminal,
      std::string_view bytes, std::chrono::steady_clock::time_point now, ParseResult& out);

 private:
  std::expected<void, AdapterError> decode_line(const LineDecoder& decode, std::string_view line,
                                                ParseResult& result);
  std::expected<void, AdapterError> decode_line(const LineDecoder& decode, std::string_view line,
                                                const json::Json& value, ParseResult& result);
  std::expected<void, AdapterError> add_events(std::vector<ProviderEvent> events,
                                               ParseResult& result);
  std::expected<void, AdapterError> count_events(std::uint64_t count);
  // The lines of a chunk whose bytes the rate window has counted.
  std::expected<void, AdapterError> parse_lines(const LineDecoder& decode, ParseMode mode,
                                                bool tolerate_after_terminal,
                                                std::string_view bytes, ParseResult& out);
  std::expected<void, AdapterError> interpret_json(const LineDecoder& decode, ParseMode mode,
                                                   std::string_view line, ParseResult& result);
  // Whether an ACP line, whose "method" member is `method` (null when absent), repeats the final
  // update of a tool call already settled.
  bool repeated_final_update(const json::Json& value, const json::Json* method);
  // Whether an ACP line with that "method" member is a session update that a load replays
  // before its answer.
  [[nodiscard]] bool replayed_update(const json::Json* method) const;
};

}  // namespace dravon::providers::adapter
