// The targets the routes serve: each matcher reads a request target against the run's tenant,
// workspace and work item and gives what the route builds its request from. The route table
// (routes.cpp) tries them in its order; the pieces they share with it are in routes_internal.hpp.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/hex.hpp"
#include "base/text_forms.hpp"
#include "egress_broker/routes.hpp"
#include "egress_broker/routes_internal.hpp"

namespace dravon::egress_broker {

namespace routing {

// The result is a view into `text` and must not outlive it. When text equals the prefix the result
// is present but empty, which differs from no match.
std::optional<std::string_view> after_prefix(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

// Gives what follows the run's own tenant and workspace, so a target naming another tenant or
// workspace matches none of the callers. "/v1/tenants/T/workspaces/W/files/x" leaves "/files/x".
// The end of the workspace id is not checked here: for "W2/files/x" the rest is "2/files/x", and
// it fails because each caller's next piece begins with '/'. A new caller must keep to that.
std::optional<std::string_view> after_workspace(std::string_view target, const BrokerState& state) {
  const auto& a = state.upstream.authorization;
  auto rest = after_prefix(target, "/v1/tenants/");
  if (!rest) return std::nullopt;
  rest = after_prefix(*rest, a.tenant_id);
  if (!rest) return std::nullopt;
  rest = after_prefix(*rest, "/workspaces/");
  if (!rest) return std::nullopt;
  return after_prefix(*rest, a.workspace_id);
}

// The whole text must equal a name, so a trailing slash or query string fails. The result is an
// owned copy and does not depend on the target's storage.
std::optional<std::string> one_of(std::string_view text,
                                  std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (text == name) return std::string(name);
  }
  return std::nullopt;
}

std::optional<std::string> document_pages_operation(std::string_view target,
                                                    const BrokerState& state) {
  auto rest = after_workspace(target, state);
  // Each step runs only if the one before matched, so a single test afterwards covers both
  // failures.
  if (rest) rest = after_prefix(*rest, "/files/");
  if (!rest) return std::nullopt;
  return one_of(*rest, {"document-pages:render", "task-e10:invoke"});
}

}  // namespace routing

namespace {

// `text` is `prefix` + {uuid} + `suffix` exactly -> the uuid.
std::optional<std::string> uuid_between(std::string_view text, std::string_view prefix,
                                        std::string_view suffix) {
  auto rest = routing::after_prefix(text, prefix);
  // The exact size keeps the suffix from overlapping the id and makes the 36-character cut valid.
  // For "/content" the rest must be 36 + 8 = 44 characters.
  if (!rest || rest->size() != 36 + suffix.size() || !rest->ends_with(suffix)) return std::nullopt;
  const std::string_view id = rest->substr(0, 36);
  if (!valid_context_id(id)) return std::nullopt;
  return std::string(id);
}

// The run's own work item, compared in constant time.
std::optional<std::string> own_work_item(std::optional<std::string> id, const BrokerState& state) {
  // A run with no work item of its own matches no id, so the comment and delegation targets do not
  // exist for it.
  const auto& own = state.upstream.authorization.work_item_id;
  if (!id || !own || !constant_time_text_equals(*id, *own)) return std::nullopt;
  return id;
}

}  // namespace

// The id must be a UUID directly between "/files/" and "/content", which keeps this apart from the
// named operations under "/files/".
std::optional<std::string> attachment_file_id(std::string_view target, const BrokerState& state) {
  const auto rest = routing::after_workspace(target, state);
  if (!rest) return std::nullopt;
  return uuid_between(*rest, "/files/", "/content");
}

bool office_conversion_target(std::string_view target, const BrokerState& state) {
  const auto rest = routing::after_workspace(target, state);
  return rest && *rest == "/files/office-conversions:convert";
}

// The two optionals mean different things. An empty outer one says the target is not this route; a
// present outer one holding nothing is a chat upload, which has no work item.
std::optional<std::optional<std::string>> attachment_upload_authorize_target(
    std::string_view target, const BrokerState& state) {
  const auto rest = routing::after_workspace(target, state);
  if (!rest) return std::nullopt;
  if (*rest == "/files/chat-uploads:authorize") return std::optional<std::string>();
  auto id = uuid_between(*rest, "/files/work-items/", "/uploads:authorize");
  if (!id) return std::nullopt;
  return std::optional<std::string>(std::move(*id));
}

std::optional<std::pair<std::string, std::string>> attachment_upload_content_target(
    std::string_view target) {
  const std::size_t question = target.find('?');
  // The question mark has one possible place: 18 characters of prefix, 36 of id and 8 of suffix
  // make 62. A target with no '?' fails here too, so the substr calls below stay in range.
  if (question != 62) return std::nullopt;
  auto id = uuid_between(target.substr(0, question), "/v1/files/uploads/", "/content");
  // The token must be the whole query. A further parameter after it fails the digest form test.
  const auto token = routing::after_prefix(target.substr(question + 1), "token=");
  if (!id || !token || !hex::is_lower_sha256(*token)) return std::nullopt;
  return std::pair{std::move(*id), std::string(*token)};
}

// The id is followed directly by ":commit", with no slash between them.
std::optional<std::string> attachment_upload_commit_id(std::string_view target,
                                                       const BrokerState& state) {
  const auto rest = routing::after_workspace(target, state);
  if (!rest) return std::nullopt;
  return uuid_between(*rest, "/files/uploads/", ":commit");
}

// The operation is the whole remainder of the target, so this route takes no query string.
std::optional<std::string> visual_generation_operation(std::string_view target,
                                                       const BrokerState& state) {
  auto rest = routing::after_workspace(target, state);
  if (rest) rest = routing::after_prefix(*rest, "/model-providers/visual-generation/");
  if (!rest) return std::nullopt;
  return routing::one_of(*rest, {"read", "start", "content"});
}

std::optional<std::pair<std::string, std::optional<std::string>>> knowledge_query_operation(
    std::string_view target, const BrokerState& state) {
  auto rest = routing::after_workspace(target, state);
  if (rest) rest = routing::after_prefix(*rest, "/knowledge-center/query/");
  if (!rest) return std::nullopt;
  // With no '?', question is npos and substr(0, question) takes the whole rest, so both forms
  // share the operation test below.
  const std::size_t question = rest->find('?');
  auto operation = routing::one_of(rest->substr(0, question), {"read", "retrieve", "libraries"});
  if (!operation) return std::nullopt;
  if (question == std::string_view::npos) return std::pair{std::move(*operation), std::nullopt};
  // A bare '?', another parameter name or a malformed id refuses the whole target; the query is
  // not dropped to let the operation through. "read?workerId=" followed by a UUID gives {"read",
  // that id}.
  const auto worker = routing::after_prefix(rest->substr(question + 1), "workerId=");
  if (!worker || !valid_context_id(*worker)) return std::nullopt;
  return std::pair{std::move(*operation), std::optional<std::string>(*worker)};
}

// Exact equality, so neither a deeper path nor a query string matches.
bool task_scheduling_target(std::string_view target, const BrokerState& state) {
  const auto rest = routing::after_workspace(target, state);
  return rest && *rest == "/task-scheduling";
}

bool work_message_target(std::string_view target, const BrokerState& state) {
  const auto rest = routing::after_workspace(target, state);
  return rest && *rest == "/group-chats/digital-employee-messages";
}

// This target carries no tenant or workspace, so the comparison with the run's own work item is
// what ties it to the run.
std::optional<std::string> task_comment_work_item_id(std::string_view target,
                                                     const BrokerState& state) {
  return own_work_item(uuid_between(target, "/v1/work-items/", "/comments"), state);
}

// Bound twice: the path must lie in the run's workspace, and the id must be the run's own work
// item.
std::optional<std::string> task_direct_report_delegation_work_item_id(std::string_view target,
                                                                      const BrokerState& state) {
  const auto rest = routing::after_workspace(target, state);
  if (!rest) return std::nullopt;
  return own_work_item(
      uuid_between(*rest, "/work-items/", "/delegations:delegate-to-direct-report"), state);
}

// Tests only the token's form. Whether it was issued is settled later, when check_conditions takes
// it from the state.
std::optional<std::string> attachment_download_capability(std::string_view target) {
  const auto token = routing::after_prefix(target, "/v1/files/downloads/");
  if (!token || !hex::is_lower_sha256(*token)) return std::nullopt;
  return std::string(*token);
}

}  // namespace dravon::egress_broker
