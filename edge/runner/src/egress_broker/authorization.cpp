/*
 * Checks a model egress authorisation field by field and freezes it into the one upstream the
 * broker may relay to. freeze_upstream runs the single-field checks, compares the supplied gateway
 * address with the one derived from the ids, settles the desktop bridge token and then moves
 * everything into FrozenUpstream. The URL methods build on that frozen data, joining the endpoint
 * without its trailing slashes to a path. They insert their own arguments as given, so callers
 * must pass pieces that are already fit for a URL.
 */
#include "egress_broker/authorization.hpp"

#include <array>
#include <utility>

#include "base/hex.hpp"
#include "base/proof_headers.hpp"
#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "lease/auto_approval.hpp"
#include "net/endpoint.hpp"

namespace dravon::egress_broker {

namespace {

bool upper_key_char(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool upper_key(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  for (char c : text) {
    if (!upper_key_char(c)) return false;
  }
  return true;
}

bool bridge_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The exact length is tested first, so what follows the prefix is 64 characters long when it
// reaches the hex check.
bool valid_task_token(std::string_view token) {
  const auto prefix = proof_headers::kTaskTokenPrefix;
  return token.size() == prefix.size() + 64 && token.starts_with(prefix) &&
         hex::is_lower_sha256(token.substr(prefix.size()));
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view message(ModelEgressStartError error) {
  switch (error) {
    case ModelEgressStartError::kInvalidAuthorization:
      return "模型出口代理授权上下文无效";
    case ModelEgressStartError::kBind:
      return "无法绑定本机模型出口代理";
    case ModelEgressStartError::kStart:
      return "无法启动本机模型出口代理";
  }
  // Reached only for a value outside the enumerators, which then reads like kStart.
  return "无法启动本机模型出口代理";
}

bool valid_context_id(std::string_view text) { return text_forms::is_uuid(text); }

bool valid_digest(std::string_view text) { return hex::is_lower_sha256(text); }

bool valid_model(std::string_view text) {
  // The limit counts bytes and comes before decoding, so an overlong text is never decoded.
  if (text.size() > 300) return false;
  const auto decoded = utf8::decode(text);
  if (!decoded) return false;
  for (char32_t c : *decoded) {
    if (utf8::is_control(c)) return false;
  }
  return !utf8::trim(text).empty();
}

bool valid_provider_key(std::string_view text) { return upper_key(text); }

// For "CUSTOM" the profile names one of a fixed set of families; for another provider it must
// repeat the provider key. So "OPENAI" goes with "OPENAI" alone, and "CUSTOM" with "CUSTOM" is
// refused because that name is not in the set.
bool valid_model_profile_for_provider(std::string_view provider, std::string_view profile) {
  if (!upper_key(profile)) return false;
  if (provider == "CUSTOM") {
    static constexpr std::array<std::string_view, 7> kCustomProfiles = {
        "GLM", "AUTO", "KIMI", "DEEPSEEK", "ANTHROPIC", "CONSERVATIVE", "OPENAI_COMPATIBLE"};
    for (auto name : kCustomProfiles) {
      if (profile == name) return true;
    }
    return false;
  }
  return profile == provider;
}

std::expected<std::optional<std::string>, ModelEgressStartError> desktop_bridge_token_value(
    std::string_view trimmed_endpoint, const std::optional<std::string>& variable) {
  if (trimmed_endpoint.size() <= 16 || !trimmed_endpoint.starts_with("http://127.0.0.1:") ||
      !variable) {
    return std::nullopt;
  }
  const std::string& value = *variable;
  // On a loopback endpoint a set but empty variable has length 0 and is therefore an error, not
  // the same as an unset one.
  if (value.size() < 32 || value.size() > 128) {
    return std::unexpected(ModelEgressStartError::kInvalidAuthorization);
  }
  for (char c : value) {
    if (!bridge_token_char(c)) return std::unexpected(ModelEgressStartError::kInvalidAuthorization);
  }
  return value;
}

std::string gateway_path(const ModelEgressAuthorization& a) {
  return "/v1/tenants/" + a.tenant_id + "/workspaces/" + a.workspace_id +
         "/model-providers/gateway/" + a.model_provider;
}

// Takes the authorisation by value so that it can be moved into the result; the caller's copy, if
// it kept one, has no further influence on the frozen data.
std::expected<FrozenUpstream, ModelEgressStartError> freeze_upstream(
    ModelEgressAuthorization a, const std::optional<std::string>& bridge_variable) {
  const auto invalid = std::unexpected(ModelEgressStartError::kInvalidAuthorization);
  // Each failed check gives the same error, so a caller can't tell which field was wrong. The work
  // item id and the auto approval grant may be absent but must be valid when present. The tool
  // snapshot mode must equal the capability mode, which itself has to be "FULL_ACCESS".
  const bool ok =
      valid_context_id(a.task_id) && valid_task_token(a.task_token) &&
      endpoint::valid_control_plane_endpoint(a.endpoint) && valid_digest(a.execution_spec_digest) &&
      valid_digest(a.queued_execution_spec_digest) && valid_digest(a.local_capability_digest) &&
      a.local_capability_version != 0 && a.local_capability_mode == "FULL_ACCESS" &&
      valid_digest(a.mcp_snapshot_digest) && a.tool_snapshot_mode == a.local_capability_mode &&
      valid_digest(a.tool_snapshot_digest) && valid_context_id(a.tenant_id) &&
      valid_context_id(a.workspace_id) && (!a.work_item_id || valid_context_id(*a.work_item_id)) &&
      valid_provider_key(a.model_provider) &&
      valid_model_profile_for_provider(a.model_provider, a.model_profile) && valid_model(a.model) &&
      (!a.auto_approval_grant || auto_approval::json(*a.auto_approval_grant).has_value());
  if (!ok) return invalid;
  // The ids and the provider key have passed their checks by now and hold only hex digits, '-',
  // A-Z, 0-9 and '_', so the path needs no escaping.
  std::string path = gateway_path(a);
  const std::string_view base = trim_trailing_slashes(a.endpoint);
  if (a.gateway_base_url != std::string(base) + path) return invalid;
  // base points into a.endpoint, so it must be used up before a is moved below.
  auto token = desktop_bridge_token_value(base, bridge_variable);
  if (!token) return std::unexpected(token.error());
  return FrozenUpstream{.authorization = std::move(a),
                        .gateway_path = std::move(path),
                        .desktop_bridge_token = std::move(*token)};
}

// The view refers to this object's endpoint, so it is valid only while the object lives and the
// endpoint is unchanged.
std::string_view FrozenUpstream::base() const {
  return trim_trailing_slashes(authorization.endpoint);
}

std::string FrozenUpstream::workspace_path() const {
  return "/v1/tenants/" + authorization.tenant_id + "/workspaces/" + authorization.workspace_id;
}

namespace {

// Omitted parts default to empty, so one helper serves two to five pieces with a single
// reservation. It returns an owned string, which lets callers pass the temporary from
// workspace_path() as a view.
std::string join(std::string_view a, std::string_view b, std::string_view c = {},
                 std::string_view d = {}, std::string_view e = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size() + d.size() + e.size());
  out.append(a).append(b).append(c).append(d).append(e);
  return out;
}

}  // namespace

std::string FrozenUpstream::request_url() const {
  return join(base(), gateway_path, "/chat/completions");
}

std::string FrozenUpstream::attachment_url(std::string_view file_id) const {
  return join(base(), workspace_path(), "/files/", file_id, "/content");
}

std::string FrozenUpstream::attachment_download_url(std::string_view token) const {
  return join(base(), "/v1/files/downloads/", token);
}

// With a work item the upload is authorised under that item, otherwise as a chat upload; both lie
// in the frozen workspace.
std::string FrozenUpstream::attachment_upload_authorize_url(
    const std::optional<std::string>& work_item_id) const {
  if (work_item_id) {
    return join(base(), workspace_path(), "/files/work-items/", *work_item_id,
                "/uploads:authorize");
  }
  return join(base(), workspace_path(), "/files/chat-uploads:authorize");
}

// Unlike the authorise and commit addresses, this one carries no tenant or workspace. The token
// goes in unescaped and must already be fit for a query value.
std::string FrozenUpstream::attachment_upload_url(std::string_view upload_id,
                                                  std::string_view token) const {
  return join(base(), "/v1/files/uploads/", upload_id, "/content?token=", token);
}

std::string FrozenUpstream::attachment_upload_commit_url(std::string_view upload_id) const {
  return join(base(), workspace_path(), "/files/uploads/", upload_id, ":commit");
}

std::string FrozenUpstream::office_conversion_url() const {
  return desktop_host_url("office-conversions:convert");
}

std::string FrozenUpstream::desktop_host_url(std::string_view operation) const {
  return join(base(), workspace_path(), "/files/", operation);
}

std::string FrozenUpstream::visual_generation_url(std::string_view operation) const {
  return join(base(), workspace_path(), "/model-providers/visual-generation/", operation);
}

std::string FrozenUpstream::knowledge_query_url(std::string_view operation,
                                                const std::optional<std::string>& worker_id) const {
  std::string url = join(base(), workspace_path(), "/knowledge-center/query/", operation);
  // The path before it has no query of its own, so '?' can start one here. Without a worker the
  // parameter is left out altogether.
  if (worker_id) url.append("?workerId=").append(*worker_id);
  return url;
}

std::string FrozenUpstream::task_scheduling_url() const {
  return join(base(), workspace_path(), "/task-scheduling");
}

std::string FrozenUpstream::work_message_url() const {
  return join(base(), workspace_path(), "/group-chats/digital-employee-messages");
}

// This path sits directly under /v1, whereas the delegation address for a work item lies inside
// the workspace.
std::string FrozenUpstream::task_comment_url(std::string_view work_item_id) const {
  return join(base(), "/v1/work-items/", work_item_id, "/comments");
}

std::string FrozenUpstream::direct_report_delegation_url(std::string_view work_item_id) const {
  return join(base(), workspace_path(), "/work-items/", work_item_id,
              "/delegations:delegate-to-direct-report");
}

}  // namespace dravon::egress_broker
