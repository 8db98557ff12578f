#include "egress_broker/routes.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "egress_broker/body_validators.hpp"

namespace dravon::egress_broker {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::size_t kLargeBody = 1024 * 1024;

std::optional<std::string_view> after_prefix(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

// The part of `target` after T, when it starts with T.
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

// `text` is `prefix` + {uuid} + `suffix` exactly -> the uuid.
std::optional<std::string> uuid_between(std::string_view text, std::string_view prefix,
                                        std::string_view suffix) {
  auto rest = after_prefix(text, prefix);
  if (!rest || rest->size() != 36 + suffix.size() || !rest->ends_with(suffix)) return std::nullopt;
  const std::string_view id = rest->substr(0, 36);
  if (!valid_context_id(id)) return std::nullopt;
  return std::string(id);
}

std::optional<std::string> one_of(std::string_view text,
                                  std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (text == name) return std::string(name);
  }
  return std::nullopt;
}

// The run's own work item, compared in constant time.
std::optional<std::string> own_work_item(std::optional<std::string> id, const BrokerState& state) {
  const auto& own = state.upstream.authorization.work_item_id;
  if (!id || !own || !constant_time_text_equals(*id, *own)) return std::nullopt;
  return id;
}

}  // namespace

// A value of valid UTF-8 with no control code point (tab and U+0080..U+009F included).
bool clean_header_value(std::string_view value) {
  std::size_t pos = 0;
  while (pos < value.size()) {
    const auto c = utf8::decode_at(value, pos);
    if (!c || utf8::is_control(*c)) return false;
  }
  return true;
}

bool valid_accept(std::string_view value) {
  static constexpr std::array<std::string_view, 6> kTypes = {
      "*/*",
      "application/json",
      "text/event-stream",
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
      "application/vnd.openxmlformats-officedocument.presentationml.presentation",
  };
  if (value.size() > 256 || !clean_header_value(value)) return false;
  for (;;) {
    const std::size_t comma = value.find(',');
    std::string_view piece = utf8::trim(value.substr(0, comma));
    piece = piece.substr(0, piece.find(';'));
    if (std::find(kTypes.begin(), kTypes.end(), piece) == kTypes.end()) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

bool valid_traceparent(std::string_view v) {
  if (v.size() != 55) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const bool dash = i == 2 || i == 35 || i == 52;
    if (dash ? v[i] != '-' : !hex::is_lower_digit(v[i])) return false;
  }
  const auto all_zero = [](std::string_view s) {
    return s.find_first_not_of('0') == std::string_view::npos;
  };
  return v.substr(0, 2) != "ff" && !all_zero(v.substr(3, 32)) && !all_zero(v.substr(36, 16));
}

bool valid_tracestate(std::string_view v) {
  return !v.empty() && v.size() <= 512 &&
         std::all_of(v.begin(), v.end(), [](char c) { return c >= 32 && c <= 126; });
}

std::optional<std::string> attachment_file_id(std::string_view target, const BrokerState& state) {
  const auto rest = after_workspace(target, state);
  if (!rest) return std::nullopt;
  return uuid_between(*rest, "/files/", "/content");
}

bool office_conversion_target(std::string_view target, const BrokerState& state) {
  const auto rest = after_workspace(target, state);
  return rest && *rest == "/files/office-conversions:convert";
}

std::optional<std::optional<std::string>> attachment_upload_authorize_target(
    std::string_view target, const BrokerState& state) {
  const auto rest = after_workspace(target, state);
  if (!rest) return std::nullopt;
  if (*rest == "/files/chat-uploads:authorize") return std::optional<std::string>();
  auto id = uuid_between(*rest, "/files/work-items/", "/uploads:authorize");
  if (!id) return std::nullopt;
  return std::optional<std::string>(std::move(*id));
}

std::optional<std::pair<std::string, std::string>> attachment_upload_content_target(
    std::string_view target) {
  const std::size_t question = target.find('?');
  if (question != 62) return std::nullopt;
  auto id = uuid_between(target.substr(0, question), "/v1/files/uploads/", "/content");
  const auto token = after_prefix(target.substr(question + 1), "token=");
  if (!id || !token || !hex::is_lower_sha256(*token)) return std::nullopt;
  return std::pair{std::move(*id), std::string(*token)};
}

std::optional<std::string> attachment_upload_commit_id(std::string_view target,
                                                       const BrokerState& state) {
  const auto rest = after_workspace(target, state);
  if (!rest) return std::nullopt;
  return uuid_between(*rest, "/files/uploads/", ":commit");
}

std::optional<std::string> visual_generation_operation(std::string_view target,
                                                       const BrokerState& state) {
  auto rest = after_workspace(target, state);
  if (rest) rest = after_prefix(*rest, "/model-providers/visual-generation/");
  if (!rest) return std::nullopt;
  return one_of(*rest, {"read", "start", "content"});
}

std::optional<std::pair<std::string, std::optional<std::string>>> knowledge_query_operation(
    std::string_view target, const BrokerState& state) {
  auto rest = after_workspace(target, state);
  if (rest) rest = after_prefix(*rest, "/knowledge-center/query/");
  if (!rest) return std::nullopt;
  const std::size_t question = rest->find('?');
  auto operation = one_of(rest->substr(0, question), {"read", "retrieve", "libraries"});
  if (!operation) return std::nullopt;
  if (question == std::string_view::npos) return std::pair{std::move(*operation), std::nullopt};
  const auto worker = after_prefix(rest->substr(question + 1), "workerId=");
  if (!worker || !valid_context_id(*worker)) return std::nullopt;
  return std::pair{std::move(*operation), std::optional<std::string>(*worker)};
}

bool task_scheduling_target(std::string_view target, const BrokerState& state) {
  const auto rest = after_workspace(target, state);
  return rest && *rest == "/task-scheduling";
}

bool work_message_target(std::string_view target, const BrokerState& state) {
  const auto rest = after_workspace(target, state);
  return rest && *rest == "/group-chats/digital-employee-messages";
}

std::optional<std::string> task_comment_work_item_id(std::string_view target,
                                                     const BrokerState& state) {
  return own_work_item(uuid_between(target, "/v1/work-items/", "/comments"), state);
}

std::optional<std::string> task_direct_report_delegation_work_item_id(std::string_view target,
                                                                      const BrokerState& state) {
  const auto rest = after_workspace(target, state);
  if (!rest) return std::nullopt;
  return own_work_item(
      uuid_between(*rest, "/work-items/", "/delegations:delegate-to-direct-report"), state);
}

std::optional<std::string> attachment_download_capability(std::string_view target) {
  const auto token = after_prefix(target, "/v1/files/downloads/");
  if (!token || !hex::is_lower_sha256(*token)) return std::nullopt;
  return std::string(*token);
}

bool valid_json_content_type(std::string_view value) {
  const std::string lower = utf8::ascii_lower(value);
  return lower == "application/json" || lower == "application/json; charset=utf-8";
}

std::optional<std::pair<std::string, std::string>> office_conversion_media_types(
    const std::optional<std::string>& content_type, const std::optional<std::string>& accept) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPairs = {{
      {"application/msword",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"application/vnd.ms-excel",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"application/vnd.ms-powerpoint",
       "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  }};
  if (!content_type || !accept) return std::nullopt;
  for (const auto& [source, target] : kPairs) {
    if (*content_type == source && *accept == target) {
      return std::pair{std::string(source), std::string(target)};
    }
  }
  return std::nullopt;
}

bool valid_attachment_content_type(std::string_view value) {
  constexpr std::string_view kPunctuation = "!#$&^_.+-/;= ";
  if (value.empty() || value.size() > 128) return false;
  return std::all_of(value.begin(), value.end(), [&](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           kPunctuation.find(c) != std::string_view::npos;
  });
}

std::expected<std::string, LocalRequestError> normalized_json_body(std::string_view body,
                                                                   std::string_view request_kind) {
  const auto value = json::parse(body, json::Duplicates::kKeepLast);
  if (!value) {
    return std::unexpected(
        LocalRequestError{request_kind, "parse_json_body", "invalid_json_body", 400});
  }
  return json::dump_compact(*value);
}

bool take_attachment_download(BrokerState& state, const std::string& token) {
  return state.issued_downloads.take(token);
}

bool take_attachment_upload(BrokerState& state, const std::string& target) {
  return state.issued_uploads.take(target);
}

namespace {

// What a matching target yields for the route to build its request from.
struct RouteMatch {
  std::string id{};     // file, upload or work item id
  std::string token{};  // download or upload token
  std::string operation{};
  std::optional<std::string> optional_id{};  // upload work item, knowledge worker
};

// How a route judges method, content type and length before it reads any body byte.
enum class Conditions {
  kJsonPost,         // POST with a JSON content type: one refusal
  kJsonContentType,  // the model route: its target test already demanded POST
  kDatabase,         // POST, a known operation and JSON content type: one refusal
  kGetWithoutBody,   // GET, no content type, no length but "0": one refusal
  kOffice,           // the media pair, then POST
  kUploadContent,    // PUT and an attachment content type, then the upload capability
};

struct Route {
  std::string_view name;
  std::string_view request_kind;  // of the route's own refusals
  std::optional<RouteMatch> (*match)(const RequestHead&, const BrokerState&);
  Conditions conditions;
  LocalRequestError header_refusal;
  std::uint64_t cap;  // 0: no body
  std::string_view length_stage;
  std::expected<LocalRequest, LocalRequestError> (*build)(RequestHead&, RouteMatch&, std::string&&,
                                                          const BrokerState&);
};

using BuildResult = std::expected<LocalRequest, LocalRequestError>;

std::optional<RouteMatch> match_database(const RequestHead& head, const BrokerState&) {
  const auto rest = after_prefix(head.target, "/v1/development-database/");
  if (!rest) return std::nullopt;
  return RouteMatch{.operation = std::string(*rest)};
}

std::optional<RouteMatch> match_model(const RequestHead& head, const BrokerState& state) {
  if (head.method != "POST" || !constant_time_text_equals(head.target, state.model_path)) {
    return std::nullopt;
  }
  return RouteMatch{};
}

template <auto Matcher>
std::optional<RouteMatch> match_id(const RequestHead& head, const BrokerState& state) {
  auto id = Matcher(head.target, state);
  if (!id) return std::nullopt;
  return RouteMatch{.id = std::move(*id)};
}

template <auto Matcher>
std::optional<RouteMatch> match_operation(const RequestHead& head, const BrokerState& state) {
  auto operation = Matcher(head.target, state);
  if (!operation) return std::nullopt;
  return RouteMatch{.operation = std::move(*operation)};
}

template <auto Matcher>
std::optional<RouteMatch> match_exact(const RequestHead& head, const BrokerState& state) {
  if (!Matcher(head.target, state)) return std::nullopt;
  return RouteMatch{};
}

std::optional<std::string> document_pages_operation(std::string_view target,
                                                    const BrokerState& state) {
  auto rest = after_workspace(target, state);
  if (rest) rest = after_prefix(*rest, "/files/");
  if (!rest) return std::nullopt;
  return one_of(*rest, {"document-pages:render", "task-e10:invoke"});
}

std::optional<RouteMatch> match_upload_authorize(const RequestHead& head,
                                                 const BrokerState& state) {
  auto work_item = attachment_upload_authorize_target(head.target, state);
  if (!work_item) return std::nullopt;
  return RouteMatch{.optional_id = std::move(*work_item)};
}

std::optional<RouteMatch> match_upload_content(const RequestHead& head, const BrokerState&) {
  auto parts = attachment_upload_content_target(head.target);
  if (!parts) return std::nullopt;
  return RouteMatch{.id = std::move(parts->first), .token = std::move(parts->second)};
}

std::optional<RouteMatch> match_knowledge(const RequestHead& head, const BrokerState& state) {
  auto parts = knowledge_query_operation(head.target, state);
  if (!parts) return std::nullopt;
  return RouteMatch{.operation = std::move(parts->first), .optional_id = std::move(parts->second)};
}

std::optional<RouteMatch> match_download(const RequestHead& head, const BrokerState&) {
  auto token = attachment_download_capability(head.target);
  if (!token) return std::nullopt;
  return RouteMatch{.token = std::move(*token)};
}

BuildResult build_database(RequestHead&, RouteMatch& m, std::string&& body, const BrokerState&) {
  auto arguments = json::parse(body, json::Duplicates::kKeepLast);
  if (!arguments) {
    return std::unexpected(
        LocalRequestError{"local_request", "development_database", "invalid_json", 400});
  }
  return DevelopmentDatabase{std::move(m.operation), std::move(*arguments)};
}

BuildResult build_model(RequestHead& head, RouteMatch&, std::string&& body,
                        const BrokerState& state) {
  constexpr std::string_view kKind = "model_chat_completion";
  // A body of many tiny values would otherwise make a tree dozens of times its size.
  constexpr std::size_t kMinTreeBytes = 4U << 20U;
  auto value = json::parse_bounded(body, json::Duplicates::kKeepLast,
                                   std::max(4 * body.size(), kMinTreeBytes));
  if (!value) {
    return std::unexpected(LocalRequestError{kKind, "parse_model_body", "invalid_json_body", 400});
  }
  const auto model = value->is_object() ? value->find("model") : value->end();
  if (model == value->end() || !model->is_string() ||
      model->get_ref<const std::string&>() != state.upstream.authorization.model) {
    return std::unexpected(LocalRequestError{kKind, "validate_model_body", "model_mismatch", 403});
  }
  std::string().swap(body);  // the re-encoded text replaces it; both need not be held at once
  return ModelChatCompletion{json::dump_compact(*value), std::move(head.accept), head.trace()};
}

BuildResult build_metadata(RequestHead& head, RouteMatch& m, std::string&&, const BrokerState&) {
  return AttachmentMetadata{std::move(m.id), std::move(head.accept), head.trace()};
}

BuildResult build_download(RequestHead& head, RouteMatch& m, std::string&&, const BrokerState&) {
  return AttachmentDownload{std::move(m.token), std::move(head.accept), head.trace()};
}

BuildResult build_office(RequestHead& head, RouteMatch&, std::string&& body, const BrokerState&) {
  auto pair = office_conversion_media_types(head.content_type, head.accept);
  return OfficeConversion{std::move(pair->first), std::move(pair->second), std::move(body),
                          head.trace()};
}

BuildResult build_document_pages(RequestHead& head, RouteMatch& m, std::string&& body,
                                 const BrokerState&) {
  return DocumentPages{std::move(m.operation), std::move(body), head.trace()};
}

BuildResult build_upload_authorize(RequestHead& head, RouteMatch& m, std::string&& body,
                                   const BrokerState&) {
  auto normal = normalized_json_body(body, "attachment_upload_authorize");
  if (!normal) return std::unexpected(normal.error());
  return AttachmentUploadAuthorize{std::move(*normal), std::move(m.optional_id),
                                   std::move(head.accept), head.trace()};
}

BuildResult build_upload_content(RequestHead& head, RouteMatch& m, std::string&& body,
                                 const BrokerState&) {
  return AttachmentUploadContent{std::move(m.id), std::move(m.token), *head.content_type,
                                 std::move(body), head.trace()};
}

BuildResult build_upload_commit(RequestHead& head, RouteMatch& m, std::string&& body,
                                const BrokerState&) {
  auto normal = normalized_json_body(body, "attachment_upload_commit");
  if (!normal) return std::unexpected(normal.error());
  return AttachmentUploadCommit{std::move(m.id), std::move(*normal), std::move(head.accept),
                                head.trace()};
}

BuildResult build_visual(RequestHead& head, RouteMatch& m, std::string&& body, const BrokerState&) {
  auto valid = validated_visual_generation_body(m.operation, std::move(body));
  if (!valid) return std::unexpected(valid.error());
  return VisualGeneration{std::move(m.operation), std::move(*valid), head.trace()};
}

BuildResult build_knowledge(RequestHead& head, RouteMatch& m, std::string&& body,
                            const BrokerState&) {
  auto valid = validated_knowledge_query_body(m.operation, std::move(body));
  if (!valid) return std::unexpected(valid.error());
  return KnowledgeQuery{std::move(m.operation), std::move(m.optional_id), std::move(*valid),
                        head.trace()};
}

BuildResult build_scheduling(RequestHead& head, RouteMatch&, std::string&& body,
                             const BrokerState&) {
  auto valid = validated_task_scheduling_body(std::move(body));
  if (!valid) return std::unexpected(valid.error());
  return TaskScheduling{std::move(*valid), head.trace()};
}

BuildResult build_work_message(RequestHead& head, RouteMatch&, std::string&& body,
                               const BrokerState&) {
  auto valid = validated_work_message_body(std::move(body));
  if (!valid) return std::unexpected(valid.error());
  return DigitalEmployeeMessageSend{std::move(*valid), head.trace()};
}

BuildResult build_comment(RequestHead& head, RouteMatch& m, std::string&& body,
                          const BrokerState&) {
  auto normal = normalized_task_comment_body(std::move(body));
  if (!normal) return std::unexpected(normal.error());
  return TaskCommentCreate{std::move(m.id), std::move(*normal), std::move(head.accept),
                           head.trace()};
}

BuildResult build_delegation(RequestHead& head, RouteMatch& m, std::string&& body,
                             const BrokerState&) {
  auto normal = normalized_task_direct_report_delegation_body(std::move(body));
  if (!normal) return std::unexpected(normal.error());
  return TaskDirectReportDelegation{std::move(m.id), std::move(*normal), std::move(head.accept),
                                    head.trace()};
}

constexpr std::uint64_t kJsonCap = 16 * kMiB;

// Tried in this order; the first matching target decides.
const std::array<Route, 15> kRoutes = {{
    {"development_database",
     "local_request",
     match_database,
     Conditions::kDatabase,
     {"local_request", "development_database", "operation_denied", 403},
     kJsonCap,
     "development_database",
     build_database},
    {"model_chat_completion",
     "model_chat_completion",
     match_model,
     Conditions::kJsonContentType,
     {"model_chat_completion", "validate_model_headers", "invalid_content_type", 401},
     kLargestBody,
     "validate_model_headers",
     build_model},
    {"attachment_metadata",
     "attachment_content",
     match_id<attachment_file_id>,
     Conditions::kGetWithoutBody,
     {"attachment_content", "validate_attachment_request", "invalid_attachment_content_request",
      400},
     0,
     "",
     build_metadata},
    {"office_conversion",
     "office_conversion",
     match_exact<office_conversion_target>,
     Conditions::kOffice,
     {"office_conversion", "validate_office_conversion_request", "invalid_office_media_type", 400},
     20 * kMiB,
     "validate_office_conversion_request",
     build_office},
    {"document_pages",
     "document_pages",
     match_operation<document_pages_operation>,
     Conditions::kJsonPost,
     {"document_pages", "validate_document_pages", "invalid_headers", 400},
     36 * kMiB,
     "validate_document_pages",
     build_document_pages},
    {"attachment_upload_authorize",
     "attachment_upload_authorize",
     match_upload_authorize,
     Conditions::kJsonPost,
     {"attachment_upload_authorize", "validate_attachment_upload_request",
      "invalid_attachment_upload_authorize_request", 400},
     kJsonCap,
     "validate_attachment_upload_request",
     build_upload_authorize},
    {"attachment_upload_content",
     "attachment_upload_content",
     match_upload_content,
     Conditions::kUploadContent,
     {"attachment_upload_content", "validate_attachment_upload_request",
      "invalid_attachment_upload_content_request", 400},
     32 * kMiB,
     "validate_attachment_upload_request",
     build_upload_content},
    {"attachment_upload_commit",
     "attachment_upload_commit",
     match_id<attachment_upload_commit_id>,
     Conditions::kJsonPost,
     {"attachment_upload_commit", "validate_attachment_upload_request",
      "invalid_attachment_upload_commit_request", 400},
     kJsonCap,
     "validate_attachment_upload_request",
     build_upload_commit},
    {"visual_generation",
     "visual_generation",
     match_operation<visual_generation_operation>,
     Conditions::kJsonPost,
     {"visual_generation", "validate_request", "invalid_request", 400},
     kJsonCap,
     "validate_request",
     build_visual},
    {"knowledge_query",
     "knowledge_query",
     match_knowledge,
     Conditions::kJsonPost,
     {"knowledge_query", "validate_knowledge_query", "invalid_knowledge_query", 400},
     kJsonCap,
     "validate_knowledge_query",
     build_knowledge},
    {"task_scheduling",
     "task_scheduling",
     match_exact<task_scheduling_target>,
     Conditions::kJsonPost,
     {"task_scheduling", "validate_request", "invalid_request", 400},
     kJsonCap,
     "validate_request",
     build_scheduling},
    {"digital_employee_message_send",
     "digital_employee_message_send",
     match_exact<work_message_target>,
     Conditions::kJsonPost,
     {"digital_employee_message_send", "validate_work_message_request",
      "invalid_work_message_request", 400},
     kJsonCap,
     "validate_work_message_request",
     build_work_message},
    {"task_comment_create",
     "task_comment_create",
     match_id<task_comment_work_item_id>,
     Conditions::kJsonPost,
     {"task_comment_create", "validate_task_comment_request", "invalid_task_comment_request", 400},
     64 * 1024,
     "validate_task_comment_request",
     build_comment},
    {"task_direct_report_delegation",
     "task_direct_report_delegation",
     match_id<task_direct_report_delegation_work_item_id>,
     Conditions::kJsonPost,
     {"task_direct_report_delegation", "validate_task_direct_report_delegation_request",
      "invalid_task_direct_report_delegation_request", 400},
     64 * 1024,
     "validate_task_direct_report_delegation_request",
     build_delegation},
    {"attachment_download",
     "attachment_download",
     match_download,
     Conditions::kGetWithoutBody,
     {"attachment_download", "validate_attachment_request", "invalid_attachment_download_request",
      400},
     0,
     "",
     build_download},
}};

bool json_type(const RequestHead& head) {
  return head.content_type && valid_json_content_type(*head.content_type);
}

// Method, content type and, for the routes that take one, the capability.
std::optional<LocalRequestError> check_conditions(const Route& route, RequestHead& head,
                                                  BrokerState& state, const RouteMatch& match) {
  const auto refused = [&] { return std::optional(route.header_refusal); };
  switch (route.conditions) {
    case Conditions::kJsonPost:
      if (head.method != "POST" || !json_type(head)) return refused();
      return std::nullopt;
    case Conditions::kJsonContentType:
      if (!json_type(head)) return refused();
      return std::nullopt;
    case Conditions::kDatabase:
      if (head.method != "POST" ||
          !one_of(match.operation, {"status", "compatibility", "observe"}) || !json_type(head)) {
        return refused();
      }
      return std::nullopt;
    case Conditions::kGetWithoutBody:
      if (head.method != "GET" || head.content_type ||
          (head.content_length && *head.content_length != "0")) {
        return refused();
      }
      if (route.name == "attachment_download") {
        if (!take_attachment_download(state, match.token)) {
          return LocalRequestError{route.request_kind, "authorize_attachment_download",
                                   "download_capability_not_issued", 403};
        }
        head.proven = true;
      }
      return std::nullopt;
    case Conditions::kOffice:
      if (!office_conversion_media_types(head.content_type, head.accept)) return refused();
      if (head.method != "POST") {
        return LocalRequestError{route.request_kind, "validate_office_conversion_request",
                                 "invalid_office_conversion_method", 400};
      }
      return std::nullopt;
    case Conditions::kUploadContent:
      if (head.method != "PUT" || !head.content_type ||
          !valid_attachment_content_type(*head.content_type)) {
        return refused();
      }
      // Taken before the length test: a refused length still uses the capability up.
      if (!take_attachment_upload(state, head.target)) {
        return LocalRequestError{route.request_kind, "authorize_attachment_upload",
                                 "upload_capability_not_issued", 403};
      }
      head.proven = true;
      return std::nullopt;
  }
  return refused();
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  return text_forms::parse_decimal<std::uint64_t>(value);
}

std::expected<std::string, LocalRequestError> read_request_body(ByteSource& source,
                                                                std::string_view early,
                                                                std::uint64_t length,
                                                                std::string_view request_kind) {
  // Bytes past the length are never looked at, whether they came with the head's read or would
  // come later: the answer must not depend on how the agent's bytes were cut into reads.
  early = early.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(early.size(), length)));
  // The caller has bounded `length` by the route's cap before anything is allocated.
  std::string body(static_cast<std::size_t>(length), '\0');
  std::memcpy(body.data(), early.data(), early.size());
  std::size_t held = early.size();
  while (held < body.size()) {
    const std::size_t want = std::min<std::size_t>(body.size() - held, 64 * 1024);
    const auto n = source.read(std::span<char>(body.data() + held, want));
    if (!n || *n == 0) {
      return std::unexpected(
          LocalRequestError{request_kind, "read_request_body", "body_read_failed", 503});
    }
    held += *n;
  }
  return body;
}

std::expected<LocalRequest, LocalRequestError> route_request(ByteSource& source, RequestHead& head,
                                                             BrokerState& state) {
  // Checked after the proof, so a proven request refused here keeps its own record.
  if ((head.accept && !valid_accept(*head.accept)) ||
      (head.traceparent && !valid_traceparent(*head.traceparent)) ||
      (head.tracestate && !valid_tracestate(*head.tracestate))) {
    return std::unexpected(
        LocalRequestError{"local_request", "validate_headers", "invalid_optional_header", 400});
  }
  for (const Route& route : kRoutes) {
    auto match = route.match(head, state);
    if (!match) continue;
    if (auto refusal = check_conditions(route, head, state, *match)) {
      return std::unexpected(*refusal);
    }
    std::string body;
    if (route.cap > 0) {
      const auto length = head.content_length ? parse_content_length(*head.content_length)
                                              : std::optional<std::uint64_t>();
      if (!length || *length == 0 || *length > route.cap) {
        return std::unexpected(LocalRequestError{route.request_kind, route.length_stage,
                                                 "invalid_content_length", 413});
      }
      auto read = read_request_body(source, head.early_body, *length, route.request_kind);
      if (!read) return std::unexpected(read.error());
      body = std::move(*read);
    }
    std::unique_lock<std::mutex> one_large_body;
    if (body.size() > kLargeBody) one_large_body = std::unique_lock(state.large_body_mutex);
    return route.build(head, *match, std::move(body), state);
  }
  return std::unexpected(
      LocalRequestError{"local_request", "route_request", "unsupported_target", 403});
}

}  // namespace dravon::egress_broker
