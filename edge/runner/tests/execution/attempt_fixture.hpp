#pragma once

// One whole attempt on real things: a control plane played by the loopback server with one
// answer per route (a test overrides the routes it is about), a signed manifest and a claim, a
// fake agent of the probe record in a private 0755 directory, and the environment, adapters and
// detection the executor would lend the execution loop.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "control_plane/test_support.hpp"
#include "execution/driver.hpp"
#include "execution/loop.hpp"
#include "execution/probe_record.hpp"
#include "lease/attempt_manifest.hpp"
#include "providers/trust.hpp"
#include "sandbox/execution_gate.hpp"
#include "testing/fake_agent.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::execution_loop::attempt_fixture {

namespace fs = std::filesystem;
using control_plane::test::FakeControlPlane;
using providers::adapter::ProviderKind;
using testing::RecordedRequest;
using testing::ScriptedResponse;

inline constexpr std::string_view kTenantId = "0b8f6a1e-3c2d-4e5f-8a9b-1c2d3e4f5a6b";
inline constexpr std::string_view kWorkspaceId = "7d1e2f3a-4b5c-4d6e-9f70-8a9b0c1d2e3f";
inline constexpr std::string_view kAttemptId = "01936f4e-8a2b-7c3d-9e4f-5a6b7c8d9e0f";
inline constexpr std::string_view kRunnerId = "r-1";
inline constexpr std::uint64_t kFence = 7;
inline const std::string kSigningKey(32, 'k');
inline const std::string kTaskToken = "dvtt_" + std::string(64, 'a');

inline std::uint64_t wall_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

struct ManifestOptions {
  std::optional<std::uint64_t> deadline = wall_seconds() + 3600;
  std::vector<std::string> network_hosts;
  std::string attempt_id = std::string(kAttemptId);
  std::uint64_t fence = kFence;
  std::string repository;
};

// The manifest's wire text, signed with kSigningKey.
inline std::string signed_manifest(const ManifestOptions& options = {}) {
  const std::uint64_t now = wall_seconds();
  std::string hosts;
  for (const std::string& host : options.network_hosts) {
    hosts += (hosts.empty() ? "" : ",") + host;
  }
  std::string text = "version=3\ntenant_id=" + std::string(kTenantId) +
                     "\nrun_id=run-1\nattempt_id=" + options.attempt_id +
                     "\nfencing_token=" + std::to_string(options.fence);
  if (options.deadline) text += "\ndeadline_at_epoch_seconds=" + std::to_string(*options.deadline);
  text +=
      "\npolicy_version=2"
      "\ngranted_capabilities=filesystem.read,filesystem.write,network.call,tool.execute"
      "\nrepository=" +
      options.repository + "\nrelative_path=repo/app\nnetwork_hosts=" + hosts +
      "\ntraceparent=00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\ntracestate="
      "\nfreeze_tenant_id=" +
      std::string(kTenantId) +
      "\nfreeze_workspace_id=ws-1\nfreeze_version=1\nfreeze_frozen=false\nfreeze_incident="
      "\nfreeze_issued_at=" +
      std::to_string(now - 10) + "\nfreeze_expires_at=" + std::to_string(now + 3600) +
      "\nfreeze_signature=sig\n";
  auto parsed = lease::SignedAttemptManifest::parse_wire(text + "--signature=00\n");
  if (!parsed) std::abort();
  return text +
         "--signature=" + hex::encode(lease::hmac_sha256(kSigningKey, parsed->signed_text())) +
         "\n";
}

// A claim of `provider` for the manifest.
inline json::Json claim(std::string_view provider, std::string_view task_brief,
                        const std::string& manifest = signed_manifest()) {
  return json::Json{{"attemptId", std::string(kAttemptId)},
                    {"fencingToken", kFence},
                    {"signedManifest", manifest},
                    {"provider", std::string(provider)},
                    {"taskBrief", std::string(task_brief)},
                    {"oneTimeSecretEnvelope", kTaskToken},
                    {"workspaceId", std::string(kWorkspaceId)},
                    {"agentInstructions", "只读，不要改文件。"}};
}

// "METHOD route", the runner's base path and the query left out.
inline std::string route_of(const RecordedRequest& request) {
  std::string target = request.target;
  const std::string base =
      "/v1/tenants/" + std::string(kTenantId) + "/runners/" + std::string(kRunnerId) + "/";
  if (target.starts_with(base)) target.erase(0, base.size());
  if (const auto query = target.find('?'); query != std::string::npos) target.erase(query);
  return request.method + " " + target;
}

inline const std::string kAttempt = "attempts/" + std::string(kAttemptId);
inline const std::string kLease = "leases/" + std::string(kAttemptId);

// The control plane: one answer per route, each overridable; every request is recorded.
class RoutingControlPlane {
 public:
  using Answer = std::function<ScriptedResponse(const RecordedRequest&)>;

  explicit RoutingControlPlane(json::Json claim_body)
      : exchange_((control_plane::test::clear_proxy_environment(),
                   control_plane::SecretExchange::for_endpoint(
                       server_.base_url(), std::string(control_plane::test::kSecret))
                       .value())) {
    const auto ok = [](const RecordedRequest&) { return ScriptedResponse::json(200, "{}"); };
    answers_ = {
        {"POST leases:claim",
         [body = claim_body.dump()](const RecordedRequest&) {
           return ScriptedResponse::json(200, body);
         }},
        {"POST " + kLease + ":start", ok},
        {"POST " + kLease + ":keepalive", ok},
        {"PUT " + kLease, ok},
        {"DELETE " + kLease, [](const RecordedRequest&) { return ScriptedResponse::no_content(); }},
        {"POST " + kAttempt + "/guardrails:authorize",
         [](const RecordedRequest&) {
           return ScriptedResponse::json(
               200, R"({"decision":"ALLOW","policyVersion":3,"enforcing":false,"reason":"ok"})");
         }},
        {"POST " + kAttempt + "/session:resolve",
         [](const RecordedRequest&) {
           return ScriptedResponse::json(200, R"({"decision":"NEW_SESSION"})");
         }},
        {"POST " + kAttempt + "/events", ok},
        {"PUT " + kAttempt + "/session", ok},
        {"POST " + kAttempt + "/messages", ok},
        {"POST usage",
         [](const RecordedRequest&) {
           return ScriptedResponse::json(200, R"({"pricingStatus":"PRICED"})");
         }},
        {"GET " + kAttempt + "/status",
         [](const RecordedRequest&) {
           return ScriptedResponse::json(200, R"({"status":"ACTIVE"})");
         }},
        {"GET " + kAttempt + "/existing-artifact-delivery",
         [](const RecordedRequest&) {
           return ScriptedResponse::json(
               200, R"({"requested":false,"status":"NOT_REQUESTED","artifacts":[]})");
         }},
        {"GET " + kAttempt + "/delivered-artifacts",
         [](const RecordedRequest&) { return ScriptedResponse::json(200, "[]"); }},
        {"GET " + kAttempt + "/delegation-progress",
         [](const RecordedRequest&) { return ScriptedResponse::json(200, "[]"); }},
        {"GET " + kAttempt + "/delegation-handoff",
         [](const RecordedRequest&) {
           return ScriptedResponse::json(200, R"({"confirmed":false})");
         }},
    };
    server_.set_handler([this](const RecordedRequest& request) {
      Answer answer;
      {
        const std::lock_guard lock(mutex_);
        const auto found = answers_.find(route_of(request));
        if (found == answers_.end()) return ScriptedResponse::text(500, "unscripted request");
        answer = found->second;
      }
      return answer(request);
    });
  }

  // The server's threads answer through the routes and their lock, which go before it: it stops,
  // joining them, first.
  ~RoutingControlPlane() { server_.stop(); }
  RoutingControlPlane(const RoutingControlPlane&) = delete;
  RoutingControlPlane& operator=(const RoutingControlPlane&) = delete;

  // Replaces the answer of one route ("METHOD route" as route_of writes it).
  void answer(const std::string& route, Answer answer) {
    const std::lock_guard lock(mutex_);
    answers_[route] = std::move(answer);
  }
  // Answers the route's first requests from `queue`, then as before.
  void answer_first(const std::string& route, std::vector<ScriptedResponse> queue) {
    Answer before;
    {
      const std::lock_guard lock(mutex_);
      before = answers_[route];
    }
    auto state = std::make_shared<std::pair<std::mutex, std::vector<ScriptedResponse>>>();
    state->second = std::move(queue);
    answer(route, [state, before](const RecordedRequest& request) {
      {
        const std::lock_guard lock(state->first);
        if (!state->second.empty()) {
          ScriptedResponse next = state->second.front();
          state->second.erase(state->second.begin());
          return next;
        }
      }
      return before(request);
    });
  }

  [[nodiscard]] const control_plane::SecretExchange& exchange() const { return exchange_; }
  [[nodiscard]] std::string base_url() const { return server_.base_url(); }
  [[nodiscard]] std::vector<RecordedRequest> requests() const { return server_.requests(); }
  [[nodiscard]] std::vector<RecordedRequest> requests_to(const std::string& route) const {
    std::vector<RecordedRequest> out;
    for (const auto& request : server_.requests()) {
      if (route_of(request) == route) out.push_back(request);
    }
    return out;
  }

 private:
  testing::HttpTestServer server_;
  control_plane::SecretExchange exchange_;
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
};

struct HmacVerifiers final : lease::AttemptManifestVerifierFactory {
  std::expected<std::unique_ptr<lease::AttemptManifestVerifier>, std::string> create(
      const lease::ExecutionBinding& binding, std::uint64_t now) const override {
    auto verifier = lease::HmacAttemptManifestVerifier::create(kSigningKey, binding, now);
    if (!verifier) return std::unexpected("清单校验器构造失败");
    return std::make_unique<lease::HmacAttemptManifestVerifier>(std::move(*verifier));
  }
};

// The fake agents of one test, the adapters over the probe records of `kinds`, and what the
// executor lends the loop.
class AttemptRig {
 public:
  AttemptRig() : gate_({agents_.root()}) {}

  // Installs the fake agent of `kind` with these steps (a JSON array text).
  fs::path install(ProviderKind kind, std::string_view steps) {
    return install_scenario(kind, R"({"steps":)" + std::string(steps) + R"(,"runs":[]})");
  }
  // As install, with a whole scenario (steps and runs chosen by their arguments).
  fs::path install_scenario(ProviderKind kind, const std::string& scenario) {
    const std::string_view name = providers::adapter::provider_kind_names(kind).executable;
    const fs::path agent = agents_.install(name, scenario);
    UniqueFd fd(::open(agent.c_str(), O_RDONLY | O_CLOEXEC));
    detection_.executables[std::string(name)] = providers::adapter::DetectedExecutable{
        agent, agents_.root(), agents_.root(), *providers::adapter::stream_digest(fd.get())};
    detection_
        .known_versions[std::string(providers::adapter::provider_kind_names(kind).upper_name)] =
        "1.0";
    return agent;
  }

  void add_adapter(ProviderKind kind) { add_adapter(probe::record(kind)); }
  void add_adapter(const providers::adapter::SharedAdapter& record) {
    adapters_.push_back(std::make_unique<providers::adapter::SharedProviderAdapter>(record));
  }

  ExecutionEnvironment environment(std::string endpoint) const {
    return ExecutionEnvironment{.tenant_id = std::string(kTenantId),
                                .control_plane_endpoint = std::move(endpoint),
                                .workspaces_root = workspaces_.path(),
                                .verifier_factory = verifiers_,
                                .git_program = git_program,
                                .capabilities = {"CLAUDE_CODE"},
                                .execution_gate = gate_,
                                .clock = clock,
                                .stop = stop,
                                .v2_requirement = v2_requirement,
                                .note = note};
  }

  std::expected<ExecutionOutcome, std::string> run(const RoutingControlPlane& cp,
                                                   const LoopSettings& settings = {}) {
    return run(cp.exchange(), cp.base_url(), settings);
  }
  // One claim against the control plane at `endpoint`, reached through `exchange`.
  std::expected<ExecutionOutcome, std::string> run(const control_plane::SecretExchange& exchange,
                                                   std::string endpoint,
                                                   const LoopSettings& settings = {}) {
    return run_once_with_claim_hook_and_wait(
        exchange, kRunnerId, environment(std::move(endpoint)), adapters_, detection_, 20, 1000,
        [this] { ++hook_calls; }, settings);
  }

  [[nodiscard]] const fs::path& workspaces_root() const { return workspaces_.path(); }
  [[nodiscard]] const fs::path& agent_dir() const { return agents_.root(); }
  [[nodiscard]] const ProviderAdapters& adapters() const { return adapters_; }
  [[nodiscard]] const providers::adapter::DetectionContext& detection() const { return detection_; }

  std::atomic<bool> stop{false};
  std::atomic<int> hook_calls{0};
  std::function<std::uint64_t()> clock = wall_seconds;
  std::uint8_t v2_requirement = kV2Unset;
  // The program the checkout runs as git.
  std::string git_program = "git";
  // The worker's log lines.
  std::function<void(std::string_view)> note;

 private:
  testing::FakeAgentDir agents_;
  dravon::test::TempDir workspaces_;
  HmacVerifiers verifiers_;
  sandbox::ProductionSandboxExecutionGate gate_;
  ProviderAdapters adapters_;
  providers::adapter::DetectionContext detection_;
};

// An outcome as one line, for tables of cases.
inline std::string describe(const std::expected<ExecutionOutcome, std::string>& result) {
  if (!result) return "claim-failed:" + result.error();
  struct Show {
    std::string operator()(const ExecutionOutcome::Idle&) const { return "idle"; }
    std::string operator()(const ExecutionOutcome::Completed& c) const {
      return "completed|" + c.message + "|" + (c.success ? "1" : "0");
    }
    std::string operator()(const ExecutionOutcome::HumanWaitPersisted&) const { return "waiting"; }
    std::string operator()(const ExecutionOutcome::Released& r) const {
      return "released|" + r.reason;
    }
  };
  return std::visit(Show{}, result->value);
}

// The JSON body of a request.
inline json::Json body_of(const RecordedRequest& request) {
  return json::parse(request.body).value_or(json::Json());
}

// Requests to a person are taken, and have expired when first looked at.
inline void expire_human_requests(RoutingControlPlane& cp) {
  cp.answer("POST " + kAttempt + "/human-requests", [](const RecordedRequest&) {
    return ScriptedResponse::json(200, R"({"requestId":"hr-1"})");
  });
  cp.answer("GET " + kAttempt + "/human-requests/hr-1", [](const RecordedRequest&) {
    return ScriptedResponse::json(200, R"({"status":"EXPIRED"})");
  });
}

// The kinds of the events the attempt posted, each with its failure's code when it has one.
inline std::vector<std::string> posted_event_kinds(const RoutingControlPlane& cp) {
  std::vector<std::string> kinds;
  for (const auto& request : cp.requests_to("POST " + kAttempt + "/events")) {
    const json::Json event = body_of(request)["event"];
    std::string line = event.value("kind", std::string("?"));
    if (event.contains("failure")) line += ":" + event["failure"].value("code", std::string());
    kinds.push_back(line);
  }
  return kinds;
}

}  // namespace dravon::execution_loop::attempt_fixture
