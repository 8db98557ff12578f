// One claim slot of a runner, as a process: wires the real execution loop the way the daemon's
// executor does, with one provider of the probe record (tests/execution/probe_record.hpp) whose
// agent sits in a given directory, runs one claim and prints its outcome as one JSON line.
//
//   run_one_claim --endpoint URL --tenant ID --runner ID --secret TEXT --workspaces DIR
//                 --signing-key-file FILE --agent-dir DIR --provider NAME --version V
//                 [--v2-requirement N (0)] [--max-concurrent N (20)] [--wait-ms N (1000)]
//
// Prints {"outcome":"Idle"}, {"outcome":"Completed","attemptId":…,"message":…,"success":…},
// {"outcome":"Released","attemptId":…,"reason":…}, {"outcome":"HumanWaitPersisted",
// "attemptId":…} or {"claimFailure":…}; exits 0, or 2 for bad arguments. SIGTERM stops the
// runner as the daemon's signal handling does.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "control_plane/exchange.hpp"
#include "execution/loop.hpp"
#include "execution/probe_record.hpp"
#include "lease/attempt_manifest.hpp"
#include "providers/trust.hpp"
#include "sandbox/execution_gate.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dravon;

// The SIGTERM handler can be given no context, so the flag it sets lives at namespace scope; main
// hands the same flag to the loop as its stop signal.
std::atomic<bool> stop_flag{false};

// May interrupt the program at any instruction, so it does nothing but one atomic store:
// allocating, locking or printing here could deadlock.
void on_terminate(int) { stop_flag.store(true); }

// Makes a new HMAC verifier for each binding from the one key that main reads at start. The key
// must be set before the loop can ask for a verifier.
struct KeyFileVerifiers final : lease::AttemptManifestVerifierFactory {
  std::string key;
  std::expected<std::unique_ptr<lease::AttemptManifestVerifier>, std::string> create(
      const lease::ExecutionBinding& binding, std::uint64_t now) const override {
    auto verifier = lease::HmacAttemptManifestVerifier::create(key, binding, now);
    // Whatever made the construction fail, the caller gets this one fixed text.
    if (!verifier) return std::unexpected("清单校验器构造失败");
    return std::make_unique<lease::HmacAttemptManifestVerifier>(std::move(*verifier));
  }
};

// The digit check comes first because std::stoull is laxer: it would read "12x" as 12 and wrap
// "-1" round to 18446744073709551615. Both give nullopt here, as does empty text.
std::optional<std::uint64_t> number(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  // Text of digits only can still be too large: 18446744073709551616 passes the check above and
  // makes std::stoull throw out_of_range.
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::uint64_t wall_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A failed claim becomes an ordinary line too, not an exit status. Show has one overload per
// outcome and no catch-all, so a new alternative in the variant needs its own overload before this
// compiles.
json::Json outcome_line(
    const std::expected<execution_loop::ExecutionOutcome, std::string>& result) {
  using execution_loop::ExecutionOutcome;
  if (!result) return json::Json{{"claimFailure", result.error()}};
  struct Show {
    json::Json operator()(const ExecutionOutcome::Idle&) const { return {{"outcome", "Idle"}}; }
    json::Json operator()(const ExecutionOutcome::Completed& c) const {
      return {{"outcome", "Completed"},
              {"attemptId", c.attempt_id},
              {"message", c.message},
              {"success", c.success}};
    }
    json::Json operator()(const ExecutionOutcome::HumanWaitPersisted& h) const {
      return {{"outcome", "HumanWaitPersisted"}, {"attemptId", h.attempt_id}};
    }
    json::Json operator()(const ExecutionOutcome::Released& r) const {
      return {{"outcome", "Released"}, {"attemptId", r.attempt_id}, {"reason", r.reason}};
    }
  };
  return std::visit(Show{}, result->value);
}

// Writes to stderr, which leaves stdout to the outcome line alone, and returns the status for main
// to pass on.
int bad_arguments(const std::string& why) {
  std::cerr << "run_one_claim: " << why << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults go in first and the command line overwrites them, so the last of a repeated option
  // wins. A name that nothing below looks up is stored and has no effect.
  std::map<std::string, std::string> options{
      {"--v2-requirement", "0"}, {"--max-concurrent", "20"}, {"--wait-ms", "1000"}};
  // Takes arguments in pairs, name then value; a name left without a value at the end is refused.
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return bad_arguments(std::string("missing value of ") + argv[i]);
    options[argv[i]] = argv[i + 1];
  }
  // Must run before the lookups below, since operator[] would quietly insert an empty string for
  // an absent name. An option given with an empty value passes.
  for (const char* required : {"--endpoint", "--tenant", "--runner", "--secret", "--workspaces",
                               "--signing-key-file", "--agent-dir", "--provider", "--version"}) {
    if (!options.contains(required)) return bad_arguments(std::string("missing ") + required);
  }
  const auto v2 = number(options["--v2-requirement"]);
  const auto max_concurrent = number(options["--max-concurrent"]);
  const auto wait_ms = number(options["--wait-ms"]);
  // The bound of 2 also keeps the later cast of this value to std::uint8_t lossless.
  if (!v2 || *v2 > 2 || !max_concurrent || !wait_ms) return bad_arguments("bad number");

  const providers::adapter::ProviderKindNames* names = nullptr;
  // The reference matters: names must point into the table, not at a loop copy that dies with its
  // iteration. The match is exact, including case.
  for (const auto& candidate : providers::adapter::kProviderKinds) {
    if (candidate.upper_name == options["--provider"]) names = &candidate;
  }
  if (names == nullptr) return bad_arguments("unknown provider");

  std::error_code error;
  // Resolves symbolic links, so that the agent's path, its detection entry and the gate all use
  // the same real directory.
  const fs::path agent_dir = fs::canonical(options["--agent-dir"], error);
  if (error) return bad_arguments("agent directory not found");
  std::ifstream key_file(options["--signing-key-file"]);
  if (!key_file) return bad_arguments("signing key file not readable");
  std::stringstream key_text;
  // The key is the file's exact bytes; a newline at its end counts as part of it.
  key_text << key_file.rdbuf();
  KeyFileVerifiers verifiers;
  verifiers.key = key_text.str();

  struct sigaction action {};
  // The struct is zeroed, so SA_RESTART is off: a blocking call interrupted by SIGTERM can fail
  // with EINTR instead of resuming, which lets its caller look at the flag.
  action.sa_handler = on_terminate;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);

  auto exchange =
      control_plane::SecretExchange::for_endpoint(options["--endpoint"], options["--secret"]);
  if (!exchange) return bad_arguments(exchange.error());

  execution_loop::ProviderAdapters adapters;
  adapters.push_back(std::make_unique<providers::adapter::SharedProviderAdapter>(
      execution_loop::probe::record(names->kind)));

  providers::adapter::DetectionContext detection;
  const fs::path agent = agent_dir / std::string(names->executable);
  // An agent that cannot be opened or digested is no error here: its entry stays out of
  // detection.executables and the claim still runs. The descriptor closes at the end of this if.
  if (UniqueFd fd(::open(agent.c_str(), O_RDONLY | O_CLOEXEC)); fd.get() >= 0) {
    if (auto digest = providers::adapter::stream_digest(fd.get())) {
      detection.executables[std::string(names->executable)] =
          providers::adapter::DetectedExecutable{agent, agent_dir, agent_dir, *digest};
    }
  }
  // The version is taken from the command line, without running the agent. This map is keyed by
  // the provider's upper name, the one above by the executable's name.
  detection.known_versions[std::string(names->upper_name)] = options["--version"];

  const sandbox::ProductionSandboxExecutionGate gate({agent_dir});
  const execution_loop::ExecutionEnvironment environment{
      .tenant_id = options["--tenant"],
      .control_plane_endpoint = options["--endpoint"],
      .workspaces_root = options["--workspaces"],
      .verifier_factory = verifiers,
      .git_program = "git",
      .capabilities = {std::string(names->upper_name), "DRAVON_EXECUTION_MESSAGE_BATCH_V1",
                       "DRAVON_RUNTIME_GUARDRAIL_V1", "DRAVON_LOCAL_LEASE_DELIVERY_V1"},
      .execution_gate = gate,
      .clock = wall_seconds,
      .stop = stop_flag,
      .v2_requirement = static_cast<std::uint8_t>(*v2),
      .note = {}};

  // The claim hook is a lambda that does nothing.
  const auto result = execution_loop::run_once_with_claim_hook_and_wait(
      *exchange, options["--runner"], environment, adapters, detection,
      static_cast<std::int64_t>(*max_concurrent), *wait_ms, [] {});
  // std::endl flushes, so a reader on a pipe gets the line at once.
  std::cout << json::dump_compact(outcome_line(result)) << std::endl;
  return 0;
}
