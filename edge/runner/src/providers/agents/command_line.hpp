#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// What the agents' own command lines and standard inputs have in common.
namespace dravon::providers::command_line {

// The fixed arguments, then "--model" and the model unless the model is exactly "default".
[[nodiscard]] std::vector<std::string> with_model(std::initializer_list<std::string_view> fixed,
                                                  std::string_view model);

// The arguments followed by the agent's session flag and the session id.
[[nodiscard]] std::vector<std::string> with_session(std::vector<std::string> arguments,
                                                    std::string_view flag,
                                                    std::string_view session_id);

// The empty standard input of an agent whose prompt travels on its command line.
[[nodiscard]] std::string no_input(std::string_view prompt, std::string_view execution_id);
[[nodiscard]] std::string no_resume_input(std::string_view session_id,
                                          std::string_view execution_id, std::string_view prompt);

}  // namespace dravon::providers::command_line
