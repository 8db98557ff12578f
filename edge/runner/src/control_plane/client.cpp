/*
 * Maps each control-plane operation onto HTTP routes and turns what comes back into a typed value
 * or a CallFailure. A public method builds a JSON body where its route takes one and calls send(),
 * which looks up the route's specification, builds the path, performs the exchange and sorts the
 * result into answer, special status or failure. done() or read_answer() then converts that
 * outcome for the caller. Most operations are a single request; start() retries and has a
 * fallback, and renew_checked() can fall back to a second route. The fencing token accompanies the
 * attempt through nearly all of them.
 */
#include "control_plane/client.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/result.hpp"
#include "base/utf8.hpp"
#include "control_plane/text.hpp"

namespace dravon::control_plane {

using json::Json;

// The parts of a route's path that change from call to call. The members are views, so the strings
// behind them must live until send() returns. The constructor is implicit, which lets callers
// write {attempt_id, fencing_token}, and the default one serves routes that name no attempt.
struct RouteTarget {
  RouteTarget() = default;
  RouteTarget(std::string_view attempt, std::uint64_t fence = 0, std::string_view other = {})
      : attempt_id(attempt), fencing_token(fence), id(other) {}

  std::string_view attempt_id;
  // Stays 0 when the caller passes the token in the body alone, as report_terminal() does.
  std::uint64_t fencing_token = 0;
  std::string_view id;  // approval or human-request id
};

// Starts out as a failure, so an early return from send() is a failure unless the code has
// explicitly decided otherwise.
struct RouteOutcome {
  enum class Kind : std::uint8_t {
    kFailure,  // `failure` says what went wrong
    kAnswer,   // a status that counts as an answer; `body` holds it
    kSpecial,  // a status the route gives its own meaning
  };
  Kind kind = Kind::kFailure;
  // Remains 0 when no HTTP response arrived.
  std::uint16_t status = 0;
  std::string body;
  CallFailure failure;
};

namespace {

using Kind = RouteOutcome::Kind;

std::string compact(const Json& body) { return json::dump_compact(body); }

// For operations whose answer carries nothing to read: the body is ignored and only kAnswer is
// success.
Done done(RouteOutcome&& outcome) {
  if (outcome.kind == Kind::kAnswer) return {};
  return std::unexpected(std::move(outcome.failure));
}

// An answer that could not be read, with the reader's text.
CallFailure invalid_answer(std::uint16_t status, std::string text) {
  // The HTTP call itself succeeded, so the status is kept beside the reader's complaint to show
  // that the content was at fault.
  return CallFailure{.kind = CallFailureKind::kInvalidAnswer,
                     .status = status,
                     .code = std::nullopt,
                     .text = std::move(text)};
}

// The answer read by `read`, or the failure.
template <typename T, typename Reader>
std::expected<T, CallFailure> read_answer(RouteOutcome&& outcome, Reader read) {
  // The reader sees only bodies that count as answers, so a reader need not cope with error pages.
  if (outcome.kind != Kind::kAnswer) return std::unexpected(std::move(outcome.failure));
  auto value = read(outcome.body);
  if (!value) return std::unexpected(invalid_answer(outcome.status, std::move(value.error())));
  return std::move(*value);
}

// As above, with the result of a status the route gives its own meaning.
template <typename T, typename Reader>
std::expected<T, CallFailure> read_answer(RouteOutcome&& outcome, Reader read, T when_special) {
  // Must be tested before the call below, which treats anything other than kAnswer as a failure.
  if (outcome.kind == Kind::kSpecial) return when_special;
  return read_answer<T>(std::move(outcome), read);
}

// No response was received, so status and code stay empty; report_usage() relies on that to tell
// this apart from a rejection. With a context the text is the context, a full-width colon and the
// code, and without one it is the code alone.
CallFailure transport_failure(const RouteSpec& entry, std::string_view code) {
  std::string text(entry.transport_context);
  if (!text.empty()) text += "：";
  text += code;
  return CallFailure{.kind = CallFailureKind::kTransport,
                     .status = std::nullopt,
                     .code = std::nullopt,
                     .text = std::move(text)};
}

CallFailure http_failure(const RouteSpec& entry, std::uint16_t status, std::string_view body) {
  // A status-only failure does not read the body: rendered from nothing, it shows the status.
  const std::string_view failed_body =
      entry.failure == FailureText::kStatusOnly ? std::string_view() : body;
  // With the body withheld for a status-only route, the code and the text are both derived from
  // the status and an empty string.
  const HttpProblem problem = read_http_problem(status, failed_body);
  CallFailure failure{.kind = CallFailureKind::kRejected,
                      .status = status,
                      .code = problem.code,
                      .text = entry.failure == FailureText::kProblem
                                  ? std::string(entry.context) + "：" + problem.display()
                                  : control_plane_http_failure(entry.context, status, failed_body)};
  // Cleans the code before it is classified below, so the kind is chosen from the same code that
  // the caller sees.
  if (entry.code == CodeSource::kTrimmed && failure.code) {
    failure.code = safe_problem_text(*failure.code);
  }
  // Replaces the provisional kRejected. It comes last because the rule may look at the final code
  // as well as the status.
  failure.kind = http_failure_kind(entry.rule, status, failure.code);
  return failure;
}

// The part shared by all events sent here. The time is left null, and the reason is cut to 2000 so
// that a long message cannot make the event grow without limit.
Json event_object(std::string_view kind, std::string_view reason) {
  return Json{{"kind", kind}, {"occurredAt", nullptr}, {"reason", truncate(reason, 2000)}};
}

// The event body of a failure: the failure object sits inside the event.
std::string failure_event_body(std::uint64_t fencing_token, std::string_view code,
                               std::string_view message, std::optional<std::string_view> trace) {
  // The message is sent twice, as the event's reason and as the failure's safeMessage, each cut to
  // 2000. A missing trace becomes an explicit null, so the key is present either way.
  Json event = event_object("FAILED", message);
  event["failure"] = Json{{"code", code},
                          {"safeMessage", truncate(message, 2000)},
                          {"traceId", trace ? Json(*trace) : Json(nullptr)}};
  return compact(Json{{"event", std::move(event)}, {"fencingToken", fencing_token}});
}

// Both the request for an approval and its consumption build their action here, which keeps the
// two in one shape. The target appears twice with different limits: one of length 3000 is whole in
// "target" but cut to 2000 in "sideEffect".
Json approval_action(std::string_view kind, std::string_view provider_action,
                     std::string_view target) {
  return Json{{"kind", kind},
              {"parameters", {{"providerAction", truncate(provider_action, 4000)}}},
              {"sideEffect", truncate(target, 2000)},
              {"target", truncate(target, 4000)}};
}

}  // namespace

ControlPlaneClient::ControlPlaneClient(const SecretExchange& exchange, std::string tenant_id,
                                       std::string runner_id)
    : exchange_(exchange), tenant_id_(std::move(tenant_id)), runner_id_(std::move(runner_id)) {}

// Gives back a client that owns its own copy of the exchange, so it can be watched by another
// window and can outlive this client. A null window adds no watch.
std::shared_ptr<const ControlPlaneClient> ControlPlaneClient::standalone(
    std::shared_ptr<RequestWindow> window) const {
  struct Owned {
    Owned(const SecretExchange& from, std::shared_ptr<RequestWindow> window,
          const std::string& tenant_id, const std::string& runner_id)
        : exchange(from), client(exchange, tenant_id, runner_id) {
      if (window) exchange.watch(std::move(window));
    }
    // Must stay declared before the client, because members are initialised in declaration order
    // and the client is constructed from this exchange.
    SecretExchange exchange;
    ControlPlaneClient client;
  };
  auto owned = std::make_shared<const Owned>(exchange_, std::move(window), tenant_id_, runner_id_);
  // The aliasing constructor: the pointer shows the client but shares ownership of the whole Owned
  // object, so the exchange lives as long as any holder of the client.
  return {owned, &owned->client};
}

// The window that follows the stop flag is attached to a new client; requests made through this
// one are not tied to the flag by it.
std::shared_ptr<const ControlPlaneClient> ControlPlaneClient::until_stopped(
    const std::atomic<bool>& stop) const {
  auto window = std::make_shared<RequestWindow>();
  window->follow(stop, std::chrono::nanoseconds::zero());
  return standalone(std::move(window));
}

// Tells start() whether another try is still worthwhile. Without a window, or with one that has no
// end set, the answer is false.
bool ControlPlaneClient::window_ended() const {
  const auto& window = exchange_.window();
  if (!window) return false;
  (void)window->look();
  // Read after look(), which is called for its effect on the window and not for its result. An end
  // equal to the present moment already counts as past.
  const auto end = window->end();
  return end && *end <= std::chrono::steady_clock::now();
}

// The single path by which this class reaches the network. It does not retry and does not
// interpret bodies of accepted answers; those decisions belong to the callers.
RouteOutcome ControlPlaneClient::send(Route route, const RouteTarget& target,
                                      std::optional<std::string> body,
                                      std::optional<std::chrono::nanoseconds> timeout) const {
  const RouteSpec& entry = route_spec(route);
  RouteOutcome outcome;
  const auto path = route_path(entry, {.tenant_id = tenant_id_,
                                       .runner_id = runner_id_,
                                       .attempt_id = target.attempt_id,
                                       .id = target.id,
                                       .fencing_token = target.fencing_token});
  if (!path) {
    // Refused like a path the transport refuses: nothing is sent.
    outcome.failure = transport_failure(
        entry,
        http_client_transport::code(http_client_transport::TransportFailure::RequestInvalid));
    return outcome;
  }
  // The transport is picked from the route's setting together with the method and path, so routes
  // can differ in how they are carried. The body is moved in, which is why callers that may send
  // again pass a copy.
  auto response = exchange_.call_with(transport_for(entry.transport, entry.method, *path),
                                      entry.method, *path, std::move(body), timeout);
  if (!response) {
    outcome.failure = transport_failure(entry, response.error());
    return outcome;
  }

  const std::uint16_t status = response->status;
  // Recorded before the status is sorted, so that a later reading error can still report it.
  outcome.status = status;
  // Special statuses belong to the route, not to HTTP: 404 or 405 is a sign of a missing route
  // only where the specification says so, and is an ordinary failure elsewhere.
  const bool special =
      (entry.special == Special::kMissingRoute && (status == 404 || status == 405)) ||
      (entry.special == Special::kClientRejection && is_client_rejection(status));
  // 200 is accepted for all routes and the rest of the 2xx range only on request. A 204 is thus an
  // answer on a k2xx route and a failure on another.
  const bool answered =
      status == 200 || (entry.accepts == Accepts::k2xx && status >= 200 && status <= 299);
  if (special || answered) {
    // Special wins if both hold, so a route's own meaning for a status is not hidden by the
    // general rule.
    outcome.kind = special ? Kind::kSpecial : Kind::kAnswer;
    outcome.body = std::move(response->body);
    return outcome;
  }
  outcome.failure = http_failure(entry, status, response->body);
  return outcome;
}

// ---- Lease routes ----

std::expected<std::optional<ClaimedLease>, CallFailure> ControlPlaneClient::claim_wait(
    std::int64_t max_concurrent, const std::vector<std::string>& capabilities,
    std::uint64_t wait_millis) const {
  // The requested wait is held to 30000 ms: 45000 is sent as 30000, while 5000 goes out unchanged.
  // An empty optional is a successful result, separate from a failed call.
  const Json body{{"capabilities", capabilities},
                  {"maxConcurrent", max_concurrent},
                  {"waitMilliseconds", std::min<std::uint64_t>(wait_millis, 30000)}};
  return read_answer<std::optional<ClaimedLease>>(send(Route::kLeaseClaim, {}, compact(body)),
                                                  parse_claim);
}

// Makes up to three tries, and only for failures that count as temporary. A control plane that
// lacks the start route is served by the older pair of calls instead.
Done ControlPlaneClient::start(std::string_view attempt_id, std::uint64_t fencing_token) const {
  static constexpr int kTries = 3;
  // Built once and copied into each try, so all tries carry the same request.
  const std::string body = compact(Json{{"fencingToken", fencing_token}, {"maxConcurrent", 1}});
  // The loop has no end condition of its own; each pass either returns or sleeps and goes round
  // again.
  for (int attempt = 1;; ++attempt) {
    RouteOutcome outcome = send(Route::kStart, {attempt_id, fencing_token}, body);
    if (outcome.kind == Kind::kAnswer) return {};
    if (outcome.kind == Kind::kSpecial) {
      // A control plane without the start route learns of the start from an event and a
      // renewal.
      DRAVON_TRY_VOID(
          report_event(attempt_id, fencing_token, "STARTING", "Runner 已认领执行，正在准备工作区"));
      return renew(attempt_id, fencing_token, 1);
    }
    // Stops on the third try, on a failure that repeating cannot cure, or when the window is over.
    // The last check avoids sleeping and sending for a caller whose time has run out.
    if (attempt == kTries || !outcome.failure.temporary() || window_ended()) {
      return std::unexpected(std::move(outcome.failure));
    }
    // Waits 100 ms after the first try and 200 ms after the second, so the pauses add at most 300
    // ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
  }
}

// The flag chooses the first route. If that route reports its special status, the same target and
// body are sent once more through kKeepAlivePut, and the second outcome is final. An ordinary
// failure does not trigger the second request.
Done ControlPlaneClient::renew_checked(std::string_view attempt_id, std::uint64_t fencing_token,
                                       std::int64_t max_concurrent, bool keep_alive) const {
  const std::string body =
      compact(Json{{"fencingToken", fencing_token}, {"maxConcurrent", max_concurrent}});
  const RouteTarget target{attempt_id, fencing_token};
  RouteOutcome outcome = send(keep_alive ? Route::kKeepAlive : Route::kRenew, target, body);
  if (outcome.kind == Kind::kSpecial) outcome = send(Route::kKeepAlivePut, target, body);
  return done(std::move(outcome));
}

Done ControlPlaneClient::renew(std::string_view attempt_id, std::uint64_t fencing_token,
                               std::int64_t max_concurrent) const {
  return renew_checked(attempt_id, fencing_token, max_concurrent, false);
}

// Sends no body, so the token goes out only through the route target. The optional timeout lets a
// caller bound this request separately.
Done ControlPlaneClient::release(std::string_view attempt_id, std::uint64_t fencing_token,
                                 std::optional<std::chrono::nanoseconds> timeout) const {
  return done(send(Route::kRelease, {attempt_id, fencing_token}, std::nullopt, timeout));
}

// ---- Attempt reports ----

Done ControlPlaneClient::report_event(std::string_view attempt_id, std::uint64_t fencing_token,
                                      std::string_view kind, std::string_view reason) const {
  // The token is given twice, to the route target for the path and to the body for the control
  // plane to read.
  const Json body{{"event", event_object(kind, reason)}, {"fencingToken", fencing_token}};
  return done(send(Route::kEvent, {attempt_id, fencing_token}, compact(body)));
}

Done ControlPlaneClient::report_failure(std::string_view attempt_id, std::uint64_t fencing_token,
                                        std::string_view code, std::string_view message,
                                        std::optional<std::string_view> trace_id) const {
  // Differs from report_terminal_failure() in route and in the optional trace; the body comes from
  // the same builder.
  return done(send(Route::kFailureEvent, {attempt_id, fencing_token},
                   failure_event_body(fencing_token, code, message, trace_id)));
}

Done ControlPlaneClient::report_terminal_success(std::string_view attempt_id,
                                                 std::uint64_t fencing_token,
                                                 std::string_view summary) const {
  // The summary takes the place of the reason and is subject to the same cut at 2000.
  const Json body{{"event", event_object("SUCCEEDED", summary)}, {"fencingToken", fencing_token}};
  return report_terminal(attempt_id, compact(body));
}

Done ControlPlaneClient::report_terminal_failure(std::string_view attempt_id,
                                                 std::uint64_t fencing_token, std::string_view code,
                                                 std::string_view message) const {
  // No trace is accepted here, so traceId is sent as null.
  return report_terminal(attempt_id,
                         failure_event_body(fencing_token, code, message, std::nullopt));
}

// Shared last step of both terminal reports. The target names only the attempt, because the
// callers have already put the fencing token into the body.
Done ControlPlaneClient::report_terminal(std::string_view attempt_id, std::string body) const {
  return done(send(Route::kTerminal, {attempt_id}, std::move(body)));
}

// Sends one batch as one request, however many messages it holds. Order is kept, and pieces of a
// split message stay next to each other.
Done ControlPlaneClient::report_messages(std::string_view attempt_id, std::uint64_t fencing_token,
                                         std::uint64_t batch_sequence,
                                         const std::vector<ExecutionMessage>& messages,
                                         std::optional<std::chrono::nanoseconds> timeout,
                                         std::optional<std::chrono::nanoseconds> limit) const {
  // An empty batch succeeds without a request, so its sequence number is not sent.
  if (messages.empty()) return {};
  Json list = Json::array();
  bool final_response = false;
  // The body's size when nothing in it needs escaping.
  std::size_t size = 128;
  for (const ExecutionMessage& message : messages) {
    // Once one message is a final response the flag stays set for the whole batch, wherever that
    // message stands.
    final_response = final_response || message.kind == kFinalResponseKind;
    // Adds the text plus 96 bytes for keys and punctuation. One message with 1000 bytes of content
    // and a 20-byte tool name gives 128 + 1116 = 1244. It is an estimate only; escaping and
    // splitting can make the real body larger.
    size += message.content.size() + (message.tool ? message.tool->size() : 0) + 96;
    // A message without a tool gets a null, not an empty string. The value is built once and
    // repeated in each piece of a split message.
    const Json tool = message.tool ? Json(truncate(*message.tool, 200)) : Json();
    // A content over the platform's limit goes on in further messages of its kind: none of it
    // is dropped.
    std::string_view rest = message.content;
    // The test stands at the end so that a message with empty content is still sent once. Content
    // of two and a half times the limit becomes three messages.
    do {
      // The limit counts characters while part.size() counts bytes, so the cut falls between
      // characters and the next piece starts exactly where this one ended.
      const std::string_view part = utf8::truncate_chars(rest, kMessageContentLimit);
      list.push_back(
          Json{{"content", part}, {"kind", message.kind}, {"occurredAt", nullptr}, {"tool", tool}});
      rest.remove_prefix(part.size());
    } while (!rest.empty());
  }
  const Json body{{"batchSequence", batch_sequence},
                  {"fencingToken", fencing_token},
                  {"messages", std::move(list)}};
  // The caller's timeout matters only for a batch with a final response, whereas the limit applies
  // to any batch. With a timeout of 30 s and a limit of 10 s the request gets 10 s; with no limit
  // and no final response it gets no timeout of its own.
  std::optional<std::chrono::nanoseconds> request_timeout = final_response ? timeout : std::nullopt;
  if (limit && (!request_timeout || *limit < *request_timeout)) request_timeout = limit;
  return done(send(Route::kMessages, {attempt_id, fencing_token}, json::dump_compact(body, size),
                   request_timeout));
}

std::expected<bool, CallFailure> ControlPlaneClient::report_usage(std::string_view attempt_id,
                                                                  std::uint64_t fencing_token,
                                                                  std::string_view provider,
                                                                  const UsageReport& usage) const {
  // The attempt is named inside the event, which is why send() is given an empty target below.
  const Json event{{"attemptId", attempt_id},
                   {"cacheReadTokens", usage.cache_read_tokens},
                   {"cacheWriteTokens", usage.cache_write_tokens},
                   {"elapsedMillis", usage.elapsed_millis},
                   {"inputTokens", usage.input_tokens},
                   {"mode", usage.mode},
                   {"observedAtEpochSeconds", usage.observed_at_epoch_seconds},
                   {"outputTokens", usage.output_tokens},
                   {"provider", provider},
                   {"providerEventId", usage.provider_event_id}};
  const Json body{{"event", event}, {"fencingToken", fencing_token}, {"maxConcurrent", 1}};
  RouteOutcome outcome = send(Route::kUsage, {}, compact(body));
  // The result says whether the report went unpriced, so true is not a sign of trouble with the
  // call.
  if (outcome.kind == Kind::kAnswer) return read_unpriced(outcome.body);
  // A report the control plane could not price is accepted all the same.
  if (outcome.failure.status && outcome.failure.code &&
      is_usage_price_code(*outcome.failure.code)) {
    return true;
  }
  return std::unexpected(std::move(outcome.failure));
}

// ---- Sessions, execution status, approvals and human requests ----

Done ControlPlaneClient::pin_session(std::string_view attempt_id, std::uint64_t fencing_token,
                                     std::string_view provider, std::string_view protocol_version,
                                     std::string_view session_id,
                                     std::string_view working_directory) const {
  // Ties the session to provider, protocol version and working directory. resolve_session() sends
  // the same three, without the session id, to ask for it back.
  const Json body{{"fencingToken", fencing_token},
                  {"protocolVersion", protocol_version},
                  {"provider", provider},
                  {"sessionId", session_id},
                  {"workingDirectory", working_directory}};
  return done(send(Route::kPinSession, {attempt_id, fencing_token}, compact(body)));
}

std::expected<std::optional<std::string>, CallFailure> ControlPlaneClient::resolve_session(
    std::string_view attempt_id, std::uint64_t fencing_token, std::string_view provider,
    std::string_view protocol_version, std::string_view working_directory) const {
  const Json body{{"fencingToken", fencing_token},
                  {"protocolVersion", protocol_version},
                  {"provider", provider},
                  {"workingDirectory", working_directory}};
  // An empty optional is a valid decision that names no session; failures travel separately as
  // CallFailure.
  return read_answer<std::optional<std::string>>(
      send(Route::kResolveSession, {attempt_id, fencing_token}, compact(body)),
      read_session_decision);
}

// False comes from the status answer or from a client rejection. Other failures stay errors, so a
// lost connection is not taken for an order to stop the execution.
std::expected<bool, CallFailure> ControlPlaneClient::execution_active(
    std::string_view attempt_id, std::uint64_t fencing_token) const {
  // A client rejection says the control plane no longer wants the execution.
  return read_answer<bool>(send(Route::kExecutionStatus, {attempt_id, fencing_token}, std::nullopt),
                           read_execution_status, false);
}

// Returns the id that the polling, suspending and consuming calls take. The action's kind is
// derived from the provider action, not chosen by the caller.
std::expected<std::string, CallFailure> ControlPlaneClient::request_approval(
    std::string_view attempt_id, std::uint64_t fencing_token, std::string_view provider_action,
    std::string_view target, const std::optional<json::Json>& e10_fields) const {
  Json body{
      {"action", approval_action(approval_action_kind(provider_action), provider_action, target)},
      {"fencingToken", fencing_token}};
  // The key is left out altogether when there are no such fields, instead of being sent as null.
  if (e10_fields) body["e10Fields"] = *e10_fields;
  return read_answer<std::string>(
      send(Route::kRequestApproval, {attempt_id, fencing_token}, compact(body)), read_approval_id);
}

// Asks once and returns the decision as it stands; repeating the question is up to the caller.
std::expected<ApprovalDecision, CallFailure> ControlPlaneClient::poll_approval(
    std::string_view attempt_id, std::uint64_t fencing_token, std::string_view approval_id) const {
  return read_answer<ApprovalDecision>(
      send(Route::kPollApproval, {attempt_id, fencing_token, approval_id}, std::nullopt),
      read_approval_decision);
}

Done ControlPlaneClient::consume_e10_approval(std::string_view attempt_id,
                                              std::uint64_t fencing_token,
                                              std::string_view approval_id,
                                              std::string_view target) const {
  // Kind and provider action are fixed here, so this call fits only approvals of that one action.
  // Only the target varies.
  const Json body{{"action", approval_action("tool", "e10_api_request", target)},
                  {"fencingToken", fencing_token}};
  return done(
      send(Route::kConsumeApproval, {attempt_id, fencing_token, approval_id}, compact(body)));
}

std::expected<bool, CallFailure> ControlPlaneClient::suspend_approval_wait(
    std::string_view attempt_id, std::uint64_t fencing_token, std::string_view approval_id) const {
  // The flag is a constant, so the caller must have saved its checkpoint before calling this.
  const Json body{{"checkpointSaved", true}, {"fencingToken", fencing_token}};
  // Without the route the control plane offers no suspension.
  return read_answer<bool>(
      send(Route::kSuspendApproval, {attempt_id, fencing_token, approval_id}, compact(body)),
      [](std::string_view answer) { return read_suspended(answer, "审批等待挂起响应无效"); },
      false);
}

std::expected<std::string, CallFailure> ControlPlaneClient::request_human_input(
    std::string_view attempt_id, std::uint64_t fencing_token, std::string_view kind,
    std::string_view prompt, std::string_view payload, std::string_view resume_mode) const {
  // The prompt has to be normalised first, because the payload is then normalised against the
  // cleaned prompt and not the raw one.
  std::string prompt_to_send = normalize_human_request_prompt(prompt);
  std::string payload_to_send = normalize_human_request_payload(payload, prompt_to_send);
  const Json body{{"fencingToken", fencing_token},
                  {"kind", kind},
                  {"payload", std::move(payload_to_send)},
                  {"prompt", std::move(prompt_to_send)},
                  {"resumeMode", resume_mode}};
  return read_answer<std::string>(
      send(Route::kRequestHuman, {attempt_id, fencing_token}, compact(body)), read_request_id);
}

// Like poll_approval(), one question for each call, with the request id taken from
// request_human_input().
std::expected<HumanRequestStatus, CallFailure> ControlPlaneClient::poll_human_input(
    std::string_view attempt_id, std::uint64_t fencing_token, std::string_view request_id) const {
  return read_answer<HumanRequestStatus>(
      send(Route::kPollHuman, {attempt_id, fencing_token, request_id}, std::nullopt),
      read_human_request_status);
}

std::expected<bool, CallFailure> ControlPlaneClient::suspend_human_wait(
    std::string_view attempt_id, std::uint64_t fencing_token, std::string_view request_id) const {
  // Unlike the approval variant, this body makes no statement about a checkpoint. A special status
  // again reads as false, meaning that the wait was not suspended.
  const Json body{{"fencingToken", fencing_token}, {"maxConcurrent", 1}};
  return read_answer<bool>(
      send(Route::kSuspendHuman, {attempt_id, fencing_token, request_id}, compact(body)),
      [](std::string_view answer) { return read_suspended(answer, "人工等待挂起响应无效"); },
      false);
}

std::expected<std::optional<std::uint64_t>, CallFailure> ControlPlaneClient::human_resume_workspace(
    std::string_view attempt_id, std::uint64_t fencing_token) const {
  // The reader also needs the current token to judge the fence in the answer. Capturing it by
  // reference is fine because the reader runs before this method returns.
  return read_answer<std::optional<std::uint64_t>>(
      send(Route::kHumanResume, {attempt_id, fencing_token}, std::nullopt),
      [&](std::string_view answer) { return read_source_fence(answer, fencing_token); });
}

// ---- Guardrail, delegation and artifact evidence ----

std::expected<RuntimeGuardrailAuthorization, CallFailure> ControlPlaneClient::authorize_guardrail(
    std::string_view attempt_id, std::uint64_t fencing_token,
    const RuntimeGuardrailAction& action) const {
  // Only the content is shortened, to 32768. The other fields go out whole, so the decision is
  // made on complete paths, targets and tool names.
  const Json wire{{"capability", action.capability},
                  {"checkpoint", action.checkpoint},
                  {"content", truncate(action.content, 32768)},
                  {"destination", action.destination},
                  {"fileOperation", action.file_operation},
                  {"filePath", action.file_path},
                  {"networkTarget", action.network_target},
                  {"payloadParts", action.payload_parts},
                  {"registeredTool", action.registered_tool},
                  {"source", action.source},
                  {"tool", action.tool}};
  const Json body{{"action", wire}, {"fencingToken", fencing_token}};
  return read_answer<RuntimeGuardrailAuthorization>(
      send(Route::kGuardrail, {attempt_id, fencing_token}, compact(body)),
      [](std::string_view answer) -> std::expected<RuntimeGuardrailAuthorization, std::string> {
        // The reader's message gets a prefix naming the guardrail, since the failure text built
        // from it would otherwise not say which answer was unreadable.
        auto authorization = read_guardrail_authorization(answer);
        if (!authorization)
          return std::unexpected("运行时安全围栏响应无效：" + authorization.error());
        return authorization;
      });
}

std::expected<std::optional<DelegationHandoffEvidence>, CallFailure>
ControlPlaneClient::delegation_handoff(std::string_view attempt_id,
                                       std::uint64_t fencing_token) const {
  // A special status gives an empty optional, so the caller handles it like an attempt without a
  // handoff.
  return read_answer<std::optional<DelegationHandoffEvidence>>(
      send(Route::kDelegationHandoff, {attempt_id, fencing_token}, std::nullopt),
      read_delegation_handoff, std::optional<DelegationHandoffEvidence>());
}

std::expected<std::vector<DelegationProgress>, CallFailure> ControlPlaneClient::delegation_progress(
    std::string_view attempt_id, std::uint64_t fencing_token) const {
  // An empty list can come from the answer itself or from the route's special status; the caller
  // cannot tell which, while real failures remain errors.
  return read_answer<std::vector<DelegationProgress>>(
      send(Route::kDelegationProgress, {attempt_id, fencing_token}, std::nullopt),
      read_delegation_progress, std::vector<DelegationProgress>());
}

std::expected<std::vector<std::string>, CallFailure> ControlPlaneClient::delivered_artifact_ids(
    std::string_view attempt_id, std::uint64_t fencing_token) const {
  // Falls back to an empty list on the special status, the same way as delegation_progress().
  return read_answer<std::vector<std::string>>(
      send(Route::kDeliveredArtifacts, {attempt_id, fencing_token}, std::nullopt),
      read_delivered_artifact_ids, std::vector<std::string>());
}

std::expected<ExistingArtifactDelivery, CallFailure> ControlPlaneClient::existing_artifact_delivery(
    std::string_view attempt_id, std::uint64_t fencing_token) const {
  // Here the fallback is a default-constructed delivery, so callers get a usable object even when
  // the route answers with its special status.
  return read_answer<ExistingArtifactDelivery>(
      send(Route::kExistingArtifacts, {attempt_id, fencing_token}, std::nullopt),
      read_existing_artifact_delivery, ExistingArtifactDelivery());
}

}  // namespace dravon::control_plane
