#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "testing/process_harness.hpp"

// Runs the built program with a descriptor of the test's choosing as its standard input (a
// socket, or a pipe the test keeps open), for the hidden modes that read from it.
namespace dravon::bridges_test {

struct StdinSpawn {
  std::vector<std::string> args;  // without argv[0]
  int stdin_fd = -1;              // becomes descriptor 0 of the child
  bool close_stdout = false;      // the child starts with descriptor 1 closed
  std::chrono::milliseconds timeout{testing::kPatience};
};

[[nodiscard]] testing::ProcessResult run_dravon(const StdinSpawn& spawn);

}  // namespace dravon::bridges_test
