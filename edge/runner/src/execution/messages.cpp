#include "execution/messages.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "execution/public_plan.hpp"
#include "providers/redact.hpp"

namespace dravon::execution_loop {
namespace {

// Dropped bytes are erased once they are this many and at least half the buffer.
constexpr std::size_t kCompactAfter = 4096;

bool is_blank(std::string_view text) { return utf8::trim(text).empty(); }

// A blank chunk is held, not dropped: it may be all that parts two words, or a credential's name
// from its value. A visible one comes back with the blanks held before it.
std::optional<std::string> after_held_blanks(LimitedText& held, std::string_view text) {
  if (is_blank(text)) {
    held.append(text);
    return std::nullopt;
  }
  std::string chunk(held.view());
  chunk += text;
  held.clear();
  return chunk;
}

bool joins(std::string_view kind) {
  return kind == message_kind::kText || kind == message_kind::kThinking ||
         kind == message_kind::kFinalResponse;
}

// TEXT and THINKING are masked as they leave the queue, joined; the stream is cut into messages
// only where no credential lies.
bool masked_when_taken(std::string_view kind) {
  return kind == message_kind::kText || kind == message_kind::kThinking;
}

// Whether the two texts together have at most kTextLimit characters; counted only when their
// bytes alone do not already say so.
bool fit_together(std::string_view a, std::string_view b) {
  if (a.size() + b.size() <= kTextLimit) return true;
  return utf8::count_chars(a) + utf8::count_chars(b) <= kTextLimit;
}

}  // namespace

std::string clip(std::string_view text, std::size_t limit) { return utf8::clip(text, limit); }

void LimitedText::append(std::string_view text) {
  if (text.empty()) return;
  text_.append(text);
  chars_ += utf8::count_chars(text);
  while (chars_ > limit_) {
    std::size_t next = start_;
    // A byte that is not valid UTF-8 counted as one character.
    if (!utf8::decode_at(text_, next)) next = start_ + 1;
    start_ = next;
    --chars_;
  }
  if (start_ >= kCompactAfter && start_ * 2 >= text_.size()) {
    text_.erase(0, start_);
    start_ = 0;
  }
}

void LimitedText::clear() {
  text_.clear();
  start_ = 0;
  chars_ = 0;
}

bool LimitedText::blank() const { return is_blank(view()); }

void push_message(MessageBatch& batch, std::string_view kind, std::optional<std::string> tool,
                  std::string content) {
  batch.push_back(control_plane::ExecutionMessage{kind, std::move(tool), std::move(content)});
}

void redact_joined_text(MessageBatch& batch) {
  for (control_plane::ExecutionMessage& message : batch) {
    if (masked_when_taken(message.kind)) {
      message.content = providers::adapter::redact(message.content);
    }
  }
}

void hold_back_open_credential(MessageBatch& batch, MessageBatch& queued) {
  if (batch.empty() || !masked_when_taken(batch.back().kind)) return;
  control_plane::ExecutionMessage& last = batch.back();
  const std::size_t cut =
      providers::adapter::credential_safe_cut(last.content, last.content.size());
  if (cut == last.content.size()) return;
  queued.insert(queued.begin(),
                control_plane::ExecutionMessage{last.kind, last.tool, last.content.substr(cut)});
  last.content.resize(cut);
  if (last.content.empty()) batch.pop_back();
}

void push_stream_message(MessageBatch& batch, std::string_view kind,
                         std::optional<std::string> tool, std::string content) {
  if (joins(kind) && !batch.empty()) {
    control_plane::ExecutionMessage& last = batch.back();
    if (last.kind == kind && last.tool == tool) {
      if (fit_together(last.content, content)) {
        last.content += content;
        return;
      }
      if (masked_when_taken(kind)) {
        // The limit cuts the stream here; a credential it would cut moves whole to the next
        // message, unless it fills the last one from its start.
        content.insert(0, last.content);
        const std::size_t cut =
            providers::adapter::credential_safe_cut(content, last.content.size());
        last.content.resize(cut > 0 ? cut : last.content.size());
        content.erase(0, last.content.size());
      }
    }
  }
  if (!masked_when_taken(kind)) {
    push_message(batch, kind, std::move(tool), std::move(content));
    return;
  }
  // A stream message never outgrows the limit (the client would cut it): the rest follows in
  // the next one, cut where no credential lies.
  while (utf8::count_chars(content) > kTextLimit) {
    const std::size_t limit = utf8::truncate_chars(content, kTextLimit).size();
    const std::size_t cut = providers::adapter::credential_safe_cut(content, limit);
    const std::size_t taken = cut > 0 ? cut : limit;
    push_message(batch, kind, tool, content.substr(0, taken));
    content.erase(0, taken);
  }
  push_message(batch, kind, std::move(tool), std::move(content));
}

void flush_initial_output_probe(MessageBatch& batch, LimitedText& probe) {
  if (!probe.blank()) {
    push_stream_message(batch, message_kind::kText, std::nullopt, std::string(probe.view()));
  }
  probe.clear();
}

void flush_public_plan(MessageBatch& batch, LimitedText& plan) {
  if (!plan.blank()) {
    push_message(batch, message_kind::kPlan, std::nullopt, providers::adapter::redact(plan.view()));
  }
  plan.clear();
}

void on_output(MessageBatch& batch, TurnText& turn, std::string_view text) {
  turn.whole.append(text);
  turn.since_tool_call.append(text);
  std::optional<std::string> chunk = after_held_blanks(turn.pending_blank, text);
  if (!chunk) return;

  if (turn.tool_call_seen || turn.plan_seen || turn.probe_decided) {
    if (turn.inside_plan) {
      turn.plan.append(*chunk);
    } else {
      push_stream_message(batch, message_kind::kText, std::nullopt, std::move(*chunk));
    }
    return;
  }
  turn.probe.append(*chunk);
  if (is_explicit_public_plan_start(turn.probe.view())) {
    turn.plan.append(turn.probe.view());
    turn.probe.clear();
    turn.probe_decided = true;
    turn.inside_plan = true;
  } else if (!could_be_explicit_public_plan_prefix(turn.probe.view())) {
    push_stream_message(batch, message_kind::kText, std::nullopt, std::string(turn.probe.view()));
    turn.probe.clear();
    turn.probe_decided = true;
  }
}

void end_public_plan(MessageBatch& batch, TurnText& turn) {
  flush_initial_output_probe(batch, turn.probe);
  flush_public_plan(batch, turn.plan);
  turn.inside_plan = false;
}

void on_plan(MessageBatch& batch, TurnText& turn, std::string_view text) {
  if (is_blank(text)) return;
  end_public_plan(batch, turn);
  push_message(batch, message_kind::kPlan, std::nullopt, std::string(text));
  turn.probe_decided = true;
  turn.plan_seen = true;
}

void on_thinking(MessageBatch& batch, TurnText& turn, std::string_view text) {
  std::optional<std::string> visible = after_held_blanks(turn.pending_blank_thinking, text);
  if (!visible) return;
  push_stream_message(batch, message_kind::kThinking, std::nullopt, std::move(*visible));
}

void on_progress(MessageBatch& batch, TurnText& turn, std::string_view text) {
  if (is_blank(text)) return;
  end_public_plan(batch, turn);
  push_stream_message(batch, message_kind::kProgress, std::nullopt, std::string(text));
  turn.probe_decided = true;
}

void on_tool_call(MessageBatch& batch, TurnText& turn, std::string_view tool,
                  std::string_view input) {
  end_public_plan(batch, turn);
  if (!turn.tool_call_seen) turn.since_tool_call.clear();
  turn.pending_blank.clear();
  turn.pending_blank_thinking.clear();
  push_message(batch, message_kind::kToolCall, std::string(tool),
               std::string(is_blank(input) ? kNoArguments : input));
  turn.tool_call_seen = true;
  turn.probe_decided = true;
}

void on_tool_result(MessageBatch& batch, std::string_view tool, std::string_view output) {
  push_message(batch, message_kind::kToolResult, std::string(tool),
               std::string(is_blank(output) ? kNoOutput : output));
}

std::string turn_answer(const TurnText& turn) {
  return providers::adapter::redact(turn.tool_call_seen ? turn.since_tool_call.view()
                                                        : turn.whole.view());
}

TerminalResult record_completed_response(MessageBatch& batch, std::string_view answer,
                                         std::string_view fallback, std::string_view failure_code) {
  const std::string_view trimmed = utf8::trim(answer);
  if (!trimmed.empty()) {
    push_stream_message(batch, message_kind::kFinalResponse, std::nullopt,
                        clip(trimmed, kTextLimit));
    return TerminalResult::succeeded(clip(trimmed, kSummaryLimit));
  }
  push_stream_message(batch, message_kind::kFinalResponse, std::nullopt, std::string(fallback));
  push_message(batch, message_kind::kError, std::nullopt, std::string(fallback));
  return TerminalResult::failed(std::string(fallback), failure_code);
}

}  // namespace dravon::execution_loop
