/*
 * Gives new and resumed runs the same fixed arguments; model and ids do not change them.
 */
#include "providers/agents/kiro_cli.hpp"

namespace dravon::providers::kiro_cli {

std::vector<std::string> start(std::string_view, std::string_view) {
  return {"acp", "--interactive"};
}

std::vector<std::string> resume(std::string_view model, std::string_view) {
  return start(model, {});
}

}  // namespace dravon::providers::kiro_cli
