#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "providers/agents/event_printers.hpp"
#include "providers/launch_fixture.hpp"
#include "providers/printers.hpp"
#include "providers/shared_adapter.hpp"
#include "testing/fake_agent.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/process_checks.hpp"
#include "testing/scratch_dir.hpp"

// Runs of the provider table's own records against a fake agent installed under the record's
// executable name, in a scratch workspace.
namespace dravon::providers::adapter::agent_run {

using launch_fixture::kExecution;

class AgentRunTest : public test::ScratchDirTest {
 protected:
  void SetUp() override {
    test::ScratchDirTest::SetUp();
    std::filesystem::create_directory(root_ / "ws");
    ::chmod((root_ / "ws").c_str(), 0755);
  }

  static const SharedAdapter& table_record(ProviderKind kind) {
    for (const SharedAdapter& record : providers::provider_records()) {
      if (record.kind == kind) return record;
    }
    std::abort();
  }

  // Installs the fake agent for `kind` playing `steps` (a JSON array), without the records of
  // an earlier run.
  void install(ProviderKind kind, const json::Json& steps) {
    agent_ = agents_.install(table_record(kind).executable, json::Json{{"steps", steps}}.dump());
    for (const char* record : {".dump", ".stat", ".stdin_bytes"}) {
      std::filesystem::remove(agent_.string() + record);
    }
  }

  // The sizes the agent's "stat_after" steps saw, or "missing".
  [[nodiscard]] std::vector<std::string> agent_stats() const {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(agent_.string() + ".stat"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  [[nodiscard]] StartRequest start_request(ProviderKind kind, std::string prompt,
                                           std::string_view model = "m1") const {
    auto config = ProviderConfig::create(model, std::nullopt);
    EXPECT_TRUE(config);
    auto request = StartRequest::create(kExecution, std::move(prompt), std::move(*config),
                                        detection(kind), workspace());
    EXPECT_TRUE(request) << request.error().text();
    return std::move(*request);
  }

  [[nodiscard]] ResumeRequest resume_request(ProviderKind kind, std::string session_id,
                                             std::optional<std::string> prompt,
                                             std::string_view model = "m1") const {
    auto config = ProviderConfig::create(model, std::nullopt);
    EXPECT_TRUE(config);
    auto request = ResumeRequest::create(kExecution, std::move(session_id), std::move(*config),
                                         detection(kind), workspace());
    EXPECT_TRUE(request) << request.error().text();
    request->resume_prompt = std::move(prompt);
    return std::move(*request);
  }

  // Polls until the run is finished or `poll` fails, within the tests' patience.
  static std::expected<std::vector<ProviderEvent>, AdapterError> poll_to_end(
      const ProviderAdapter& adapter, RunningProvider& run) {
    using namespace std::chrono_literals;
    std::vector<ProviderEvent> all;
    const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    while (!run.terminal_emitted && std::chrono::steady_clock::now() < deadline) {
      auto events = adapter.poll(run);
      if (!events) return std::unexpected(std::move(events.error()));
      all.insert(all.end(), events->begin(), events->end());
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(run.terminal_emitted);
    return all;
  }

  // The agent's arguments after its own name, from its "dump" step.
  [[nodiscard]] std::vector<std::string> agent_arguments() const {
    EXPECT_TRUE(testing::eventually([&] { return !testing::FakeAgentDir::dump(agent_).empty(); }));
    const auto dump = json::parse(testing::FakeAgentDir::dump(agent_));
    if (!dump) return {};
    auto argv = (*dump)["argv"].get<std::vector<std::string>>();
    argv.erase(argv.begin());
    return argv;
  }

  // What the agent read on its standard input, from its "save_stdin" step.
  [[nodiscard]] std::string agent_stdin() const {
    const std::filesystem::path file = agent_.string() + ".stdin_bytes";
    EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(file); }));
    return testing::read_file(file);
  }

  [[nodiscard]] std::filesystem::path session_file() const {
    return root_ / "ws" / session_log_file_name(kExecution);
  }

  [[nodiscard]] sandbox::PreparedWorkspace workspace() const {
    return launch_fixture::workspace(root_, root_ / "ws", kExecution);
  }

  [[nodiscard]] Detection detection(ProviderKind kind) const {
    return launch_fixture::detection(agent_, agents_.root(), kind);
  }

  testing::FakeAgentDir agents_;
  std::filesystem::path agent_;
};

}  // namespace dravon::providers::adapter::agent_run
