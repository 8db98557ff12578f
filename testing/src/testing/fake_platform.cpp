/*
 * Answers a runner's HTTP requests with scripted replies and keeps a log of them. The server's
 * handler passes each request to answer, which classifies it by method and path, logs it, wakes
 * waiting tests and picks the reply: a queued one first, then the route's responder, then its
 * default. One mutex guards the replies and the log, so a test may change or read them while
 * requests arrive.
 */
#include "testing/fake_platform.hpp"

#include "base/json.hpp"

namespace dravon::testing {

FakePlatform::FakePlatform() {
  // Each Route value needs a default from this constructor, because answer looks it up with at(),
  // which throws for an absent key. A new route must be added here or to the list below.
  defaults_[Route::kHeartbeat] = ScriptedResponse::json(200, heartbeat_ack());
  defaults_[Route::kLocalSkillResult] = ScriptedResponse::no_content();
  defaults_[Route::kClaim] = ScriptedResponse::json(200, "null");
  defaults_[Route::kStart] = ScriptedResponse::json(200, "{}");
  defaults_[Route::kKeepalive] = ScriptedResponse::json(200, "{}");
  defaults_[Route::kEvents] = ScriptedResponse::json(200, "{}");
  defaults_[Route::kMessages] = ScriptedResponse::json(200, "{}");
  defaults_[Route::kUsage] = ScriptedResponse::json(200, R"({"pricingStatus":"PRICED"})");
  defaults_[Route::kRelease] = ScriptedResponse::no_content();
  defaults_[Route::kGuardrail] = ScriptedResponse::json(
      200, R"({"decision":"ALLOW","policyVersion":3,"enforcing":false,"reason":"ok"})");
  defaults_[Route::kSessionResolve] = ScriptedResponse::json(200, R"({"decision":"NEW_SESSION"})");
  defaults_[Route::kSessionPin] = ScriptedResponse::json(200, "{}");
  defaults_[Route::kStatus] = ScriptedResponse::json(200, R"({"status":"ACTIVE"})");
  defaults_[Route::kModelGateway] = ScriptedResponse::json(200, chat_completion_answer("好的"));
  for (const Route route :
       {Route::kBeginAuthorization, Route::kPollAuthorization, Route::kListWorkspaces,
        Route::kGetWorkspace, Route::kRegister, Route::kDeregister, Route::kApprovalRequest,
        Route::kApprovalPoll, Route::kApprovalConsume, Route::kApprovalSuspend,
        Route::kHumanRequest, Route::kHumanPoll, Route::kHumanSuspend, Route::kHumanResume,
        Route::kE10Invoke, Route::kOther}) {
    defaults_[route] = problem_answer(404, "NOT_FOUND");
  }
  // Installed last, when the defaults are complete: from here on a request may call answer, which
  // is also why the writes above need no lock.
  server_.set_handler([this](const RecordedRequest& request) { return answer(request); });
}

void FakePlatform::enqueue(Route route, ScriptedResponse response) {
  const std::lock_guard lock(mutex_);
  queued_[route].push_back(std::move(response));
}

// Has no visible effect on a route that has a responder, since answer looks for that first.
void FakePlatform::set_default(Route route, ScriptedResponse response) {
  const std::lock_guard lock(mutex_);
  defaults_[route] = std::move(response);
}

// The responder must be callable: answer invokes it unchecked, and an empty std::function throws.
void FakePlatform::set_responder(Route route, Responder responder) {
  const std::lock_guard lock(mutex_);
  responders_[route] = std::move(responder);
}

ScriptedResponse FakePlatform::answer(const RecordedRequest& request) {
  const Route route = route_of(request);
  Responder responder;
  {
    const std::lock_guard lock(mutex_);
    // Logged before the reply is chosen, so a request is visible while its responder still runs. A
    // successful wait_for therefore means that the request arrived, not that it was answered.
    log_.push_back(LoggedRequest{route, request, std::chrono::steady_clock::now()});
    changed_.notify_all();
    auto& queue = queued_[route];
    // Each queued reply serves once: with A and B queued and default D, four requests get A, B, D,
    // D.
    if (!queue.empty()) {
      ScriptedResponse next = std::move(queue.front());
      queue.pop_front();
      return next;
    }
    const auto found = responders_.find(route);
    if (found == responders_.end()) return defaults_.at(route);
    // Copied so that the call below can run without the lock, even if a test replaces the
    // responder meanwhile. Calling it under the lock would deadlock once it used requests(), as
    // std::mutex is not recursive.
    responder = found->second;
  }
  // Called unlocked: a responder may look at the requests.
  return responder(request);
}

// Returns a copy, which later requests do not change.
std::vector<FakePlatform::LoggedRequest> FakePlatform::requests() const {
  const std::lock_guard lock(mutex_);
  return log_;
}

std::vector<FakePlatform::LoggedRequest> FakePlatform::requests(Route route) const {
  const std::lock_guard lock(mutex_);
  std::vector<LoggedRequest> selected;
  for (const auto& entry : log_) {
    if (entry.route == route) selected.push_back(entry);
  }
  return selected;
}

bool FakePlatform::wait_for(Route route, std::size_t count,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts from the start of the log, not from this call: after one claim has been seen, waiting
  // for another takes a count of 2. A count of 0 succeeds at once, and a timeout gives false.
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& entry : log_) seen += entry.route == route ? 1 : 0;
    return seen >= count;
  });
}

// The first match wins, so the order of the tests is part of the rules: exact paths come first,
// bare suffixes last.
FakePlatform::Route FakePlatform::route_of(const RecordedRequest& request) {
  // Drops the query; without a '?', find gives npos and substr keeps the whole target.
  const std::string path = request.target.substr(0, request.target.find('?'));
  const auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
  const auto has = [&](std::string_view piece) { return path.find(piece) != std::string::npos; };
  if (path == "/v1/cli/authorizations") return Route::kBeginAuthorization;
  if (path == "/v1/cli/authorizations/poll") return Route::kPollAuthorization;
  if (path == "/v1/workspaces") return Route::kListWorkspaces;
  // 15 is the length of "/v1/workspaces/", so the search looks for a further slash after the id.
  // "/v1/workspaces/w1" matches, while "/v1/workspaces/w1/runners:register" goes on to the next
  // test.
  if (path.starts_with("/v1/workspaces/") && path.find('/', 15) == std::string::npos) {
    return Route::kGetWorkspace;
  }
  if (ends("/runners:register")) return Route::kRegister;
  // 19 is the length of "/v1/runner-devices/"; as above, only a path that ends with the id
  // matches.
  if (request.method == "DELETE" && path.starts_with("/v1/runner-devices/") &&
      path.find('/', 19) == std::string::npos) {
    return Route::kDeregister;
  }
  if (has("/runner-devices/") && ends("/heartbeat")) return Route::kHeartbeat;
  if (has("/local-skills/") && ends("/result")) return Route::kLocalSkillResult;
  if (ends("/leases:claim")) return Route::kClaim;
  if (has("/leases/") && ends(":start")) return Route::kStart;
  // A PUT on a lease path counts as a keepalive whatever its ending, unless a test above took it:
  // PUT /leases/7 lands here, DELETE /leases/7 on the next line.
  if (has("/leases/") && (ends(":keepalive") || request.method == "PUT")) return Route::kKeepalive;
  if (has("/leases/") && request.method == "DELETE") return Route::kRelease;
  if (ends("/guardrails:authorize")) return Route::kGuardrail;
  if (has("/attempts/") && has("/approvals")) {
    if (ends(":consume")) return Route::kApprovalConsume;
    if (ends(":suspend")) return Route::kApprovalSuspend;
    // GET polls an approval; other methods count as asking for one. Human requests below follow
    // the same rule.
    return request.method == "GET" ? Route::kApprovalPoll : Route::kApprovalRequest;
  }
  if (has("/attempts/") && has("/human-requests")) {
    if (ends(":suspend")) return Route::kHumanSuspend;
    return request.method == "GET" ? Route::kHumanPoll : Route::kHumanRequest;
  }
  if (has("/attempts/") && ends("/human-resume")) return Route::kHumanResume;
  if (has("/model-providers/gateway/") && ends("/chat/completions")) return Route::kModelGateway;
  if (ends("/files/task-e10:invoke")) return Route::kE10Invoke;
  if (ends("/session:resolve")) return Route::kSessionResolve;
  if (has("/attempts/") && ends("/session")) return Route::kSessionPin;
  if (has("/attempts/") && ends("/status")) return Route::kStatus;
  // These three look at the ending alone, so they must stay below the narrower tests.
  if (ends("/events")) return Route::kEvents;
  if (ends("/messages")) return Route::kMessages;
  if (ends("/usage")) return Route::kUsage;
  return Route::kOther;
}

std::string chat_completion_answer(std::string_view text) {
  // The extra braces round the single choice make "choices" an array of one object; without them
  // it would be the object itself.
  const nlohmann::json answer{
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"choices",
       {{{"index", 0},
         {"message", {{"role", "assistant"}, {"content", text}}},
         {"finish_reason", "stop"}}}},
      {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3}, {"total_tokens", 15}}}};
  return answer.dump();
}

// The argument is spliced in unescaped, so it must already be valid JSON or the whole reply is
// malformed.
std::string heartbeat_ack(std::string_view local_skill_requests) {
  return R"({"acceptedAt":"2026-01-01T00:00:00Z","credentialGeneration":1,"enabledProfiles":[],)"
         R"("localSkillRequests":)" +
         std::string(local_skill_requests) + "}";
}

ScriptedResponse problem_answer(std::uint16_t status, std::string_view code,
                                std::string_view detail) {
  nlohmann::json body{{"type", "about:blank"}, {"title", "Problem"}, {"status", status},
                      {"code", code},          {"retryable", false}, {"traceId", "trace-1"}};
  // With no detail the key is left out, not sent as an empty string.
  if (!detail.empty()) body["detail"] = detail;
  return ScriptedResponse::json(status, body.dump());
}

}  // namespace dravon::testing
