/*
 * Starts and resumes the agent with the one argument "acp"; model and ids play no part.
 */
#include "providers/agents/hermes.hpp"

namespace dravon::providers::hermes {

std::vector<std::string> start(std::string_view, std::string_view) { return {"acp"}; }

std::vector<std::string> resume(std::string_view model, std::string_view) {
  return start(model, {});
}

}  // namespace dravon::providers::hermes
