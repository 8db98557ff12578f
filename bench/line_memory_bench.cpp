// line_memory_bench: the peak memory one 10 MiB JSON line costs on its way to events, for every
// agent whose lines the run reads as JSON (JSON lines and ACP) and five shapes: many zeros, many
// empty objects, many empty arrays (nested one level), one long string, and an object of many
// keys. The line reaches the run's parser in the reader's 8192-byte chunks, as a poll hands them
// over. Then the model egress broker with one 16 MiB chat body of empty objects, through its
// socket. Each case runs in a child of its own so that its peak is its own; the child builds its
// line (or request) first and then sets its peak back to what it holds, so the figure is the
// growth of the peak resident size while the line (or body) is handled alone, against its size
// (target: at most 8 times).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "broker_authorization.hpp"
#include "egress_broker/broker.hpp"
#include "egress_broker/failure_log.hpp"
#include "providers/output_parser.hpp"
#include "providers/running_provider.hpp"
#include "providers/shared_adapter.hpp"
#include "testing/bench_timing.hpp"

namespace {

namespace adapter = dravon::providers::adapter;
using dravon::testing::reset_peak_resident;
using dravon::testing::status_kib;

constexpr std::size_t kLineBytes = 10U << 20U;
constexpr std::size_t kBodyBytes = 16U << 20U;

// Only the first child of a case tells how the line ended.
bool g_first_child = true;

struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> text;  // a JSON value of about the given size
};

std::string repeated(std::string_view element, std::size_t bytes) {
  std::string text = "[";
  while (text.size() + element.size() + 2 <= bytes) {
    if (text.size() > 1) text += ',';
    text += element;
  }
  return text + "]";
}

std::string many_keys(std::size_t bytes) {
  std::string text = "{";
  for (std::size_t i = 0; text.size() + 16 <= bytes; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":0";
  }
  return text + "}";
}

std::string long_string(std::size_t bytes) { return "\"" + std::string(bytes - 2, 'x') + "\""; }

// A line of the agent's own kind, which its decoder reads, holding the payload in a member that
// the decoder passes over.
std::string line_for(adapter::ProviderKind kind, const std::string& payload) {
  using enum adapter::ProviderKind;
  switch (kind) {
    case kClaudeCode:
    case kCodeBuddy:
      return R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]},"tool_use_result":)" +
             payload + "}";
    case kCodex:
      return R"({"method":"item/completed","params":{"threadId":"t","turnId":"u","item":{"type":"agentMessage","id":"i","text":"ok"},"extra":)" +
             payload + "}}";
    case kCursorAgent:
      return R"({"type":"assistant","text":"ok","extra":)" + payload + "}";
    case kGemini:
      return R"({"type":"message","role":"assistant","content":"ok","delta":true,"extra":)" +
             payload + "}";
    case kCopilotCli:
      return R"({"type":"assistant.message_delta","data":{"messageId":"m","deltaContent":"ok"},"extra":)" +
             payload + "}";
    case kOpenCode:
      return R"({"type":"text","sessionID":"s","part":{"type":"text","text":"ok"},"extra":)" +
             payload + "}";
    case kPi:
      return R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"ok"},"extra":)" +
             payload + "}";
    default:
      return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"ok"},"extra":)" +
             payload + "}}}";
  }
}

adapter::LaunchProfile profile_of(adapter::ProviderKind kind) {
  for (const adapter::SharedAdapter& r : dravon::providers::provider_records()) {
    if (r.kind == kind) return r.launch_profile();
  }
  return {};
}

// In a child: peak growth in KiB while the line is parsed, or -1.
long line_growth(adapter::ProviderKind kind, const Shape& shape) {
  const adapter::LaunchProfile profile = profile_of(kind);
  const std::string line = line_for(kind, shape.text(kLineBytes - 400)) + "\n";
  if (!reset_peak_resident()) return -1;
  const long before = status_kib("VmRSS:");
  adapter::ParseState state;
  std::string outcome = "decoded";
  for (std::size_t at = 0; at < line.size(); at += adapter::kStreamChunkBytes) {
    // The instant stays inside one window: a real run's 10 MiB arrive within it too.
    auto events = state.parse(profile.decode, profile.parse_mode, false,
                              std::string_view(line).substr(at, adapter::kStreamChunkBytes));
    if (!events) {
      outcome = events.error().text();
      break;
    }
  }
  const long after = status_kib("VmHWM:");
  if (g_first_child) std::fprintf(stderr, "  (%s: %s)\n", shape.name, outcome.c_str());
  return after - before;
}

// In a child: peak growth in KiB while the broker reads one chat body of empty objects.
long broker_growth() {
  using namespace dravon::egress_broker;
  install_model_egress_log_sink([](const std::string&) {});
  auto broker = ModelEgressBroker::start(bench::broker_authorization());
  if (!broker) return -1;
  const auto& env = broker->environment();
  const std::size_t path_start = env.base_url.find('/', 7);
  const std::string host = env.base_url.substr(7, path_start - 7);
  std::string body = R"({"model":"glm-4.6","messages":)";
  body += repeated("{}", kBodyBytes - body.size() - 1) + "}";
  const std::string request =
      "POST " + env.base_url.substr(path_start) + "/chat/completions HTTP/1.1\r\nHost: " + host +
      "\r\nAuthorization: Bearer " + env.api_key +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  std::string().swap(body);
  if (!reset_peak_resident()) return -1;
  const long before = status_kib("VmRSS:");
  dravon::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&env.address), sizeof env.address) !=
      0) {
    return -1;
  }
  (void)send_all(fd.get(), request);
  std::string answer;
  char buffer[4096];
  for (ssize_t n = 0; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  const long after = status_kib("VmHWM:");
  if (g_first_child) {
    std::fprintf(stderr, "  (broker: %s)\n", answer.substr(0, answer.find('\r')).c_str());
  }
  return after - before;
}

// The lowest and highest of three children's figures.
std::pair<long, long> in_children(const std::function<long()>& measure) {
  long low = -1;
  long high = -1;
  for (int run = 0; run < 3; ++run) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {-1, -1};
    std::fflush(stdout);
    g_first_child = run == 0;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      const long kib = measure();
      (void)!::write(pipe_fds[1], &kib, sizeof kib);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    long kib = -1;
    if (::read(pipe_fds[0], &kib, sizeof kib) != sizeof kib) kib = -1;
    ::close(pipe_fds[0]);
    int wait_status = 0;
    ::waitpid(child, &wait_status, 0);
    low = low < 0 ? kib : std::min(low, kib);
    high = std::max(high, kib);
  }
  return {low, high};
}

bool report(const std::string& name, std::pair<long, long> kib, std::size_t size) {
  const double ratio = static_cast<double>(kib.second) * 1024 / static_cast<double>(size);
  std::printf(
      "%-32s peak growth %6.1f..%6.1f MiB for %4.1f MiB, ratio %.2f (3 runs; target <= "
      "8.00)\n",
      name.c_str(), kib.first / 1024.0, kib.second / 1024.0, size / 1048576.0, ratio);
  return kib.first >= 0 && ratio <= 8.0;
}

}  // namespace

int main() {
  const std::vector<Shape> shapes = {
      {"[0,0,...]", [](std::size_t n) { return repeated("0", n); }},
      {"[{},{},...]", [](std::size_t n) { return repeated("{}", n); }},
      {"[[],[],...]", [](std::size_t n) { return repeated("[]", n); }},
      {"\"xxx...\"", long_string},
      {"{\"k0\":0,\"k1\":0,...}", many_keys}};
  bool ok = true;
  for (const adapter::SharedAdapter& record : dravon::providers::provider_records()) {
    if (record.parse_mode == adapter::ParseMode::kRawLines) continue;
    const std::string agent = std::string(adapter::provider_kind_names(record.kind).executable) +
                              (record.parse_mode == adapter::ParseMode::kAcp ? " (ACP)" : "");
    for (const Shape& shape : shapes) {
      const auto kib = in_children([&] { return line_growth(record.kind, shape); });
      ok = report(agent + " " + shape.name, kib, kLineBytes) && ok;
    }
  }
  ok = report("broker chat body [{},{},...]", in_children(broker_growth), kBodyBytes) && ok;
  return ok ? 0 : 1;
}
