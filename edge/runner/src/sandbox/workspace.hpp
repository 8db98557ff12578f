#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/private_dir.hpp"
#include "base/unique_fd.hpp"
#include "lease/attempt_manifest.hpp"
#include "lease/knowledge.hpp"
#include "sandbox/environment.hpp"
#include "sandbox/error.hpp"
#include "sandbox/managed_execution_proof.hpp"
#include "sandbox/model_egress_authorization.hpp"

namespace dravon::sandbox {

class SandboxExecutionGate;

// The task an agent works on, as the claim describes it. The views must outlive the call that
// takes them.
struct TaskContext {
  std::string_view endpoint = {};
  std::string_view task_token = {};
  std::string_view tenant_id = {};
  std::string_view workspace_id = {};
  std::optional<std::string_view> agent_id = {};
  std::string_view task_id = {};  // must equal the workspace's attempt id
  std::optional<std::string_view> work_item_id = {};
  std::optional<std::string_view> task_mode = {};  // only with an agent id and a work item id
};

// The workspace model that a DV-agent run talks to through the platform's gateway.
struct WorkspaceModelContext {
  std::string_view endpoint = {};
  std::string_view task_token = {};
  std::string_view tenant_id = {};
  std::string_view workspace_id = {};
  std::string_view model_provider = {};
  std::string_view model_id = {};
  std::string_view model_profile = {};
  std::string_view reasoning_effort = {};
  std::uint64_t context_window_tokens = 0;
  bool auto_compact = true;
  std::uint64_t auto_compact_threshold_percent = 0;
};

// What a restored checkpoint left out: the mount points met in it (an agent's bind mount of a
// folder outside the root, a file system of its own, or one over the checkpoint folder or a folder
// above it), none of whose contents were copied.
struct RestoredCheckpoint {
  std::filesystem::path source;  // the checkpoint folder
  std::vector<std::filesystem::path> left_out_mount_points;
};

// The one WORKSPACE_RESTORE_INCOMPLETE line of a restore that left mount points out, naming them
// as a kept workspace's line does.
[[nodiscard]] std::string checkpoint_restore_line(std::string_view attempt_id,
                                                  const RestoredCheckpoint& restored);

// The private directory of one claimed attempt and the environment its agent receives. Each
// method lives with its concern: verify_for_attempt in workspace.cpp, restore_human_checkpoint
// in checkpoint.cpp, the attach_* methods in task_environment.cpp, managed_execution_proof in
// managed_execution_proof.cpp, verify_dv_agent_environment in dv_agent_environment.cpp and
// model_egress_authorization in model_egress_authorization.cpp.
struct PreparedWorkspace {
  std::filesystem::path path;
  std::vector<std::string> network_hosts;
  Environment environment;
  std::string traceparent;
  std::filesystem::path sandbox_root;
  std::filesystem::path canonical_path;
  std::string attempt_id;
  std::uint64_t fencing_token = 0;
  // st_dev widened without narrowing (sign-extended where the platform's dev_t is 32-bit).
  std::int64_t device_id = 0;
  std::uint64_t inode = 0;
  std::optional<std::string> task_token;
  std::optional<std::string> tracestate;
  std::optional<ManagedExecutionContext> managed_execution;
  std::optional<std::string> auto_approval_grant;
  std::uint64_t lease_fencing_token = 0;
  // The workspace directory as preparation made and judged it, held open (close-on-exec, opened
  // without following a link). A process is started in it through this descriptor, never by the
  // path: another account able to rename in the workspaces root could point the path at a folder
  // of his after the last check. Copies of the record share it.
  std::shared_ptr<const UniqueFd> directory;

  // The held directory's descriptor, or -1 when the record holds none.
  [[nodiscard]] int directory_fd() const { return directory ? directory->get() : -1; }

  // Proves, immediately before a spawn, that the path still leads to the directory prepared and
  // that the held descriptor is that directory; the spawn then starts in the descriptor's.
  [[nodiscard]] std::expected<void, WorkspaceVerificationError> verify_for_attempt(
      std::string_view attempt_id) const;

  // Writes the lease's knowledge files into the workspace through the held descriptor, never
  // following a link nor leaving the workspace: a target whose way meets a link or anything but a
  // folder, or that is itself a link or a folder, is refused (KnowledgeMaterialization); a
  // regular file there is replaced. For files judged at preparation (KnowledgeWriting::kLater),
  // once the repository is cloned into the workspace they were kept out of. `refusal_detail`,
  // when given, names a refused file and what stood in its way (knowledge::describe).
  [[nodiscard]] std::expected<void, SandboxError> write_knowledge(
      const std::vector<knowledge::KnowledgeFile>& files,
      std::string* refusal_detail = nullptr) const;

  // Copies the human-wait checkpoint tree left by an earlier run of this attempt into the
  // workspace, never overwriting what is already there and never crossing a mount point. A
  // symbolic link in the tree is made again with the same target text and never followed; one on
  // the way to either tree refuses the restore (PathEscape).
  [[nodiscard]] std::expected<RestoredCheckpoint, SandboxError> restore_human_checkpoint(
      std::uint64_t source_fencing_token) const;

  // Appends the task's variables and keeps its token; refused (TaskContextDenied) with nothing
  // appended when a value is malformed or a variable is already present.
  [[nodiscard]] std::expected<void, SandboxError> attach_task_context(const TaskContext& task);

  [[nodiscard]] std::expected<void, SandboxError> attach_development_context(
      std::string development_context);

  // Appends the model's variables and the managed-execution settings, then their proof.
  [[nodiscard]] std::expected<void, SandboxError> attach_workspace_model_context(
      const WorkspaceModelContext& model, ManagedExecutionContext context);

  // HMAC keyed with DRAVON_TOKEN over the canonical text of the managed settings; none when a
  // proven variable or the key is missing or repeated.
  [[nodiscard]] static std::optional<std::string> managed_execution_proof(
      const Environment& environment);

  // Whether the environment is exactly the managed environment frozen for a DV-agent run.
  [[nodiscard]] bool verify_dv_agent_environment() const;

  // The broker authorisation of a verified full-access DV-agent run, or none.
  [[nodiscard]] std::optional<egress_broker::ModelEgressAuthorization> model_egress_authorization()
      const;
};

// When preparation writes the lease's knowledge files. Either way it refuses them at the same
// point (a digest, a target's path, two targets in each other's way), before anything else runs
// in the workspace.
enum class KnowledgeWriting {
  kNow,    // into the new workspace
  kLater,  // not at all: a repository is cloned into the empty workspace first, and the caller
           // then writes them (PreparedWorkspace::write_knowledge)
};

// Turns a signed attempt manifest into a prepared workspace under one root.
class Sandbox {
 public:
  Sandbox(std::filesystem::path root, const std::vector<std::string>& repositories,
          const std::vector<std::string>& network_hosts,
          std::unique_ptr<lease::AttemptManifestVerifier> verifier);

  // A folder of the workspace that is there already (the attempt's, left by an earlier run of
  // it) is used only when it is this account's own and no other account can write into it;
  // otherwise WorkspaceIo, and `refusal_detail`, when given, names the folder and its owner. A
  // refused knowledge file is KnowledgeMaterialization, and `refusal_detail` names it and why
  // (knowledge::describe).
  [[nodiscard]] std::expected<PreparedWorkspace, SandboxError> prepare_with_knowledge(
      lease::SignedAttemptManifest manifest, const lease::ExecutionBinding& binding,
      const SandboxExecutionGate& gate, std::string_view executable, std::uint64_t now,
      const std::vector<knowledge::KnowledgeFile>& knowledge_files,
      KnowledgeWriting writing = KnowledgeWriting::kNow,
      std::string* refusal_detail = nullptr) const;

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::unique_ptr<lease::AttemptManifestVerifier> verifier_;
  std::set<std::string> repositories_;
  std::set<std::string> network_hosts_;
};

// Validators.
[[nodiscard]] bool has_capability(const std::vector<std::string>& capabilities,
                                  std::string_view name);
[[nodiscard]] bool valid_repository(std::string_view repository);
[[nodiscard]] std::expected<std::filesystem::path, SandboxError> normalize_relative(
    const std::filesystem::path& path);
[[nodiscard]] std::expected<std::string, SandboxError> normalize_identifier(std::string_view id);
// Walks root/relative one component at a time without following a final link: a link is
// PathEscape, a missing component is fine, any other error is WorkspaceIo (`unreadable`, when
// given, then names the component and holds the system's error).
[[nodiscard]] std::expected<void, SandboxError> reject_symlink_components(
    const std::filesystem::path& root, const std::filesystem::path& relative,
    private_dir::OwnFolderError* unreadable = nullptr);

}  // namespace dravon::sandbox
