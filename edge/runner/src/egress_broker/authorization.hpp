#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/model_egress_authorization.hpp"

// The checks a broker applies to its authorisation before it binds anything, and the fixed
// upstream it derives from it.
namespace dravon::egress_broker {

enum class ModelEgressStartError : std::uint8_t {
  kInvalidAuthorization = 0,
  kBind = 1,
  kStart = 2,
};

// The Chinese display text of the error.
[[nodiscard]] std::string_view message(ModelEgressStartError error);

// 36 characters, '-' at 8, 13, 18 and 23, lower-case hex elsewhere; no version test.
[[nodiscard]] bool valid_context_id(std::string_view text);
// Exactly 64 lower-case hex digits.
[[nodiscard]] bool valid_digest(std::string_view text);
// At most 300 bytes of UTF-8, not blank, no control character.
[[nodiscard]] bool valid_model(std::string_view text);
// 1 to 40 bytes of 0-9, A-Z and '_'.
[[nodiscard]] bool valid_provider_key(std::string_view text);
[[nodiscard]] bool valid_model_profile_for_provider(std::string_view provider,
                                                    std::string_view profile);

// The desktop bridge token to send upstream: none unless the endpoint (trailing '/' removed)
// is a loopback address on 127.0.0.1 and the variable is set; a set value of the wrong form
// is an error.
[[nodiscard]] std::expected<std::optional<std::string>, ModelEgressStartError>
desktop_bridge_token_value(std::string_view trimmed_endpoint,
                           const std::optional<std::string>& variable);

// Where and how the broker relays; fixed when the broker starts.
struct FrozenUpstream {
  ModelEgressAuthorization authorization;
  std::string gateway_path;
  std::optional<std::string> desktop_bridge_token;

  // The endpoint with every trailing '/' removed.
  [[nodiscard]] std::string_view base() const;
  // "/v1/tenants/{t}/workspaces/{w}"
  [[nodiscard]] std::string workspace_path() const;

  [[nodiscard]] std::string request_url() const;
  [[nodiscard]] std::string attachment_url(std::string_view file_id) const;
  [[nodiscard]] std::string attachment_download_url(std::string_view token) const;
  [[nodiscard]] std::string attachment_upload_authorize_url(
      const std::optional<std::string>& work_item_id) const;
  [[nodiscard]] std::string attachment_upload_url(std::string_view upload_id,
                                                  std::string_view token) const;
  [[nodiscard]] std::string attachment_upload_commit_url(std::string_view upload_id) const;
  [[nodiscard]] std::string office_conversion_url() const;
  [[nodiscard]] std::string desktop_host_url(std::string_view operation) const;
  [[nodiscard]] std::string visual_generation_url(std::string_view operation) const;
  [[nodiscard]] std::string knowledge_query_url(std::string_view operation,
                                                const std::optional<std::string>& worker_id) const;
  [[nodiscard]] std::string task_scheduling_url() const;
  [[nodiscard]] std::string work_message_url() const;
  [[nodiscard]] std::string task_comment_url(std::string_view work_item_id) const;
  [[nodiscard]] std::string direct_report_delegation_url(std::string_view work_item_id) const;
};

// "/v1/tenants/{t}/workspaces/{w}/model-providers/gateway/{provider}"
[[nodiscard]] std::string gateway_path(const ModelEgressAuthorization& authorization);

// Every check of the authorisation, in order; the first failure is kInvalidAuthorization.
// `bridge_variable` is the desktop bridge token variable as read from the environment.
[[nodiscard]] std::expected<FrozenUpstream, ModelEgressStartError> freeze_upstream(
    ModelEgressAuthorization authorization, const std::optional<std::string>& bridge_variable);

}  // namespace dravon::egress_broker
