// A stand-in for the launchd control program. It keeps its state in the directory it lives in:
// every call is appended to `launchctl.journal` (arguments separated by single spaces), a file
// `loaded` exists while the service is loaded, and `fail-<verb>` holds an exit code to answer
// that verb with instead. `bootout` sends TERM to the process named in `job.pid` (if any) and
// waits for it to end, KILL after 15 s.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

void stop_job(const fs::path& pid_file) {
  if (!fs::exists(pid_file)) return;
  const pid_t pid = static_cast<pid_t>(std::stol(read_file(pid_file)));
  fs::remove(pid_file);
  if (pid < 2 || ::kill(pid, SIGTERM) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
  {
    std::ofstream journal(dir / "launchctl.journal", std::ios::app);
    for (int i = 1; i < argc; ++i) journal << (i > 1 ? " " : "") << argv[i];
    journal << "\n";
  }
  if (argc < 2) return 64;
  const std::string verb = argv[1];
  if (const fs::path fail = dir / ("fail-" + verb); fs::exists(fail)) {
    return std::stoi(read_file(fail));
  }
  const fs::path loaded = dir / "loaded";
  const bool is_loaded = fs::exists(loaded);
  if (verb == "print" || verb == "kickstart") return is_loaded ? 0 : 113;
  if (verb == "bootstrap") {
    if (argc != 4) return 64;
    if (is_loaded) return 5;
    std::ofstream(loaded) << argv[3] << "\n";
    return 0;
  }
  if (verb == "bootout") {
    if (!is_loaded) return 3;
    stop_job(dir / "job.pid");
    fs::remove(loaded);
    return 0;
  }
  return 64;
}
