// Reading a 10 MiB answer into contract records, against a plain nlohmann::json::parse of the
// same text measured in the same run. The figure that matters is the ratio of the two means
// (records / parse), which must stay at or below 2.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "contracts/generated/runner_device_records.hpp"
#include "contracts/generated/user_workspace_records.hpp"

namespace {

constexpr std::size_t kTarget = 10 * 1024 * 1024;

// A membership list of about 10 MiB: texts, integers, optional members and a nested record.
std::string memberships_answer() {
  std::string text =
      R"({"canCreateFirstWorkspace":false,"current":{"workspaceId":"w","version":1},)"
      R"("recent":[],"licensedModules":["kb","runner"],"memberships":[)";
  for (std::size_t i = 0; text.size() < kTarget; ++i) {
    if (i > 0) text += ',';
    const std::string n = std::to_string(i);
    text += R"({"id":"0190a1b2-c3d4-7e5f-ab01-)" + std::string(12 - n.size(), '0') + n +
            R"(","workspaceId":"0190a1b2-c3d4-7e5f-ab01-23456789abcd","role":"MEMBER",)"
            R"("workspaceVersion":)" +
            n + R"(,"version":)" + n + "}";
  }
  return text + "]}";
}

// A heartbeat acknowledgement of about 10 MiB: escaped and non-ASCII texts, generic values.
std::string heartbeat_answer() {
  std::string text = R"({"acceptedAt":"2026-01-01T00:00:00Z","credentialGeneration":3,)"
                     R"("enabledProfiles":[{"name":"默认","limits":{"cpu":2.5,"memory":4096}}],)"
                     R"("localSkillRequests":[)";
  for (std::size_t i = 0; text.size() < kTarget; ++i) {
    if (i > 0) text += ',';
    text += R"({"id":"req-)" + std::to_string(i) +
            R"(","kind":"IMPORT","protocolFamily":"CLAUDE_CODE","skillKey":"技能\n\"quoted\" )"
            R"(\u00e9t\u00e9 path/to/skill-)" +
            std::to_string(i) + R"("})";
  }
  return text + "]}";
}

template <class R>
void read_records(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto record = dravon_contracts_client::deserialize<R>(text);
    if (!record) {
      state.SkipWithError(record.error().description().c_str());
      return;
    }
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void plain_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

const std::string& memberships() {
  static const std::string text = memberships_answer();
  return text;
}
const std::string& heartbeat() {
  static const std::string text = heartbeat_answer();
  return text;
}

void BM_MembershipsParse(benchmark::State& s) { plain_parse(s, memberships()); }
void BM_MembershipsRecords(benchmark::State& s) {
  read_records<dravon_contracts_client::WorkspaceMemberships>(s, memberships());
}
void BM_HeartbeatParse(benchmark::State& s) { plain_parse(s, heartbeat()); }
void BM_HeartbeatRecords(benchmark::State& s) {
  read_records<dravon_contracts_client::RunnerHeartbeatAck>(s, heartbeat());
}

BENCHMARK(BM_MembershipsParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MembershipsRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeartbeatParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeartbeatRecords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
