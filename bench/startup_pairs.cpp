// Whole-process start-up, the commands interleaved round by round so that a change in the
// machine's load falls on every side alike:
//   startup_pairs <rounds> -- <reference command...> -- <command...> [-- <command...>]...
// Each round runs every command once, in an order rotated from round to round, with an empty
// environment but PATH and stdout/stderr on /dev/null. Reports per command the median wall time,
// the median over rounds of its time divided by the reference's time in the same round (with the
// 10th and 90th percentiles of that ratio as the spread), and the peak resident set size.
// Exit status 0; the script around it decides about targets.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Sample {
  double seconds = 0;
  long max_rss_kib = 0;
};

Sample run_once(const std::vector<char*>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  static char path[] = "PATH=/usr/bin:/bin";
  char* env[] = {path, nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env) != 0) {
    std::fprintf(stderr, "cannot run %s\n", argv[0]);
    std::exit(2);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s did not exit 0\n", argv[0]);
    std::exit(2);
  }
  return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss};
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: startup_pairs <rounds> -- <reference...> -- <command...>...\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  std::vector<std::vector<char*>> commands;
  std::vector<std::string> names;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--") {
      commands.emplace_back();
      names.emplace_back();
      continue;
    }
    if (commands.empty()) return 2;
    commands.back().push_back(argv[i]);
    names.back() += (names.back().empty() ? "" : " ") + std::string(argv[i]);
  }
  for (auto& command : commands) command.push_back(nullptr);
  const std::size_t n = commands.size();
  std::vector<std::vector<double>> times(n);
  std::vector<long> peak(n, 0);
  const int warmup = std::max(5, rounds / 10);
  for (int round = -warmup; round < rounds; ++round) {
    std::vector<double> this_round(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t index = (k + static_cast<std::size_t>(round + warmup)) % n;
      const Sample sample = run_once(commands[index]);
      this_round[index] = sample.seconds;
      peak[index] = std::max(peak[index], sample.max_rss_kib);
    }
    if (round < 0) continue;
    for (std::size_t i = 0; i < n; ++i) times[i].push_back(this_round[i]);
  }
  std::printf("%-44s %9s %8s %15s %9s\n", "command", "median", "ratio", "p10..p90", "peak RSS");
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) ratios.push_back(times[i][r] / times[0][r]);
    std::string name = names[i];
    if (name.size() > 44) name = "..." + name.substr(name.size() - 41);
    std::printf("%-44s %7.3fms %7.2fx %7.2f..%-5.2f %6.2fMiB\n", name.c_str(),
                quantile(times[i], 0.5) * 1e3, quantile(ratios, 0.5), quantile(ratios, 0.1),
                quantile(ratios, 0.9), static_cast<double>(peak[i]) / 1024.0);
  }
  std::printf("%d interleaved rounds after %d warm-up rounds\n", rounds, warmup);
  return 0;
}
