#pragma once

// Sending the transcript: the messages of a pump go to the control plane in idempotent batches,
// one request per pass at most, oldest first, each batch retried under its own sequence number
// until it is accepted or refused. A batch the platform refuses as too large (413) is cut and sent
// again under the same sequence, and later batches are cut to what it took.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "execution/attempt_reports.hpp"
#include "execution/message_spill.hpp"
#include "execution/messages.hpp"

namespace dravon::execution_loop {

// A batch goes out as soon as this many messages wait.
inline constexpr std::size_t kMessageBatchSize = 8;
// Otherwise, and between tries of one batch, at most one request per interval.
inline constexpr std::chrono::milliseconds kMessageFlushInterval{400};
// The most messages and body bytes of one request. A backlog (the platform was away for a while)
// goes out as a run of such requests, so that each fits its time-out and the caps platforms put on
// request bodies; a content longer than the platform takes in one message is sent as several
// messages of its kind, as the control plane client would cut it.
inline constexpr std::size_t kMaxBatchMessages = 256;
inline constexpr std::size_t kMaxBatchBodyBytes = std::size_t{1} << 20;
// The most bytes of waiting messages a run keeps in memory (while the platform is away and the
// agent writes on); past it, all but the newest go to the run's spill file, and come back from it
// in order as batches go out.
inline constexpr std::size_t kMessagesHeldInMemory = std::size_t{8} << 20;
// A message refused as too large alone has its content cut, down to this many bytes of it; still
// refused, the run fails.
inline constexpr std::size_t kMessageCutFloorBytes = 256;

inline constexpr std::string_view kMessagesRefusedPrefix =
    "控制面拒绝执行消息批，已停止 Provider：";
inline constexpr std::string_view kMessagesInvalidPrefix = "执行消息不符合控制面约束：";
inline constexpr std::string_view kMessagesRetryPrefix = "消息上报失败，将以同一幂等批次重试：";
inline constexpr std::string_view kMessagesCutPrefix =
    "消息批超出控制面请求体上限，已切小并以同一幂等批次重发：";
inline constexpr std::string_view kMessagesTooLargePrefix =
    "执行消息切到最短仍超出控制面请求体上限：";

// Whom the answer to a request beside the pump wakes: the bell of the run the pump now waits on
// (a resumed agent comes with a bell of its own). Shared by an outbox and its requests.
class AnswerBell {
 public:
  void point_at(std::function<void()> ring);
  void ring() const;

 private:
  mutable std::mutex mutex_;
  std::function<void()> ring_;
};

// The answer of a request beside the pump: the platform's yes or no (a status check, a usage fact
// taken without a price), or its failure; a request answered with nothing but its success answers
// yes.
using BesideAnswer = std::expected<bool, control_plane::CallFailure>;
[[nodiscard]] BesideAnswer beside_answer(const control_plane::Done& done);
[[nodiscard]] control_plane::Done done_of(const BesideAnswer& answer);

// A request of a run sent on a thread of its own, beside the pump: its answer is stored for the
// pump's thread to take, and then the bell rings. The thread is joined when the request goes; one
// still out then has the run's window shut first (every request of the run ends at once), so no
// thread of a run outlives it.
class BesideRequest {
 public:
  // Starts `call` on its thread; nothing when no thread can be started.
  [[nodiscard]] static std::shared_ptr<BesideRequest> start(
      std::function<BesideAnswer()> call, std::shared_ptr<AnswerBell> bell,
      std::shared_ptr<control_plane::RequestWindow> window);
  ~BesideRequest();
  BesideRequest(const BesideRequest&) = delete;
  BesideRequest& operator=(const BesideRequest&) = delete;

  // The answer, once it has come within `wait` (for as long as it takes without one).
  [[nodiscard]] std::optional<BesideAnswer> take(std::optional<std::chrono::nanoseconds> wait);
  // The thread has done all it does (rung the bell too): joining it does not wait.
  [[nodiscard]] bool done() const;

 private:
  struct Slot {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<BesideAnswer> answer;
    bool ended = false;  // the call has returned
    bool done = false;   // and the bell has rung
  };
  explicit BesideRequest(std::shared_ptr<control_plane::RequestWindow> window)
      : window_(std::move(window)) {}

  std::shared_ptr<control_plane::RequestWindow> window_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  std::thread thread_;
};

struct MessageOutbox {
  // Messages not yet sent, oldest first: those read back from the spill, those still in it, then
  // those in memory, to which new messages are added.
  MessageBatch head;
  MessageSpill spill;
  MessageBatch queued;
  // The most bytes `queued` keeps before the older of its messages go to the spill.
  std::size_t memory_bound = kMessagesHeldInMemory;
  // Messages went to the spill since the outbox was last empty.
  bool spilled = false;
  // The batch sent and not yet accepted; while it exists nothing else is sent. A request beside
  // the pump shares it, so that it may outlive the outbox.
  std::shared_ptr<const MessageBatch> in_flight;
  // What a batch cut to the platform's body limit left after the part in flight, oldest first:
  // each part goes whole before anything else that waits (and is cut again if refused again).
  std::deque<MessageBatch> cut_parts;
  // The most body bytes of a batch: lowered to half a batch the platform refused as too large,
  // so that later batches are cut before they go.
  std::size_t body_bound = kMaxBatchBodyBytes;
  // The batch in flight was cut after a refusal and goes at once.
  bool resend_at_once = false;
  // Even a message cut to the floor was refused as too large: the transcript waiting then was
  // dropped, and what the platform refuses as too large from now on is dropped too.
  bool too_large = false;
  // Grows by one with each accepted batch only.
  std::uint64_t batch_sequence = 1;
  Instant last_flush{};
  // The request of the batch in flight while it runs beside the pump (see flush_messages).
  std::shared_ptr<BesideRequest> sending;
  // Requests whose answers were taken, their threads perhaps still ringing the bell: joined once
  // done, or when the outbox goes.
  std::vector<std::shared_ptr<BesideRequest>> answered;
  std::shared_ptr<AnswerBell> bell = std::make_shared<AnswerBell>();
  // What ends the requests beside the pump: at the end of the run's last window, or at once
  // when the outbox goes with one still out.
  std::shared_ptr<control_plane::RequestWindow> window =
      std::make_shared<control_plane::RequestWindow>();
  // The client of requests beside the pump, which owns its exchange and watches the window (made
  // at the first of them).
  std::shared_ptr<const control_plane::ControlPlaneClient> request_client;

  [[nodiscard]] static MessageOutbox starting_at(Instant start);
  // Messages not yet sent.
  [[nodiscard]] std::size_t waiting() const;
  // Nothing waiting and nothing in flight.
  [[nodiscard]] bool empty() const { return waiting() == 0 && !in_flight; }
};

// Keeps a request whose answer was taken until its thread is done (see MessageOutbox::answered).
void retire_request(MessageOutbox& outbox, std::shared_ptr<BesideRequest> request);

// The outbox's client of requests beside the pump, made at the first of them over the target's
// client, watching the outbox's window.
[[nodiscard]] std::shared_ptr<const control_plane::ControlPlaneClient> beside_client(
    const ReportTarget& target, MessageOutbox& outbox);

// Whether the flush step sends a request now: a batch in flight is tried again 400 ms after the
// last try; eight waiting messages go at once; fewer go 400 ms after the last flush, or at once
// when the turn's terminal result was decided in this pass. Nothing waiting, nothing sent. A batch
// cut after a refusal as too large goes at once.
[[nodiscard]] bool message_flush_due(const MessageOutbox& outbox, Instant now,
                                     bool terminal_decided_this_pass);

// The most bytes a message adds to a request's body, as the control plane client writes it (its
// content within the platform's limit).
[[nodiscard]] std::size_t message_body_bytes(const control_plane::ExecutionMessage& message);

// The bytes of memory a message, or a list of them, holds, about.
[[nodiscard]] std::size_t held_bytes(const control_plane::ExecutionMessage& message);
[[nodiscard]] std::size_t held_bytes(const MessageBatch& messages);
// Keeps the memory of the waiting messages within the outbox's bound: past it, all of them but
// the newest (which text may still join) go to the spill, unless it cannot take them.
void bound_waiting_messages(MessageOutbox& outbox);
// The next batch of the outbox: the first part of a batch cut earlier, else from what the spill
// gave back while any of it waits, else from memory; cut to the outbox's body bound (its other
// parts go next).
[[nodiscard]] MessageBatch take_outbox_batch(MessageOutbox& outbox);

// The oldest queued messages that form the next batch, within kMaxBatchMessages and
// kMaxBatchBodyBytes, except that a final response always opens a batch, so the messages before it
// go first. Queued text is masked already, and held text waits in the turn's streams, so a batch
// may end anywhere. A content over kTextLimit characters goes as parts of its kind and tool, cut
// as text is (`first_content_part`: no mask split, no part blank); its rest stays first in the
// queue.
[[nodiscard]] MessageBatch take_next_batch(MessageBatch& queued);

// How a flush step meets the requests it sends.
struct FlushPace {
  // The request runs beside the caller, which never waits for it: the step after its answer has
  // come takes it, and the outbox's bell rings once it has (after it is stored). The request owns
  // what it reads; an outbox that goes while it is out ends it and joins its thread.
  bool beside = false;
  // No step waits for an answer past this instant, nor gives a request a time-out that passes
  // it; a request still out then stays out (its batch counted as not sent) until the outbox's
  // window ends it.
  std::optional<Instant> until;
  // The turn whose streams may still hold back the last words of the text queued last: they join
  // it before a batch is formed (or it waits for them), so that a batch never parts a word.
  TurnText* turn = nullptr;
};

// The flush step of one pass. A refusal of the reply's evaluation or of the messages' shape
// puts one ERROR message in place of the batch, sets the terminal result and asks for the agent
// to be cancelled; a refusal as too large (413) cuts the batch in two, or a lone message's
// content, and sends the first part again under the same sequence, until a message cut to the
// floor is refused, which fails the run as a shape refusal does; a final refusal releases the
// attempt; anything else is retried. `deadline` (seconds since 1970) bounds a request that
// carries the final response.
[[nodiscard]] StepVerdict flush_messages(const ReportTarget& target, MessageOutbox& outbox,
                                         std::optional<TerminalResult>& terminal,
                                         bool terminal_decided_this_pass,
                                         std::optional<std::uint64_t> deadline, Instant now,
                                         const FlushPace& pace = {});

}  // namespace dravon::execution_loop
