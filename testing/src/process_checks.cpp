/*
 * Lets tests wait for a condition and inspect another process through Linux's /proc. The readings
 * are snapshots, and a process already gone when one starts gives a default or empty result.
 */
#include "process_checks.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace dravon::testing {

// Tests the condition before the deadline, so it runs at least once even with a zero limit, and
// once more after the last sleep.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ProcStat proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ProcStat stat;
  // The command name sits in parentheses and may hold spaces; the fields follow the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return stat;
  // For "7 (a) b) S 1 7" this parses " S 1 7": state S, parent 1, group 7.
  std::istringstream fields(text.substr(close + 1));
  fields >> stat.state >> stat.parent >> stat.group;
  return stat;
}

// A zombie ('Z') has ended but keeps its /proc entry until reaped, so checking that the entry
// exists would not do.
bool process_is_dead(pid_t pid) {
  ProcStat stat = proc_stat(pid);
  return stat.state == '?' || stat.state == 'Z' || stat.state == 'X';
}

std::vector<OpenDescriptor> open_descriptors(pid_t pid) {
  namespace fs = std::filesystem;
  std::vector<OpenDescriptor> result;
  std::error_code ec;
  // For the caller's own pid the list includes the descriptor this iteration holds open.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    OpenDescriptor open;
    open.fd = std::stoi(entry.path().filename().string());
    // A descriptor closed since it was listed gets an empty target.
    open.target = fs::read_symlink(entry.path(), ec).string();
    result.push_back(open);
  }
  std::sort(result.begin(), result.end(),
            [](const OpenDescriptor& a, const OpenDescriptor& b) { return a.fd < b.fd; });
  return result;
}

std::vector<std::string> proc_entries(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    // The last entry may lack its terminator; "a\0b" and "a\0b\0" both give a and b.
    if (end == std::string::npos) end = text.size();
    entries.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return entries;
}

}  // namespace dravon::testing
