#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/http_test_server.hpp"

// The platform as a runner sees it, on a loopback HttpTestServer: the device heartbeat and its
// local-skill reports, the lease and attempt routes of the control plane (guardrail, session
// and status answers allow a run to go on), and what a run's model egress broker relays. Every
// route has a default answer (an idle platform: empty heartbeat replies, nothing to claim, every
// report accepted); a test queues other answers per route and reads the requests with their arrival
// times.
namespace dravon::testing {

class FakePlatform {
 public:
  enum class Route {
    kHeartbeat,
    kLocalSkillResult,
    kClaim,
    kStart,
    kKeepalive,
    kEvents,
    kMessages,
    kUsage,
    kRelease,
    kGuardrail,
    kSessionResolve,
    kSessionPin,
    kStatus,
    // What `setup self-host` and `daemon disconnect` ask: no default record, a test sets them.
    kBeginAuthorization,
    kPollAuthorization,
    kListWorkspaces,
    kGetWorkspace,
    kRegister,
    kDeregister,
    // Approvals, human requests and their persisted waits: no default record, a test sets them.
    kApprovalRequest,
    kApprovalPoll,
    kApprovalConsume,
    kApprovalSuspend,
    kHumanRequest,
    kHumanPoll,
    kHumanSuspend,
    kHumanResume,
    // What a run's model egress broker relays: the model gateway answers one chat completion;
    // the E10 task host has no default record.
    kModelGateway,
    kE10Invoke,
    kOther,
  };
  using Responder = std::function<ScriptedResponse(const RecordedRequest&)>;

  struct LoggedRequest {
    Route route = Route::kOther;
    RecordedRequest request;
    std::chrono::steady_clock::time_point at;
  };

  FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  [[nodiscard]] std::string base_url() const { return server_.base_url(); }
  [[nodiscard]] HttpTestServer& server() { return server_; }

  // Answers for the route, used in order before its default answer.
  void enqueue(Route route, ScriptedResponse response);
  // The answer once the route's queue is empty.
  void set_default(Route route, ScriptedResponse response);
  // Answers the route, once its queue is empty, from what the test sees at the time; replaces
  // the default answer.
  void set_responder(Route route, Responder responder);

  [[nodiscard]] std::vector<LoggedRequest> requests() const;
  [[nodiscard]] std::vector<LoggedRequest> requests(Route route) const;
  // Waits until the route has seen at least `count` requests.
  [[nodiscard]] bool wait_for(Route route, std::size_t count,
                              std::chrono::milliseconds timeout = kPatience) const;

  [[nodiscard]] static Route route_of(const RecordedRequest& request);

 private:
  ScriptedResponse answer(const RecordedRequest& request);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<Route, std::deque<ScriptedResponse>> queued_;
  std::map<Route, ScriptedResponse> defaults_;
  std::map<Route, Responder> responders_;
  std::vector<LoggedRequest> log_;
  HttpTestServer server_;  // last: stopped first, while the rest still lives
};

// The gateway's answer to a chat completion: one assistant message with this text.
[[nodiscard]] std::string chat_completion_answer(std::string_view text);

// A heartbeat reply carrying these local-skill requests (a JSON array text).
[[nodiscard]] std::string heartbeat_ack(std::string_view local_skill_requests = "[]");
// A problem answer with this status and code.
[[nodiscard]] ScriptedResponse problem_answer(std::uint16_t status, std::string_view code,
                                              std::string_view detail = "");

}  // namespace dravon::testing
