#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "daemon/task_worker_e2e_fixture.hpp"
#include "testing/handoff_desktop.hpp"

// Whole claims of the platform's own agent through `dravon daemon foreground`: the worker finds a
// fake DV agent runtime (the fake agent, speaking the agent's ACP dialect) through
// DRAVON_AGENTIC_CLI_PATH and starts it through its own `agent acp` action; a fake desktop hands
// it a requester credential, so that it takes full-access claims and starts a model egress broker
// for each, whose upstream is the fake platform.
namespace dravon::self_host {

namespace dv_e2e {

using json::Json;

inline constexpr std::string_view kAttemptId = "0190a5b0-0000-7000-8000-0000000000d1";
inline constexpr std::string_view kWorkItemId = "0190a5b0-0000-7000-8000-0000000000d2";
inline constexpr std::string_view kSessionId = "dv-session-1";
inline constexpr std::string_view kModel = "glm-4.6";
// What the desktop hands over: the worker claims with it and checks manifests with it.
inline const std::string kCredential = "rc_" + std::string(40, 'c');
// The attempt's own platform credential: only the broker may send it.
inline const std::string kTaskToken = "dvtt_" + std::string(60, 'b') + "5e7a";
inline constexpr std::string_view kBridgeToken = "desktop-bridge-token-0123456789abcdef";

inline const std::string kFinalAnswer =
    "整理完了。\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n仓库已整理。\nDRAVON_RESULT: SUCCEEDED";

// A claim of the DV agent for kAttemptId. `full_access`: a V2 claim with its frozen bindings and
// workspace model; otherwise a V1 claim, which runs without a broker.
inline Json dv_claim(std::string_view key, std::uint64_t fencing_token, std::string_view brief,
                     bool full_access = true) {
  Json claim{{"attemptId", kAttemptId},
             {"fencingToken", fencing_token},
             {"signedManifest", signed_manifest(key, kAttemptId, fencing_token)},
             {"provider", "DV_AGENT"},
             {"taskBrief", brief},
             {"oneTimeSecretEnvelope", kTaskToken},
             {"workspaceId", testing::HandoffDesktop::kWorkspaceId},
             {"workItemId", kWorkItemId},
             {"workspaceModel",
              {{"provider", "GLM"},
               {"model", kModel},
               {"profile", "GLM"},
               {"reasoningEffort", "high"},
               {"contextWindowTokens", 128000},
               {"autoCompact", true},
               {"autoCompactThresholdPercent", 80}}}};
  if (full_access) {
    claim["specVersion"] = "V2";
    claim["queuedSpecDigest"] = std::string(64, '1');
    claim["leasedSpecDigest"] = std::string(64, '2');
    claim["localCapabilityAuthorizationDigest"] = std::string(64, '3');
    claim["localCapabilityAuthorizationVersion"] = 4;
    claim["localCapabilityAuthorizationMode"] = "FULL_ACCESS";
  }
  return claim;
}

// ACP messages the fake agent prints.
inline Json text_update(std::string_view text) {
  return {{"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params",
           {{"sessionId", kSessionId},
            {"update",
             {{"sessionUpdate", "agent_message_chunk"},
              {"content", {{"type", "text"}, {"text", text}}}}}}}};
}
inline Json end_turn() {
  return {{"jsonrpc", "2.0"},
          {"id", 3},
          {"result",
           {{"stopReason", "end_turn"},
            {"_meta", {{"dravon", {{"turnUsage", {{"inputTokens", 12}, {"outputTokens", 3}}}}}}}}}};
}
// The answer and the end of the turn in one write, so that the runner reads them together.
inline Json final_answer_step(std::string_view text) {
  return {{"stdout", text_update(text).dump() + "\n" + end_turn().dump() + "\n"}};
}
// A model call through the broker, with the run's model.
inline Json model_call_step(std::string_view question) {
  return {
      {"broker_request",
       {{"path", "/chat/completions"},
        {"body", {{"model", kModel}, {"messages", {{{"role", "user"}, {"content", question}}}}}}}}};
}

// A scenario text: the agent's environment and arguments dumped, initialize answered, the
// session request answered with `session_answer` (a new session's id; a loaded session gets
// an empty result), the prompt read, then `steps`.
inline std::string dv_scenario(const Json& steps,
                               const Json& session_answer = {{"sessionId", kSessionId}}) {
  Json all = Json::array({{{"dump", true}},
                          {{"answer", {{"protocolVersion", 1}}}},
                          {{"answer", session_answer}},
                          {{"read_line", true}}});
  for (const Json& step : steps) all.push_back(step);
  return Json{{"steps", all}}.dump();
}

}  // namespace dv_e2e

class DvWorkerE2e : public WorkerE2e {
 protected:
  void SetUp() override {
    WorkerE2e::SetUp();
    runtime_ = agents_.root() / "dv-agent";
  }

  std::vector<std::string> environment() const override {
    auto env = WorkerE2e::environment();
    env.push_back("DRAVON_AGENTIC_CLI_PATH=" + runtime_.string());
    if (handoff_) {
      for (const std::string& variable : desktop_.worker_environment()) env.push_back(variable);
    }
    for (const std::string& variable : extra_environment_) env.push_back(variable);
    return env;
  }

  // The fake runtime with this scenario; what an earlier run logged is dropped.
  void install_runtime(const std::string& scenario) const {
    agents_.install_at("dv-agent", scenario);
    for (const char* log : {".stdin", ".dump", ".broker", ".stat", ".starts"}) {
      std::filesystem::remove(runtime_.string() + log);
    }
  }

  // A file that appears once the platform has pinned the agent's session: an agent step that
  // waits for it acts only after the runner has seen its session start.
  std::filesystem::path session_pinned_flag() {
    const std::filesystem::path flag = root_ / "session-pinned";
    platform_.set_responder(testing::FakePlatform::Route::kSessionPin,
                            [flag](const testing::RecordedRequest&) {
                              std::ofstream(flag) << "pinned";
                              return testing::ScriptedResponse::json(200, "{}");
                            });
    return flag;
  }

  // Whether daemon.log holds a message that starts with `prefix`.
  bool logged(std::string_view prefix) const {
    const auto messages = log_messages();
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& message) { return message.starts_with(prefix); });
  }
  // A whole run (the worker's start, the preparation, the runtime behind its broker, the turn's
  // reports) took past the common patience on a machine at load 50: twice that.
  bool await_logged(std::string_view prefix) const {
    return testing::eventually([&] { return logged(prefix); }, 2 * testing::kPatience);
  }

  // The JSON bodies the fake agent's broker exchanges logged.
  std::vector<nlohmann::json> broker_exchanges() const {
    std::vector<nlohmann::json> exchanges;
    for (const std::string& line : read_lines(runtime_.string() + ".broker")) {
      exchanges.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return exchanges;
  }

  // Requests [from, to) of the platform log, each as "METHOD path" with the path after the
  // runner's (or the workspace's) prefix, the attempt id as "A", and an event's kind after it.
  // Left out: the claims after the first (a worker claims again every cycle), and what time
  // alone decides: the keep-alive thread's renewals, status checks, heartbeats, polls of a
  // human request (every second while it waits) and the message batches (sent every 400 ms or
  // 8 messages; `message_kinds` has their messages in order).
  std::vector<std::string> request_sequence(std::size_t from = 0,
                                            std::size_t to = std::string::npos) const {
    const auto all = platform_.requests();
    std::vector<std::string> sequence;
    bool claimed = false;
    for (std::size_t i = from; i < std::min(to, all.size()); ++i) {
      const auto& [route, request, at] = all[i];
      using Route = testing::FakePlatform::Route;
      if (route == Route::kStatus || route == Route::kHeartbeat || route == Route::kMessages ||
          route == Route::kHumanPoll || (route == Route::kKeepalive && request.method == "POST") ||
          (route == Route::kClaim && std::exchange(claimed, true))) {
        continue;
      }
      std::string path = request.target;
      for (const std::string_view prefix :
           {std::string_view("/runners/"), std::string_view("/workspaces/")}) {
        const std::size_t at_prefix = path.find(prefix);
        if (at_prefix == std::string::npos) continue;
        path = path.substr(path.find('/', at_prefix + prefix.size()) + 1);
        break;
      }
      for (std::size_t a = path.find(dv_e2e::kAttemptId); a != std::string::npos;
           a = path.find(dv_e2e::kAttemptId)) {
        path.replace(a, dv_e2e::kAttemptId.size(), "A");
      }
      std::string line = request.method + " " + path;
      const auto body = nlohmann::json::parse(request.body, nullptr, false);
      if (route == Route::kEvents) line += " " + body["event"].value("kind", "");
      sequence.push_back(line);
    }
    return sequence;
  }

  // The messages of the batches [from, to) of the platform log, in order.
  std::vector<nlohmann::json> sent_messages(std::size_t from = 0,
                                            std::size_t to = std::string::npos) const {
    const auto all = platform_.requests();
    std::vector<nlohmann::json> messages;
    for (std::size_t i = from; i < std::min(to, all.size()); ++i) {
      if (all[i].route != testing::FakePlatform::Route::kMessages) continue;
      const auto body = nlohmann::json::parse(all[i].request.body, nullptr, false);
      for (const auto& message : body["messages"]) messages.push_back(message);
    }
    return messages;
  }
  std::vector<std::string> message_kinds(std::size_t from = 0,
                                         std::size_t to = std::string::npos) const {
    std::vector<std::string> kinds;
    for (const auto& message : sent_messages(from, to)) kinds.push_back(message.value("kind", ""));
    return kinds;
  }
  // The content of the first message of this kind, empty when none was sent.
  std::string message_content(std::string_view kind) const {
    for (const auto& message : sent_messages()) {
      if (message.value("kind", "") == kind) return message.value("content", "");
    }
    return "";
  }

  static std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  std::filesystem::path runtime_;
  bool handoff_ = true;
  std::vector<std::string> extra_environment_;
  testing::HandoffDesktop desktop_{platform_.base_url(), dv_e2e::kCredential};
};

}  // namespace dravon::self_host
