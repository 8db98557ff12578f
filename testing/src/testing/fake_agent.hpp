#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/scratch_dir.hpp"

namespace dravon::testing {

// A private 0755 directory of fake agents: copies of the fake_agent program under agents' names,
// each with its scenario file beside it (see testing/fakes/fake_agent.cpp).
class FakeAgentDir {
 public:
  FakeAgentDir();
  FakeAgentDir(const FakeAgentDir&) = delete;
  FakeAgentDir& operator=(const FakeAgentDir&) = delete;

  // Canonical path of the directory.
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

  // Copies the fake agent to root/name (mode 0755) with `scenario` (JSON text) beside it.
  std::filesystem::path install(std::string_view name, std::string_view scenario) const;
  // Copies it to root/relative, creating directories (0755) on the way.
  std::filesystem::path install_at(const std::filesystem::path& relative,
                                   std::string_view scenario) const;

  // Lines the agent logged: "<agent>.stdin", "<agent>.starts".
  [[nodiscard]] static std::vector<std::string> stdin_lines(const std::filesystem::path& agent);
  [[nodiscard]] static std::vector<std::string> starts(const std::filesystem::path& agent);
  // The "<agent>.dump" text, empty when none was written.
  [[nodiscard]] static std::string dump(const std::filesystem::path& agent);

 private:
  test::TempDir dir_;
  std::filesystem::path root_;
};

}  // namespace dravon::testing
