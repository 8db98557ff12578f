#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// What the request parser and the route table share: an admitted request, its head and a refusal.
namespace dravon::egress_broker {

// A refusal; every text is one of the parser's own constants.
struct LocalRequestError {
  std::string_view request_kind;  // route name, or "local_request" before a route is chosen
  std::string_view stage;
  std::string_view cause;
  std::uint16_t status = 400;

  friend bool operator==(const LocalRequestError&, const LocalRequestError&) = default;
};

// The tracing headers the agent may pass through.
struct TraceHeaders {
  std::optional<std::string> traceparent;
  std::optional<std::string> tracestate;
  friend bool operator==(const TraceHeaders&, const TraceHeaders&) = default;
};

struct ModelChatCompletion {
  std::string body;  // re-encoded
  std::optional<std::string> accept;
  TraceHeaders trace;
};
struct AttachmentMetadata {
  std::string file_id;
  std::optional<std::string> accept;
  TraceHeaders trace;
};
struct AttachmentDownload {
  std::string download_token;
  std::optional<std::string> accept;
  TraceHeaders trace;
};
struct AttachmentUploadAuthorize {
  std::string body;
  std::optional<std::string> work_item_id;
  std::optional<std::string> accept;
  TraceHeaders trace;
};
struct AttachmentUploadContent {
  std::string upload_id;
  std::string upload_token;
  std::string content_type;
  std::string body;  // raw
  TraceHeaders trace;
};
struct AttachmentUploadCommit {
  std::string upload_id;
  std::string body;
  std::optional<std::string> accept;
  TraceHeaders trace;
};
struct OfficeConversion {
  std::string source_content_type;
  std::string target_content_type;
  std::string body;  // raw
  TraceHeaders trace;
};
struct DocumentPages {
  std::string operation;  // "document-pages:render" or "task-e10:invoke"
  std::string body;       // raw
  TraceHeaders trace;
};
struct VisualGeneration {
  std::string operation;
  std::string body;
  TraceHeaders trace;
};
struct KnowledgeQuery {
  std::string operation;
  std::optional<std::string> worker_id;
  std::string body;
  TraceHeaders trace;
};
struct TaskScheduling {
  std::string body;
  TraceHeaders trace;
};
struct DigitalEmployeeMessageSend {
  std::string body;
  TraceHeaders trace;
};
struct TaskCommentCreate {
  std::string work_item_id;
  std::string body;  // normal form
  std::optional<std::string> accept;
  TraceHeaders trace;
};
struct TaskDirectReportDelegation {
  std::string work_item_id;
  std::string body;  // normal form
  std::optional<std::string> accept;
  TraceHeaders trace;
};
struct DevelopmentDatabase {
  std::string operation;  // "status", "compatibility" or "observe"
  nlohmann::json arguments;
};

using LocalRequest =
    std::variant<ModelChatCompletion, AttachmentMetadata, AttachmentDownload,
                 AttachmentUploadAuthorize, AttachmentUploadContent, AttachmentUploadCommit,
                 OfficeConversion, DocumentPages, VisualGeneration, KnowledgeQuery, TaskScheduling,
                 DigitalEmployeeMessageSend, TaskCommentCreate, TaskDirectReportDelegation,
                 DevelopmentDatabase>;

// The route name of an accepted request ("model_chat_completion", …).
[[nodiscard]] std::string_view route_name(const LocalRequest& request);

// The request head once read and checked line by line.
struct RequestHead {
  std::string method;
  std::string target;
  std::optional<std::string> host;
  std::optional<std::string> accept;
  std::optional<std::string> tracestate;
  std::optional<std::string> traceparent;
  std::optional<std::string> content_type;
  std::optional<std::string> authorization;
  std::optional<std::string> content_length;
  std::string early_body;  // bytes read past the blank line
  // It carries the broker's key, or its route has taken the capability its target names.
  bool proven = false;

  [[nodiscard]] TraceHeaders trace() const { return {traceparent, tracestate}; }
};

// Compares every byte of the longer text, lengths included, without an early exit.
[[nodiscard]] bool constant_time_text_equals(std::string_view a, std::string_view b);

}  // namespace dravon::egress_broker
