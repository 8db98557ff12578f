#pragma once

#include <optional>
#include <span>
#include <string>

#include "commands/generated_answers.hpp"
#include "commands/generated_http_api.hpp"
#include "core/action_rules.hpp"
#include "pipeline/runtime.hpp"

// The nine pairs that call one platform operation each. Every handler checks the request in a
// fixed order, sends nothing before its last check, and returns the table or a bare code.
namespace dravon::http {

using Credential = std::optional<std::string>;

[[nodiscard]] Outcome auth_login(const GeneratedHttpApi& api, const runtime::ApiRequest& request,
                                 const Credential& credential);
[[nodiscard]] Outcome auth_logout(const GeneratedHttpApi& api, const runtime::ApiRequest& request,
                                  const Credential& credential);
[[nodiscard]] Outcome user_show(const GeneratedHttpApi& api, const runtime::ApiRequest& request,
                                const Credential& credential);
[[nodiscard]] Outcome workspace_list(const GeneratedHttpApi& api,
                                     const runtime::ApiRequest& request,
                                     const Credential& credential);
[[nodiscard]] Outcome workspace_show(const GeneratedHttpApi& api,
                                     const runtime::ApiRequest& request,
                                     const Credential& credential);
[[nodiscard]] Outcome comment_create(const GeneratedHttpApi& api,
                                     const runtime::ApiRequest& request,
                                     const Credential& credential);
[[nodiscard]] Outcome comment_delete(const GeneratedHttpApi& api,
                                     const runtime::ApiRequest& request,
                                     const Credential& credential);
[[nodiscard]] Outcome knowledge_test(const GeneratedHttpApi& api,
                                     const runtime::ApiRequest& request,
                                     const Credential& credential);
[[nodiscard]] Outcome knowledge_preview(const GeneratedHttpApi& api,
                                        const runtime::ApiRequest& request,
                                        const Credential& credential);

// What the nine pairs take, kept beside the handlers that read it.
[[nodiscard]] std::span<const cli::ActionRule> platform_action_rules();

}  // namespace dravon::http
