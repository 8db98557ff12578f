#pragma once

#include <expected>
#include <string_view>

#include "core/cli_error.hpp"

// The hidden mode with which the desktop application learns whether the process behind a
// hand-off connection (this process's standard input) is this program run by the same user.
namespace dravon::runtime_handoff_peer_bridge {

// A failure the machine identity reports, under its own code, with the message and exit code the
// mode's own failures (`BridgeCode::kPeer…`) have.
[[nodiscard]] cli::CliError failure(std::string_view code);

// Checks the peer of `socket_fd` against the decimal process id `pid_text` and writes the
// one-line answer to `output_fd`.
[[nodiscard]] std::expected<void, cli::CliError> run(std::string_view pid_text, int socket_fd = 0,
                                                     int output_fd = 1);

}  // namespace dravon::runtime_handoff_peer_bridge
