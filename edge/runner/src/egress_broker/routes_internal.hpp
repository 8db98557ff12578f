#pragma once

// Private to the route table's sources (routes.cpp, route_targets.cpp, route_checks.cpp): the
// pieces of a target that both the public target matchers and the table's own matchers read.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "egress_broker/broker_state.hpp"

namespace dravon::egress_broker::routing {

[[nodiscard]] std::optional<std::string_view> after_prefix(std::string_view text,
                                                           std::string_view prefix);
// The part of `target` after T ("/v1/tenants/{t}/workspaces/{w}" of the run), when it starts
// with T.
[[nodiscard]] std::optional<std::string_view> after_workspace(std::string_view target,
                                                              const BrokerState& state);
// The name `text` is, when it is one of `names`.
[[nodiscard]] std::optional<std::string> one_of(std::string_view text,
                                                std::initializer_list<std::string_view> names);
// T/files/document-pages:render or T/files/task-e10:invoke -> the operation.
[[nodiscard]] std::optional<std::string> document_pages_operation(std::string_view target,
                                                                  const BrokerState& state);

}  // namespace dravon::egress_broker::routing
