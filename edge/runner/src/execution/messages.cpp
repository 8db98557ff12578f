#include "execution/messages.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "execution/public_plan.hpp"

namespace dravon::execution_loop {
namespace {

namespace adapter = providers::adapter;

// A tail longer than this many bytes drops its front down to twice the window.
constexpr std::size_t kTailBytes = 16 * kTextLimit;
// The white space at a tail's end is cut down to its last kTextLimit characters once it holds
// this many bytes (or when visible text follows it), so that a long blank run costs its length
// once rather than a message's worth for every character.
constexpr std::size_t kTailBlankBytes = 8 * kTextLimit;

bool is_blank(std::string_view text) { return utf8::trim(text).empty(); }

// A blank chunk is held, not dropped: it may be all that parts two words, or a credential's name
// from its value. A visible one comes back with the blanks held before it, and so do the blanks
// once more than the limit are held.
std::optional<std::string> after_held_blanks(HeldBlanks& held, std::string_view text) {
  if (is_blank(text)) {
    held.text += text;
    held.chars += utf8::count_chars(text);
    if (held.chars <= kTextLimit) return std::nullopt;
    text = {};
  }
  std::string chunk = std::move(held.text);
  chunk += text;
  held = {};
  return chunk;
}

bool joins(std::string_view kind) {
  return kind == message_kind::kText || kind == message_kind::kThinking ||
         kind == message_kind::kFinalResponse;
}

// TEXT and THINKING are streams of masked text, cut into messages where no credential lies.
bool is_stream(std::string_view kind) {
  return kind == message_kind::kText || kind == message_kind::kThinking;
}

// Whether the two texts together have at most kTextLimit characters; counted only when their
// bytes alone do not already say so.
bool fit_together(std::string_view a, std::string_view b) {
  if (a.size() + b.size() <= kTextLimit) return true;
  return utf8::count_chars(a) + utf8::count_chars(b) <= kTextLimit;
}

// Serials are shared by every run of the process: two turns, or two runs, may queue into the
// same batch or hand memory to each other.
std::atomic<std::uint64_t> last_serial{0};

std::uint64_t next_serial() { return last_serial.fetch_add(1, std::memory_order_relaxed) + 1; }

// The characters of the batch's last message: as the turn knows them when that is still the
// message it queued text into last, else counted.
std::size_t last_chars(const control_plane::ExecutionMessage& last, const LastQueued* known) {
  if (known != nullptr && known->serial != 0 && known->serial == last.serial &&
      known->kind == last.kind && known->bytes == last.content.size()) {
    return known->chars;
  }
  return utf8::count_chars(last.content);
}

// The turn now knows the batch's last message to hold `chars` characters.
void remember_last(MessageBatch& batch, LastQueued* known, std::size_t chars) {
  if (known == nullptr) return;
  control_plane::ExecutionMessage& last = batch.back();
  if (last.serial == 0) last.serial = next_serial();  // made elsewhere, as a part cut off
  *known = {last.kind, last.serial, last.content.size(), chars};
}

// A masked credential (a name, its separator and its mask) or a mask is short: whether a cut
// splits one is read from the text this far past it, so that cutting a long content into parts
// costs its length once.
constexpr std::size_t kCutLookaheadBytes = 4 * kTextLimit;

// The bytes of masked text that fit a message whole.
std::size_t message_cut(std::string_view masked) { return content_cut(masked, kTextLimit); }

// The last `chars` characters of a text start here (a byte that is not UTF-8 counted as one).
std::size_t start_of_last(std::string_view text, std::size_t chars) {
  std::size_t pos = text.size();
  while (chars > 0 && pos > 0) {
    --pos;
    std::size_t back = 0;
    while (pos > 0 && back < 3 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) {
      --pos;
      ++back;
    }
    --chars;
  }
  return pos;
}

// The bytes of the text up to the end of its last character that is not white space.
std::size_t visible_end(std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  return trimmed.empty() ? 0
                         : static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size();
}

// Keeps the last `chars` characters of a text of white space; counted only when its bytes alone
// do not already say it fits.
void keep_last_blanks(std::string& blank, std::size_t chars) {
  if (blank.size() <= chars) return;
  blank.erase(0, start_of_last(blank, chars));
}

// How much of a blank piece goes: all but its last character, which may begin the next piece.
std::size_t dropped_blanks(std::string_view piece) {
  const std::size_t dropped = start_of_last(piece, 1);
  return dropped > 0 ? dropped : piece.size();
}

// Moves the front of a blank piece into the last message when that one is of the same kind and
// has room; how many bytes it took.
std::size_t fill_last(MessageBatch& batch, std::string_view kind,
                      const std::optional<std::string>& tool, std::string_view blank,
                      LastQueued* known) {
  if (batch.empty() || batch.back().kind != kind || batch.back().tool != tool) return 0;
  const std::size_t used = last_chars(batch.back(), known);
  if (used >= kTextLimit) return 0;
  const std::string_view taken = utf8::truncate_chars(blank, kTextLimit - used);
  batch.back().content += taken;
  remember_last(batch, known, used + utf8::count_chars(taken));
  return taken.size();
}

// Masked text as messages of one kind, none over the limit and none blank. White space that
// cannot share a message with visible text fills the last message where it has room and
// otherwise gives up its front, all but its last character; white space that ends the text
// without fitting a message is returned, for the caller to hold or drop.
std::string push_pieces(MessageBatch& batch, std::string_view kind,
                        const std::optional<std::string>& tool, std::string_view masked,
                        LastQueued* known = nullptr) {
  while (!masked.empty()) {
    const std::size_t cut = message_cut(masked);
    const std::string_view piece = masked.substr(0, cut);
    if (!is_blank(piece)) {
      push_message(batch, kind, tool, std::string(piece));
      remember_last(batch, known, utf8::count_chars(piece));
      masked.remove_prefix(cut);
      continue;
    }
    if (cut == masked.size()) return std::string(masked);
    if (const std::size_t taken = joins(kind) ? fill_last(batch, kind, tool, piece, known) : 0) {
      masked.remove_prefix(taken);
      continue;
    }
    masked.remove_prefix(dropped_blanks(piece));
  }
  return {};
}

// Whether the content joins the batch's last message: of the same kind and tool, and within the
// limit together. Of the turn's own streams the last message's characters are known (`known`),
// so that a piece costs its own length however full that message is.
bool join_last(MessageBatch& batch, std::string_view kind, const std::optional<std::string>& tool,
               std::string_view content, LastQueued* known) {
  if (!joins(kind) || batch.empty()) return false;
  control_plane::ExecutionMessage& last = batch.back();
  if (last.kind != kind || last.tool != tool) return false;
  if (known == nullptr) {
    if (!fit_together(last.content, content)) return false;
    last.content += content;
    return true;
  }
  const std::size_t chars = last_chars(last, known) + utf8::count_chars(content);
  if (chars > kTextLimit) return false;
  last.content += content;
  remember_last(batch, known, chars);
  return true;
}

// The joining append; of stream content, the white space left at its end that fit no message.
std::string join_or_push(MessageBatch& batch, std::string_view kind,
                         const std::optional<std::string>& tool, std::string content,
                         LastQueued* known = nullptr) {
  if (join_last(batch, kind, tool, content, known)) return {};
  if (!is_stream(kind)) {
    push_message(batch, kind, tool, std::move(content));
    return {};
  }
  // Masked text comes in pieces that split no credential; a piece over the limit is cut where
  // none is split either.
  return push_pieces(batch, kind, tool, content, known);
}

// Queues masked text of a stream. Masked text that is white space only waits in `blank` for
// more, as the agent's blank chunks do: a message is never blank. Of a blank run no more than a
// message's worth waits.
void queue_masked(MessageBatch& batch, std::string_view kind, std::string& blank,
                  std::string masked, LastQueued& known) {
  if (masked.empty()) return;
  if (is_blank(masked)) {
    blank += masked;
    keep_last_blanks(blank, kTextLimit);
    return;
  }
  masked.insert(0, std::exchange(blank, {}));
  blank = join_or_push(batch, kind, std::nullopt, std::move(masked), &known);
  keep_last_blanks(blank, kTextLimit);
}

void queue_text(MessageBatch& batch, TurnText& turn, std::string_view text) {
  std::string masked;
  turn.text.append(text, masked);
  queue_masked(batch, message_kind::kText, turn.text_blank, std::move(masked), turn.last_queued);
}

// The plan's masked text is queued as PLAN messages once it fills one, and at its end.
// Its characters are counted as they come, so that a piece costs its own length however much
// of the plan waits.
void queue_plan(MessageBatch& batch, TurnText& turn, std::string_view text) {
  const std::size_t before = turn.plan_masked.size();
  turn.plan.append(text, turn.plan_masked);
  turn.plan_chars += utf8::count_chars(std::string_view(turn.plan_masked).substr(before));
  std::size_t queued = 0;
  while (turn.plan_chars > kTextLimit) {
    const std::string_view rest = std::string_view(turn.plan_masked).substr(queued);
    const std::size_t cut = message_cut(rest);
    const std::string_view piece = rest.substr(0, cut);
    const bool blank = is_blank(piece);
    const std::string_view gone = blank ? piece.substr(0, dropped_blanks(piece)) : piece;
    if (!blank) push_message(batch, message_kind::kPlan, std::nullopt, std::string(piece));
    turn.plan_chars -= utf8::count_chars(gone);
    queued += gone.size();
  }
  turn.plan_masked.erase(0, queued);
}

// The stream's text ends here: what its masker still holds is queued, masked as a text that
// ends here, and what follows is masked afresh.
void end_stream(MessageBatch& batch, std::string_view kind, adapter::StreamMasker& masker,
                std::string& blank, LastQueued& known) {
  std::string masked;
  masker.end_text(masked);
  queue_masked(batch, kind, blank, std::move(masked), known);
}

// The answer's masked text goes to the turn's tail and, from the first tool call on, to the
// tail since then: the text is ended at every tool call, so what follows one is masked afresh
// whichever tail it goes to.
void add_answer(TurnText& turn, std::string_view masked) {
  turn.whole_tail.append(masked);
  if (turn.tool_call_seen) turn.since_tool_call_tail.append(masked);
}

// The answer's text ends here too.
void end_answer_text(TurnText& turn) {
  std::string masked;
  turn.whole.end_text(masked);
  add_answer(turn, masked);
}

// The visible text ends here: the opening and the plan are closed, and the text is queued.
void end_visible_text(MessageBatch& batch, TurnText& turn) {
  flush_initial_output_probe(batch, turn);
  flush_public_plan(batch, turn);
  turn.inside_plan = false;
  end_stream(batch, message_kind::kText, turn.text, turn.text_blank, turn.last_queued);
  end_answer_text(turn);
}

void feed_answer(TurnText& turn, std::string_view text) {
  std::string masked;
  turn.whole.append(text, masked);
  add_answer(turn, masked);
}

}  // namespace

std::string clip(std::string_view text, std::size_t limit) { return utf8::clip(text, limit); }

std::string clip_masked(std::string_view text, std::size_t limit) {
  const std::size_t bytes = utf8::truncate_chars(text, limit).size();
  if (bytes == text.size()) return std::string(text);
  return std::string(text.substr(0, adapter::masked_text_cut(text, bytes))) + "…";
}

std::size_t content_cut(std::string_view content, std::size_t limit) {
  const std::size_t end = utf8::truncate_chars(content, limit).size();
  if (end == content.size()) return end;
  const std::string_view near =
      content.substr(0, std::min(content.size(), end + kCutLookaheadBytes));
  const std::size_t cut = adapter::masked_text_cut(near, end);
  return cut > 0 ? cut : end;
}

std::optional<ContentPart> first_content_part(std::string_view content, std::size_t limit) {
  limit = std::max<std::size_t>(limit, 1);  // a part holds a character at least
  std::size_t begin = 0;
  while (begin < content.size()) {
    const std::string_view rest = content.substr(begin);
    const std::size_t cut = content_cut(rest, limit);
    const std::string_view piece = rest.substr(0, cut);
    if (!is_blank(piece)) return ContentPart{begin, begin + cut};
    if (cut == rest.size()) break;
    begin += dropped_blanks(piece);
  }
  return std::nullopt;
}

void push_message(MessageBatch& batch, std::string_view kind, std::optional<std::string> tool,
                  std::string content) {
  batch.push_back(
      control_plane::ExecutionMessage{kind, std::move(tool), std::move(content), next_serial()});
}

void push_stream_message(MessageBatch& batch, std::string_view kind,
                         std::optional<std::string> tool, std::string content) {
  (void)join_or_push(batch, kind, tool, std::move(content));
}

void MaskedTail::append(std::string_view masked) {
  const std::size_t end = visible_end(masked);
  if (end == 0) {
    blank_ += masked;
    if (blank_.size() > kTailBlankBytes) keep_last_blanks(blank_, kTextLimit);
    return;
  }
  keep_last_blanks(blank_, kTextLimit);
  text_ += blank_;
  text_ += masked.substr(0, end);
  blank_ = masked.substr(end);
  if (text_.size() <= kTailBytes) return;
  const std::size_t keep = start_of_last(text_, 2 * kTextLimit);
  text_.erase(0, adapter::masked_text_start(text_, keep));
}

std::string MaskedTail::window(std::size_t limit) const {
  return text_.substr(adapter::masked_text_start(text_, start_of_last(text_, limit)));
}

void flush_initial_output_probe(MessageBatch& batch, TurnText& turn) {
  if (!is_blank(turn.probe)) queue_text(batch, turn, turn.probe);
  turn.probe.clear();
}

void flush_public_plan(MessageBatch& batch, TurnText& turn) {
  // The plan's text ends with it.
  turn.plan.end_text(turn.plan_masked);
  (void)push_pieces(batch, message_kind::kPlan, std::nullopt, turn.plan_masked);
  turn.plan_masked.clear();
  turn.plan_chars = 0;
}

void on_output(MessageBatch& batch, TurnText& turn, std::string_view text) {
  feed_answer(turn, text);
  std::optional<std::string> chunk = after_held_blanks(turn.pending_blank, text);
  if (!chunk) return;
  // The thinking ends where the text starts.
  end_stream(batch, message_kind::kThinking, turn.thinking, turn.thinking_blank, turn.last_queued);

  if (turn.tool_call_seen || turn.plan_seen || turn.probe_decided) {
    if (turn.inside_plan) {
      queue_plan(batch, turn, *chunk);
    } else {
      queue_text(batch, turn, *chunk);
    }
    return;
  }
  turn.probe += *chunk;
  if (is_explicit_public_plan_start(turn.probe)) {
    queue_plan(batch, turn, turn.probe);
    turn.probe.clear();
    turn.probe_decided = true;
    turn.inside_plan = true;
  } else if (!could_be_explicit_public_plan_prefix(turn.probe) ||
             utf8::count_chars(turn.probe) > kTextLimit) {
    queue_text(batch, turn, turn.probe);
    turn.probe.clear();
    turn.probe_decided = true;
  }
}

void end_text_blocks(MessageBatch& batch, TurnText& turn) {
  end_visible_text(batch, turn);
  end_stream(batch, message_kind::kThinking, turn.thinking, turn.thinking_blank, turn.last_queued);
}

void end_turn_text(MessageBatch& batch, TurnText& turn) {
  end_text_blocks(batch, turn);
  turn.text_blank.clear();
  turn.thinking_blank.clear();
}

bool last_message_awaits_words(MessageBatch& batch, TurnText& turn) {
  if (batch.empty() || batch.back().serial != turn.last_queued.serial) return false;
  const std::string_view kind = batch.back().kind;
  const bool text = kind == message_kind::kText;
  if (!text && kind != message_kind::kThinking) return false;
  adapter::StreamMasker& masker = text ? turn.text : turn.thinking;
  if (masker.holds_token_start()) return true;
  std::string masked;
  masker.give_held_words(masked);
  queue_masked(batch, kind, text ? turn.text_blank : turn.thinking_blank, std::move(masked),
               turn.last_queued);
  return false;
}

void on_plan(MessageBatch& batch, TurnText& turn, std::string_view text) {
  if (is_blank(text)) return;
  end_text_blocks(batch, turn);
  (void)push_pieces(batch, message_kind::kPlan, std::nullopt, text);
  turn.probe_decided = true;
  turn.plan_seen = true;
}

void on_thinking(MessageBatch& batch, TurnText& turn, std::string_view text) {
  std::optional<std::string> visible = after_held_blanks(turn.pending_blank_thinking, text);
  if (!visible) return;
  // The visible text ends where the thinking starts; an opening held back goes as text.
  if (!turn.probe.empty()) turn.probe_decided = true;
  end_visible_text(batch, turn);
  std::string masked;
  turn.thinking.append(*visible, masked);
  queue_masked(batch, message_kind::kThinking, turn.thinking_blank, std::move(masked),
               turn.last_queued);
}

void on_progress(MessageBatch& batch, TurnText& turn, std::string_view text) {
  if (is_blank(text)) return;
  end_text_blocks(batch, turn);
  (void)push_pieces(batch, message_kind::kProgress, std::nullopt, text);
  turn.probe_decided = true;
}

void on_tool_call(MessageBatch& batch, TurnText& turn, std::string_view tool,
                  std::string_view input) {
  // White space held before the call is not sent.
  turn.pending_blank = {};
  turn.pending_blank_thinking = {};
  end_text_blocks(batch, turn);
  turn.text_blank.clear();
  turn.thinking_blank.clear();
  push_message(batch, message_kind::kToolCall, std::string(tool),
               std::string(is_blank(input) ? kNoArguments : input));
  turn.tool_call_seen = true;
  turn.probe_decided = true;
}

void on_tool_result(MessageBatch& batch, std::string_view tool, std::string_view output) {
  push_message(batch, message_kind::kToolResult, std::string(tool),
               std::string(is_blank(output) ? kNoOutput : output));
}

std::string turn_answer(TurnText& turn) {
  end_answer_text(turn);
  return (turn.tool_call_seen ? turn.since_tool_call_tail : turn.whole_tail).window(kTextLimit);
}

TerminalResult record_completed_response(MessageBatch& batch, std::string_view answer,
                                         std::string_view fallback, std::string_view failure_code) {
  const std::string_view trimmed = utf8::trim(answer);
  if (!trimmed.empty()) {
    // The content with its ellipsis stays within one message.
    push_stream_message(batch, message_kind::kFinalResponse, std::nullopt,
                        utf8::count_chars(trimmed) <= kTextLimit
                            ? std::string(trimmed)
                            : clip_masked(trimmed, kTextLimit - 1));
    return TerminalResult::succeeded(clip_masked(trimmed, kSummaryLimit));
  }
  push_stream_message(batch, message_kind::kFinalResponse, std::nullopt, std::string(fallback));
  push_message(batch, message_kind::kError, std::nullopt, std::string(fallback));
  return TerminalResult::failed(std::string(fallback), failure_code);
}

}  // namespace dravon::execution_loop
