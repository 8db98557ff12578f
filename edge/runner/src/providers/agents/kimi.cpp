#include "providers/agents/kimi.hpp"

namespace dravon::providers::kimi {

std::vector<std::string> start(std::string_view model, std::string_view) {
  std::vector<std::string> arguments{"acp"};
  // "default" leaves the choice to the agent's own configuration.
  if (model != "default") {
    arguments.emplace_back("--model");
    arguments.emplace_back(model);
  }
  return arguments;
}

std::vector<std::string> resume(std::string_view model, std::string_view) {
  return start(model, {});
}

}  // namespace dravon::providers::kimi
