#include "execution/message_batches.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <future>
#include <limits>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/utf8.hpp"
#include "control_plane/failure.hpp"
#include "execution/run_failure.hpp"

namespace dravon::execution_loop {
namespace {

using control_plane::CallFailure;
using control_plane::CallFailureKind;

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
  MessageBatch error;
  push_message(error, message_kind::kError, std::nullopt, std::move(content));
  outbox.in_flight = std::move(error);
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
  if (failure.kind == CallFailureKind::kRejected) {
    return StepVerdict::release(std::string(kMessagesRefusedPrefix) + failure.text);
  }
  report_retry(target, codes::kExecutionMessageReportRetry,
               std::string(kMessagesRetryPrefix) + failure.text);
  return StepVerdict::go_on();
}

// The batch in flight sent on a thread of its own; nothing when no thread can be started.
std::optional<std::future<control_plane::Done>> send_beside(
    const ReportTarget& target, const MessageOutbox& outbox,
    std::optional<std::chrono::nanoseconds> time_limit, const std::function<void()>& answered) {
  try {
    // The request reads the batch where it lies: the outbox leaves it as it is until the answer
    // has been taken, and waits for the request before it goes.
    return std::async(
        std::launch::async, [&client = target.client, attempt_id = std::string(target.attempt_id),
                             fencing_token = target.fencing_token, sequence = outbox.batch_sequence,
                             &batch = *outbox.in_flight, time_limit, answered] {
          auto done =
              client.report_messages(attempt_id, fencing_token, sequence, batch, time_limit);
          if (answered) answered();
          return done;
        });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

MessageOutbox MessageOutbox::starting_at(Instant start) {
  MessageOutbox outbox;
  outbox.last_flush = start;
  return outbox;
}

bool message_flush_due(const MessageOutbox& outbox, Instant now, bool terminal_decided_this_pass) {
  const bool waited = elapsed_at_least(outbox.last_flush, now, kMessageFlushInterval);
  if (outbox.in_flight) return waited;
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
                           std::optional<std::uint64_t> deadline, Instant now, bool overlap,
                           const std::function<void()>& answered) {
  bound_waiting_messages(outbox);
  if (outbox.sending.valid()) {
    if (overlap && outbox.sending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      return StepVerdict::go_on();
    }
    StepVerdict verdict = on_answer(target, outbox, terminal, outbox.sending.get());
    if (verdict.action != StepVerdict::Action::kContinue) return verdict;
    now = target.now();
  }
  if (!message_flush_due(outbox, now, terminal_decided_this_pass)) return StepVerdict::go_on();
  if (!outbox.in_flight) {
    outbox.in_flight = take_outbox_batch(outbox);
  }
  const auto time_limit = request_time_limit(deadline);
  if (overlap) {
    if (auto sending = send_beside(target, outbox, time_limit, answered)) {
      outbox.sending = std::move(*sending);
      return StepVerdict::go_on();
    }
  }
  return on_answer(
      target, outbox, terminal,
      target.client.report_messages(target.attempt_id, target.fencing_token, outbox.batch_sequence,
                                    *outbox.in_flight, time_limit));
}

}  // namespace dravon::execution_loop
