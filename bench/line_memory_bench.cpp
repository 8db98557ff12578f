// line_memory_bench: the peak memory one 10 MiB JSON line costs on its way to events, through
// the output parser and the decoders of Hermes (ACP), Claude Code and Codex, for five shapes of
// tiny values; each case runs in a child of its own so that its peak is its own. The figure is
// the growth of the child's peak resident size while the line is parsed, against the line's size
// (target: at most 8 times). The chat body of the model broker is read by the same bounded reader.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "providers/agents/claude_code.hpp"
#include "providers/agents/codex.hpp"
#include "providers/output_parser.hpp"
#include "providers/shared_adapter.hpp"
#include "testing/bench_timing.hpp"

namespace {

namespace adapter = dravon::providers::adapter;
using dravon::testing::status_kib;

constexpr std::size_t kLineBytes = 10U << 20U;

struct Shape {
  const char* name;
  std::string element;  // repeated, comma-separated, inside brackets
  bool object = false;  // members "k<i>":0 instead
};

std::string shape_text(const Shape& shape, std::size_t bytes) {
  std::string text = shape.object ? "{" : "[";
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ',';
    text += shape.object ? "\"k" + std::to_string(i) + "\":0" : shape.element;
  }
  return text + (shape.object ? "}" : "]");
}

// The shape where each agent keeps data it does not read.
std::string line_for(adapter::ProviderKind kind, const std::string& payload) {
  switch (kind) {
    case adapter::ProviderKind::kClaudeCode:
      return R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]},"tool_use_result":)" +
             payload + "}";
    case adapter::ProviderKind::kCodex:
      return R"({"method":"item/completed","params":{"threadId":"t","turnId":"u","item":{"type":"agentMessage","id":"i","text":"ok"},"extra":)" +
             payload + "}}";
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
long measure(adapter::ProviderKind kind, const Shape& shape) {
  const adapter::LaunchProfile profile = profile_of(kind);
  std::string line = line_for(kind, shape_text(shape, kLineBytes - 400)) + "\n";
  const long before = status_kib("VmHWM:");
  const long resident = status_kib("VmRSS:");
  adapter::ParseState state;
  auto events = state.parse(profile.decode, profile.parse_mode, false, line);
  const long after = status_kib("VmHWM:");
  std::fprintf(stderr, "  (%s: %s)\n", shape.name,
               events ? "decoded" : events.error().text().c_str());
  return after - std::max(before, resident);
}

}  // namespace

int main() {
  const std::vector<Shape> shapes = {{"[0,0,...]", "0"},
                                     {"[{},{},...]", "{}"},
                                     {"[[],[],...]", "[]"},
                                     {"[\"\",\"\",...]", "\"\""},
                                     {"{\"k0\":0,...}", "", true}};
  const std::pair<const char*, adapter::ProviderKind> agents[] = {
      {"hermes (ACP)", adapter::ProviderKind::kHermes},
      {"claude code", adapter::ProviderKind::kClaudeCode},
      {"codex", adapter::ProviderKind::kCodex}};
  constexpr int kRuns = 3;
  int status = 0;
  for (const auto& [agent, kind] : agents) {
    for (const Shape& shape : shapes) {
      long low = -1;
      long high = -1;
      for (int run = 0; run < kRuns; ++run) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return 2;
        const pid_t child = ::fork();
        if (child == 0) {
          ::close(pipe_fds[0]);
          const long kib = measure(kind, shape);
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
      const double ratio = static_cast<double>(high) * 1024 / kLineBytes;
      std::printf(
          "%s %s: peak growth %.1f..%.1f MiB for a 10 MiB line, ratio %.2f (%d runs; "
          "target <= 8.00)\n",
          agent, shape.name, low / 1024.0, high / 1024.0, ratio, kRuns);
      if (ratio > 8.0) status = 1;
    }
  }
  return status;
}
