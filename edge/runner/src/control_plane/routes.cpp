/*
 * Holds the constant table that describes each control-plane route and builds request paths from
 * it. A caller looks up a row by its Route value and hands it with the ids to route_path, which
 * fills the placeholders or returns nothing when a text piece is refused. transport_for works on a
 * method and a path and can override the requested transport. The lookup is a plain array index,
 * so it relies on the table order that is verified at compile time.
 */
#include "control_plane/routes.hpp"

#include <array>

#include "control_plane/text.hpp"

namespace dravon::control_plane {
namespace {

using enum Route;
using TransportKind::kClaim;
using TransportKind::kDefault;
using TransportKind::kLease;
using enum Accepts;
using enum Special;
using enum FailureText;
using enum CodeSource;
using enum FailureRule;

// Rows may share a method and path and still differ in handling: kKeepAlivePut and kRenew send the
// same PUT but use the lease and the default transport, and kTerminal posts to the events path of
// kEvent with its own failure rule. Choose a row by its Route value, not by its path.
constexpr std::array<RouteSpec, 27> kRoutes = {{
    // route, method, path, transport, accepts, special, failure, code, rule, context,
    // transport context
    // Lease routes.
    {kLeaseClaim, "POST", "leases:claim", kClaim, k200, kNoSpecial, kRendered, kAsSent, kGeneral,
     "认领执行失败", ""},
    {kStart, "POST", "leases/{attempt}:start", kLease, k200, kMissingRoute, kRendered, kAsSent,
     kLeaseRequest, "启动确认失败", ""},
    {kKeepAlive, "POST", "leases/{attempt}:keepalive", kLease, k200, kMissingRoute, kRendered,
     kTrimmed, kLeaseRequest, "续约失败", ""},
    {kKeepAlivePut, "PUT", "leases/{attempt}", kLease, k200, kNoSpecial, kRendered, kTrimmed,
     kLeaseRequest, "续约失败", ""},
    {kRenew, "PUT", "leases/{attempt}", kDefault, k200, kNoSpecial, kRendered, kTrimmed,
     kLeaseRequest, "续约失败", ""},
    {kRelease, "DELETE", "leases/{attempt}?fencingToken={fence}&maxConcurrent=1", kDefault, k2xx,
     kNoSpecial, kStatusOnly, kAsSent, kGeneral, "释放租约失败", ""},
    // Attempt reports.
    {kEvent, "POST", "attempts/{attempt}/events", kDefault, k200, kNoSpecial, kStatusOnly, kAsSent,
     kGeneral, "上报执行事件失败", ""},
    {kFailureEvent, "POST", "attempts/{attempt}/events", kDefault, k200, kNoSpecial, kStatusOnly,
     kAsSent, kGeneral, "上报执行失败事件失败", ""},
    {kTerminal, "POST", "attempts/{attempt}/events", kDefault, k200, kNoSpecial, kProblem, kAsSent,
     kTerminalReport, "执行终态上报失败", "执行终态传输失败"},
    {kMessages, "POST", "attempts/{attempt}/messages", kDefault, k200, kNoSpecial, kProblem,
     kAsSent, kMessageReport, "执行消息上报失败", "执行消息传输失败"},
    {kUsage, "POST", "usage", kDefault, k200, kNoSpecial, kProblem, kAsSent, kUsageReport,
     "执行用量上报失败", "执行用量传输失败"},
    // Sessions, execution status, approvals and human requests.
    {kPinSession, "PUT", "attempts/{attempt}/session", kDefault, k2xx, kNoSpecial, kRendered,
     kTrimmed, kLeaseRequest, "绑定提供商会话失败", ""},
    {kResolveSession, "POST", "attempts/{attempt}/session:resolve", kDefault, k200, kNoSpecial,
     kStatusOnly, kAsSent, kGeneral, "读取会话恢复决策失败", ""},
    {kExecutionStatus, "GET", "attempts/{attempt}/status?fencingToken={fence}", kDefault, k200,
     kClientRejection, kStatusOnly, kAsSent, kGeneral, "观察执行状态失败", ""},
    {kRequestApproval, "POST", "attempts/{attempt}/approvals", kDefault, k200, kNoSpecial,
     kRendered, kAsSent, kGeneral, "发起审批请求失败", ""},
    {kPollApproval, "GET", "attempts/{attempt}/approvals/{id}?fencingToken={fence}", kDefault, k200,
     kNoSpecial, kStatusOnly, kAsSent, kGeneral, "查询审批状态失败", ""},
    {kConsumeApproval, "POST", "attempts/{attempt}/approvals/{id}:consume", kDefault, k200,
     kNoSpecial, kRendered, kAsSent, kGeneral, "消费 E10 写审批失败", ""},
    {kSuspendApproval, "POST", "attempts/{attempt}/approvals/{id}:suspend", kDefault, k200,
     kMissingRoute, kRendered, kAsSent, kGeneral, "挂起审批等待失败", ""},
    {kRequestHuman, "POST", "attempts/{attempt}/human-requests", kDefault, k200, kNoSpecial,
     kRendered, kAsSent, kGeneral, "发起人工请求失败", ""},
    {kPollHuman, "GET", "attempts/{attempt}/human-requests/{id}?fencingToken={fence}", kDefault,
     k200, kNoSpecial, kRendered, kAsSent, kGeneral, "查询人工请求状态失败", ""},
    {kSuspendHuman, "POST", "attempts/{attempt}/human-requests/{id}:suspend", kDefault, k200,
     kMissingRoute, kRendered, kAsSent, kGeneral, "挂起人工等待失败", ""},
    {kHumanResume, "GET", "attempts/{attempt}/human-resume?fencingToken={fence}", kDefault, k200,
     kNoSpecial, kRendered, kAsSent, kGeneral, "读取人工等待检查点失败", ""},
    // Guardrail, delegation and artifact evidence.
    {kGuardrail, "POST", "attempts/{attempt}/guardrails:authorize", kDefault, k200, kNoSpecial,
     kProblem, kAsSent, kGuardrailRequest, "运行时安全围栏授权失败", "运行时安全围栏传输失败"},
    {kDelegationHandoff, "GET", "attempts/{attempt}/delegation-handoff?fencingToken={fence}",
     kDefault, k200, kMissingRoute, kRendered, kAsSent, kGeneral, "读取委派入队证据失败", ""},
    {kDelegationProgress, "GET", "attempts/{attempt}/delegation-progress?fencingToken={fence}",
     kDefault, k200, kMissingRoute, kRendered, kAsSent, kGeneral, "读取下级执行状态失败", ""},
    {kDeliveredArtifacts, "GET", "attempts/{attempt}/delivered-artifacts?fencingToken={fence}",
     kDefault, k200, kMissingRoute, kRendered, kAsSent, kGeneral, "读取已交付产物失败", ""},
    {kExistingArtifacts, "GET",
     "attempts/{attempt}/existing-artifact-delivery?fencingToken={fence}", kDefault, k200,
     kMissingRoute, kRendered, kAsSent, kGeneral, "核验已有成果失败", ""},
}};

// Compares each row's route with its index, so kStart, whose value is 1, must be the second row. A
// row left out leaves a zero-filled entry at the end, whose route value 0 does not match its
// index. The loop walks the table and not the enumeration, so a new enumerator also needs a larger
// array size and its own row.
constexpr bool rows_in_route_order() {
  for (std::size_t i = 0; i < kRoutes.size(); ++i) {
    if (static_cast<std::size_t>(kRoutes[i].route) != i) return false;
  }
  return true;
}
static_assert(rows_in_route_order(), "route table rows must follow the Route enumeration");

// Appends one text piece; false when it could change the route.
bool append_piece(std::string& out, std::string_view piece) {
  // The piece is tested before it is added, but earlier pieces stay in the string after a refusal;
  // route_path then drops the whole string.
  if (!valid_path_piece(piece)) return false;
  out += piece;
  return true;
}

}  // namespace

// There is no range check, so the argument must be a declared enumerator. The reference points
// into a constant with static lifetime and may be kept.
const RouteSpec& route_spec(Route route) { return kRoutes[static_cast<std::size_t>(route)]; }

std::optional<std::string> route_path(const RouteSpec& entry, const PathValues& values) {
  std::string path = "/v1/tenants/";
  if (!append_piece(path, values.tenant_id)) return std::nullopt;
  path += "/runners/";
  if (!append_piece(path, values.runner_id)) return std::nullopt;
  path += '/';

  std::string_view rest = entry.path;
  while (!rest.empty()) {
    // Without a further brace, open is npos and substr copies the whole remainder, so the tail is
    // added before the loop ends. A path such as "usage" is finished in this first pass.
    const std::size_t open = rest.find('{');
    path += rest.substr(0, open);
    if (open == std::string_view::npos) break;
    // Every "{" in the table needs its "}": without one, close + 1 wraps to 0 and nothing would be
    // removed from rest. For "leases/{attempt}:start", open is 7 and close is 15, the name is the
    // 7 characters between them, and ":start" is left for the next pass.
    const std::size_t close = rest.find('}', open);
    const std::string_view name = rest.substr(open + 1, close - open - 1);
    rest.remove_prefix(close + 1);
    // The token is a number, so its digits need no piece check.
    if (name == "fence") {
      path += std::to_string(values.fencing_token);
    } else if (!append_piece(path, name == "attempt" ? values.attempt_id : values.id)) {
      return std::nullopt;
    }
  }
  return path;
}

TransportKind transport_for(TransportKind requested, std::string_view method,
                            std::string_view path) {
  // The test includes the slash, so it matches a full path from route_path and not the bare table
  // suffix "leases:claim". Text after the suffix, such as a query, would prevent the match and
  // leave the requested transport in place.
  if (method == "POST" && path.ends_with("/leases:claim")) return TransportKind::kClaim;
  return requested;
}

}  // namespace dravon::control_plane
