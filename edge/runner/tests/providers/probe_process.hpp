#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testing/fake_programs.hpp"
#include "testing/process_harness.hpp"

// The provider_probe program run as a process, and its JSON lines.
namespace dravon::providers::probe_process {

inline testing::ProcessResult probe(std::vector<std::string> args, std::string stdin_text) {
  testing::ProcessRequest request;
  request.executable = testing::fake_program_path("provider_probe");
  request.args = std::move(args);
  request.stdin_text = std::move(stdin_text);
  return testing::run_process(request);
}

// One value per line; a line that is not JSON fails the test and stands as null.
inline std::vector<json::Json> json_lines(const std::string& text) {
  std::vector<json::Json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed) << line;
    lines.push_back(parsed.value_or(json::Json()));
  }
  return lines;
}

}  // namespace dravon::providers::probe_process
