#include "sandbox/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/fd_io.hpp"
#include "base/json.hpp"
#include "base/log_time.hpp"
#include "base/private_dir.hpp"
#include "base/result.hpp"
#include "sandbox/execution_gate.hpp"
#include "sandbox/paths.hpp"
#include "sandbox/workspace_removal.hpp"

namespace dravon::sandbox {

namespace fs = std::filesystem;

Sandbox::Sandbox(fs::path root, const std::vector<std::string>& repositories,
                 const std::vector<std::string>& network_hosts,
                 std::unique_ptr<lease::AttemptManifestVerifier> verifier)
    : root_(std::move(root)),
      verifier_(std::move(verifier)),
      repositories_(repositories.begin(), repositories.end()),
      network_hosts_(network_hosts.begin(), network_hosts.end()) {}

namespace {

constexpr std::string_view kWorkspaceWhat = "工作区目录";

struct DirectoryIdentity {
  std::int64_t device_id = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const DirectoryIdentity&, const DirectoryIdentity&) = default;
};

DirectoryIdentity identity_of(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A folder the system would not let preparation have: one WARN line on standard error (the
// worker's log) names it and the system's reason, which the platform's text leaves out.
SandboxError failed_on_folder(std::string_view attempt_id, const private_dir::OwnFolderError& error,
                              std::string_view what) {
  const nlohmann::json line = {{"attemptId", attempt_id},
                               {"code", "WORKSPACE_PREPARATION_FAILED"},
                               {"component", "dravon-runner"},
                               {"level", "WARN"},
                               {"message", "工作区准备失败：" + private_dir::describe(error, what)},
                               {"timestamp", log_time::beijing_timestamp()}};
  (void)write_all(STDERR_FILENO, json::dump_log_line(line) + "\n");
  return SandboxError::kWorkspaceIo;
}

SandboxError failed_on_folder(std::string_view attempt_id, const fs::path& path, int error,
                              std::string_view what) {
  return failed_on_folder(
      attempt_id,
      private_dir::OwnFolderError{private_dir::Refusal::kSystem, error, path, 0, 0, 0, {}}, what);
}

// The workspace directory as preparation created it: descriptors of it and of its parent, so
// that writing into it, starting a process in it and removing it never go through a path again.
struct CreatedDirectory {
  UniqueFd parent;
  UniqueFd directory;
  std::string name;  // in `parent`
};

// Creates root/relative (the root open as `root_fd`) without following any link below the root,
// one folder at a time; each one, made now or there already, must be the runner's own alone. A
// link in the way reads as PathEscape; a folder of another account, or one others may write, as
// WorkspaceIo with the refusal in `refusal_detail`.
std::expected<CreatedDirectory, SandboxError> create_workspace_directory(
    UniqueFd root_fd, const fs::path& root, const fs::path& relative, std::string_view attempt_id,
    std::string* refusal_detail) {
  // A workspaces root may be shared by several accounts (mode 1777): what is the runner's starts
  // below it, and a folder another account made there first could be renamed or replaced.
  const auto refuse = [&](const private_dir::OwnFolderError& error) -> SandboxError {
    if (error.refusal == private_dir::Refusal::kLink ||
        (error.refusal == private_dir::Refusal::kSystem && error.error == ELOOP)) {
      return SandboxError::kPathEscape;
    }
    if (!private_dir::refused(error)) return failed_on_folder(attempt_id, error, kWorkspaceWhat);
    if (refusal_detail != nullptr) *refusal_detail = private_dir::describe(error, kWorkspaceWhat);
    return SandboxError::kWorkspaceIo;
  };
  UniqueFd parent;
  UniqueFd current = std::move(root_fd);
  fs::path reached = root;
  std::size_t depth = 0;
  for (const fs::path& component : relative) {
    auto next = private_dir::open_own_at(current.get(), reached, component, true);
    if (!next) return std::unexpected(refuse(next.error()));
    reached /= component;
    // The attempt folder is the first component, the fence the second: the fence's run mark goes
    // in before its folder, so that a worker killed at any later moment leaves a folder the next
    // start can tell as its own. Without a mark the folder is only never swept.
    if (depth++ == 0) {
      const auto fence = std::next(relative.begin());
      if (fence != relative.end()) (void)write_run_mark(next->get(), fence->native());
    }
    parent = std::exchange(current, std::move(*next));
  }
  return CreatedDirectory{std::move(parent), std::move(current), relative.filename()};
}

// Removes a workspace whose preparation failed, through its descriptors only: its contents, then
// its own entry, but only while that entry is still the directory created. Whatever cannot be
// removed is reported on standard error and left.
void remove_failed_workspace(const CreatedDirectory& created, int directory_fd,
                             std::string_view attempt_id, const fs::path& path) {
  int error = 0;
  paths::KeptEntries kept;
  if (auto emptied = paths::remove_contents_beneath(directory_fd); !emptied) {
    kept = std::move(emptied.error());
    error = kept.error;
  }
  struct stat entry {};
  struct stat directory {};
  if (error == 0) {
    if (::fstatat(created.parent.get(), created.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(directory_fd, &directory) != 0) {
      error = errno;
    } else if (identity_of(entry) != identity_of(directory)) {
      error = EXDEV;  // moved away and replaced: the directory itself is not ours to find
    } else if (::unlinkat(created.parent.get(), created.name.c_str(), AT_REMOVEDIR) != 0) {
      error = errno;
    }
  }
  if (error != 0) {
    kept.error = error;
    const std::string line =
        removal_failure_line(attempt_id, "未能清除准备失败的工作区：", removal_failure(path, kept));
    (void)write_all(STDERR_FILENO, line + "\n");
  }
}

}  // namespace

std::expected<PreparedWorkspace, SandboxError> Sandbox::prepare_with_knowledge(
    lease::SignedAttemptManifest manifest, const lease::ExecutionBinding& binding,
    const SandboxExecutionGate& gate, std::string_view executable, std::uint64_t now,
    const std::vector<knowledge::KnowledgeFile>& knowledge_files, KnowledgeWriting writing,
    std::string* refusal_detail) const {
  if (!verifier_ || !verifier_->verify(manifest)) {
    return std::unexpected(SandboxError::kInvalidSignature);
  }
  if (binding.tenant_id() != manifest.tenant_id || binding.run_id() != manifest.run_id ||
      binding.attempt_id() != manifest.attempt_id) {
    return std::unexpected(SandboxError::kBindingMismatch);
  }
  const std::optional<std::string_view> tracestate =
      manifest.tracestate ? std::optional<std::string_view>(*manifest.tracestate) : std::nullopt;
  if (!lease::valid_trace_context(manifest.traceparent, tracestate)) {
    return std::unexpected(SandboxError::kInvalidTraceContext);
  }
  DRAVON_TRY_VOID(gate.authorize_manifest(manifest, executable, now));
  if (repositories_.empty() || !repositories_.contains(manifest.repository)) {
    return std::unexpected(SandboxError::kRepositoryDenied);
  }
  for (const std::string& host : manifest.network_hosts) {
    if (!network_hosts_.contains(host)) return std::unexpected(SandboxError::kNetworkDenied);
  }
  const fs::path relative = DRAVON_TRY(normalize_relative(manifest.relative_path));
  DRAVON_TRY_VOID(normalize_identifier(manifest.attempt_id));

  // A root made here is the account's own (0700); one there already is used only when nobody but
  // its owner, the runner's account or root, can rename what is in it: otherwise another account
  // could swap one run's workspace for another's, for the other's end to remove.
  const std::string attempt_id = manifest.attempt_id;
  auto root_fd = private_dir::open_own_root(root_, true);
  if (!root_fd) {
    if (!private_dir::refused(root_fd.error())) {
      return std::unexpected(failed_on_folder(attempt_id, root_fd.error(), kWorkspacesRootWhat));
    }
    if (refusal_detail != nullptr) {
      *refusal_detail = private_dir::describe(root_fd.error(), kWorkspacesRootWhat);
    }
    return std::unexpected(SandboxError::kWorkspaceIo);
  }

  const fs::path workspace_relative =
      fs::path(manifest.attempt_id) / std::to_string(manifest.fencing_token) / relative;
  // What stands in the way of the workspace's folders is named in the log, as a folder that could
  // not be made is.
  const auto no_link_on_the_way = [&]() -> std::expected<void, SandboxError> {
    private_dir::OwnFolderError unreadable;
    auto checked = reject_symlink_components(root_, workspace_relative, &unreadable);
    if (!checked && checked.error() == SandboxError::kWorkspaceIo) {
      return std::unexpected(failed_on_folder(attempt_id, unreadable, kWorkspaceWhat));
    }
    return checked;
  };
  DRAVON_TRY_VOID(no_link_on_the_way());
  CreatedDirectory created = DRAVON_TRY(create_workspace_directory(
      std::move(*root_fd), root_, workspace_relative, attempt_id, refusal_detail));
  DRAVON_TRY_VOID(no_link_on_the_way());

  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root_, ec);
  if (ec) {
    return std::unexpected(failed_on_folder(attempt_id, root_, ec.value(), kWorkspacesRootWhat));
  }
  const fs::path canonical_workspace = fs::canonical(root_ / workspace_relative, ec);
  if (ec) {
    return std::unexpected(
        failed_on_folder(attempt_id, root_ / workspace_relative, ec.value(), kWorkspaceWhat));
  }
  if (!paths::starts_with_components(canonical_workspace, canonical_root)) {
    return std::unexpected(SandboxError::kPathEscape);
  }
  struct stat st {};
  struct stat created_st {};
  if (::lstat(canonical_workspace.c_str(), &st) != 0 ||
      ::fstat(created.directory.get(), &created_st) != 0) {
    return std::unexpected(SandboxError::kWorkspaceIo);
  }
  // The directory recorded must be the one just created through descriptors.
  if (identity_of(st) != identity_of(created_st)) return std::unexpected(SandboxError::kPathEscape);

  PreparedWorkspace workspace;
  workspace.path = canonical_workspace;
  workspace.network_hosts = std::move(manifest.network_hosts);
  workspace.traceparent = std::move(manifest.traceparent);
  workspace.sandbox_root = canonical_root;
  workspace.canonical_path = canonical_workspace;
  workspace.attempt_id = std::move(manifest.attempt_id);
  workspace.fencing_token = manifest.fencing_token;
  workspace.device_id = identity_of(st).device_id;
  workspace.inode = identity_of(st).inode;
  workspace.tracestate = std::move(manifest.tracestate);
  workspace.auto_approval_grant = std::move(manifest.auto_approval_grant);
  workspace.lease_fencing_token = manifest.fencing_token;
  workspace.directory = std::make_shared<const UniqueFd>(std::move(created.directory));

  // Written beneath the created directory's descriptor, so a swap of the directory or of a
  // parent cannot redirect a file; such a swap is caught by the verification after.
  const int directory_fd = workspace.directory_fd();
  std::expected<void, knowledge::MaterializationError> knowledge_accepted;
  if (writing == KnowledgeWriting::kNow) {
    if (auto written =
            knowledge::materialize_beneath(directory_fd, workspace.path, knowledge_files);
        !written) {
      knowledge_accepted = std::unexpected(std::move(written.error()));
    }
  } else {
    knowledge_accepted = knowledge::check(knowledge_files);
  }
  if (!knowledge_accepted) {
    remove_failed_workspace(created, directory_fd, workspace.attempt_id, workspace.path);
    if (refusal_detail != nullptr)
      *refusal_detail = knowledge::describe(knowledge_accepted.error());
    return std::unexpected(SandboxError::kKnowledgeMaterialization);
  }
  if (!workspace.verify_for_attempt(workspace.attempt_id)) {
    remove_failed_workspace(created, directory_fd, workspace.attempt_id, workspace.path);
    return std::unexpected(SandboxError::kPathEscape);
  }
  return workspace;
}

std::expected<void, SandboxError> PreparedWorkspace::write_knowledge(
    const std::vector<knowledge::KnowledgeFile>& files, std::string* refusal_detail) const {
  // What stands where a file goes may be another's content (a clone's): only the descriptor
  // walk, which follows no link, reaches into it.
  if (auto written = knowledge::materialize_beneath(directory_fd(), path, files); !written) {
    if (refusal_detail != nullptr) *refusal_detail = knowledge::describe(written.error());
    return std::unexpected(SandboxError::kKnowledgeMaterialization);
  }
  return {};
}

std::expected<void, WorkspaceVerificationError> PreparedWorkspace::verify_for_attempt(
    std::string_view expected_attempt_id) const {
  using E = WorkspaceVerificationError;
  if (expected_attempt_id != attempt_id) return std::unexpected(E::kAttemptMismatch);
  if (lease_fencing_token != fencing_token) return std::unexpected(E::kFenceMismatch);
  if (!paths::same_components(path, canonical_path)) return std::unexpected(E::kPathChanged);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(E::kMetadataUnreadable);
  if (S_ISLNK(st.st_mode)) return std::unexpected(E::kSymlink);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(E::kNotDirectory);
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::unexpected(E::kCanonicalUnresolvable);
  if (!paths::same_components(resolved, canonical_path)) {
    return std::unexpected(E::kCanonicalChanged);
  }
  if (!paths::starts_with_components(resolved, sandbox_root)) {
    return std::unexpected(E::kOutsideRoot);
  }
  const DirectoryIdentity recorded{device_id, inode};
  if (identity_of(st) != recorded) return std::unexpected(E::kIdentityChanged);
  // What the process starts in is the held descriptor's directory, whatever the path leads to
  // once this check is done: it must be the directory the path led to here.
  struct stat held {};
  if (!directory || ::fstat(directory->get(), &held) != 0) {
    return std::unexpected(E::kMetadataUnreadable);
  }
  if (identity_of(held) != recorded) return std::unexpected(E::kIdentityChanged);
  return {};
}

bool has_capability(const std::vector<std::string>& capabilities, std::string_view name) {
  return std::binary_search(capabilities.begin(), capabilities.end(), name,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

bool valid_repository(std::string_view repository) {
  if (repository.empty()) return true;
  constexpr std::string_view kScheme = "https://";
  if (repository.size() < kScheme.size() || !repository.starts_with(kScheme)) return false;
  const std::string_view rest = repository.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  return repository.find_first_of(std::string_view("\0\n\r#?", 5)) == std::string_view::npos;
}

std::expected<fs::path, SandboxError> normalize_relative(const fs::path& path) {
  if (path.empty() || path.has_root_directory() || path.has_root_name()) {
    return std::unexpected(SandboxError::kPathEscape);
  }
  fs::path normalized;
  for (const fs::path& component : path) {
    if (component.empty() || component == ".") continue;
    if (component == ".." || component.native().find('\0') != std::string::npos) {
      return std::unexpected(SandboxError::kPathEscape);
    }
    normalized /= component;
  }
  if (normalized.empty()) return std::unexpected(SandboxError::kPathEscape);
  return normalized;
}

std::expected<std::string, SandboxError> normalize_identifier(std::string_view id) {
  if (id.empty()) return std::unexpected(SandboxError::kPathEscape);
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::unexpected(SandboxError::kPathEscape);
  }
  return std::string(id);
}

std::expected<void, SandboxError> reject_symlink_components(
    const fs::path& root, const fs::path& relative, private_dir::OwnFolderError* unreadable) {
  fs::path current = root;
  for (const fs::path& component : relative) {
    if (component.empty()) continue;
    current /= component;
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      if (unreadable != nullptr) {
        *unreadable = {private_dir::Refusal::kSystem, errno, current, 0, 0, 0, {}};
      }
      return std::unexpected(SandboxError::kWorkspaceIo);
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(SandboxError::kPathEscape);
  }
  return {};
}

}  // namespace dravon::sandbox
