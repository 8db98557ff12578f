/*
 * Tells by exact match whether a parsed line is an `agent` action from a fixed list: `agent run`
 * is, `agent list` and `daemon status` are not.
 */
#include "core/local_agent.hpp"

#include <algorithm>
#include <string_view>

namespace dravon::local_agent {

bool is_local_action(const cli::Invocation& invocation) {
  static constexpr std::string_view kLocalActions[] = {
      "run",   "chat",      "resume", "acp",     "status", "doctor", "config",
      "model", "providers", "setup",  "version", "verify", "path",
  };
  return invocation.family == "agent" &&
         std::find(std::begin(kLocalActions), std::end(kLocalActions), invocation.action) !=
             std::end(kLocalActions);
}

}  // namespace dravon::local_agent
