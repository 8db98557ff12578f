#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "egress_broker/broker_state.hpp"
#include "egress_broker/byte_source.hpp"

// The strict reader of the one HTTP/1.1 request that the agent sends on each connection.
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

  [[nodiscard]] TraceHeaders trace() const { return {traceparent, tracestate}; }
};

inline constexpr std::size_t kReadPiece = 2048;
inline constexpr std::size_t kMaxHeadBytes = 32767;

// Reads the head, parses it strictly, checks Host, Authorization and the optional headers,
// then routes the request and reads its body. Never writes to the source.
[[nodiscard]] std::expected<LocalRequest, LocalRequestError> read_local_request(ByteSource& source,
                                                                                BrokerState& state);

// Reading and line checks of the head alone (no Host or Authorization checks).
[[nodiscard]] std::expected<RequestHead, LocalRequestError> read_request_head(ByteSource& source);

// Exactly `length` body bytes: `early` first, then reads of the rest; nothing past it.
[[nodiscard]] std::expected<std::string, LocalRequestError> read_request_body(
    ByteSource& source, std::string_view early, std::uint64_t length,
    std::string_view request_kind);

// Stores a trimmed value in an empty slot; an empty, overlong or repeated value is refused.
[[nodiscard]] std::expected<void, LocalRequestError> assign_once(std::optional<std::string>& slot,
                                                                 std::string_view value);

// An unsigned decimal with an optional leading '+'; nothing on any other form or on overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_content_length(std::string_view value);

[[nodiscard]] bool valid_accept(std::string_view value);
[[nodiscard]] bool valid_traceparent(std::string_view value);
[[nodiscard]] bool valid_tracestate(std::string_view value);

// Compares every byte of the longer text, lengths included, without an early exit.
[[nodiscard]] bool constant_time_text_equals(std::string_view a, std::string_view b);

}  // namespace dravon::egress_broker
