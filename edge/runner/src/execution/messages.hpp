#pragma once

// The transcript of an agent's turn as execution messages: the joining of adjacent text, the
// holding back of white space, the public plan at the start of a turn, and the final answer.
// Everything here is pure; the batches are sent by `message_batches`.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_plane/records.hpp"
#include "execution/attempt_reports.hpp"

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

// The most characters a text buffer keeps and a joined message grows to.
inline constexpr std::size_t kTextLimit = 8000;
// The most characters of an answer that become the terminal summary.
inline constexpr std::size_t kSummaryLimit = 1900;

inline constexpr std::string_view kNoArguments = "（无参数）";
inline constexpr std::string_view kNoOutput = "（无输出）";

// The text when it has at most `limit` characters, else its first `limit` and "…".
[[nodiscard]] std::string clip(std::string_view text, std::size_t limit);

// A text buffer that keeps only its last `limit` characters. Appending is amortised constant
// time per byte, so token-by-token output stays cheap however long the turn runs.
class LimitedText {
 public:
  explicit LimitedText(std::size_t limit = kTextLimit) : limit_(limit) {}

  void append(std::string_view text);
  void clear();
  [[nodiscard]] std::string_view view() const { return std::string_view(text_).substr(start_); }
  [[nodiscard]] std::size_t chars() const { return chars_; }
  [[nodiscard]] bool empty() const { return chars_ == 0; }
  // Empty or white space only.
  [[nodiscard]] bool blank() const;

 private:
  std::size_t limit_;
  std::string text_;
  std::size_t start_ = 0;  // bytes already dropped from the front, not yet erased
  std::size_t chars_ = 0;
};

// Appends a new message at the end of the batch.
void push_message(MessageBatch& batch, std::string_view kind, std::optional<std::string> tool,
                  std::string content);
// As push_message, except that TEXT, THINKING and FINAL_RESPONSE content joins the last message
// when that one has the same kind and tool and the two stay within 8000 characters. Where the
// limit cuts a TEXT or THINKING stream, a credential it would cut moves whole to the next
// message, and longer content is spread over messages of at most 8000 characters.
void push_stream_message(MessageBatch& batch, std::string_view kind,
                         std::optional<std::string> tool, std::string content);

// Streamed text arrives as the agent wrote it (`joinable()` of its events): a credential streamed
// in pieces ("api", "_key", "=", the value) only shows once the pieces are joined. Joined text
// is therefore masked once it stops growing, over the whole: TEXT and THINKING here, as they
// leave the queue; the plan as it is flushed; the answer in `turn_answer`.
void redact_joined_text(MessageBatch& batch);

// A batch cuts the stream wherever the send falls due, and the two sides are masked apart: the
// end of the batch's last TEXT or THINKING message that text still to come could make or
// lengthen a credential with (a name, a prefix, a value not yet ended) goes back to the front of
// `queued`, and leaves with that text or at the turn's end. A message held whole leaves the
// batch. Call it only when the message may still grow, that is when it was the last queued.
void hold_back_open_credential(MessageBatch& batch, MessageBatch& queued);

// The held-back opening of the turn as TEXT, and the plan buffer as one PLAN message; a blank
// buffer is only emptied.
void flush_initial_output_probe(MessageBatch& batch, LimitedText& probe);
void flush_public_plan(MessageBatch& batch, LimitedText& plan);

// The text state of one turn. A fresh value starts a turn; a restarted turn is assigned `{}`.
struct TurnText {
  LimitedText whole;
  LimitedText since_tool_call;         // emptied once, at the turn's first tool call
  LimitedText pending_blank;           // white-space chunks held until the next visible one
  LimitedText pending_blank_thinking;  // the same, of the thinking
  LimitedText probe;                   // the opening, while it may still become a plan
  LimitedText plan;                    // the public plan being written
  bool tool_call_seen = false;
  bool plan_seen = false;
  bool probe_decided = false;
  bool inside_plan = false;
};

// The steps of the agent's events that become messages.
void on_output(MessageBatch& batch, TurnText& turn, std::string_view text);
void on_plan(MessageBatch& batch, TurnText& turn, std::string_view text);
void on_thinking(MessageBatch& batch, TurnText& turn, std::string_view text);
void on_progress(MessageBatch& batch, TurnText& turn, std::string_view text);
void on_tool_call(MessageBatch& batch, TurnText& turn, std::string_view tool,
                  std::string_view input);
void on_tool_result(MessageBatch& batch, std::string_view tool, std::string_view output);
// Approvals and the end of a turn close the opening and the plan first.
void end_public_plan(MessageBatch& batch, TurnText& turn);

// The answer of a finished turn: its text since the first tool call, or all of it, masked.
[[nodiscard]] std::string turn_answer(const TurnText& turn);

// Records the turn's answer as its FINAL_RESPONSE. A blank answer records the fallback instead,
// followed by an ERROR message, and fails with `failure_code`.
[[nodiscard]] TerminalResult record_completed_response(MessageBatch& batch, std::string_view answer,
                                                       std::string_view fallback,
                                                       std::string_view failure_code);

}  // namespace dravon::execution_loop
