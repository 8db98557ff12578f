#pragma once

#include <string_view>

// Fixed first lines of the canonical texts that digests and proofs are computed over. Each
// names its kind and version and ends with a line feed; a text is only ever compared with one
// built under the same header, so these never change once released.
namespace dravon::proof_headers {

inline constexpr std::string_view kDevelopmentInputDigest = "dravon.development-input.digest.v1\n";
inline constexpr std::string_view kManagedExecutionProof = "dravon.managed-execution.proof.v1\n";
inline constexpr std::string_view kToolSnapshotDigest = "dravon.tool-snapshot.digest.v1\n";
inline constexpr std::string_view kMcpSnapshotDigest = "dravon.mcp-snapshot.digest.v1\n";

// The model egress broker's four labels; their byte lengths are part of the format.
inline constexpr std::string_view kBrokerNonce = "dravon.model-egress.listener-nonce.v1\n";
inline constexpr std::string_view kBrokerKey = "dravon.model-egress.broker-token.v1\n";
inline constexpr std::string_view kBrokerProof = "dravon.model-egress.broker-binding.v1\n";
inline constexpr std::string_view kDevelopmentContextProof = "dravon.development-ctx.proof.v1\n";
static_assert(kBrokerNonce.size() == 38);
static_assert(kBrokerKey.size() == 36);
static_assert(kBrokerProof.size() == 38);
static_assert(kDevelopmentContextProof.size() == 32);

// Five-character prefixes of the task token and of the broker's API key (each followed by 64
// hex digits); redaction recognises credentials by them.
inline constexpr std::string_view kTaskTokenPrefix = "dvtt_";
inline constexpr std::string_view kBrokerKeyPrefix = "dvbk_";
static_assert(kTaskTokenPrefix.size() == 5 && kBrokerKeyPrefix.size() == 5);

}  // namespace dravon::proof_headers
