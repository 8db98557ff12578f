#pragma once

// The transcript of an agent's turn as execution messages: the masking of each kind of text as
// one stream, the joining of adjacent text, the holding back of white space, the public plan at
// the start of a turn, and the final answer. Everything here is pure; the batches are sent by
// `message_batches`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_plane/records.hpp"
#include "execution/attempt_reports.hpp"
#include "providers/redact.hpp"

namespace dravon::execution_loop {

// The kinds of execution messages, as the platform names them.
namespace message_kind {
inline constexpr std::string_view kText = "TEXT";
inline constexpr std::string_view kThinking = "THINKING";
inline constexpr std::string_view kPlan = "PLAN";
inline constexpr std::string_view kProgress = "PROGRESS";
inline constexpr std::string_view kToolCall = "TOOL_CALL";
inline constexpr std::string_view kToolResult = "TOOL_RESULT";
inline constexpr std::string_view kFinalResponse = control_plane::kFinalResponseKind;
inline constexpr std::string_view kError = "ERROR";
inline constexpr std::string_view kApprovalRequest = "APPROVAL_REQUEST";
inline constexpr std::string_view kApprovalResolved = "APPROVAL_RESOLVED";
inline constexpr std::string_view kHumanRequest = "HUMAN_REQUEST";
inline constexpr std::string_view kHumanResolved = "HUMAN_RESOLVED";
}  // namespace message_kind

using MessageBatch = std::vector<control_plane::ExecutionMessage>;

// The most characters of one message's content, and of the answer's window.
inline constexpr std::size_t kTextLimit = control_plane::kMessageContentLimit;
// The most characters of an answer that become the terminal summary.
inline constexpr std::size_t kSummaryLimit = 1900;

inline constexpr std::string_view kNoArguments = "（无参数）";
inline constexpr std::string_view kNoOutput = "（无输出）";

// The text when it has at most `limit` characters, else its first `limit` and "…".
[[nodiscard]] std::string clip(std::string_view text, std::size_t limit);
// The same for masked text, cut where no credential (its name with its mask) nor mask is split.
[[nodiscard]] std::string clip_masked(std::string_view text, std::size_t limit);

// Where a content longer than `limit` characters is cut: after at most `limit` characters, never
// inside a character, a mask, or a masked credential (its name with its mask) where one can be
// kept whole. A content within the limit is not cut (its size).
[[nodiscard]] std::size_t content_cut(std::string_view content, std::size_t limit);

// The first part of a content cut into parts of at most `limit` characters: its bytes
// [begin, end), the content going on at `end`. Parts are cut by `content_cut`, and none is blank:
// white space that cannot share a part with visible text is left out, of a blank run all but its
// last character. Nothing when what is left is blank.
struct ContentPart {
  std::size_t begin = 0;
  std::size_t end = 0;
};
[[nodiscard]] std::optional<ContentPart> first_content_part(std::string_view content,
                                                            std::size_t limit = kTextLimit);

// Appends a new message at the end of the batch, with a serial of its own.
void push_message(MessageBatch& batch, std::string_view kind, std::optional<std::string> tool,
                  std::string content);
// As push_message, except that TEXT, THINKING and FINAL_RESPONSE content joins the last message
// when that one has the same kind and tool and the two stay within kTextLimit characters. Content
// of these kinds is masked text, given in pieces that split no credential; TEXT or THINKING
// content longer than the limit is spread over messages of at most kTextLimit characters, cut
// where no masked credential nor mask is split, none of them blank.
void push_stream_message(MessageBatch& batch, std::string_view kind,
                         std::optional<std::string> tool, std::string content);

// The end of a masked stream, kept for the answer's window: it drops its front only where no
// credential nor mask lies, so that what it keeps reads as the stream does. White space at the
// end is kept apart: an answer followed by a long blank run is still the answer.
class MaskedTail {
 public:
  void append(std::string_view masked);
  // The last `limit` characters at most of the text without the white space at its end, from a
  // place no credential nor mask holds.
  [[nodiscard]] std::string window(std::size_t limit) const;

 private:
  std::string text_;   // up to its last character that is not white space
  std::string blank_;  // the white space after it: its last kTextLimit characters count
};

// White-space chunks held until the next visible one; past kTextLimit characters they go on to
// the masker, so that a blank run is not held without bound. No message is ever blank: of a
// run too long to share a message with visible text, the front goes.
struct HeldBlanks {
  std::string text;
  std::size_t chars = 0;
};

// What a turn knows of the message it last queued TEXT or THINKING into: its kind, its serial,
// and its content's bytes and characters, so that joining the next piece costs that piece and not
// the message again. Trusted only while that message, by its serial, is still the batch's last
// with those bytes (content is only ever appended to). Neither where the content lies nor its
// size tells it apart: once the batch is taken, a message queued later, by another turn too, may
// hold the same bytes at the same address.
struct LastQueued {
  std::string_view kind;
  std::uint64_t serial = 0;  // 0: nothing known
  std::size_t bytes = 0;
  std::size_t chars = 0;
};

// The text state of one turn. A fresh value starts a turn; a restarted turn is assigned `{}`.
// Each kind of text is masked as one stream while it goes on (an agent streams a credential in
// pieces: "api", "_key", "=", the value), and ends where anything else comes between (a tool
// call, a plan, a progress note, an approval, the other stream, the turn's end): no credential
// reaches across. The limits cut the masked streams: TEXT and THINKING as they are queued, the
// plan as it is written, the answer from all visible text of the turn.
struct TurnText {
  providers::adapter::StreamMasker text;
  providers::adapter::StreamMasker thinking;
  providers::adapter::StreamMasker plan;  // the public plan being written
  std::string plan_masked;                // its masked text not yet queued as PLAN
  std::size_t plan_chars = 0;             // the characters of plan_masked
  std::string text_blank;      // masked TEXT that is white space only, until more follows
  std::string thinking_blank;  // the same, of the thinking
  providers::adapter::StreamMasker whole;  // all visible text of the turn
  MaskedTail whole_tail;
  MaskedTail since_tool_call_tail;    // its text from the first tool call on
  HeldBlanks pending_blank;           // white-space chunks held until the next visible one
  HeldBlanks pending_blank_thinking;  // the same, of the thinking
  std::string probe;                  // the opening, while it may still become a plan
  LastQueued last_queued;             // the message TEXT or THINKING went into last
  bool tool_call_seen = false;
  bool plan_seen = false;
  bool probe_decided = false;
  bool inside_plan = false;
};

// The held-back opening of the turn as TEXT, and the plan as PLAN messages; a blank opening or
// plan is only emptied. The plan's text ends with the plan.
void flush_initial_output_probe(MessageBatch& batch, TurnText& turn);
void flush_public_plan(MessageBatch& batch, TurnText& turn);

// The steps of the agent's events that become messages. Text is the agent's own, unmasked
// (`joinable()` of its events).
void on_output(MessageBatch& batch, TurnText& turn, std::string_view text);
void on_plan(MessageBatch& batch, TurnText& turn, std::string_view text);
void on_thinking(MessageBatch& batch, TurnText& turn, std::string_view text);
void on_progress(MessageBatch& batch, TurnText& turn, std::string_view text);
void on_tool_call(MessageBatch& batch, TurnText& turn, std::string_view tool,
                  std::string_view input);
void on_tool_result(MessageBatch& batch, std::string_view tool, std::string_view output);
// Something that is not text comes (a tool call, a plan, a progress note, an approval): the
// opening and the plan are closed, and the text and the thinking written so far are queued
// before it, each ending there: a value open there is masked up to it, a name or separator left
// open there masks nothing, and what follows is masked afresh. A switch between the thinking and
// the visible text ends the one before it alike.
void end_text_blocks(MessageBatch& batch, TurnText& turn);
// Before a batch is formed: the words the turn's stream holds back after the batch's last message
// (its text or thinking) join it, or, where they may begin a platform token (whose prefix is
// masked with it), that message waits for them (true), so that no batch parts a word.
[[nodiscard]] bool last_message_awaits_words(MessageBatch& batch, TurnText& turn);
// The end of a turn: the text blocks ended, and the white space held after them dropped.
void end_turn_text(MessageBatch& batch, TurnText& turn);

// The answer of a finished turn, masked: the last kTextLimit characters at most of its text since
// the first tool call, or of all of it, starting where no credential nor mask lies.
[[nodiscard]] std::string turn_answer(TurnText& turn);

// Records the turn's answer as its FINAL_RESPONSE. A blank answer records the fallback instead,
// followed by an ERROR message, and fails with `failure_code`.
[[nodiscard]] TerminalResult record_completed_response(MessageBatch& batch, std::string_view answer,
                                                       std::string_view fallback,
                                                       std::string_view failure_code);

}  // namespace dravon::execution_loop
