#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"

namespace dravon::testing {

// A server run in a process forked from the test, which the test can hold stopped: connections
// made meanwhile wait in the server's listening queue, unaccepted, and the test can close its end
// of them before the server goes on and accepts them. Make it before the test starts any thread
// (only the forking thread lives on in the child).
class HeldServer {
 public:
  // The child runs `serve` with the write end of a pipe to the test and the read end of one from
  // it, and exits with what `serve` returns. It should end once `from_test` ends.
  explicit HeldServer(const std::function<int(int to_test, int from_test)>& serve);
  ~HeldServer();
  HeldServer(const HeldServer&) = delete;
  HeldServer& operator=(const HeldServer&) = delete;

  // The next line the child wrote, without its line feed; none once it ends or after kPatience.
  [[nodiscard]] std::optional<std::string> read_line();
  // Stops the child and waits until it is stopped.
  [[nodiscard]] bool hold();
  [[nodiscard]] bool go_on();
  // Ends `from_test` and reads the lines the child still writes until it ends: none unless it
  // exits with 0.
  [[nodiscard]] std::optional<std::vector<std::string>> finish();

 private:
  pid_t child_ = -1;
  UniqueFd to_child_;
  UniqueFd from_child_;
  std::string pending_;
};

}  // namespace dravon::testing
