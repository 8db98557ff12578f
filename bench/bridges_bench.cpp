// The desktop integration bridges as whole processes, each against a baseline measured in the
// same run:
//  - mcp: 1,000 sequential tools/call through one permission MCP server against an approval
//    bridge that answers at once, per call, against a plain connect-write-read loop to the same
//    bridge (target <= 2x);
//  - peer: `__dravon_runtime_handoff_peer` on a live hand-off connection against `version`
//    (target <= 1.5x);
//  - identity: `__dravon_runtime_machine_identity` with a probe request against `version`
//    (target <= 1.5x).
// Usage: bridges_bench <path to dravon>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/fd_io.hpp"
#include "base/unique_fd.hpp"
#include "testing/bench_timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using dravon::UniqueFd;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

using dravon::testing::median;

// Reads up to and including the next LF.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

// An approval bridge that grants every request at once.
class GrantingBridge {
 public:
  GrantingBridge() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_.get(), 64);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    address_ = address;
    thread_ = std::thread([this] {
      while (!stopping_) {
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) continue;
        if (read_line(connection.get()).empty()) continue;
        (void)dravon::write_all(connection.get(), "{\"granted\":true}\n");
      }
    });
  }
  ~GrantingBridge() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  [[nodiscard]] std::string text() const {
    return "127.0.0.1:" + std::to_string(ntohs(address_.sin_port));
  }
  [[nodiscard]] const sockaddr_in& address() const { return address_; }

 private:
  UniqueFd listener_;
  sockaddr_in address_{};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct Child {
  pid_t pid = -1;
  UniqueFd in;   // the child's stdin, our end
  UniqueFd out;  // the child's stdout, our end
};

// Starts `argv` with its stdin and stdout on pipes (or `stdin_fd` as stdin when given).
Child spawn(const std::vector<std::string>& args, int stdin_fd = -1) {
  int in[2];
  int out[2];
  ::pipe2(in, O_CLOEXEC);
  ::pipe2(out, O_CLOEXEC);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::dup2(stdin_fd >= 0 ? stdin_fd : in[0], 0);
    ::dup2(out[1], 1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  child.in.reset(in[1]);
  child.out.reset(out[0]);
  return child;
}

// Runs a process to its end, feeding `input`; its wall time in microseconds.
double timed_run(const std::vector<std::string>& args, const std::string& input,
                 int stdin_fd = -1) {
  const auto start = Clock::now();
  Child child = spawn(args, stdin_fd);
  if (stdin_fd < 0) (void)dravon::write_all(child.in.get(), input);
  child.in.reset();
  char buffer[4096];
  while (::read(child.out.get(), buffer, sizeof buffer) > 0) {
  }
  ::waitpid(child.pid, nullptr, 0);
  return micros_since(start);
}

void report(const char* what, double measured, const char* baseline_name, double baseline,
            double target) {
  const double ratio = measured / baseline;
  std::printf("%-34s %10.1f us   %-24s %10.1f us   ratio %5.2f (target <= %.1f: %s)\n", what,
              measured, baseline_name, baseline, ratio, target,
              ratio <= target ? "met" : "NOT met");
}

void bench_mcp(const std::string& dravon) {
  constexpr int kCalls = 1000;
  GrantingBridge bridge;
  const std::string token(64, 'a');
  const std::string request_line =
      "{\"arguments\":{\"input\":{\"command\":\"ls\"},\"tool_name\":\"Bash\"},\"token\":\"" +
      token + "\"}\n";

  // The plain loop: what one call costs at the least.
  const auto plain_start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&bridge.address()), sizeof(sockaddr_in));
    (void)dravon::write_all(fd.get(), request_line);
    (void)read_line(fd.get());
  }
  const double plain = micros_since(plain_start) / kCalls;

  ::setenv("DRAVON_PERMISSION_BRIDGE_TOKEN", token.c_str(), 1);
  Child server = spawn({dravon, "__dravon_permission_mcp", bridge.text()});
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    const std::string call =
        "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) +
        ",\"method\":\"tools/call\",\"params\":{\"name\":\"request\",\"arguments\":"
        "{\"tool_name\":\"Bash\",\"input\":{\"command\":\"ls\"}}}}\n";
    (void)dravon::write_all(server.in.get(), call);
    if (read_line(server.out.get()).find("allow") == std::string::npos) {
      std::fprintf(stderr, "call %d was not granted\n", i);
      break;
    }
  }
  const double per_call = micros_since(start) / kCalls;
  server.in.reset();
  ::waitpid(server.pid, nullptr, 0);
  report("MCP tools/call, per call", per_call, "plain connect-write-read", plain, 2.0);
}

void bench_processes(const std::string& dravon) {
  const int runs = std::getenv("RUNS") != nullptr ? std::atoi(std::getenv("RUNS")) : 200;

  // A live hand-off connection whose peer is this program, waiting in the MCP mode.
  char dir_template[] = "/tmp/dvbXXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string path = dir + "/s";
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener.get(), 1);
  int held[2];
  ::pipe2(held, O_CLOEXEC);
  ::setenv("DRAVON_PERMISSION_BRIDGE_TOKEN", std::string(64, 'a').c_str(), 1);
  const pid_t peer = ::fork();
  if (peer == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::dup2(held[0], 0);
    ::execl(dravon.c_str(), dravon.c_str(), "__dravon_permission_mcp", "127.0.0.1:9",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(held[0]);
  UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // Wait until the peer runs the program: the peer bridge then answers with success.
  const std::vector<std::string> peer_args{dravon, "__dravon_runtime_handoff_peer",
                                           std::to_string(peer)};
  for (int i = 0; i < 1000; ++i) {
    Child probe = spawn(peer_args, connection.get());
    const std::string line = read_line(probe.out.get());
    ::waitpid(probe.pid, nullptr, 0);
    if (line.find("sameExecutable") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const std::string probe_request =
      "{\"operation\":\"probe\",\"schemaVersion\":1,\"platform\":\"macos\",\"callerTrust\":"
      "{\"kind\":\"MACOS_TEAM_ID\",\"teamIdentifier\":\"\",\"parentApplicationIdentifier\":\"\"}}";
  std::vector<double> version;
  std::vector<double> handoff_peer;
  std::vector<double> identity;
  for (int i = 0; i < 10; ++i) (void)timed_run({dravon, "version"}, "");  // warm-up
  for (int i = 0; i < runs; ++i) {
    version.push_back(timed_run({dravon, "version"}, ""));
    handoff_peer.push_back(timed_run(peer_args, "", connection.get()));
    identity.push_back(timed_run({dravon, "__dravon_runtime_machine_identity"}, probe_request));
  }
  report("peer bridge, median", median(handoff_peer), "version, median", median(version), 1.5);
  report("machine identity, median", median(identity), "version, median", median(version), 1.5);

  ::close(held[1]);
  ::kill(peer, SIGKILL);
  ::waitpid(peer, nullptr, 0);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <path to dravon>\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  bench_mcp(argv[1]);
  bench_processes(argv[1]);
  return 0;
}
