/*
 * Turns a BridgeCode into the CLI error that reports it. A constant table holds one row per code
 * with its stable text, a shared message and exit code 3, and bridge_error looks the row up.
 * Because the messages are shared, only the code text tells one hand-off failure from another.
 */
#include "bridges/bridge_codes.hpp"

#include "base/code_table.hpp"

namespace dravon::bridges {
namespace {

using BridgeCodeRow = cli::CodeRow<BridgeCode>;

// One message for every failure of each bridge: the desktop application acts on the code.
constexpr std::string_view kHandoffFailed = "Desktop RuntimeRegistration 本机交接失败";
constexpr std::string_view kPeerCheckFailed = "Desktop Runtime handoff 对端校验失败";

constexpr BridgeCodeRow kBridgeCodes[] = {
    {BridgeCode::kHandoffEnvironmentInvalid, "CLI_RUNTIME_HANDOFF_ENVIRONMENT_INVALID",
     kHandoffFailed, 3},
    {BridgeCode::kHandoffEndpointInvalid, "CLI_RUNTIME_HANDOFF_ENDPOINT_INVALID", kHandoffFailed,
     3},
    {BridgeCode::kHandoffNonceInvalid, "CLI_RUNTIME_HANDOFF_NONCE_INVALID", kHandoffFailed, 3},
    {BridgeCode::kHandoffBindingInvalid, "CLI_RUNTIME_HANDOFF_BINDING_INVALID", kHandoffFailed, 3},
    {BridgeCode::kHandoffRequestInvalid, "CLI_RUNTIME_HANDOFF_REQUEST_INVALID", kHandoffFailed, 3},
    {BridgeCode::kHandoffConnectFailed, "CLI_RUNTIME_HANDOFF_CONNECT_FAILED", kHandoffFailed, 3},
    {BridgeCode::kHandoffWriteFailed, "CLI_RUNTIME_HANDOFF_WRITE_FAILED", kHandoffFailed, 3},
    {BridgeCode::kHandoffReadFailed, "CLI_RUNTIME_HANDOFF_READ_FAILED", kHandoffFailed, 3},
    {BridgeCode::kHandoffResponseInvalid, "CLI_RUNTIME_HANDOFF_RESPONSE_INVALID", kHandoffFailed,
     3},
    {BridgeCode::kPeerPidInvalid, "CLI_RUNTIME_HANDOFF_PEER_PID_INVALID", kPeerCheckFailed, 3},
    {BridgeCode::kPeerResponseFailed, "CLI_RUNTIME_HANDOFF_PEER_RESPONSE_FAILED", kPeerCheckFailed,
     3},
    {BridgeCode::kPeerResponseInvalid, "CLI_RUNTIME_HANDOFF_PEER_RESPONSE_INVALID",
     kPeerCheckFailed, 3},
};

// Checked while compiling: leaving out a row, or placing one out of the enumeration's order, stops
// the build. A new code therefore needs its enumerator and its row at the same position.
static_assert(code_table::covers_in_order(kBridgeCodes, &BridgeCodeRow::code, kLastBridgeCode),
              "one row per BridgeCode, in the enumeration's order");

}  // namespace

// Builds the error from the code's row, so callers supply neither text nor exit code.
cli::CliError bridge_error(BridgeCode code) { return cli::table_error(kBridgeCodes, code); }

}  // namespace dravon::bridges
