#pragma once

// The whole way an agent's output lines take to events (a pipe, the run's reader thread, the
// adapter's poll with its parser, the provider's decoder and the redaction of the texts) against
// the strict reader's bare parse of the same lines, measured in processor time of this process in
// alternating runs. Shared by the decoding benchmarks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "providers/running_provider.hpp"
#include "providers/shared_adapter.hpp"
#include "testing/agent_fixtures.hpp"
#include "testing/bench_timing.hpp"

extern char** environ;

namespace dravon::bench::poll_path {

namespace adapter = providers::adapter;

inline double cpu_seconds() { return testing::cpu_clock_seconds(CLOCK_PROCESS_CPUTIME_ID); }

using testing::median;

inline const adapter::SharedAdapter& record_of(adapter::ProviderKind kind) {
  for (const adapter::SharedAdapter& r : providers::provider_records()) {
    if (r.kind == kind) return r;
  }
  std::fprintf(stderr, "no record\n");
  std::abort();
}

// About `bytes` of plain English prose, as a model writes it.
inline std::string english(std::size_t bytes) {
  const std::string sentence =
      "The build passes on the second try after the missing header was added to the list. ";
  std::string text;
  while (text.size() + sentence.size() <= bytes) text += sentence;
  return text;
}

// What an agent prints in one run: `body` over and over, then `ending` once (the lines that end
// the run must come last, or the rest would be output after the end).
struct Stream {
  std::vector<std::string> body;
  std::vector<std::string> ending;
};

// One run's bytes: the body repeated until one more round would pass the run's rate window
// (16 MiB and 10,000 events in one second; a run here takes far less than a second) or `bytes`.
struct RunBytes {
  std::string text;
  std::vector<std::string_view> lines;  // into `text`, without line feeds
};

inline std::size_t events_of(const adapter::SharedAdapter& record,
                             const std::vector<std::string>& lines) {
  adapter::ParseState state;
  std::size_t count = 0;
  const bool tolerate = record.kind == adapter::ProviderKind::kClaudeCode;
  for (const std::string& line : lines) {
    auto parsed =
        state.parse(record.decode.line_decoder(), record.parse_mode, tolerate, line + "\n");
    if (!parsed) {
      std::fprintf(stderr, "line refused: %s\n%s\n", parsed.error().text().c_str(), line.c_str());
      std::exit(2);
    }
    count += parsed->events.size();
  }
  return count;
}

inline RunBytes run_bytes(const adapter::SharedAdapter& record, const Stream& stream) {
  constexpr std::size_t kMaxBytes = 12U << 20U;
  constexpr std::size_t kMaxEvents = 8000;
  std::size_t round_bytes = 0;
  for (const std::string& line : stream.body) round_bytes += line.size() + 1;
  const std::size_t round_events = std::max<std::size_t>(1, events_of(record, stream.body));
  const std::size_t rounds = std::max<std::size_t>(
      1, std::min(kMaxBytes / std::max<std::size_t>(1, round_bytes), kMaxEvents / round_events));
  RunBytes out;
  for (std::size_t i = 0; i < rounds; ++i) {
    for (const std::string& line : stream.body) out.text += line + "\n";
  }
  for (const std::string& line : stream.ending) out.text += line + "\n";
  std::size_t start = 0;
  while (start < out.text.size()) {
    const std::size_t end = out.text.find('\n', start);
    out.lines.emplace_back(out.text.data() + start, end - start);
    start = end + 1;
  }
  return out;
}

// The bytes of `file` written into a pipe by `cat`: the pipe's read end, once it holds the first
// bytes, and the writer to reap. Started before a run is measured: what a run costs while the
// agent has not yet written anything is the idle pump's figure, not this one.
struct Writer {
  UniqueFd read_end;
  pid_t child = 0;
};

inline std::optional<Writer> start_writer(const std::filesystem::path& file) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Writer writer{UniqueFd(fds[0]), 0};
  UniqueFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  const std::string path = file.string();
  char cat[] = "cat";
  char* argv[] = {cat, const_cast<char*>(path.c_str()), nullptr};
  const int spawned = ::posix_spawnp(&writer.child, "cat", &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  pollfd ready{writer.read_end.get(), POLLIN, 0};
  if (::poll(&ready, 1, 10'000) != 1) {
    ::kill(writer.child, SIGKILL);
    ::waitpid(writer.child, nullptr, 0);
    return std::nullopt;
  }
  return writer;
}

// One run of the poll path over what arrives on `read_end`: the events, or 0 when the run failed.
inline std::size_t poll_run(const adapter::SharedProviderAdapter& adapter, UniqueFd read_end) {
  std::size_t events = 0;
  adapter::RunningProvider run;
  auto messages = adapter::bounded_stream(std::move(read_end), std::nullopt, nullptr);
  if (messages) run.stdout_messages.emplace(std::move(*messages));
  run.started_at = std::chrono::steady_clock::now();
  while (!run.terminal_emitted && !run.stdout_finished) {
    auto polled = adapter.poll(run);
    if (!polled) {
      std::fprintf(stderr, "poll failed: %s\n", polled.error().text().c_str());
      return 0;
    }
    if (polled->empty()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    events += polled->size();
  }
  return events;
}

struct Figures {
  double poll_mb_per_cpu_s = 0;
  double parse_mb_per_cpu_s = 0;
  double ratio = 0;
  // The fastest run of one side over the fastest of the other: contention on the host only ever
  // adds processor time, so the fastest runs are the ones it disturbed least.
  double fastest_ratio = 0;
  double low = 0;
  double high = 0;
  int runs = 0;
};

// Alternating runs of the two sides over about `total_bytes` of the stream each.
inline Figures compare(adapter::ProviderKind kind, const Stream& stream, const char* name,
                       std::size_t total_bytes = 24U << 20U, int runs = 15) {
  // DECODE_BENCH_ONLY=<part of a name> runs only the matching cases, DECODE_BENCH_RUNS=<n> makes
  // n runs (for a profiler or an instruction counter).
  const char* only = std::getenv("DECODE_BENCH_ONLY");
  if (only != nullptr && std::string_view(name).find(only) == std::string_view::npos) return {};
  if (const char* wanted = std::getenv("DECODE_BENCH_RUNS")) runs = std::max(1, std::atoi(wanted));
  const adapter::SharedProviderAdapter adapter(record_of(kind));
  const RunBytes bytes = run_bytes(adapter.record(), stream);
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("poll_path_" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << bytes.text;
  const std::size_t repeats = std::max<std::size_t>(1, total_bytes / bytes.text.size());
  const double measured_bytes = static_cast<double>(bytes.text.size() * repeats);

  std::size_t sink = 0;
  std::vector<double> poll_times;
  std::vector<double> parse_times;
  std::vector<double> ratios;
  const auto poll_once = [&] {
    std::optional<Writer> writer = start_writer(file);
    if (!writer) std::exit(2);
    const double start = cpu_seconds();
    const std::size_t events = poll_run(adapter, std::move(writer->read_end));
    const double spent = cpu_seconds() - start;
    ::waitpid(writer->child, nullptr, 0);
    if (events == 0) std::exit(2);
    sink += events;
    return spent;
  };
  const auto parse_once = [&] {
    const double start = cpu_seconds();
    for (const std::string_view line : bytes.lines) {
      sink += json::parse(line, json::Duplicates::kKeepLast).has_value();
    }
    return cpu_seconds() - start;
  };
  for (int run = 0; run < runs; ++run) {
    // The sides take turns run by run, each going first in every other turn, so a machine whose
    // load changes slows both alike.
    double poll = 0;
    double parse = 0;
    for (std::size_t i = 0; i < repeats; ++i) {
      if ((run + i) % 2 == 0) {
        poll += poll_once();
        parse += parse_once();
      } else {
        parse += parse_once();
        poll += poll_once();
      }
    }
    poll_times.push_back(poll);
    parse_times.push_back(parse);
    ratios.push_back(poll / parse);
  }
  std::filesystem::remove(file);
  Figures f;
  f.poll_mb_per_cpu_s = measured_bytes / median(poll_times) / 1e6;
  f.parse_mb_per_cpu_s = measured_bytes / median(parse_times) / 1e6;
  f.ratio = median(ratios);
  f.fastest_ratio = *std::ranges::min_element(poll_times) / *std::ranges::min_element(parse_times);
  f.low = *std::ranges::min_element(ratios);
  f.high = *std::ranges::max_element(ratios);
  f.runs = runs;
  std::printf(
      "%-28s poll path %7.1f MB/cpu-s, bare parse %7.1f MB/cpu-s, median ratio %.3f "
      "(%d runs interleaved, spread %.3f..%.3f; target <= 1.50), fastest runs %.3f [%zu]\n",
      name, f.poll_mb_per_cpu_s, f.parse_mb_per_cpu_s, f.ratio, f.runs, f.low, f.high,
      f.fastest_ratio, sink % 10);
  return f;
}

// The lines an agent printed, from a recording: plain lines, or {"dir": "out", "line": text}.
inline std::vector<std::string> recorded_output(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto framed = json::parse(line);
    if (framed && framed->is_object() && framed->contains("dir")) {
      if ((*framed)["dir"] == "out") lines.push_back((*framed)["line"].get<std::string>());
      continue;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// The agent lines of several recordings of one agent's fixture folder, in order.
inline std::vector<std::string> recorded_outputs(std::string_view agent,
                                                 std::initializer_list<const char*> names) {
  std::vector<std::string> lines;
  for (const char* name : names) {
    for (std::string& line : recorded_output(dravon::testing::agent_fixture_path(agent) / name)) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

// A recorded turn as a stream: a line that ends the run (one with a terminal event) at the end,
// and only the last such line.
inline Stream recorded_stream(adapter::ProviderKind kind, const std::vector<std::string>& lines) {
  const adapter::SharedAdapter& record = record_of(kind);
  Stream stream;
  for (const std::string& line : lines) {
    auto value = adapter::parsed_json(line);
    bool ends = false;
    if (value) {
      auto events = record.decode.line_decoder()(line, *value);
      if (events) ends = std::ranges::any_of(*events, adapter::is_terminal);
    }
    if (ends) {
      stream.ending = {line};
    } else {
      stream.body.push_back(line);
    }
  }
  return stream;
}

}  // namespace dravon::bench::poll_path
