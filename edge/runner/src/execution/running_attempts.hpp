#pragma once

// The attempts this runner runs now. A claim answer may name one of them again (a platform that
// answers twice, a request it acted on twice): its run goes on, and nothing starts for the answer,
// since two runs of one attempt would share its workspace and send its reports and usage twice.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace dravon::execution_loop {

// An attempt's place among those running, held from before its start is confirmed until its end
// is settled, its workspace included; given up when destroyed.
class RunningAttempt {
 public:
  RunningAttempt(RunningAttempt&& other) noexcept;
  RunningAttempt& operator=(RunningAttempt&&) = delete;
  RunningAttempt(const RunningAttempt&) = delete;
  RunningAttempt& operator=(const RunningAttempt&) = delete;
  ~RunningAttempt();

  // The attempt's place; when a run of it holds one already, whatever its fence, the fencing token
  // of that run. Thread-safe, one list for the whole process.
  [[nodiscard]] static std::expected<RunningAttempt, std::uint64_t> enter(
      std::string_view attempt_id, std::uint64_t fencing_token);

 private:
  explicit RunningAttempt(std::string attempt_id) : attempt_id_(std::move(attempt_id)) {}

  std::string attempt_id_;
  bool held_ = true;
};

}  // namespace dravon::execution_loop
