#include "providers/agents/dv_agent.hpp"

namespace dravon::providers::dv_agent {

// The step limit follows these, added by the launch.
std::vector<std::string> start(std::string_view model, std::string_view) {
  return {"agent", "acp", "--provider", "dravon-workspace", "--model", std::string(model)};
}

std::vector<std::string> resume(std::string_view model, std::string_view) {
  return start(model, {});
}

}  // namespace dravon::providers::dv_agent
