/*
 * Builds the argument vectors for agent processes. The two argument builders chain: with_model
 * starts a fresh vector and with_session appends to one already built, so the session pair follows
 * the model.
 */
#include "providers/agents/command_line.hpp"

namespace dravon::providers::command_line {

std::vector<std::string> with_model(std::initializer_list<std::string_view> fixed,
                                    std::string_view model) {
  std::vector<std::string> arguments(fixed.begin(), fixed.end());
  // The match is exact, so an empty model still adds "--model" and an empty argument.
  if (model != "default") {
    arguments.emplace_back("--model");
    arguments.emplace_back(model);
  }
  return arguments;
}

std::vector<std::string> with_session(std::vector<std::string> arguments, std::string_view flag,
                                      std::string_view session_id) {
  arguments.emplace_back(flag);
  arguments.emplace_back(session_id);
  return arguments;
}

std::string no_input(std::string_view, std::string_view) { return {}; }

std::string no_resume_input(std::string_view, std::string_view, std::string_view) { return {}; }

}  // namespace dravon::providers::command_line
