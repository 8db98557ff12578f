// Local skills and model discovery against baselines measured in the same run.
// Usage: discovery_bench list|import|output DIR
//   list    LIST over 512 skills of 10 files each, against `find` over the same tree;
//   import  IMPORT of an 8 MiB skill: peak RSS growth against the bundle's size;
//   output  command_output_from on 2,000,000 characters, against `cat` of the same file.
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/child_process.hpp"
#include "daemon/discovery_processes.hpp"
#include "daemon/local_skills.hpp"
#include "testing/bench_timing.hpp"

namespace {

namespace fs = std::filesystem;

// Builds its own input under DIR for the chosen mode, then measures the daemon's discovery code on
// it and prints the figures. The list and import modes lay out a .claude/skills tree and point
// HOME at DIR before calling the daemon code, while the output mode needs just one text file.
// Results are printed and not judged: a missed target does not change the exit code.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int list(const fs::path& dir) {
  const fs::path root = dir / ".claude" / "skills";
  for (int i = 0; i < 512; ++i) {
    // Spreads the skills over 16 groups of 32, so that the walk has a nested level to go through;
    // skill 17 lands in group1/skill17.
    const fs::path skill =
        root / ("group" + std::to_string(i % 16)) / ("skill" + std::to_string(i));
    write(skill / "SKILL.md", "---\nname: skill " + std::to_string(i) + "\ndescription: d\n---\n");
    // Nine files beside SKILL.md make the ten: the even numbers put five in scripts, the odd ones
    // four in docs.
    for (int f = 0; f < 9; ++f) {
      write(skill / (f % 2 == 0 ? "scripts" : "docs") / ("file" + std::to_string(f) + ".md"), "x");
    }
  }
  ::setenv("HOME", dir.c_str(), 1);
  std::size_t listed = 0;
  const double ours = dravon::testing::best_seconds(
      5, [&] { listed = dravon::self_host::list_local_skills("CLAUDE_CODE").value().size(); });
  const double find = dravon::testing::best_seconds(5, [&] {
    dravon::ChildCommand command;
    command.program = "find";
    command.arguments = {root.string()};
    // The names find prints are dropped, so the baseline is the process start and the walk, with
    // no pipe to read.
    command.stdout_mode = dravon::Stdio::kNull;
    auto child = dravon::ChildProcess::spawn(command).value();
    (void)child.wait();
  });
  std::printf(
      "LIST of %zu skills: %.2f ms; find over the tree: %.2f ms; ratio %.2f (target <= 3)\n",
      listed, ours * 1e3, find * 1e3, ours / find);
  return 0;
}

int import(const fs::path& dir) {
  const fs::path skill = dir / ".claude" / "skills" / "heavy";
  write(skill / "SKILL.md", "---\nname: heavy\n---\n");
  std::string block(1'048'576, '\0');
  // Bytes run through all values from 0 to 250 before repeating, since 131 and the prime 251 share
  // no factor; i = 2 gives 262 % 251 = 11.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) % 251);
  for (int f = 0; f < 7; ++f) write(skill / ("part" + std::to_string(f) + ".bin"), block);
  // Cut by 64 bytes to leave room for SKILL.md: the eight parts hold 8,388,544 bytes, and its 20
  // bytes bring the skill to 8,388,564, just under 8 MiB (8,388,608).
  write(skill / "last.bin", block.substr(0, block.size() - 64));
  ::setenv("HOME", dir.c_str(), 1);
  // The peak never falls during a process's life, so this reading has to come after the files are
  // written; otherwise the cost of making them would count as growth.
  const long before = peak_rss_kib();
  std::size_t bundle_bytes = 0;
  {
    const auto bundle =
        dravon::self_host::import_local_skill("CLAUDE_CODE", std::string("heavy")).value();
    for (const auto& file : bundle.files) bundle_bytes += file.content.size();
  }
  // Still includes the bundle although it is already freed, because the figure is a high-water
  // mark.
  const long after = peak_rss_kib();
  const double growth = static_cast<double>(after - before) * 1024.0;
  std::printf(
      "IMPORT of an 8 MiB skill: bundle %.2f MiB (base64), peak RSS growth %.2f MiB, %.2fx the "
      "bundle (target <= 4)\n",
      bundle_bytes / 1048576.0, growth / 1048576.0, growth / static_cast<double>(bundle_bytes));
  return 0;
}

int output(const fs::path& dir) {
  const fs::path file = dir / "models.txt";
  std::string text;
  while (text.size() < 2'000'000) text += "provider/model-" + std::to_string(text.size()) + "\n";
  // The loop stops at the first line that reaches the size, so the surplus is cut here, possibly
  // in the middle of a line.
  text.resize(2'000'000);
  write(file, text);
  dravon::ChildCommand cat;
  cat.program = "cat";
  cat.arguments = {file.string()};
  std::size_t kept = 0;
  const double ours = dravon::testing::best_seconds(20, [&] {
    kept = dravon::self_host::command_output_from(cat, std::chrono::seconds(15))->size();
  });
  const double plain = dravon::testing::best_seconds(20, [&] {
    // A copy of the same command with only its output changed, so both sides start the same
    // program on the same file.
    dravon::ChildCommand to_null = cat;
    to_null.stdout_mode = dravon::Stdio::kNull;
    auto child = dravon::ChildProcess::spawn(to_null).value();
    (void)child.wait();
  });
  // The share of the shared capture loop, which notices the exit on its 10 ms poll.
  const double captured = dravon::testing::best_seconds(
      20, [&] { (void)dravon::run_and_capture(cat, std::chrono::seconds(15)).value(); });
  std::printf(
      "command_output_from on %zu characters: %.2f ms; cat of the file to /dev/null: %.2f ms; "
      "ratio %.2f; run_and_capture of the same cat alone: %.2f ms\n",
      kept, ours * 1e3, plain * 1e3, ours / plain, captured * 1e3);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s list|import|output DIR\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path dir = argv[2];
  fs::create_directories(dir);
  if (mode == "list") return list(dir);
  if (mode == "import") return import(dir);
  if (mode == "output") return output(dir);
  return 2;
}
