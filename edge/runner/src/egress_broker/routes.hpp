#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "egress_broker/broker_state.hpp"
#include "egress_broker/byte_source.hpp"
#include "egress_broker/request_types.hpp"

// The broker's allow-list: fifteen routes tried in order by target, each with its own
// conditions on method, content type and length, and one-shot capabilities for attachment bytes.
namespace dravon::egress_broker {

// Largest body any route accepts; the model route has no cap of its own and gets this one.
inline constexpr std::uint64_t kLargestBody = 37'748'736;

// The header checks shared with the request reader. A value of valid UTF-8 without a control
// code point; the optional headers' own forms.
[[nodiscard]] bool clean_header_value(std::string_view value);
[[nodiscard]] bool valid_accept(std::string_view value);
[[nodiscard]] bool valid_traceparent(std::string_view value);
[[nodiscard]] bool valid_tracestate(std::string_view value);

// Target matchers. T below is "/v1/tenants/{t}/workspaces/{w}" of the run.
// T/files/{uuid}/content -> the file id.
[[nodiscard]] std::optional<std::string> attachment_file_id(std::string_view target,
                                                            const BrokerState& state);
[[nodiscard]] bool office_conversion_target(std::string_view target, const BrokerState& state);
// T/files/chat-uploads:authorize -> no work item; T/files/work-items/{uuid}/uploads:authorize
// -> the work item.
[[nodiscard]] std::optional<std::optional<std::string>> attachment_upload_authorize_target(
    std::string_view target, const BrokerState& state);
// /v1/files/uploads/{uuid}/content?token={hex64} -> upload id and token.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> attachment_upload_content_target(
    std::string_view target);
// T/files/uploads/{uuid}:commit -> the upload id.
[[nodiscard]] std::optional<std::string> attachment_upload_commit_id(std::string_view target,
                                                                     const BrokerState& state);
[[nodiscard]] std::optional<std::string> visual_generation_operation(std::string_view target,
                                                                     const BrokerState& state);
// -> the operation and the optional worker id.
[[nodiscard]] std::optional<std::pair<std::string, std::optional<std::string>>>
knowledge_query_operation(std::string_view target, const BrokerState& state);
[[nodiscard]] bool task_scheduling_target(std::string_view target, const BrokerState& state);
[[nodiscard]] bool work_message_target(std::string_view target, const BrokerState& state);
// Only the run's own work item matches.
[[nodiscard]] std::optional<std::string> task_comment_work_item_id(std::string_view target,
                                                                   const BrokerState& state);
[[nodiscard]] std::optional<std::string> task_direct_report_delegation_work_item_id(
    std::string_view target, const BrokerState& state);
// /v1/files/downloads/{hex64} -> the token.
[[nodiscard]] std::optional<std::string> attachment_download_capability(std::string_view target);

// "application/json" or "application/json; charset=utf-8", in any letter case.
[[nodiscard]] bool valid_json_content_type(std::string_view value);
// Source and target type of an office conversion pair.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> office_conversion_media_types(
    const std::optional<std::string>& content_type, const std::optional<std::string>& accept);
[[nodiscard]] bool valid_attachment_content_type(std::string_view value);

// The body re-encoded compactly with sorted members (a repeated member keeps its last value).
[[nodiscard]] std::expected<std::string, LocalRequestError> normalized_json_body(
    std::string_view body, std::string_view request_kind);

// Each capability serves one request: true when it was issued, and it is gone afterwards.
[[nodiscard]] bool take_attachment_download(BrokerState& state, const std::string& token);
[[nodiscard]] bool take_attachment_upload(BrokerState& state, const std::string& target);

// Exactly `length` body bytes: `early` first, then reads of the rest. Nothing past them counts,
// neither what `early` holds beyond them nor what was never read.
[[nodiscard]] std::expected<std::string, LocalRequestError> read_request_body(
    ByteSource& source, std::string_view early, std::uint64_t length,
    std::string_view request_kind);

// An unsigned decimal with an optional leading '+'; nothing on any other form or on overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Checks the optional headers of a checked head, selects its route, applies its conditions, reads
// and checks the body.
[[nodiscard]] std::expected<LocalRequest, LocalRequestError> route_request(ByteSource& source,
                                                                           RequestHead& head,
                                                                           BrokerState& state);

}  // namespace dravon::egress_broker
