#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// Channels between threads: bounded (a sender waits while it is full), unbounded, and one-slot
// (a bounded channel of one). Any number of senders, one receiver. Once every sender is gone the
// receiver drains what is queued and then learns the channel is closed; once the receiver is gone
// every send fails at once, a sender blocked on a full channel included.
namespace dravon::channel {

enum class RecvError {
  kEmpty,         // nothing queued now (try_recv)
  kTimeout,       // nothing arrived before the deadline
  kDisconnected,  // every sender is gone and nothing is left
};

namespace detail {

template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  // Spent values the receiver handed back for the senders to reuse (their storage), at most as
  // many as a bounded channel holds; an unbounded channel keeps none.
  std::vector<T> spares;
  std::optional<std::size_t> capacity;  // none: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  // Connected to nothing: every send fails.
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  ~Sender() { release(); }
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }

  // Queues the value, waiting while a bounded channel is full. The value comes back when the
  // receiver is gone (before or while waiting).
  [[nodiscard]] std::expected<void, T> send(T value) {
    if (!state_) return std::unexpected(std::move(value));
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(lock, [&] {
      return !state_->receiver_alive || !state_->capacity ||
             state_->queue.size() < *state_->capacity;
    });
    if (!state_->receiver_alive) return std::unexpected(std::move(value));
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->readable.notify_one();
    return {};
  }

  // Waits at most `limit` for room in a bounded channel; true when a send would not wait.
  template <class Rep, class Period>
  [[nodiscard]] bool wait_writable_for(std::chrono::duration<Rep, Period> limit) {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return state_->writable.wait_for(lock, limit, [&] {
      return !state_->receiver_alive || !state_->capacity ||
             state_->queue.size() < *state_->capacity;
    });
  }

  // A value the receiver handed back, or a new one.
  [[nodiscard]] T reused() {
    if (!state_) return T{};
    std::lock_guard lock(state_->mutex);
    if (state_->spares.empty()) return T{};
    T value = std::move(state_->spares.back());
    state_->spares.pop_back();
    return value;
  }

  // Whether the receiver still exists.
  [[nodiscard]] bool connected() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  void release() {
    if (!state_) return;
    std::vector<T> spares;  // no sender is left to reuse them
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) spares.swap(state_->spares);
    }
    state_->readable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  ~Receiver() { release(); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }

  // The next value without waiting.
  [[nodiscard]] std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(state_->mutex);
    return take(lock, RecvError::kEmpty);
  }

  // The values queued now, at most `limit` of them, in order: taken together, so senders held by
  // a full channel are woken once for all the room made.
  [[nodiscard]] std::vector<T> try_recv_up_to(std::size_t limit) {
    std::vector<T> values;
    std::unique_lock lock(state_->mutex);
    while (values.size() < limit && !state_->queue.empty()) {
      values.push_back(std::move(state_->queue.front()));
      state_->queue.pop_front();
    }
    lock.unlock();
    if (!values.empty()) state_->writable.notify_all();
    return values;
  }

  // Hands spent values back for the senders to reuse, as many as the channel's capacity allows
  // with those already handed back; the rest are dropped (outside the lock), as are all of them
  // once no sender is left.
  void give_back(std::vector<T> values) {
    std::lock_guard lock(state_->mutex);
    if (!state_->capacity || state_->senders == 0) return;
    for (T& value : values) {
      if (state_->spares.size() >= *state_->capacity) break;
      state_->spares.push_back(std::move(value));
    }
  }

  // How many values wait now.
  [[nodiscard]] std::size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // Waits for the next value; kDisconnected once every sender is gone and the queue is empty.
  [[nodiscard]] std::expected<T, RecvError> recv() {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return ready(); });
    return take(lock, RecvError::kDisconnected);
  }

  // Waits at most until `deadline`.
  template <class Clock, class Duration>
  [[nodiscard]] std::expected<T, RecvError> recv_until(
      std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait_until(lock, deadline, [&] { return ready(); });
    return take(lock, RecvError::kTimeout);
  }

 private:
  bool ready() const { return !state_->queue.empty() || state_->senders == 0; }

  std::expected<T, RecvError> take(std::unique_lock<std::mutex>& lock, RecvError when_empty) {
    if (state_->queue.empty()) {
      return std::unexpected(state_->senders == 0 ? RecvError::kDisconnected : when_empty);
    }
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->writable.notify_one();
    return value;
  }

  void release() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    std::vector<T> spares;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      spares.swap(state_->spares);
    }
    state_->writable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>();
  state->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// Room for exactly one value: a reply slot.
template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> one_slot() {
  return bounded<T>(1);
}

}  // namespace dravon::channel
