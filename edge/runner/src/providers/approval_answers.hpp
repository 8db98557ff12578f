#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/adapter_error.hpp"
#include "providers/provider_kind.hpp"

// The answers written back to an agent that asked for permission, and which workspace writes may
// be approved without a person.
namespace dravon::providers::adapter {

// The line (without its line feed) that answers request `request_id` in the agent's own protocol.
// `option` is the ACP option to select, or Codex's requested permissions as JSON text.
[[nodiscard]] std::expected<std::string, AdapterError> approval_answer_line(
    ProviderKind kind, std::uint64_t request_id, std::optional<std::string_view> option,
    bool approved);

// The DV agent's answer to a denied request that lets it go on without the action.
[[nodiscard]] std::string approval_denial_line(std::uint64_t request_id, std::string_view status,
                                               std::string_view reason);

// The path relative to the workspace, '/'-separated; none for an empty path, a control
// character, a ".." component, a path outside the workspace or one that is not UTF-8.
[[nodiscard]] std::optional<std::string> workspace_relative_path(
    const std::filesystem::path& workspace_dir, const std::filesystem::path& path);

// Every path names a new file or an existing singly-linked regular file inside the workspace,
// through existing real directories, and none is sensitive.
[[nodiscard]] bool can_auto_approve_workspace_write(const std::filesystem::path& workspace_dir,
                                                    const std::vector<std::string>& paths);

}  // namespace dravon::providers::adapter
