/*
 * Reports as one JSON line whether the process behind a socket is the expected one. run parses the
 * process id, leaves the verification to the machine identity library and serialises its result;
 * failure carries that library's error codes outward. The line is complete and measured before the
 * single write, so an earlier failure leaves the output untouched.
 */
#include "bridges/runtime_handoff_peer_bridge.hpp"

#include <cstdint>
#include <string>

#include "base/fd_io.hpp"
#include "base/json.hpp"
#include "base/text_forms.hpp"
#include "bridges/bridge_codes.hpp"
#include "machine_identity/machine_identity.hpp"

namespace dravon::runtime_handoff_peer_bridge {
namespace {

using bridges::BridgeCode;

constexpr std::size_t kAnswerLimit = 4096;

}  // namespace

cli::CliError failure(std::string_view code) {
  cli::CliError error = bridges::bridge_error(BridgeCode::kPeerResponseFailed);
  error.code = std::string(code);
  return error;
}

std::expected<void, cli::CliError> run(std::string_view pid_text, int socket_fd, int output_fd) {
  const std::optional<std::uint32_t> pid = text_forms::parse_decimal<std::uint32_t>(pid_text);
  // Text that is no 32-bit decimal number and the number 0 fail alike, before the socket is
  // examined.
  if (!pid || *pid == 0) return std::unexpected(bridges::bridge_error(BridgeCode::kPeerPidInvalid));

  const auto verified =
      dravon_native_machine_identity::verify_runtime_handoff_peer(*pid, socket_fd);
  if (!verified) return std::unexpected(failure(verified.error()));

  std::string line;
  try {
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["schemaVersion"] = verified->schema_version;
    answer["platform"] = verified->platform;
    answer["peerPid"] = verified->peer_pid;
    answer["sameUser"] = verified->same_user;
    answer["sameExecutable"] = verified->same_executable;
    line = answer.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(bridges::bridge_error(BridgeCode::kPeerResponseFailed));
  }
  // Measured before the LF is added, so the longest line written is 4097 bytes.
  if (line.size() > kAnswerLimit)
    return std::unexpected(bridges::bridge_error(BridgeCode::kPeerResponseInvalid));
  line.push_back('\n');
  if (!write_all(output_fd, line))
    return std::unexpected(bridges::bridge_error(BridgeCode::kPeerResponseFailed));
  return {};
}

}  // namespace dravon::runtime_handoff_peer_bridge
