#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/cli_error.hpp"
#include "core/command_output.hpp"
#include "core/grammar.hpp"

// Where the entry hands a parsed command, one function per destination.
namespace dravon::cli {

// A local `agent` action ends in text for standard output, a bare exit status, or an error.
struct ExitStatus {
  std::int32_t code = 0;
};
using LocalAgentOutcome = std::variant<std::string, ExitStatus, CliError>;

[[nodiscard]] LocalAgentOutcome route_to_local_agent(const Invocation& invocation);
[[nodiscard]] CommandOutput route_to_setup_self_host(const Invocation& invocation);
[[nodiscard]] CommandOutput route_to_daemon(const Invocation& invocation);
[[nodiscard]] CommandOutput route_to_update(const Invocation& invocation);
// Every family that talks to the platform: the command pipeline.
[[nodiscard]] CommandOutput route_to_pipeline(const Invocation& invocation);

}  // namespace dravon::cli
