// The adapter's poll and detection, against baselines measured in the same run:
//   adapter_poll_bench flood    an ACP agent writing 15 MiB/s of update lines for 10 s: processor
//                               time of the readers and poll against ParseState alone on the
//                               same bytes (target: at most 1.5 times)
//   adapter_poll_bench idle     one poll of a quiet run (target: at most 20 us a call)
//   adapter_poll_bench detect   20 concurrent detections over 5 slow executables: at most 5
//                               probes and never 5 at once (the wall time shows it); reports it
// Each reports its figures and exits 1 when the target is missed.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "providers/acp_trace.hpp"
#include "providers/agents/hermes.hpp"
#include "providers/shared_adapter.hpp"
#include "providers/trust.hpp"
#include "testing/fake_agent.hpp"
#include "testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace adapter = dravon::providers::adapter;
using dravon::json::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// RUSAGE_SELF sums user and system time over all threads of this process, so an adapter's reader
// threads count while a running agent, being a child process, does not. 1 s and 250,000 us come
// out as 1.25.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Fixes the second argument of decode_line, which leaves a function of the line alone, the shape
// the record's decode field takes.
std::expected<std::vector<adapter::ProviderEvent>, adapter::AdapterError> decode_acp(
    std::string_view line) {
  return dravon::providers::acp_trace::decode_line(line, "hermes_error");
}

std::vector<std::string> builder_args(std::string_view, std::string_view) { return {"acp"}; }

// Three requests, one to a line, whose order handshake_then mirrors. The id 3 of the prompt is the
// one bench_flood's closing answer carries, so the two must change together.
std::string acp_script(std::string_view, std::string_view) {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
         "\n"
         R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{}})"
         "\n"
         R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":"__DRAVON_SESSION_ID__"}})"
         "\n";
}

std::string acp_resume(std::string_view, std::string_view, std::string_view) { return {}; }

// Starts from the registered Hermes record, so what is not replaced here stays as registered, then
// swaps in the arguments, the input script and the decoders that suit the fake agent.
adapter::SharedAdapter acp_record() {
  adapter::SharedAdapter record;
  for (const adapter::SharedAdapter& r : dravon::providers::provider_records()) {
    if (r.kind == adapter::ProviderKind::kHermes) record = r;
  }
  record.start_args = builder_args;
  record.resume_args = builder_args;
  record.start_input = acp_script;
  record.resume_input = acp_resume;
  record.decode = {decode_acp, dravon::providers::hermes::decode_message};
  return record;
}

// One update line of about 2 KiB: 15 MiB/s of them stays under the parser's event rate.
std::string update_line() {
  // With 2000 bytes of text in each line, 15 MiB/s (15,728,640 bytes) comes to fewer than 7,865
  // lines a second. The newline is part of the string, so line.size() is the full size on the
  // pipe.
  const Json update = {{"jsonrpc", "2.0"},
                       {"method", "session/update"},
                       {"params",
                        {{"sessionId", "s-1"},
                         {"update",
                          {{"sessionUpdate", "agent_message_chunk"},
                           {"content", {{"type", "text"}, {"text", std::string(2000, 'a')}}}}}}}};
  return update.dump() + "\n";
}

struct Fixture {
  dravon::testing::FakeAgentDir agents;
  dravon::test::TempDir scratch;
  fs::path workspace_dir;

  Fixture() {
    // canonical needs a path that exists, so the scratch folder is resolved first and "ws" is
    // appended after. With links already resolved, request can give one value as both path and
    // canonical_path.
    workspace_dir = fs::canonical(scratch.path()) / "ws";
    // The umask may take bits from a new directory's mode; the chmod that follows makes it 0755
    // whatever the umask is.
    fs::create_directory(workspace_dir);
    ::chmod(workspace_dir.c_str(), 0755);
  }

  // Fills in by hand what detection and workspace preparation would supply, so no version probe
  // adds to the measured time. The agent must already be installed, because its file is opened and
  // digested here.
  adapter::StartRequest request(const fs::path& agent) const {
    dravon::UniqueFd fd(::open(agent.c_str(), O_RDONLY | O_CLOEXEC));
    adapter::Detection d;
    d.executable = agent.filename().string();
    d.kind = adapter::ProviderKind::kHermes;
    d.path = agent;
    d.search_directory = d.trusted_root = agents.root();
    d.snapshot_digest = *adapter::stream_digest(fd.get());
    d.version = "1.0";
    d.available = true;
    dravon::sandbox::PreparedWorkspace w;
    w.path = w.canonical_path = workspace_dir;
    w.sandbox_root = workspace_dir.parent_path();
    w.attempt_id = "exec-1";
    w.fencing_token = w.lease_fencing_token = 1;
    struct stat st {};
    ::lstat(workspace_dir.c_str(), &st);
    // Device and inode come from lstat on the directory the constructor made, so they describe
    // that directory itself and must be read after it exists.
    w.device_id = static_cast<std::int64_t>(st.st_dev);
    w.inode = static_cast<std::uint64_t>(st.st_ino);
    w.traceparent = "00-bench-01";
    auto config = adapter::ProviderConfig::create("default", std::nullopt);
    auto request = adapter::StartRequest::create("exec-1", "go", *config, d, w);
    // The 120 s limit leaves room for the longest script here, the idle agent's 30 s sleep.
    return std::move(*request).with_timeout(120s);
  }
};

// Two answers meet initialize and session/new, and read_line then takes the prompt, so the steps
// in `more` begin only once all of acp_script has arrived. The session id is the one update_line
// uses.
Json handshake_then(const Json& more) {
  Json steps = {{{"answer", {{"protocolVersion", 1}}}},
                {{"answer", {{"sessionId", "s-1"}}}},
                {{"read_line", true}}};
  for (const Json& step : more) steps.push_back(step);
  return Json{{"steps", steps}};
}

int bench_flood() {
  constexpr double kRate = 15.0 * 1024 * 1024;
  constexpr double kSeconds = 10;
  const std::string line = update_line();
  const Json done = {{"jsonrpc", "2.0"}, {"id", 3}, {"result", {{"stopReason", "end_turn"}}}};
  Fixture fixture;
  const fs::path agent = fixture.agents.install(
      "hermes",
      handshake_then({{{"stream", line}, {"bytes_per_second", kRate}, {"seconds", kSeconds}},
                      {{"stdout", done.dump() + "\n"}}})
          .dump());
  const adapter::SharedProviderAdapter adapter(acp_record());
  // Taken before start, so launching the agent and the handshake are charged to the adapter's side
  // as well.
  const double cpu_start = process_cpu_seconds();
  auto run = adapter.start(fixture.request(agent));
  if (!run) {
    std::fprintf(stderr, "start failed: %s\n", run.error().text().c_str());
    return 1;
  }
  std::size_t outputs = 0;
  // The agent's end_turn answer follows the stream and ends this loop. During each 5 ms sleep
  // about 77 KiB arrives at 15 MiB/s, more than a default 64 KiB Linux pipe holds, so the reader
  // threads have to keep draining between polls.
  while (!(*run)->terminal_emitted) {
    auto events = adapter.poll(**run);
    if (!events) {
      std::fprintf(stderr, "poll failed: %s\n", events.error().text().c_str());
      return 1;
    }
    // Adds 1 for each Output event. The total stands for the number of update lines and sets how
    // much the baseline parses.
    for (const auto& event : *events) outputs += std::holds_alternative<adapter::Output>(event);
    std::this_thread::sleep_for(5ms);
  }
  const double ours = process_cpu_seconds() - cpu_start;

  // The same lines through one parser in this thread, in pipe-sized chunks.
  std::string chunk;
  while (chunk.size() < 65536) chunk += line;
  // The chunk is built from whole lines, so this division is exact and no partial line passes from
  // one parse to the next. Lines of 2,150 bytes, for example, would give 31 lines and 66,650
  // bytes.
  const std::size_t lines_per_chunk = chunk.size() / line.size();
  const adapter::LineDecoder decoder = acp_record().launch_profile().decode;
  const double baseline_start = process_cpu_seconds();
  adapter::ParseState state;
  std::size_t parsed = 0;
  auto instant = Clock::now();
  // Parsing goes by whole chunks and may run past the count by less than one chunk: at 31 lines a
  // chunk, 100 outputs take four chunks, or 124 lines.
  while (parsed < outputs) {
    // A fresh second per chunk keeps the rate window out of the baseline.
    instant += 1s;
    auto result = state.parse(decoder, adapter::ParseMode::kAcp, false, chunk, instant);
    if (!result) {
      std::fprintf(stderr, "parse failed: %s\n", result.error().text().c_str());
      return 1;
    }
    parsed += lines_per_chunk;
  }
  const double baseline = process_cpu_seconds() - baseline_start;
  const double ratio = ours / baseline;
  std::printf("%zu lines (%.1f MiB): poll and readers %.3f s of processor, ParseState %.3f s\n",
              outputs, outputs * line.size() / 1048576.0, ours, baseline);
  std::printf("poll / ParseState ratio %.3f (target <= 1.50)\n", ratio);
  return ratio <= 1.5 ? 0 : 1;
}

int bench_idle() {
  Fixture fixture;
  const fs::path agent =
      fixture.agents.install("hermes", handshake_then({{{"sleep_ms", 30000}}}).dump());
  const adapter::SharedProviderAdapter adapter(acp_record());
  auto run = adapter.start(fixture.request(agent));
  if (!run) return 1;
  // Let the handshake settle, then time quiet polls.
  const auto settle = Clock::now() + 2s;
  while (Clock::now() < settle) {
    // These polls also collect the events of the handshake, which would otherwise fall into the
    // timed loop.
    if (!adapter.poll(**run)) return 1;
    std::this_thread::sleep_for(5ms);
  }
  constexpr int kCalls = 100000;
  const auto start = Clock::now();
  // No sleep between calls, so the wall time divided by kCalls is the cost of one poll: 1.5 s in
  // all would be 15 us.
  for (int i = 0; i < kCalls; ++i) {
    if (!adapter.poll(**run)) return 1;
  }
  const double per_call_us =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCalls;
  std::printf("idle poll: %.2f us a call (target <= 20.00)\n", per_call_us);
  return per_call_us <= 20.0 ? 0 : 1;
}

// The 400 ms sleep in each fake executable keeps a probe running while other detections of the
// same executable ask for it, so sharing shows in the number of starts and the limit on parallel
// probes shows in the wall time.
int bench_detect() {
  constexpr int kSleepMs = 400;
  dravon::testing::FakeAgentDir agents;
  const std::vector<adapter::ProviderKind> kinds = {
      adapter::ProviderKind::kClaudeCode, adapter::ProviderKind::kCodex,
      adapter::ProviderKind::kGemini, adapter::ProviderKind::kKimi, adapter::ProviderKind::kPi};
  const auto adapters = dravon::providers::required_adapters();
  adapter::DetectionContext context;
  std::vector<fs::path> installed;
  std::vector<const adapter::ProviderAdapter*> chosen;
  for (const adapter::ProviderKind kind : kinds) {
    for (const auto& a : adapters) {
      if (a->kind() != kind) continue;
      const std::string name(a->executable());
      const fs::path path = agents.install(
          name, Json{{"steps", {{{"sleep_ms", kSleepMs}}, {{"stdout", name + " 1.0\n"}}}}}.dump());
      dravon::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      // The digest is read from the file just installed, so this entry has to be made after
      // install. The context is complete before the threads start and they share it unchanged.
      context.executables[name] = {path, agents.root(), agents.root(),
                                   *adapter::stream_digest(fd.get())};
      installed.push_back(path);
      chosen.push_back(a.get());
    }
  }
  // Sized up front: each thread writes only its own element, so no lock is needed and nothing is
  // reallocated under the threads.
  std::vector<adapter::Detection> found(20);
  const auto start = Clock::now();
  {
    // The jthreads join when this scope closes, so the wall time read after it spans all 20
    // detections and `found` is complete.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 20; ++i) {
      // `i` is captured by value because the loop goes on changing it. With five chosen adapters,
      // i % 5 gives each executable four detections: 0, 5, 10 and 15 share the first.
      threads.emplace_back([&, i] { found[i] = chosen[i % chosen.size()]->detect(context); });
    }
  }
  const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Nothing but detection launches these files, so their recorded starts are the probes.
  std::size_t probes = 0;
  for (const fs::path& path : installed)
    probes += dravon::testing::FakeAgentDir::starts(path).size();
  std::size_t with_version = 0;
  for (const auto& d : found) with_version += d.version.has_value();
  std::printf("20 detections over 5 executables: %zu probes, %zu with a version, wall %.0f ms\n",
              probes, with_version, wall_ms);
  // Five probes of kSleepMs each, at most four at once: two rounds.
  const bool ok = probes <= 5 && with_version == 20 && wall_ms >= 2 * kSleepMs;
  std::printf("probes <= 5 and never five at once (wall >= %d ms): %s\n", 2 * kSleepMs,
              ok ? "yes" : "no");
  return ok ? 0 : 1;
}

}  // namespace

// Exit code 2 means an unknown or absent mode, which keeps it apart from the 1 of a missed target
// or a failed run.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "flood") return bench_flood();
  if (mode == "idle") return bench_idle();
  if (mode == "detect") return bench_detect();
  std::fprintf(stderr, "usage: adapter_poll_bench flood|idle|detect\n");
  return 2;
}
