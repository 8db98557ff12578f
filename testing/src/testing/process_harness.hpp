#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "testing/patience.hpp"

// Runs a program to completion for a test: given argv, environment and stdin, it returns
// both output streams (read concurrently) and how the process ended, within a time bound.
namespace dravon::testing {

struct ProcessRequest {
  std::string executable;                        // path, not searched in PATH
  std::vector<std::string> args;                 // without argv[0], which is the executable
  std::vector<std::string> env;                  // "NAME=value" entries; empty means a clean one
  std::string stdin_text;                        // written, then stdin is closed
  std::string working_directory;                 // empty: the caller's
  std::chrono::milliseconds timeout{kPatience};  // then the whole process group is killed
};

struct ProcessResult {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = -1;   // the exit status, or -1 when ended by a signal
  int term_signal = 0;  // the signal that ended it, or 0
  bool timed_out = false;
  bool spawn_failed = false;  // the program could not be started at all
};

// The child leads its own process group, with every other descriptor closed on exec.
[[nodiscard]] ProcessResult run_process(const ProcessRequest& request);

}  // namespace dravon::testing
