#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "providers/adapter_error.hpp"
#include "providers/detection.hpp"
#include "providers/provider_kind.hpp"

// An agent executable runs only from a tree the current user owns and nobody else can write, and
// only while its bytes are the bytes inspected when it was found.
namespace dravon::providers::adapter {

inline constexpr std::uint64_t kMaxExecutableBytes = 536'870'912;  // 512 MiB
inline constexpr std::size_t kDigestPieceBytes = 65'536;
// The executable's bytes are no longer those its detection read: the claim is not at fault, and
// the next claim detects the file again.
inline constexpr std::string_view kExecutableChangedSinceDetection =
    "提供商可执行文件在检测后发生变化";

// The detected executable is no longer there (an upgrade or a removal took it away between the
// heartbeat that offered it and the work item): as with a changed file, the work item is not at
// fault. The message goes on with "：" and the file's path.
inline constexpr std::string_view kExecutableGoneSinceDetection =
    "提供商可执行文件在检测后已被移除";

// Whether the error says the detected executable changed since its detection, or is gone.
[[nodiscard]] bool executable_changed_since_detection(const AdapterError& error);

// The refusal naming the detection's executable when nothing is at its path any more (it, or a
// folder on its way, was removed); nothing when the detection names no file or something is there.
[[nodiscard]] std::optional<AdapterError> executable_gone_since_detection(
    const Detection& detection);

// The effective user id, read once.
[[nodiscard]] uid_t current_user_id();

// The path itself (a link is not followed) belongs to the current user and, unless it is a link,
// is writable by neither group nor others.
[[nodiscard]] std::expected<void, AdapterError> require_current_owner_and_safe_mode(
    const std::filesystem::path& path, std::string_view label);

// Whether the message is the owner rule's refusal of something.
[[nodiscard]] bool is_owner_rule_failure(const AdapterError& error);

// The paths that fail the owner rule, as a refusal names them. The parts are kept apart so that
// no caller has to find them again in a text whose paths anybody may have named.
struct OwnerRuleFaults {
  std::string named;     // each path with its owner and mode, joined by "；"
  std::string commands;  // what makes them pass, joined by " && "; empty when none can
  std::string shared;    // that the folders with the sticky bit are shared on purpose; or empty

  // The paths, "；修复：" and the commands where there are any, then the note on shared folders.
  [[nodiscard]] std::string text() const;
};

// Each of the paths that fails the owner rule, with its owner and mode, and the commands that make
// them pass ("chmod go-w", or "chown" for another account's), each path one word of the shell; a
// folder with the sticky bit is shared on purpose and only named. None when all pass. A path given
// twice is named once.
[[nodiscard]] std::optional<OwnerRuleFaults> owner_rule_faults(
    std::span<const std::filesystem::path> paths);

// The canonical path of a real directory that passes the owner rule.
[[nodiscard]] std::expected<std::filesystem::path, AdapterError> trusted_executable_root(
    const std::filesystem::path& path);

// Every directory strictly between the root and the target's file is a real directory passing the
// owner rule; the target lies under the root.
[[nodiscard]] std::expected<void, AdapterError> require_safe_directory_chain(
    const std::filesystem::path& root, const std::filesystem::path& target);

// The snapshot digest of an open file: SHA-256 over the hex SHA-256 of each 64 KiB piece followed
// by the total length as 8 big-endian bytes. Refused above 512 MiB.
[[nodiscard]] std::expected<std::string, AdapterError> stream_digest(int fd);

// Re-applies every trust rule to a detected executable and compares its digest.
[[nodiscard]] std::expected<void, AdapterError> verify_executable_snapshot(
    const std::filesystem::path& executable, const std::filesystem::path& search_directory,
    const std::filesystem::path& trusted_root, std::string_view expected_digest);

// The detection belongs to this provider, is complete, and its executable is unchanged.
[[nodiscard]] std::expected<void, AdapterError> verify_detection(ProviderKind kind,
                                                                 std::string_view executable,
                                                                 const Detection& detection);

}  // namespace dravon::providers::adapter
