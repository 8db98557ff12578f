#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

// Which permission prompts need a person: dangerous shell commands always do; the run's own
// dispatch comment and attachment transfers inside the workspace are task-scoped; sensitive file
// names keep a workspace write from being approved without a person. Pure predicates that answer
// false (or none) on anything they cannot read.
namespace dravon::providers::adapter {

inline constexpr std::size_t kMaxDispatchBodyBytes = 50'000;

// A shell-like action whose target holds a dangerous command pattern.
[[nodiscard]] bool task_human_approval_required(std::string_view action, std::string_view target);

// `arguments` are the JSON arguments of a permission prompt (`tool_name` or `toolName`, `input`).
[[nodiscard]] bool is_task_scoped_dispatch_comment(const json::Json& arguments);
[[nodiscard]] bool is_task_scoped_attachment_upload(const json::Json& arguments,
                                                    const std::filesystem::path& workspace);
[[nodiscard]] bool is_task_scoped_attachment_download(const json::Json& arguments,
                                                      const std::filesystem::path& workspace);

// One shell word that names a path: quoted (no quote inside) or bare (no white space), not an
// option, without shell metacharacters or control characters.
[[nodiscard]] std::optional<std::string> single_shell_path_argument(std::string_view text);

// The UUID text form, hexadecimal digits of either case.
[[nodiscard]] bool task_attachment_id_is_safe(std::string_view id);

// An existing regular file reached through plain names without links.
[[nodiscard]] bool workspace_attachment_target_is_safe(const std::filesystem::path& workspace,
                                                       const std::filesystem::path& path);
// A file yet to be written, reached through plain names without links.
[[nodiscard]] bool workspace_attachment_destination_is_safe(const std::filesystem::path& workspace,
                                                            const std::filesystem::path& path);

// Names that hold credentials or repository internals.
[[nodiscard]] bool is_sensitive_workspace_path(const std::filesystem::path& relative_path);

}  // namespace dravon::providers::adapter
