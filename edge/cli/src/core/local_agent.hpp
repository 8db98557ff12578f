#pragma once

#include "core/grammar.hpp"

namespace dravon::local_agent {

// The `agent` actions that run on this machine; the others go through the command pipeline.
[[nodiscard]] bool is_local_action(const cli::Invocation& invocation);

}  // namespace dravon::local_agent
