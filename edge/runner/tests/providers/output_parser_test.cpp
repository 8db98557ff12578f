/*
 * Drives the provider output parser with chunks of bytes at chosen times and compares the events,
 * RPC answers and errors that come back. Two small decoders turn one complete line into events;
 * ParseState does the line splitting, id and session lookup, limits and end-of-run rules around
 * them. Helpers wrap the parse call, one expecting success and one failure, and pick the decoder
 * from the mode. State carries over between calls on the same ParseState, so the order of chunks
 * and the time passed with each one matter. No test sleeps, because the clock is an argument.
 */
#include "providers/output_parser.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "providers/printers.hpp"

namespace dravon::providers::adapter {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A small decoder in the spirit of the real ones: "text" lines are output, "done" completes,
// "fail" fails, "n" lines give that many events, everything else is ignored.
std::expected<std::vector<ProviderEvent>, AdapterError> decode(std::string_view line) {
  auto value = parsed_json(line);
  if (!value) return std::unexpected(value.error());
  // The lookup has to reach nested objects: in the ACP corpus "type" sits under params.update, and
  // an Output is still expected from that line.
  const json::Json* type_field = find_json_field(*value, "type");
  // A missing or non-text type becomes the empty string and falls through to Ignored, so such a
  // line still counts as one event.
  const std::string type =
      type_field != nullptr && type_field->is_string() ? type_field->get<std::string>() : "";
  if (type == "text") {
    const json::Json* text = find_json_field(*value, "text");
    return std::vector<ProviderEvent>{output(text != nullptr ? text->get<std::string>() : "")};
  }
  if (type == "done") return std::vector<ProviderEvent>{Completed{}};
  if (type == "fail") return std::vector<ProviderEvent>{*failed("x", "y")};
  // Parentheses pick the count-and-value constructor, so n=3 gives three Ignored events and a
  // missing n gives none.
  if (type == "n") return std::vector<ProviderEvent>(value->value("n", 0), Ignored{});
  // Success with no events differs from Ignored, which is an event. The rules for output after the
  // end depend on that difference.
  if (type == "quiet") return std::vector<ProviderEvent>{};
  return std::vector<ProviderEvent>{Ignored{}};
}

// Raw lines: a number gives that many events, "done" completes, others are output.
std::expected<std::vector<ProviderEvent>, AdapterError> decode_raw(std::string_view line) {
  if (line == "done") return std::vector<ProviderEvent>{Completed{}};
  // The empty check comes first because find_first_not_of also returns npos for an empty line, and
  // stoul throws when it is given no digits.
  if (!line.empty() && line.find_first_not_of("0123456789") == std::string_view::npos) {
    return std::vector<ProviderEvent>(std::stoul(std::string(line)), Ignored{});
  }
  return std::vector<ProviderEvent>{Output{std::string(line)}};
}

// A fixed start time. Tests cross or stay inside a one-second window by adding to it, so results
// do not depend on how fast the machine is.
const Clock::time_point kT0 = Clock::time_point() + 1000s;

// Parses one chunk that must succeed. Calls that leave the time at its default share one rate
// window, so their bytes and events add up against the same limits.
ParseResult feed(ParseState& state, ParseMode mode, std::string_view bytes,
                 Clock::time_point now = kT0, bool tolerate = false) {
  auto result = state.parse(mode == ParseMode::kRawLines ? LineDecoder(decode_raw) : decode, mode,
                            tolerate, bytes, now);
  EXPECT_TRUE(result) << result.error().text();
  // A failure is recorded but does not end the test, so callers get an empty result instead of
  // dereferencing an error.
  return result ? std::move(*result) : ParseResult{};
}

// The counterpart of feed for a chunk that must be refused. The state keeps whatever the failed
// parse left in it, which some tests go on to use.
AdapterError fails(ParseState& state, ParseMode mode, std::string_view bytes,
                   Clock::time_point now = kT0, bool tolerate = false) {
  auto result = state.parse(mode == ParseMode::kRawLines ? LineDecoder(decode_raw) : decode, mode,
                            tolerate, bytes, now);
  EXPECT_FALSE(result);
  // An unexpected success gives a default error, so the caller's comparison has something to read
  // after the failure is recorded.
  return result ? AdapterError{} : result.error();
}

// Mixes "\n" and "\r\n" endings with multi-byte text, so cuts also fall between the two bytes of a
// line ending and inside a character. The last newline matters: without it the final line would
// stay unfinished.
const std::string kAcpCorpus =
    R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1}})"
    "\n"
    R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"s-1","model":" glm "}})"
    "\r\n"
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","type":"text","text":"你好 token=abc"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"failed"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-2","update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"}}})"
    "\n"
    R"({"jsonrpc":"2.0","id":3,"result":{"type":"done","stopReason":"end_turn"}})"
    "\n";

// Covers which lines are answers: ids 1 and 2 with a result are, while the text id "7" and the id
// -1 go to the decoder. One line has spaces around its JSON.
const std::string kJsonLinesCorpus = R"({"type":"thread.started","thread_id":"th-1"})"
                                     "\n"
                                     R"({"id":1,"result":{"userAgent":"x"}})"
                                     "\n"
                                     R"({"id":2,"result":{"thread":{"id":"th-9"},"model":"gpt-5"}})"
                                     "\n"
                                     R"({"type":"text","text":"第一行 Bearer abc"})"
                                     "\n"
                                     R"({"id":"7","type":"text","text":"id as text"})"
                                     "\n"
                                     R"({"id":-1,"type":"text","text":"negative id"})"
                                     "\n"
                                     "  "
                                     R"({"type":"text","text":"trimmed"})"
                                     "  \n"
                                     R"({"type":"done"})"
                                     "\n";

// Everything a corpus produced, joined in order across chunks, so that two runs compare equal
// whichever chunk delivered an item.
struct Fed {
  std::vector<ProviderEvent> events;
  std::vector<RpcResponse> responses;
};

// Feeds the corpus through a single ParseState, cut at the given offsets. Cuts must ascend and
// stay within the corpus, since each length is end minus start in unsigned arithmetic. Cuts {3,
// 10} of 25 bytes give [0,3), [3,10) and [10,25).
Fed feed_in_pieces(ParseMode mode, const std::string& corpus,
                   const std::vector<std::size_t>& cuts) {
  ParseState state;
  Fed fed;
  std::size_t start = 0;
  std::vector<std::size_t> ends = cuts;
  // The end of the corpus is the last cut, so an empty list feeds it all as one chunk.
  ends.push_back(corpus.size());
  for (const std::size_t end : ends) {
    ParseResult result = feed(state, mode, std::string_view(corpus).substr(start, end - start));
    for (auto& e : result.events) fed.events.push_back(std::move(e));
    for (auto& r : result.responses) fed.responses.push_back(std::move(r));
    start = end;
  }
  return fed;
}

// The uncut run is the reference. Every two-way split is tried against it first, then random
// splits into many pieces, which also spread a single line over several chunks.
TEST(ParseState, CorpusGivesTheSameResultWhateverTheChunkBoundaries) {
  struct Case {
    const char* name;
    ParseMode mode;
    const std::string& corpus;
  };
  const Case cases[] = {{"ACP", ParseMode::kAcp, kAcpCorpus},
                        {"JSON lines", ParseMode::kJsonLines, kJsonLinesCorpus}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fed whole = feed_in_pieces(c.mode, c.corpus, {});
    // Starts at 1 and stops before the size, so neither piece is empty.
    for (std::size_t cut = 1; cut < c.corpus.size(); ++cut) {
      const Fed split = feed_in_pieces(c.mode, c.corpus, {cut});
      ASSERT_EQ(split.events, whole.events) << "cut at " << cut;
      ASSERT_EQ(split.responses, whole.responses) << "cut at " << cut;
    }
    // The fixed seed makes a failing round come back with the same cuts on the next run.
    std::mt19937 random(20261212);
    for (int round = 0; round < 200; ++round) {
      std::vector<std::size_t> cuts;
      for (std::size_t pos = 0;;) {
        // Adding 1 keeps each step between 1 and 40 bytes, so no piece is empty and the loop
        // always moves on.
        pos += 1 + random() % 40;
        if (pos >= c.corpus.size()) break;
        cuts.push_back(pos);
      }
      const Fed pieces = feed_in_pieces(c.mode, c.corpus, cuts);
      ASSERT_EQ(pieces.events, whole.events) << "round " << round;
      ASSERT_EQ(pieces.responses, whole.responses) << "round " << round;
    }
  }
}

TEST(ParseState, AcpCorpusEvents) {
  const Fed fed = feed_in_pieces(ParseMode::kAcp, kAcpCorpus, {});
  // id 2 gives Started then Model; the second final update of t1 in s-1 is dropped, the one in
  // s-2 is kept; id 3 goes to the decoder.
  const std::vector<ProviderEvent> expected = {
      Started{"s-1"}, Model{"glm"}, Output{"你好 token=[已脱敏]"},
      Ignored{},      Ignored{},    Completed{}};
  // The id 1 answer has no session and gives no event. The model " glm " comes out trimmed, and
  // the token's value in the text comes out masked.
  EXPECT_EQ(fed.events, expected);
  // Only ids 1 and 2 are reported as answers. Id 1 has no session id, hence nullopt.
  const std::vector<RpcResponse> responses = {{1, std::nullopt}, {2, "s-1"}};
  EXPECT_EQ(fed.responses, responses);
}

TEST(ParseState, JsonLinesCorpusEvents) {
  const Fed fed = feed_in_pieces(ParseMode::kJsonLines, kJsonLinesCorpus, {});
  // No Started from a JSON-lines answer; its model is reported; text and negative ids decode.
  const std::vector<ProviderEvent> expected = {Ignored{},
                                               Model{"gpt-5"},
                                               Output{"第一行 Bearer [已脱敏]"},
                                               Output{"id as text"},
                                               Output{"negative id"},
                                               Output{"trimmed"},
                                               Completed{}};
  EXPECT_EQ(fed.events, expected);
  // The session id for id 2 comes from the nested thread object, not from the earlier
  // thread.started line, which is plain Ignored here.
  const std::vector<RpcResponse> responses = {{1, std::nullopt}, {2, "th-9"}};
  EXPECT_EQ(fed.responses, responses);
}

// The names are tried in the order threadId, sessionId, id, each over the whole result at any
// depth, arrays included. A better name found deep down beats a lesser one at the top: id 4 gives
// "thread", not "sess".
TEST(ParseState, SessionIdSearchOrder) {
  ParseState state;
  const auto result = feed(
      state, ParseMode::kJsonLines,
      R"({"id":2,"result":{"a":{"id":"deep-id"},"sessionId":"sess","z":{"threadId":7}}})"
      "\n"
      R"({"id":4,"result":{"x":{"threadId":"thread"},"sessionId":"sess"}})"
      "\n"
      // The first of a name met decides for that name, even when it is no text.
      R"({"id":5,"result":{"list":[{"sessionId":"in-array"}],"threadId":null}})"
      "\n"
      R"({"id":6,"result":{"a":{"threadId":{"threadId":"inner"}},"b":{"sessionId":"s"}}})"
      "\n"
      R"({"id":7,"result":{"a":{"b":{"id":"deepest"}},"c":{"id":"later"},"d":{"sessionId":5}}})"
      "\n"
      R"({"id":8,"result":{"a":{"sessionId":[{"threadId":"t"}]},"id":9}})"
      "\n"
      R"({"id":9,"result":[{"id":7},{"x":{"threadId":"deep"}}]})"
      "\n");
  // Id 2 skips threadId because 7 is no text, and takes sessionId before "deep-id". In id 6 the
  // first threadId is an object, so its inner one is not tried and sessionId decides. In id 7 the
  // walk goes down into a.b before it reaches c, so "deepest" wins over "later".
  const std::vector<RpcResponse> responses = {
      {2, "sess"}, {4, "thread"}, {5, "in-array"}, {6, "s"}, {7, "deepest"}, {8, "t"}, {9, "deep"}};
  EXPECT_EQ(result.responses, responses);
}

// An error member makes the whole parse fail instead of yielding an answer for that id.
TEST(ParseState, JsonRpcErrors) {
  struct Case {
    const char* name;
    std::string line;
    std::string message;
  };
  // The message is built only from the parts present: code may be a number or text, message is
  // trimmed, and data is printed with its token masked. A null error still counts as an error,
  // even beside a result.
  const Case cases[] = {
      {"error object", R"({"id":7,"error":{"code":-32601,"message":"  no such method  "}})",
       "JSON-RPC 响应返回错误：code=-32601；message=no such method"},
      {"null error", R"({"id":7,"error":null,"result":{}})", "JSON-RPC 响应返回错误"},
      {"text error with data", R"({"id":1,"error":{"data":{"token":"abc"},"code":"E"}})",
       R"(JSON-RPC 响应返回错误：code=E；data={"token":"[已脱敏]"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseState state;
    EXPECT_EQ(fails(state, ParseMode::kAcp, c.line + "\n"),
              AdapterError::invalid_output(c.message));
  }
}

// The limit covers the line without its newline. Each mode is checked at the limit, one byte over
// in a finished line, and one byte over with no newline yet.
TEST(ParseState, LineLimitsAreExact) {
  struct Case {
    const char* name;
    ParseMode mode;
    std::size_t limit;
  };
  const Case cases[] = {{"JSON lines", ParseMode::kJsonLines, kMaxJsonLineBytes},
                        {"raw", ParseMode::kRawLines, kMaxRawLineBytes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A JSON string of exactly the limit, split over two chunks.
    std::string line = "\"" + std::string(c.limit - 2, 'a') + "\"";
    {
      ParseState state;
      feed(state, c.mode, std::string_view(line).substr(0, 100));
      const auto result = feed(state, c.mode, line.substr(100) + "\n");
      // The quoted string is one event in both modes: Ignored from the JSON decoder, Output from
      // the raw one.
      EXPECT_EQ(result.events.size(), 1u);
    }
    // Added inside the quotes so the line stays valid JSON and its length is the only reason to
    // refuse it.
    line.insert(1, "a");
    {
      ParseState state;
      EXPECT_EQ(fails(state, c.mode, line + "\n"),
                AdapterError::output_line_limit(c.limit + 1, c.limit));
    }
    {
      // An unfinished line is refused as soon as it passes the limit.
      ParseState state;
      // Exactly the limit is held without complaint while the line is open; the next byte fails
      // although no newline has come.
      feed(state, c.mode, std::string_view(line).substr(0, c.limit));
      EXPECT_EQ(fails(state, c.mode, "a"), AdapterError::output_line_limit(c.limit + 1, c.limit));
    }
  }
}

TEST(ParseState, ByteWindowIsExactAndRenewsAfterOneSecond) {
  ParseState state;
  // 1024 bytes with the newline, and the number 0 gives zero events, so the event limit cannot be
  // what stops the test.
  const std::string line = std::string(1023, '0') + "\n";  // no events
  std::string mebibyte;
  for (int i = 0; i < 1024; ++i) mebibyte += line;
  for (int i = 0; i < 16; ++i) feed(state, ParseMode::kRawLines, mebibyte, kT0 + 999ms);
  EXPECT_EQ(state.window_bytes, 16u * 1024 * 1024);
  // Bytes count when they arrive, so one byte of an unfinished line is enough to pass the limit.
  EXPECT_EQ(fails(state, ParseMode::kRawLines, "y", kT0 + 999ms), AdapterError::output_limit());
  // One second after the window began, a fresh window counts only the new chunk.
  ParseState fresh;
  // The chunks are spread over 150 ms, which shows that the second is counted from the first chunk
  // and not from the latest.
  for (int i = 0; i < 16; ++i) feed(fresh, ParseMode::kRawLines, mebibyte, kT0 + i * 10ms);
  feed(fresh, ParseMode::kRawLines, "y\n", kT0 + 1s);
  EXPECT_EQ(fresh.window_bytes, 2u);
}

TEST(ParseState, EventWindowIsExactEvenWithinOneLine) {
  ParseState state;
  // 9999 and 1 add up to exactly the limit, which is still accepted.
  feed(state, ParseMode::kRawLines, "9999\n1\n");
  EXPECT_EQ(state.window_events, 10000u);
  EXPECT_EQ(fails(state, ParseMode::kRawLines, "1\n"), AdapterError::event_limit());
  ParseState one_line;
  // A single line can pass the limit by itself, so the count has to include all events that the
  // line decodes to.
  EXPECT_EQ(fails(one_line, ParseMode::kRawLines, "10001\n"), AdapterError::event_limit());
  ParseState renewed;
  feed(renewed, ParseMode::kRawLines, "10000\n");
  // The check is inside feed: a second full 10000 is accepted only if the window was renewed at
  // one second.
  feed(renewed, ParseMode::kRawLines, "10000\n", kT0 + 1s);
}

// Time the runner held the agent's output back is the agent's: the backlog written once it was
// let go may pass a window's limits by what the limits allow for that time, and no more; a wait
// as short as one of the runner's own passes earns nothing.
TEST(ParseState, TimeTheRunnerHeldTheOutputBackIsTheAgents) {
  struct Case {
    std::string name;
    Clock::duration held;
    std::uint64_t events_accepted;  // in one window, after the wait
  };
  // The allowance is 10000 plus 10000 for each second held: 250 ms adds 2500 and 2 s adds 20000.
  // At 249 ms the wait is under the threshold and adds nothing, rather than 2490.
  const Case cases[] = {
      {"no wait", 0ms, 10000},
      {"a pass of the runner's own", 249ms, 10000},
      {"a wait of a quarter second", 250ms, 12500},
      {"a wait of two seconds", 2s, 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseState state;
    state.held_back(c.held);
    feed(state, ParseMode::kRawLines, std::to_string(c.events_accepted) + "\n");
    // At 999 ms the window begun at kT0 is still open, so one more event passes the raised limit.
    EXPECT_EQ(fails(state, ParseMode::kRawLines, "1\n", kT0 + 999ms), AdapterError::event_limit());
    // What is owed is spent: a later window has its own limit only.
    ParseState later;
    later.held_back(c.held);
    feed(later, ParseMode::kRawLines, std::to_string(c.events_accepted) + "\n");
    feed(later, ParseMode::kRawLines, "10000\n", kT0 + 1s);
    EXPECT_EQ(fails(later, ParseMode::kRawLines, "1\n", kT0 + 1s), AdapterError::event_limit());
  }

  // Bytes likewise: a second's wait lets one window take twice its limit.
  const std::string line = std::string(1023, '0') + "\n";  // no events
  std::string mebibyte;
  for (int i = 0; i < 1024; ++i) mebibyte += line;
  ParseState state;
  state.held_back(1s);
  // 32 MiB is the usual 16 plus 16 for the second held.
  for (int i = 0; i < 32; ++i) feed(state, ParseMode::kRawLines, mebibyte, kT0 + 999ms);
  EXPECT_EQ(fails(state, ParseMode::kRawLines, "y", kT0 + 999ms), AdapterError::output_limit());
}

TEST(ParseState, TerminalOutputRules) {
  {
    ParseState state;
    // The end and the late text arrive in one chunk, so the rule has to apply line by line and not
    // only between chunks.
    EXPECT_EQ(fails(state, ParseMode::kJsonLines, "{\"type\":\"done\"}\n{\"type\":\"text\"}\n"),
              AdapterError::terminal_output());
    EXPECT_TRUE(state.terminal);
    // An empty chunk after the end is no output and still succeeds.
    EXPECT_TRUE(state.parse(decode, ParseMode::kJsonLines, false, "", kT0));
    // Lines that are not the agent's protocol at all pass over, however many.
    feed(state, ParseMode::kJsonLines, "{\nserver listening on :3000\n\xff\n");
    EXPECT_EQ(fails(state, ParseMode::kJsonLines, "{\"type\":\"text\"}\n"),
              AdapterError::terminal_output());
  }
  {
    // Tolerated output: lines that decode to nothing pass; an event after the end does not.
    ParseState state;
    // A failure event ends the output just as Completed does.
    feed(state, ParseMode::kJsonLines, "{\"type\":\"fail\"}\n", kT0, true);
    feed(state, ParseMode::kJsonLines, "{\"type\":\"quiet\"}\n{\"type\":\"quiet\"}\n", kT0, true);
    EXPECT_EQ(fails(state, ParseMode::kJsonLines, "{\"type\":\"text\"}\n", kT0, true),
              AdapterError::terminal_output());
  }
}

TEST(ParseState, AChunkThatFailsAddsTheEventsBeforeItsFailingLineAndNoAnswer) {
  ParseState state;
  ParseResult out;
  // Existing entries show that parse_into appends to the caller's result and does not replace it.
  out.events.emplace_back(Ignored{});
  out.responses.push_back({9, std::nullopt});
  // An answer and an event, then a line that is not JSON: the event is kept (the agent's text
  // still goes out before the failure), the answer is not acted upon.
  EXPECT_FALSE(state.parse_into(decode, ParseMode::kAcp, false,
                                "{\"id\":1,\"result\":{}}\n{\"type\":\"text\",\"text\":\"a\"}\nx\n",
                                kT0, out));
  EXPECT_EQ(out.events, (std::vector<ProviderEvent>{Ignored{}, Output{"a"}}));
  EXPECT_EQ(out.responses, (std::vector<RpcResponse>{{9, std::nullopt}}));
  // The same state takes the next chunk normally, so the refused line "x" is not left in front of
  // it.
  ASSERT_TRUE(state.parse_into(decode, ParseMode::kAcp, false,
                               "{\"id\":1,\"result\":{}}\n{\"type\":\"text\",\"text\":\"b\"}\n",
                               kT0, out));
  EXPECT_EQ(out.events, (std::vector<ProviderEvent>{Ignored{}, Output{"a"}, Output{"b"}}));
  // Id 1 appears once, from the second chunk; the answer in the failed chunk was never added.
  EXPECT_EQ(out.responses, (std::vector<RpcResponse>{{9, std::nullopt}, {1, std::nullopt}}));
}

// In each case a good line comes before the bad one. Through parse the caller gets an error in
// place of a result, and only its kind is compared here.
TEST(ParseState, BadInputDropsTheChunksEvents) {
  struct Case {
    const char* name;
    ParseMode mode;
    std::string bytes;
    AdapterErrorKind kind;
  };
  const Case cases[] = {
      {"not UTF-8", ParseMode::kRawLines, "ok\n\xFF\xFE\n", AdapterErrorKind::kInvalidOutput},
      {"not JSON", ParseMode::kJsonLines, "{\"type\":\"text\"}\nhello\n",
       AdapterErrorKind::kInvalidOutput},
      {"NUL byte", ParseMode::kAcp, std::string("{\"type\":\"text\"}\n{\"a\":\0}\n", 25),
       AdapterErrorKind::kInvalidOutput},
      {"deep nesting", ParseMode::kAcp, "{\"type\":\"text\"}\n" + std::string(100000, '[') + "\n",
       AdapterErrorKind::kInvalidOutput},
      {"blank JSON line", ParseMode::kJsonLines, "{\"type\":\"text\"}\n   \n",
       AdapterErrorKind::kInvalidOutput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseState state;
    EXPECT_EQ(fails(state, c.mode, c.bytes).kind, c.kind);
  }
  // Text that is not UTF-8 is named so in every mode, whatever else is wrong with the line; after
  // the end such a line is not the agent's protocol and passes over.
  const std::string not_utf8_lines[] = {
      "\xFF\xFE", "{\"type\":\"text\",\"text\":\"\xC3\"}", "{\"type\":\"text\"}\x80",
      "\xE3\x80\x80{\"type\":\"text\xED\xA0\x80\"}", "{\"type\":\"text\"} \xC2"};
  for (const std::string& line : not_utf8_lines) {
    for (const ParseMode mode : {ParseMode::kJsonLines, ParseMode::kAcp}) {
      for (const bool ended : {false, true}) {
        for (const bool tolerate : {false, true}) {
          SCOPED_TRACE(line + (ended ? " after the end" : "") + (tolerate ? " tolerated" : ""));
          ParseState state;
          // The quiet line is valid and gives no event, so the outcome depends on the bad line
          // alone.
          const std::string bytes = "{\"type\":\"quiet\"}\n" + line + "\n";
          if (ended) {
            feed(state, mode, "{\"type\":\"done\"}\n", kT0, tolerate);
            feed(state, mode, bytes, kT0, tolerate);
          } else {
            EXPECT_EQ(fails(state, mode, bytes, kT0, tolerate),
                      AdapterError::invalid_output("输出不是有效 UTF-8"));
          }
        }
      }
    }
  }
  ParseState state;
  EXPECT_EQ(fails(state, ParseMode::kJsonLines, "\n"),
            AdapterError::invalid_output(
                "提供商输出不是有效 JSON（category=Eof, line=1, column=0, frame_bytes=0）"));
  ParseState raw;
  // In raw mode an empty line is real output and gives an empty text, whereas the JSON modes
  // refuse it.
  EXPECT_EQ(feed(raw, ParseMode::kRawLines, "\n").events, std::vector<ProviderEvent>{Output{""}});
}

}  // namespace
}  // namespace dravon::providers::adapter
