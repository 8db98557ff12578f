#pragma once

// The control-plane routes as data. The routes differ in small ways (which transport carries
// them, which statuses count as an answer, whether a failed answer's body is read and how its
// code is taken), and one table keeps those differences in one place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control_plane/failure.hpp"

namespace dravon::control_plane {

enum class Route : std::uint8_t {
  kLeaseClaim,
  kStart,
  kKeepAlive,
  kKeepAlivePut,
  kRenew,
  kRelease,
  kEvent,
  kFailureEvent,
  kTerminal,
  kMessages,
  kUsage,
  kPinSession,
  kResolveSession,
  kExecutionStatus,
  kRequestApproval,
  kPollApproval,
  kConsumeApproval,
  kSuspendApproval,
  kRequestHuman,
  kPollHuman,
  kSuspendHuman,
  kHumanResume,
  kGuardrail,
  kDelegationHandoff,
  kDelegationProgress,
  kDeliveredArtifacts,
  kExistingArtifacts,
};

// The three transports of the exchange: default (5 s, 10 MiB), claim (60 s, 320 MiB) and
// lease (5 s, 10 MiB).
enum class TransportKind : std::uint8_t { kDefault, kClaim, kLease };

// Statuses that count as an answer.
enum class Accepts : std::uint8_t {
  k200,  // 200 only
  k2xx,  // 200 to 299
};

// Statuses that mean something other than a failure to the caller.
enum class Special : std::uint8_t {
  kNoSpecial,
  kMissingRoute,     // 404 and 405: the control plane has no such route
  kClientRejection,  // 4xx except 408, 425 and 429: the control plane says no
};

// How a failed status becomes the failure's text.
enum class FailureText : std::uint8_t {
  kStatusOnly,  // "{context}：HTTP {status}", the body not read
  kRendered,    // control_plane_http_failure with the context and the body
  kProblem,     // "{context}：" and the answer's top-level code (as sent) and detail
};

// Where the `code` of a failure comes from: the answer's top-level `code` string (a status-only
// failure reads no body and so has none).
enum class CodeSource : std::uint8_t {
  kAsSent,   // untrimmed
  kTrimmed,  // through safe_problem_text
};

struct RouteSpec {
  Route route;
  std::string_view method;
  // Suffix of the runner base path; {attempt}, {id} and {fence} stand for the attempt id, the
  // approval or human-request id and the fencing token.
  std::string_view path;
  TransportKind transport;
  Accepts accepts;
  Special special;
  FailureText failure;
  CodeSource code;
  FailureRule rule;
  std::string_view context;
  // Text before the transport's code when no answer arrived; empty: the code alone.
  std::string_view transport_context;
};

[[nodiscard]] const RouteSpec& route_spec(Route route);

// Values that fill a route's path.
struct PathValues {
  std::string_view tenant_id;
  std::string_view runner_id;
  std::string_view attempt_id;
  std::string_view id;
  std::uint64_t fencing_token = 0;
};

// "/v1/tenants/{tenantId}/runners/{runnerId}/" followed by the route's path; nothing when a
// text piece is refused by valid_path_piece.
[[nodiscard]] std::optional<std::string> route_path(const RouteSpec& entry,
                                                    const PathValues& values);

// The transport that carries a request: every POST whose path ends with "/leases:claim" goes
// to the claim transport, whatever asked for it.
[[nodiscard]] TransportKind transport_for(TransportKind requested, std::string_view method,
                                          std::string_view path);

}  // namespace dravon::control_plane
