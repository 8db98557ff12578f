#include "execution/message_batches.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <limits>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/utf8.hpp"
#include "control_plane/failure.hpp"
#include "execution/run_failure.hpp"

namespace dravon::execution_loop {

namespace {

using control_plane::CallFailure;
using control_plane::CallFailureKind;

constexpr std::string_view kRequestThreadFailed = "执行消息传输失败：";

// Codes with which the control plane refuses a message it cannot take as written.
constexpr std::array<std::string_view, 3> kShapeCodes = {"EXECUTION_MESSAGE_KIND_INVALID",
                                                         "EXECUTION_MESSAGE_TOOL_INVALID",
                                                         "EXECUTION_MESSAGE_CONTENT_REQUIRED"};

// What a request's body holds besides its messages, and each message besides its kind, tool and
// content (its member names, nulls, quotes and the comma before it), both rounded up.
constexpr std::size_t kBatchEnvelopeBytes = 128;
constexpr std::size_t kMessageObjectBytes = 64;
constexpr std::size_t kToolNameLimit = 200;

// The bytes of a text written as a JSON string's content: a quote or backslash takes two, a
// control character at most six.
std::size_t escaped_bytes(std::string_view text) {
  std::size_t bytes = text.size();
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      bytes += 1;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      bytes += 5;
    }
  }
  return bytes;
}

bool is_shape_refusal(const CallFailure& failure) {
  return failure.status && failure.code &&
         std::find(kShapeCodes.begin(), kShapeCodes.end(), *failure.code) != kShapeCodes.end();
}

std::optional<std::chrono::nanoseconds> request_time_limit(std::optional<std::uint64_t> deadline) {
  if (!deadline) return std::nullopt;
  const auto remaining = remaining_execution_time(*deadline);
  if (!remaining) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*remaining);
}

// A backlog drained: the memory its messages and requests took goes back to the system, rather
// than staying with the process as free space of the allocator's.
void release_free_memory() {
#ifdef __GLIBC__
  (void)::malloc_trim(0);
#endif
}

// The batch in flight becomes this one ERROR message, sent under the same sequence.
void replace_by_error(MessageOutbox& outbox, std::string content) {
  auto error = std::make_shared<MessageBatch>();
  push_message(*error, message_kind::kError, std::nullopt, std::move(content));
  outbox.in_flight = std::move(error);
}

// The bytes a batch's request body takes at most.
std::size_t batch_body_bytes(const MessageBatch& batch) {
  std::size_t bytes = kBatchEnvelopeBytes;
  for (const control_plane::ExecutionMessage& message : batch) bytes += message_body_bytes(message);
  return bytes;
}

// The bound never falls below what a message with the floor's content takes.
constexpr std::size_t kLeastBodyBound =
    kBatchEnvelopeBytes + kMessageObjectBytes + 32 + kMessageCutFloorBytes;

// How many bytes of `content` (no fewer than the floor's, cut at a character's end) a message
// may carry within `room` bytes of body as the client writes it.
std::size_t content_within(std::string_view content, std::size_t room) {
  std::size_t taken = 0;
  std::size_t bytes = 0;
  while (taken < content.size()) {
    bytes += escaped_bytes(content.substr(taken, 1));
    if (bytes > room) break;
    ++taken;
  }
  return utf8::truncate_bytes(content, std::max(taken, kMessageCutFloorBytes)).size();
}

// The next batch of what waits: from what the spill gave back while any of it waits, else from
// memory.
MessageBatch take_waiting_batch(MessageOutbox& outbox) {
  // What comes back holds at least a whole batch, when the spill has that much.
  std::size_t bytes = held_bytes(outbox.head);
  while (!outbox.spill.empty() && outbox.head.size() < kMaxBatchMessages &&
         bytes < kMaxBatchBodyBytes) {
    auto message = outbox.spill.take();
    if (!message) break;
    bytes += held_bytes(*message);
    outbox.head.push_back(std::move(*message));
  }
  if (!outbox.head.empty()) {
    MessageBatch batch = take_next_batch(outbox.head);
    if (outbox.head.empty()) MessageBatch().swap(outbox.head);
    return batch;
  }
  return take_next_batch(outbox.queued);
}

// Of a message's content, the first part of at most `bytes` bytes (no fewer than the floor's) cut
// as a long content is cut (never inside a mask, never blank) into a message of its own; the rest
// stays in `message`, emptied when only white space is left. Nothing when no part can be cut off.
std::optional<control_plane::ExecutionMessage> cut_off_part(
    control_plane::ExecutionMessage& message, std::size_t bytes) {
  const std::string_view prefix =
      utf8::truncate_bytes(message.content, std::max(bytes, kMessageCutFloorBytes));
  const std::optional<ContentPart> cut =
      first_content_part(message.content, std::max<std::size_t>(utf8::count_chars(prefix), 1));
  if (!cut || cut->end >= message.content.size()) return std::nullopt;
  control_plane::ExecutionMessage part{message.kind, message.tool,
                                       message.content.substr(cut->begin, cut->end - cut->begin)};
  message.content.erase(0, cut->end);
  if (utf8::trim(message.content).empty()) message.content.clear();
  return part;
}

// `batch` cut into parts within `bound` bytes of body, oldest first, each a batch of its own (a
// final response opening its part, as it opens a batch); a message over the bound alone is cut
// into several of its kind, its content within the bound but no shorter than the floor.
std::vector<MessageBatch> cut_within(MessageBatch batch, std::size_t bound) {
  std::vector<MessageBatch> parts(1);
  std::size_t bytes = kBatchEnvelopeBytes;
  const auto next_part = [&] {
    parts.emplace_back();
    bytes = kBatchEnvelopeBytes;
  };
  for (control_plane::ExecutionMessage& message : batch) {
    const bool opens = message.kind == message_kind::kFinalResponse &&
                       (parts.back().empty() || parts.back().front().kind != message.kind);
    std::size_t size = message_body_bytes(message);
    if (!parts.back().empty() && (opens || bytes + size > bound)) next_part();
    while (bytes + size > bound && message.content.size() > kMessageCutFloorBytes) {
      const control_plane::ExecutionMessage bare{message.kind, message.tool, std::string()};
      const std::size_t room = bound - std::min(bound, bytes + message_body_bytes(bare));
      auto part = cut_off_part(message, content_within(message.content, room));
      if (!part) break;
      parts.back().push_back(std::move(*part));
      next_part();
      size = message_body_bytes(message);
    }
    if (message.content.empty()) continue;  // only white space was left of it
    bytes += size;
    parts.back().push_back(std::move(message));
  }
  if (parts.back().empty()) parts.pop_back();
  return parts;
}

// `batch` in two: its older and newer messages, or a lone message's content in two, the first
// part no shorter than the floor (one part when the rest is only white space).
std::vector<MessageBatch> halves(MessageBatch batch) {
  std::vector<MessageBatch> parts(1);
  if (batch.size() > 1) {
    const auto middle = batch.begin() + static_cast<std::ptrdiff_t>(batch.size() / 2);
    parts[0].assign(std::make_move_iterator(batch.begin()), std::make_move_iterator(middle));
    parts.emplace_back(std::make_move_iterator(middle), std::make_move_iterator(batch.end()));
    return parts;
  }
  control_plane::ExecutionMessage& message = batch.front();
  if (auto part = cut_off_part(message, message.content.size() / 2)) {
    parts[0].push_back(std::move(*part));
    if (!message.content.empty()) parts.emplace_back(1, std::move(message));
  } else {
    parts[0].push_back(std::move(message));
  }
  return parts;
}

// The first of `parts`; the others go first among the parts that wait.
MessageBatch first_of(MessageOutbox& outbox, std::vector<MessageBatch> parts) {
  if (parts.empty()) return {};
  outbox.cut_parts.insert(outbox.cut_parts.begin(), std::make_move_iterator(parts.begin() + 1),
                          std::make_move_iterator(parts.end()));
  return std::move(parts.front());
}

// `batch` within the outbox's body bound: its first part, the others waiting first.
MessageBatch cut_to_bound(MessageOutbox& outbox, MessageBatch batch) {
  if (outbox.body_bound >= kMaxBatchBodyBytes || batch_body_bytes(batch) <= outbox.body_bound) {
    return batch;
  }
  return first_of(outbox, cut_within(std::move(batch), outbox.body_bound));
}

// Every message that waits is let go; the spill's file goes with them.
void drop_waiting(MessageOutbox& outbox) {
  MessageBatch().swap(outbox.head);
  MessageBatch().swap(outbox.queued);
  outbox.cut_parts.clear();
  if (!outbox.spill.empty())
    outbox.spill = MessageSpill(std::filesystem::path(outbox.spill.path()));
  outbox.spilled = false;
}

// The batch in flight was refused as too large: it goes again cut in two (a lone message, its
// content), under the same sequence, and later batches are cut to half of it. A message already
// at the floor cannot be cut further: the run fails, telling the platform so where it still can.
StepVerdict on_too_large(const ReportTarget& target, MessageOutbox& outbox,
                         std::optional<TerminalResult>& terminal, const CallFailure& failure) {
  if (outbox.too_large) {
    // The failure's own message was refused too: the terminal report tells the platform.
    outbox.in_flight.reset();
    return StepVerdict::go_on();
  }
  const MessageBatch& refused = *outbox.in_flight;
  if (refused.size() == 1 && refused.front().content.size() <= kMessageCutFloorBytes) {
    std::string message = std::string(kMessagesTooLargePrefix) + failure.text;
    outbox.too_large = true;
    drop_waiting(outbox);
    replace_by_error(outbox, clip(message, kTextLimit));
    terminal = TerminalResult::failed(std::move(message), codes::kExecutionMessageInvalid);
    return StepVerdict::cancel_provider();
  }
  const std::size_t body = batch_body_bytes(refused);
  outbox.body_bound = std::max(kLeastBodyBound, std::min(outbox.body_bound, body / 2));
  // A copy: the request that read it may not have let go of it yet.
  std::vector<MessageBatch> parts = cut_within(MessageBatch(refused), outbox.body_bound);
  // A batch already within the bound's floor is cut all the same.
  if (parts.size() < 2) parts = halves(parts.empty() ? MessageBatch(refused) : std::move(parts[0]));
  outbox.in_flight = std::make_shared<MessageBatch>(first_of(outbox, std::move(parts)));
  outbox.resend_at_once = true;
  report_retry(target, codes::kExecutionMessageReportRetry,
               std::string(kMessagesCutPrefix) + failure.text);
  return StepVerdict::go_on();
}

// What the answer to the batch in flight makes of it.
StepVerdict on_answer(const ReportTarget& target, MessageOutbox& outbox,
                      std::optional<TerminalResult>& terminal, const control_plane::Done& sent) {
  outbox.last_flush = target.now();
  if (sent) {
    outbox.in_flight.reset();
    if (outbox.spilled && outbox.waiting() == 0) {
      outbox.spilled = false;
      release_free_memory();
    }
    if (outbox.batch_sequence != std::numeric_limits<std::uint64_t>::max()) {
      ++outbox.batch_sequence;
    }
    return StepVerdict::go_on();
  }

  const CallFailure& failure = sent.error();
  if (const auto refusal = control_plane::reply_evaluation_failure(failure)) {
    const auto [code, message] = *refusal;
    replace_by_error(outbox, std::string(message));
    terminal = TerminalResult::failed(std::string(message), code);
    return StepVerdict::cancel_provider();
  }
  if (is_shape_refusal(failure)) {
    std::string message = std::string(kMessagesInvalidPrefix) + failure.text;
    replace_by_error(outbox, clip(message, kTextLimit));
    terminal = TerminalResult::failed(std::move(message), codes::kExecutionMessageInvalid);
    return StepVerdict::cancel_provider();
  }
  if (failure.status == 413) return on_too_large(target, outbox, terminal, failure);
  if (failure.kind == CallFailureKind::kRejected) {
    return StepVerdict::release(std::string(kMessagesRefusedPrefix) + failure.text);
  }
  report_retry(target, codes::kExecutionMessageReportRetry,
               std::string(kMessagesRetryPrefix) + failure.text);
  return StepVerdict::go_on();
}

// The request of the batch in flight, sent on a thread of its own; nothing when no thread can be
// started. The thread holds what it reads (the batch, a client owning its exchange, the bell).
std::shared_ptr<BesideRequest> send_beside(const ReportTarget& target, MessageOutbox& outbox,
                                           std::optional<std::chrono::nanoseconds> time_limit,
                                           std::optional<std::chrono::nanoseconds> limit) {
  return BesideRequest::start(
      [client = beside_client(target, outbox), attempt_id = std::string(target.attempt_id),
       fencing_token = target.fencing_token, sequence = outbox.batch_sequence,
       batch = outbox.in_flight, time_limit, limit] {
        return beside_answer(client->report_messages(attempt_id, fencing_token, sequence, *batch,
                                                     time_limit, limit));
      },
      outbox.bell, outbox.window);
}

}  // namespace

BesideAnswer beside_answer(const control_plane::Done& done) {
  if (!done) return std::unexpected(done.error());
  return true;
}

control_plane::Done done_of(const BesideAnswer& answer) {
  if (!answer) return std::unexpected(answer.error());
  return {};
}

std::shared_ptr<BesideRequest> BesideRequest::start(
    std::function<BesideAnswer()> call, std::shared_ptr<AnswerBell> bell,
    std::shared_ptr<control_plane::RequestWindow> window) {
  std::shared_ptr<BesideRequest> request(new BesideRequest(std::move(window)));
  try {
    request->thread_ =
        std::thread([slot = request->slot_, call = std::move(call), bell = std::move(bell)] {
          BesideAnswer done;
          try {
            done = call();
          } catch (const std::exception& e) {
            done =
                std::unexpected(CallFailure{.kind = CallFailureKind::kTransport,
                                            .status = std::nullopt,
                                            .code = std::nullopt,
                                            .text = std::string(kRequestThreadFailed) + e.what()});
          }
          // Stored before the bell rings, so that the pass it wakes finds it.
          {
            const std::lock_guard lock(slot->mutex);
            slot->answer = std::move(done);
            slot->ended = true;
          }
          slot->answered.notify_all();
          bell->ring();
          const std::lock_guard lock(slot->mutex);
          slot->done = true;
        });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return request;
}

BesideRequest::~BesideRequest() {
  bool ended = false;
  {
    const std::lock_guard lock(slot_->mutex);
    ended = slot_->ended;
  }
  if (!ended && window_) window_->shut();
  if (thread_.joinable()) thread_.join();
}

bool BesideRequest::done() const {
  const std::lock_guard lock(slot_->mutex);
  return slot_->done;
}

void retire_request(MessageOutbox& outbox, std::shared_ptr<BesideRequest> request) {
  std::erase_if(outbox.answered, [](const auto& earlier) { return earlier->done(); });
  if (request) outbox.answered.push_back(std::move(request));
}

std::optional<BesideAnswer> BesideRequest::take(std::optional<std::chrono::nanoseconds> wait) {
  std::unique_lock lock(slot_->mutex);
  const auto in = [this] { return slot_->answer.has_value(); };
  if (wait) {
    slot_->answered.wait_for(lock, *wait, in);
  } else {
    slot_->answered.wait(lock, in);
  }
  return std::exchange(slot_->answer, std::nullopt);
}

void AnswerBell::point_at(std::function<void()> ring) {
  const std::lock_guard lock(mutex_);
  ring_ = std::move(ring);
}

void AnswerBell::ring() const {
  std::function<void()> ring;
  {
    const std::lock_guard lock(mutex_);
    ring = ring_;
  }
  if (ring) ring();
}

std::shared_ptr<const control_plane::ControlPlaneClient> beside_client(const ReportTarget& target,
                                                                       MessageOutbox& outbox) {
  if (!outbox.request_client) outbox.request_client = target.client.standalone(outbox.window);
  return outbox.request_client;
}

MessageOutbox MessageOutbox::starting_at(Instant start) {
  MessageOutbox outbox;
  outbox.last_flush = start;
  return outbox;
}

std::size_t MessageOutbox::waiting() const {
  std::size_t count = head.size() + spill.count() + queued.size();
  for (const MessageBatch& part : cut_parts) count += part.size();
  return count;
}

bool message_flush_due(const MessageOutbox& outbox, Instant now, bool terminal_decided_this_pass) {
  const bool waited = elapsed_at_least(outbox.last_flush, now, kMessageFlushInterval);
  if (outbox.in_flight) return waited || outbox.resend_at_once;
  if (outbox.waiting() >= kMessageBatchSize) return true;
  // An empty batch is never sent: it would take a sequence number without a request.
  if (outbox.waiting() == 0) return false;
  return waited || terminal_decided_this_pass;
}

std::size_t message_body_bytes(const control_plane::ExecutionMessage& message) {
  std::size_t bytes = kMessageObjectBytes + message.kind.size();
  bytes += message.tool ? escaped_bytes(utf8::truncate_chars(*message.tool, kToolNameLimit)) : 4;
  return bytes + escaped_bytes(utf8::truncate_chars(message.content, kTextLimit));
}

std::size_t held_bytes(const control_plane::ExecutionMessage& message) {
  return sizeof message + message.content.size() + (message.tool ? message.tool->size() : 0);
}

std::size_t held_bytes(const MessageBatch& messages) {
  std::size_t bytes = 0;
  for (const control_plane::ExecutionMessage& message : messages) bytes += held_bytes(message);
  return bytes;
}

void bound_waiting_messages(MessageOutbox& outbox) {
  MessageBatch& queued = outbox.queued;
  // A spill that stopped (a full disk, a size limit) takes nothing more: what waits stays here.
  if (queued.size() < 2 || outbox.spill.stopped() || held_bytes(queued) <= outbox.memory_bound) {
    return;
  }
  if (!outbox.spill.append(std::span(queued.data(), queued.size() - 1))) return;
  outbox.spilled = true;
  // A fresh list, so that the memory of the long one goes back.
  MessageBatch newest;
  newest.push_back(std::move(queued.back()));
  queued.swap(newest);
}

MessageBatch take_outbox_batch(MessageOutbox& outbox) {
  if (!outbox.cut_parts.empty()) {
    MessageBatch part = std::move(outbox.cut_parts.front());
    outbox.cut_parts.pop_front();
    return cut_to_bound(outbox, std::move(part));
  }
  return cut_to_bound(outbox, take_waiting_batch(outbox));
}

MessageBatch take_next_batch(MessageBatch& queued) {
  MessageBatch batch;
  std::size_t bytes = kBatchEnvelopeBytes;
  std::size_t taken = 0;
  // Of the first message left, the bytes already sent as parts; they are cut off once, at the
  // end, so that a long content costs its length and not its length for every part.
  std::size_t sent = 0;
  while (taken < queued.size() && batch.size() < kMaxBatchMessages) {
    control_plane::ExecutionMessage& next = queued[taken];
    if (next.kind == message_kind::kFinalResponse && !batch.empty() &&
        batch.front().kind != message_kind::kFinalResponse) {
      break;
    }
    const std::string_view rest = std::string_view(next.content).substr(sent);
    if (sent == 0 && utf8::truncate_chars(rest, kTextLimit).size() == rest.size()) {
      const std::size_t size = message_body_bytes(next);
      if (!batch.empty() && bytes + size > kMaxBatchBodyBytes) break;
      bytes += size;
      batch.push_back(std::move(next));
      ++taken;
      continue;
    }
    // A longer content goes in parts cut as text is cut, none blank.
    const std::optional<ContentPart> part = first_content_part(rest);
    if (!part) {
      sent = 0;
      ++taken;
      continue;
    }
    control_plane::ExecutionMessage piece{
        next.kind, next.tool, std::string(rest.substr(part->begin, part->end - part->begin))};
    const std::size_t size = message_body_bytes(piece);
    if (!batch.empty() && bytes + size > kMaxBatchBodyBytes) break;
    bytes += size;
    batch.push_back(std::move(piece));
    sent += part->end;
    if (utf8::trim_start(rest.substr(part->end)).empty()) {
      // What is left is white space that fits no part of its own.
      sent = 0;
      ++taken;
    }
  }
  if (sent > 0) queued[taken].content.erase(0, sent);
  queued.erase(queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(taken));
  return batch;
}

StepVerdict flush_messages(const ReportTarget& target, MessageOutbox& outbox,
                           std::optional<TerminalResult>& terminal, bool terminal_decided_this_pass,
                           std::optional<std::uint64_t> deadline, Instant now,
                           const FlushPace& pace) {
  const auto left = [&]() -> std::optional<std::chrono::nanoseconds> {
    if (!pace.until) return std::nullopt;
    return std::max(
        std::chrono::nanoseconds::zero(),
        std::chrono::duration_cast<std::chrono::nanoseconds>(*pace.until - target.now()));
  };
  bound_waiting_messages(outbox);
  if (outbox.sending) {
    std::optional<std::chrono::nanoseconds> wait = std::chrono::nanoseconds::zero();
    if (!pace.beside) wait = left();
    auto answer = outbox.sending->take(wait);
    if (!answer) return StepVerdict::go_on();
    retire_request(outbox, std::move(outbox.sending));
    StepVerdict verdict = on_answer(target, outbox, terminal, done_of(*answer));
    if (verdict.action != StepVerdict::Action::kContinue) return verdict;
    now = target.now();
  }
  if (!message_flush_due(outbox, now, terminal_decided_this_pass)) return StepVerdict::go_on();
  if (!outbox.in_flight) {
    std::optional<control_plane::ExecutionMessage> awaiting;
    if (pace.turn != nullptr && last_message_awaits_words(outbox.queued, *pace.turn)) {
      awaiting = std::move(outbox.queued.back());
      outbox.queued.pop_back();
    }
    MessageBatch batch = take_outbox_batch(outbox);
    if (awaiting) outbox.queued.push_back(std::move(*awaiting));
    // Only white space waited: no request, which would take a sequence number for nothing.
    if (batch.empty()) return StepVerdict::go_on();
    outbox.in_flight = std::make_shared<MessageBatch>(std::move(batch));
  }
  outbox.resend_at_once = false;
  const auto time_limit = request_time_limit(deadline);
  const auto limit = left();
  if (pace.beside) {
    if (auto sending = send_beside(target, outbox, time_limit, limit)) {
      outbox.sending = std::move(sending);
      return StepVerdict::go_on();
    }
  }
  return on_answer(
      target, outbox, terminal,
      target.client.report_messages(target.attempt_id, target.fencing_token, outbox.batch_sequence,
                                    *outbox.in_flight, time_limit, limit));
}

}  // namespace dravon::execution_loop
