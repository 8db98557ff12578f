/*
 * Checks how an agent's version is learned: first the parsing of output held in plain strings,
 * then probes of real child processes, then the flights and permits those probes share. Tests with
 * a child install a fake agent whose scenario scripts its steps, pair its path with a digest of
 * its current bytes, and call probe_version or detect_executable. The probe cache and the limiter
 * are shared between callers, so several tests end by checking that no flight or permit is left
 * behind. The concurrent tests hold their children at a gate file, poll the shared counters under
 * their mutexes until the wanted state is reached, and then create the gate.
 */
#include "providers/version_probe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "providers/printers.hpp"
#include "providers/trust.hpp"
#include "testing/fake_agent.hpp"
#include "testing/patience.hpp"
#include "testing/process_checks.hpp"

namespace dravon::providers::adapter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// VersionProbeKey values and scenarios spell out the same argument by hand, so a change here must
// be made there too.
constexpr std::string_view kVersionArgs[] = {"--version"};

// Builds a scenario with a single run, tied to the argument list --version; the steps are what the
// fake agent does in that run.
std::string version_scenario(const json::Json& steps) {
  return json::Json{{"runs", {{{"args", {"--version"}}, {"steps", steps}}}}}.dump();
}

// The digest is taken from the file as it is at this moment, so call this after the agent is
// installed. An edit made later leaves the returned value describing the old bytes, which
// ChangedExecutableIsNotStarted relies on.
DetectedExecutable detected(const testing::FakeAgentDir& dir, const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return DetectedExecutable{path, dir.root(), dir.root(), *stream_digest(fd.get())};
}

std::optional<std::string> probe(const testing::FakeAgentDir& dir, const fs::path& path) {
  return probe_version(detected(dir, path), kVersionArgs, ProbeClock::now() + kDetectionWait);
}

TEST(VersionOutput, LineRules) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> version;
  };
  // Blank lines are skipped and the chosen line is trimmed, including its carriage return. The
  // length limit counts bytes: 256 pass, while 257 give no version at all instead of a shortened
  // one. A control character or invalid UTF-8 also refuses the line, but a secret is masked and
  // the rest kept.
  const Case cases[] = {
      {"first line with text", "\n   \n  1.0.3 (build 7)\r\nmore\n", "1.0.3 (build 7)"},
      {"256-byte line", std::string(256, 'v'), std::string(256, 'v')},
      {"257-byte line", std::string(257, 'v'), std::nullopt},
      {"tab inside", "1.0\tbeta", std::nullopt},
      {"not UTF-8", "1.0 \xFF", std::nullopt},
      {"only blanks", " \n\t\n", std::nullopt},
      {"redacted", "cli token=abc", "cli token=[已脱敏]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(version_from_output(c.output), c.version);
  }
  // A trailing slash does not make a second entry of the same directory. A colon separates PATH
  // entries, so a directory containing one cannot be expressed and the result is empty.
  EXPECT_EQ(minimal_path("/a/bin", "/a/bin/"), "/a/bin:/usr/bin:/bin");
  EXPECT_EQ(minimal_path("/a/bin", "/b"), "/a/bin:/b:/usr/bin:/bin");
  EXPECT_EQ(minimal_path("/a:b", "/b"), "");
}

TEST(VersionProbe, ProbeRulesWithARealChild) {
  testing::FakeAgentDir dir;
  struct Case {
    const char* name;
    json::Json steps;
    std::optional<std::string> version;
  };
  // The size limit covers the whole output, not just the version line: "9.9\n" is 4 bytes, so a
  // filler of 4092 reaches exactly 4096 and 4093 goes one over. A good first line does not help
  // when the child exits with 1 or dies by a signal.
  const Case cases[] = {
      {"version line", {{{"stdout", "\n  codex-cli 1.2.3\r\n"}}}, "codex-cli 1.2.3"},
      {"4096 bytes", {{{"stdout", "9.9\n"}}, {{"stdout_filler", 4092}}}, "9.9"},
      {"4097 bytes", {{{"stdout", "9.9\n"}}, {{"stdout_filler", 4093}}}, std::nullopt},
      {"exit 1", {{{"stdout", "1.0\n"}}, {{"exit", 1}}}, std::nullopt},
      {"killed", {{{"stdout", "1.0\n"}}, {{"kill_self", "KILL"}}}, std::nullopt},
      {"no output", json::Json::array(), std::nullopt},
  };
  // Gives each case an agent file of its own, codex0, codex1 and so on, so that no case runs
  // another's scenario.
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path agent =
        dir.install("codex" + std::to_string(index++), version_scenario(c.steps));
    EXPECT_EQ(probe(dir, agent), c.version);
  }
}

TEST(VersionProbe, SeesOnlyPath) {
  testing::FakeAgentDir dir;
  const fs::path agent =
      dir.install("codex", version_scenario({{{"dump", true}}, {{"stdout", "1"}}}));
  ASSERT_EQ(probe(dir, agent), "1");
  const auto dump = json::parse(testing::FakeAgentDir::dump(agent));
  ASSERT_TRUE(dump);
  // The whole environment is compared, so a variable inherited from the test process would fail
  // here. The root is both search directory and trusted root in detected(), yet is listed once.
  EXPECT_EQ((*dump)["env"], json::Json::array({"PATH=" + dir.root().string() + ":/usr/bin:/bin"}));
  EXPECT_EQ((*dump)["argv"], json::Json::array({agent.string(), "--version"}));
}

TEST(VersionProbe, HangingProbeIsEndedAtItsDeadline) {
  testing::FakeAgentDir dir;
  const fs::path agent = dir.install("codex", version_scenario({{{"sleep_ms", 600000}}}));
  // A busy machine may not even start the agent before a short deadline: the deadline doubles
  // until the agent was seen to start, so that its end is shown too.
  for (std::chrono::milliseconds limit = 1s;; limit *= 2) {
    SCOPED_TRACE(limit.count());
    // Read before the call and used to form the deadline, so a probe that waits its deadline out
    // cannot measure less than the limit.
    const auto started = ProbeClock::now();
    EXPECT_EQ(probe_version(detected(dir, agent), kVersionArgs, started + limit), std::nullopt);
    const auto elapsed = ProbeClock::now() - started;
    EXPECT_GE(elapsed, limit);
    // Ended by the deadline, not by the agent's own end ten minutes on.
    EXPECT_LT(elapsed, limit + testing::kPatience);
    const auto pids = testing::FakeAgentDir::starts(agent);
    // With no start recorded, the next round doubles the limit, 1 s, 2 s, 4 s, until it reaches
    // kPatience; after that the assertion below fails instead of looping on.
    if (pids.empty() && limit < testing::kPatience) continue;
    ASSERT_EQ(pids.size(), 1u);
    // Polled, because the process may take a moment to disappear after the probe has returned.
    EXPECT_TRUE(testing::eventually([&] { return testing::process_is_dead(std::stoi(pids[0])); }));
    return;
  }
}

// A node-based agent starts its runtime before it prints its version.
TEST(VersionProbe, ASlowStartingAgentIsDetected) {
  testing::FakeAgentDir dir;
  const fs::path agent =
      dir.install("pi", version_scenario({{{"sleep_ms", 2500}}, {{"stdout", "0.73.1\n"}}}));
  DetectionContext context;
  context.executables["pi"] = detected(dir, agent);
  // No deadline is passed in, so the 2.5 s sleep has to fit within the time detect_executable
  // itself allows a probe.
  const Detection pi = detect_executable(ProviderKind::kPi, "pi", kVersionArgs, context);
  EXPECT_TRUE(pi.available);
  EXPECT_EQ(pi.version, "0.73.1");
}

TEST(VersionProbe, ChangedExecutableIsNotStarted) {
  testing::FakeAgentDir dir;
  const fs::path agent = dir.install("codex", version_scenario({{{"stdout", "1.0"}}}));
  // Must come before the two writes below: the appended byte then makes the file differ from the
  // recorded digest. The absence of recorded starts shows that the refusal comes before any child
  // is launched, not from its output.
  DetectedExecutable executable = detected(dir, agent);
  std::ofstream(agent.string() + ".scenario") << "{}";
  std::ofstream(agent, std::ios::app) << "x";
  EXPECT_EQ(probe_version(executable, kVersionArgs, ProbeClock::now() + 5s), std::nullopt);
  EXPECT_TRUE(testing::FakeAgentDir::starts(agent).empty());
}

TEST(VersionProbe, ConcurrentDetectionsOfOneKeyShareOneChild) {
  testing::FakeAgentDir dir;
  const fs::path gate = dir.root() / "gate";
  const fs::path agent = dir.install(
      "codex", version_scenario({{{"wait_for_file", gate.string()}}, {{"stdout", "2.0"}}}));
  const DetectedExecutable executable = detected(dir, agent);
  // Has to equal the key probe_version forms for this executable, field by field, or the lookup
  // below never finds the flight.
  const VersionProbeKey key{executable.canonical_path,
                            executable.search_directory,
                            executable.trusted_root,
                            executable.snapshot_digest,
                            {"--version"}};
  // Declared after the executable its tasks refer to. Futures from std::async block in their
  // destructor, so if an assertion returns early the tasks finish before the executable is
  // destroyed.
  std::vector<std::future<std::optional<std::string>>> detections;
  for (int i = 0; i < 10; ++i) {
    detections.push_back(std::async(std::launch::async, [&] {
      return probe_version(executable, kVersionArgs, ProbeClock::now() + kDetectionWait);
    }));
  }
  // Every detection has joined the one flight before the probe may answer.
  ASSERT_TRUE(testing::eventually([&] {
    VersionProbeCache& cache = version_probe_cache();
    // The cache mutex is taken before the flight's mutex, and holding it keeps the flight in the
    // map while its counter is read.
    std::lock_guard lock(cache.mutex);
    const auto it = cache.flights.find(key);
    if (it == cache.flights.end()) return false;
    std::lock_guard flight_lock(it->second->mutex);
    // Of the ten detections one owns the flight and runs the child, which leaves nine waiters.
    return it->second->waiters == 9;
  }));
  std::ofstream(gate) << "open";
  for (auto& detection : detections) EXPECT_EQ(detection.get(), "2.0");
  EXPECT_EQ(testing::FakeAgentDir::starts(agent).size(), 1u);
  std::lock_guard lock(version_probe_cache().mutex);
  EXPECT_TRUE(version_probe_cache().flights.empty());
}

TEST(VersionProbe, AtMostFourChildrenAtOnce) {
  testing::FakeAgentDir dir;
  const fs::path gate = dir.root() / "gate";
  // Filled completely before the first task starts, since the tasks keep references to elements
  // and a later push_back could move them. The five paths differ, so the detections form five
  // flights and cannot share a child.
  std::vector<DetectedExecutable> executables;
  for (int i = 0; i < 5; ++i) {
    const fs::path agent = dir.install(
        "agent" + std::to_string(i),
        version_scenario({{{"wait_for_file", gate.string()}}, {{"stdout", std::to_string(i)}}}));
    executables.push_back(detected(dir, agent));
  }
  const auto started = [&] {
    std::size_t count = 0;
    for (const auto& e : executables)
      count += testing::FakeAgentDir::starts(e.canonical_path).size();
    return count;
  };
  std::vector<std::future<std::optional<std::string>>> detections;
  for (const auto& executable : executables) {
    detections.push_back(std::async(std::launch::async, [&executable] {
      return probe_version(executable, kVersionArgs, ProbeClock::now() + kDetectionWait);
    }));
  }
  // Four children run and the fifth detection waits for a permit, not for a child.
  ASSERT_TRUE(testing::eventually([&] {
    VersionProbeLimiter& limiter = version_probe_limiter();
    std::lock_guard lock(limiter.mutex);
    // All three are needed: four starts alone would also hold before the fifth detection has
    // reached the limiter.
    return started() == 4 && limiter.waiting == 1 && limiter.free == 0;
  }));
  EXPECT_EQ(started(), 4u);
  std::ofstream(gate) << "open";
  for (std::size_t i = 0; i < detections.size(); ++i) {
    // Each agent prints its own index, so an answer handed to the wrong detection would show.
    EXPECT_EQ(detections[i].get(), std::to_string(i));
  }
  EXPECT_EQ(started(), 5u);
  std::lock_guard lock(version_probe_limiter().mutex);
  EXPECT_EQ(version_probe_limiter().free, kProbePermits);
}

TEST(VersionProbe, WaitersOfAnOwnerDroppedUnpublishedReturnAtOnce) {
  // The path need not exist, because joining and awaiting a flight start no process. The first
  // join of a key receives the owner and the second receives the flight to wait on.
  const VersionProbeKey key{"/x/agent", "/x", "/x", std::string(64, 'a'), {"--version"}};
  ProbeTicket owner = join_version_probe(key);
  ASSERT_TRUE(owner.owner);
  ProbeTicket waiter = join_version_probe(key);
  ASSERT_TRUE(waiter.flight);
  auto result = std::async(std::launch::async, [&] {
    return await_version_probe(*waiter.flight, ProbeClock::now() + 60s);
  });
  // The owner is dropped only once the waiter is counted; otherwise the test could pass without
  // waking anyone who was already blocked.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(waiter.flight->mutex);
    return waiter.flight->waiters == 1;
  }));
  owner.owner.reset();
  // Ten seconds is well under the waiter's own 60 s deadline, so being ready by then means the
  // drop woke it, not its timeout.
  EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), std::nullopt);
  std::lock_guard lock(version_probe_cache().mutex);
  EXPECT_TRUE(version_probe_cache().flights.empty());
}

TEST(VersionProbe, SixtyFourFlightsMakeANewKeyGiveUpAtOnce) {
  // Holding the tickets keeps the 64 flights alive; an owner released inside the loop would end
  // its flight and the limit would not be reached.
  std::vector<ProbeTicket> owners;
  for (int i = 0; i < 64; ++i) {
    owners.push_back(join_version_probe({"/x/a" + std::to_string(i), "/x", "/x", "d", {}}));
    ASSERT_TRUE(owners.back().owner);
  }
  const ProbeTicket refused = join_version_probe({"/x/new", "/x", "/x", "d", {}});
  EXPECT_FALSE(refused.owner);
  EXPECT_FALSE(refused.flight);
  // A known key still joins its flight.
  EXPECT_TRUE(join_version_probe({"/x/a1", "/x", "/x", "d", {}}).flight);
}

TEST(Detection, KnownVersionOrProbe) {
  testing::FakeAgentDir dir;
  const fs::path agent = dir.install("codex", version_scenario({{{"stdout", "codex 0.9"}}}));
  DetectionContext context;
  context.executables["codex"] = detected(dir, agent);
  const Detection probed = detect_executable(ProviderKind::kCodex, "codex", kVersionArgs, context);
  EXPECT_TRUE(probed.available);
  EXPECT_EQ(probed.version, "codex 0.9");
  EXPECT_EQ(probed.path, agent);
  EXPECT_EQ(probed.snapshot_digest, context.executables["codex"].snapshot_digest);

  // An inventory version is used as it is, without a child.
  context.known_versions["CODEX"] = std::string(300, 'v') + "\t";
  // The known version is found under the upper-case name although the executable is "codex". At
  // 301 bytes with a tab it would fail the probe's line rules, and the start count stays at 1 from
  // the first detection.
  const Detection known = detect_executable(ProviderKind::kCodex, "codex", kVersionArgs, context);
  EXPECT_EQ(known.version, std::string(300, 'v') + "\t");
  EXPECT_EQ(testing::FakeAgentDir::starts(agent).size(), 1u);

  // An executable absent from the context is reported under the requested name without a path, and
  // looking it up does not add it to the discovered names.
  const Detection missing =
      detect_executable(ProviderKind::kGemini, "gemini", kVersionArgs, context);
  EXPECT_FALSE(missing.available);
  EXPECT_FALSE(missing.path);
  EXPECT_EQ(missing.executable, "gemini");
  EXPECT_EQ(context.discovered_names(), std::vector<std::string>{"codex"});
}

// Every version the inventory offers passes as it is, only masked: a probe would refuse the long
// one and those with control characters, but detection takes the inventory's unchanged.
TEST(Detection, VerifiedVersions) {
  const auto passed = verified_versions({{" claude_code ", "  2.0.1  "},
                                         {"codex-1", "1"},
                                         {"KIMI", "v token=abc"},
                                         {"GEMINI", std::string(257, 'v')},
                                         {"CODEX", "\x1b[32m0.5.0\x1b[0m\t(cli)"},
                                         {"PI", " \t "}});
  // Names are trimmed and upper-cased, versions are trimmed at both ends, and input order is kept.
  // Two entries drop out: "codex-1", whose name is not accepted, and PI, whose version is blank
  // after trimming.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"CLAUDE_CODE", "2.0.1"},
      {"KIMI", "v token=[已脱敏]"},
      {"GEMINI", std::string(257, 'v')},
      {"CODEX", "\x1b[32m0.5.0\x1b[0m\t(cli)"}};
  EXPECT_EQ(passed, expected);
}

}  // namespace
}  // namespace dravon::providers::adapter
