// A stand-in for the launchd control program. It keeps its state in the directory it lives in:
// every call is appended to `launchctl.journal` (arguments separated by single spaces), a file
// `loaded` holds the property list's path while the service is loaded, and `fail-<verb>` holds an
// exit code to answer that verb with instead.
//   bootstrap DOMAIN PLIST  loads the service and starts its job as launchd would: the property
//                           list's ProgramArguments in a new session, exactly its
//                           EnvironmentVariables plus HOME, input from the null device, output
//                           appended to StandardOutPath; 5 when already loaded
//   print TARGET            0 while loaded, else 113
//   kickstart -k TARGET     stops the job and starts it again (113 when not loaded)
//   bootout DOMAIN PLIST    TERM to the job, waits for it to exit (KILL after 15 s) and
//                           unloads; 3 when nothing was loaded
// The job's pid is kept in `job.pid`.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/os/os.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_line(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string unescape(std::string text) {
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : entities) {
    for (std::size_t at = text.find(entity); at != std::string::npos;
         at = text.find(entity, at + 1)) {
      text.replace(at, std::char_traits<char>::length(entity), plain);
    }
  }
  return text;
}

// The text of every <tag>…</tag> element between `from` and `to`, in order.
std::vector<std::string> elements(const std::string& xml, const std::string& tag, std::size_t from,
                                  std::size_t to) {
  std::vector<std::string> out;
  const std::string open = "<" + tag + ">";
  const std::string close = "</" + tag + ">";
  for (std::size_t at = xml.find(open, from); at != std::string::npos && at < to;
       at = xml.find(open, at + 1)) {
    const std::size_t start = at + open.size();
    out.push_back(unescape(xml.substr(start, xml.find(close, start) - start)));
  }
  return out;
}

// The section that follows <key>name</key>, up to the end of its element.
std::pair<std::size_t, std::size_t> section(const std::string& xml, const std::string& name,
                                            const std::string& end_tag) {
  const std::size_t key = xml.find("<key>" + name + "</key>");
  if (key == std::string::npos) return {0, 0};
  return {key, xml.find(end_tag, key)};
}

void start_job(const fs::path& dir, const fs::path& plist) {
  const std::string xml = read_all(plist);
  const auto [args_from, args_to] = section(xml, "ProgramArguments", "</array>");
  const std::vector<std::string> args = elements(xml, "string", args_from, args_to);
  const auto [env_from, env_to] = section(xml, "EnvironmentVariables", "</dict>");
  const std::vector<std::string> names = elements(xml, "key", env_from + 1, env_to);
  const std::vector<std::string> values = elements(xml, "string", env_from, env_to);
  const auto [out_from, out_to] = section(xml, "StandardOutPath", "</string>");
  const std::vector<std::string> out_path = elements(xml, "string", out_from, out_to + 9);
  if (args.empty()) return;
  std::vector<std::string> environment;
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    environment.push_back(names[i] + "=" + values[i]);
  }
  if (const char* home = ::getenv("HOME")) environment.push_back(std::string("HOME=") + home);
  const pid_t pid = ::fork();
  if (pid != 0) {
    if (pid > 0) std::ofstream(dir / "job.pid") << pid << "\n";
    return;
  }
  ::setsid();
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = out_path.empty()
                      ? ::open("/dev/null", O_WRONLY)
                      : ::open(out_path[0].c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

// The job has exited. launchd reaps its jobs at once; here the orphaned job waits for whichever
// process adopted it, which may take seconds, so an exited job still unreaped counts as ended.
bool job_ended(pid_t pid) {
  const auto status = dravon::os::process_status(pid);
  return !status || status->zombie;
}

void stop_job(const fs::path& pid_file) {
  if (!fs::exists(pid_file)) return;
  const pid_t pid = static_cast<pid_t>(std::stol(read_line(pid_file)));
  fs::remove(pid_file);
  if (pid < 2 || ::kill(pid, SIGTERM) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!job_ended(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Once reaped, its id may already name another process.
  if (!job_ended(pid)) ::kill(pid, SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGCHLD, SIG_DFL);
  const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
  {
    std::ofstream journal(dir / "launchctl.journal", std::ios::app);
    for (int i = 1; i < argc; ++i) journal << (i > 1 ? " " : "") << argv[i];
    journal << "\n";
  }
  if (argc < 2) return 64;
  const std::string verb = argv[1];
  if (const fs::path fail = dir / ("fail-" + verb); fs::exists(fail)) {
    return std::stoi(read_line(fail));
  }
  const fs::path loaded = dir / "loaded";
  const bool is_loaded = fs::exists(loaded);
  if (verb == "print") return is_loaded ? 0 : 113;
  if (verb == "kickstart") {
    if (!is_loaded) return 113;
    stop_job(dir / "job.pid");
    start_job(dir, read_line(loaded));
    return 0;
  }
  if (verb == "bootstrap") {
    if (argc != 4) return 64;
    if (is_loaded) return 5;
    std::ofstream(loaded) << argv[3] << "\n";
    start_job(dir, argv[3]);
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
