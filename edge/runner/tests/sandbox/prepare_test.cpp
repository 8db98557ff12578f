/*
 * Exercises the preparation of a workspace for a signed attempt manifest: making its folders,
 * writing knowledge files into them, refusing bad input, cleaning up after a failure and verifying
 * the result later. The fixture holds one temporary tree and builds a sandbox and an execution
 * gate on it, which go into the preparation call with the manifest and its binding. Tests then
 * compare the returned value with what is on disk, often including a folder outside the root that
 * must stay as it was. Table tests share one root between cases, so cases that leave folders
 * behind wipe it first.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "base/os/os.hpp"
#include "base/private_dir.hpp"
#include "base/program_process.hpp"
#include "lease/knowledge.hpp"
#include "sandbox/execution_gate.hpp"
#include "sandbox/fixture.hpp"
#include "sandbox/workspace.hpp"
#include "sandbox/workspace_removal.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/private_mounts.hpp"

namespace dravon::sandbox {
namespace {

using dravon::testing::HasError;

namespace fs = std::filesystem;
using fixture::kAttemptId;
using fixture::kNow;

using dravon::testing::permission_bits;
using dravon::testing::read_file;

// Builds a file whose digest matches its content. The members of a braced list are initialised
// from left to right, so the digest is computed before the content is moved away; swapping the two
// would hash a moved-from string. Cases that need a wrong digest write out the three members
// themselves instead.
knowledge::KnowledgeFile knowledge_file(std::string target, std::string content) {
  return {std::move(target), digest::sha256_hex(content), std::move(content)};
}

// A root for workspaces and a trusted directory holding the agent executable.
class PrepareTest : public ::testing::Test {
 public:  // table cases reach the layout through the fixture
  // Leaves the root uncreated, so that a test can let preparation make it or set it up in a state
  // of its own. Only the folder of the executable is made here; dv-agent is just a path in it.
  void SetUp() override {
    // Results are compared with paths built from this one, and preparation reports resolved paths.
    // Without resolving the temporary folder first, a link in its own path would make equal places
    // compare unequal.
    base_ = fs::canonical(temp_.path());
    root_ = base_ / "workspaces";
    fs::create_directories(base_ / "bin");
    executable_ = (base_ / "bin" / "dv-agent").string();
  }

  // Allows a single repository and, unless told otherwise, the single host that the fixture's
  // manifest asks for. Passing an empty list gives a sandbox that allows no host at all.
  [[nodiscard]] Sandbox sandbox(std::vector<std::string> hosts = {"api.example.com"}) const {
    return Sandbox(root_, {"https://git.example.com/org/repo.git"}, hosts, fixture::verifier());
  }
  [[nodiscard]] ProductionSandboxExecutionGate gate() const {
    return ProductionSandboxExecutionGate({base_ / "bin"});
  }
  // Runs the preparation with the fixture's binding, gate and clock, so a test varies only the
  // manifest, the files or the sandbox. Tests that need another binding, a later writing of the
  // files or the refusal's detail text call prepare_with_knowledge directly.
  [[nodiscard]] std::expected<PreparedWorkspace, SandboxError> prepare(
      lease::SignedAttemptManifest manifest, std::vector<knowledge::KnowledgeFile> files = {},
      const Sandbox* with = nullptr) const {
    // Built even when another sandbox is given, which costs little and keeps the object alive for
    // the whole call below.
    const Sandbox own = sandbox();
    return (with ? *with : own)
        .prepare_with_knowledge(std::move(manifest), fixture::binding(), gate(), executable_, kNow,
                                files);
  }
  [[nodiscard]] fs::path attempt_dir() const { return root_ / kAttemptId; }
  // The layout is root, attempt id, fencing token, then the manifest's relative path. The 3 is the
  // fixture manifest's fencing token, so a later fence of the same attempt gets a sibling folder
  // and not this one.
  [[nodiscard]] fs::path workspace_dir() const { return attempt_dir() / "3" / "repo" / "app"; }

  fixture::TempDir temp_;
  fs::path base_;
  fs::path root_;
  std::string executable_;
};

// The plain successful run: each recorded field is checked against the manifest or the disk, and
// fields that belong to later steps, such as the environment and the task token, must still be
// empty.
TEST_F(PrepareTest, PreparesAVerifiedWorkspaceWithItsKnowledgeFiles) {
  const auto workspace = prepare(fixture::manifest(), {knowledge_file("notes/brief.md", "# 任务\n"),
                                                       knowledge_file("data.json", "{}")});
  ASSERT_TRUE(workspace) << sandbox_error_name(workspace.error());

  EXPECT_EQ(workspace->path, workspace_dir());
  EXPECT_EQ(workspace->canonical_path, workspace_dir());
  EXPECT_EQ(workspace->sandbox_root, root_);
  EXPECT_EQ(workspace->attempt_id, kAttemptId);
  EXPECT_EQ(workspace->fencing_token, 3u);
  EXPECT_EQ(workspace->lease_fencing_token, 3u);
  EXPECT_EQ(workspace->network_hosts, std::vector<std::string>{"api.example.com"});
  EXPECT_EQ(workspace->traceparent, "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  EXPECT_FALSE(workspace->tracestate);
  EXPECT_FALSE(workspace->auto_approval_grant);
  EXPECT_TRUE(workspace->environment.empty());
  EXPECT_FALSE(workspace->task_token);
  EXPECT_FALSE(workspace->managed_execution);
  // Device and inode are the identity that later verification compares, so they must be those of
  // the folder itself. lstat is used because it would describe a link in its place and not the
  // link's target.
  struct stat st {};
  ASSERT_EQ(::lstat(workspace_dir().c_str(), &st), 0);
  EXPECT_EQ(workspace->device_id, static_cast<std::int64_t>(st.st_dev));
  EXPECT_EQ(workspace->inode, st.st_ino);

  EXPECT_EQ(read_file(workspace_dir() / "notes" / "brief.md"), "# 任务\n");
  EXPECT_EQ(read_file(workspace_dir() / "data.json"), "{}");
  EXPECT_TRUE(workspace->verify_for_attempt(kAttemptId));
}

// Checks the modes of what preparation makes against those of a root that was there before.
// Folders it makes get 0700 and files 0600, while an existing 0755 root is used without being
// tightened.
TEST_F(PrepareTest, WhatPreparationCreatesIsTheAccountsOwnAndANamedRootKeepsItsMode) {
  // With this mask a folder made with the default 0777 would end up 0755 (0777 without 022).
  // Finding 0700 below therefore shows that preparation asks for the private mode itself and does
  // not owe it to a strict mask of the account.
  const dravon::testing::ScopedUmask umask(022);
  struct Case {
    const char* name;
    fs::path root;
    // None means that the root is missing when preparation starts.
    std::optional<mode_t> made_by_user;
  };
  // In the first case two levels are missing, state and workspaces, so the making of parents is
  // covered as well.
  const Case cases[] = {
      {"a missing root is created with its parent", base_ / "state" / "workspaces", std::nullopt},
      {"a root the user made stays as made", base_ / "named", 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.made_by_user) {
      fs::create_directory(c.root);
      ASSERT_EQ(::chmod(c.root.c_str(), *c.made_by_user), 0);
    }
    const Sandbox own(c.root, {"https://git.example.com/org/repo.git"}, {"api.example.com"},
                      fixture::verifier());
    const auto workspace =
        prepare(fixture::manifest(), {knowledge_file("notes/brief.md", "# 任务\n")}, &own);
    ASSERT_TRUE(workspace) << sandbox_error_name(workspace.error());

    EXPECT_EQ(permission_bits(c.root), c.made_by_user.value_or(0700));
    // The parent is checked only where preparation made it; in the other case it is the temporary
    // folder of the test.
    if (!c.made_by_user) {
      EXPECT_EQ(permission_bits(c.root.parent_path()), 0700u);
    }
    const fs::path attempt = c.root / kAttemptId;
    const fs::path app = attempt / "3" / "repo" / "app";
    // Lists each level from the attempt down to the folder of the knowledge file, since one level
    // left open would let another account reach or replace what lies below it.
    for (const fs::path& folder :
         {attempt, attempt / "3", attempt / "3" / "repo", app, app / "notes"}) {
      EXPECT_EQ(permission_bits(folder), 0700u) << folder;
    }
    EXPECT_EQ(permission_bits(app / "notes" / "brief.md"), 0600u);
  }
}

// A link is accepted as the root itself, and the resolved target is what gets recorded, so later
// checks compare real paths. Links below the root are treated differently: they are refused as an
// escape.
TEST_F(PrepareTest, RootReachedThroughALinkIsResolved) {
  dravon::testing::make_folders(base_ / "real-root");
  fs::create_directory_symlink(base_ / "real-root", root_);
  const auto workspace = prepare(fixture::manifest());
  ASSERT_TRUE(workspace) << sandbox_error_name(workspace.error());
  EXPECT_EQ(workspace->sandbox_root, base_ / "real-root");
  EXPECT_EQ(workspace->path, base_ / "real-root" / kAttemptId / "3" / "repo" / "app");
  EXPECT_TRUE(workspace->verify_for_attempt(kAttemptId));
}

// Each manifest breaks one rule and must be refused with that rule's own error, before the attempt
// folder exists. The folder is looked for after each case, so the cases need no cleaning between
// them.
TEST_F(PrepareTest, RefusalsBeforeAnythingIsCreated) {
  struct Case {
    const char* name;
    std::function<lease::SignedAttemptManifest()> manifest;
    SandboxError expected;
  };
  // Returns a factory that edits a fresh manifest and signs it again. Without the new signature
  // each edit would be refused as kInvalidSignature and the rule under test would never be
  // reached. The edit is captured by value because the factory outlives this call.
  const auto changed = [](std::function<void(lease::SignedAttemptManifest&)> change) {
    return [change] {
      auto m = fixture::manifest();
      change(m);
      return fixture::resigned(std::move(m));
    };
  };
  // Two cases sit on an edge. A deadline equal to the current time already counts as passed. The
  // path repo/../../x climbs one level more than it descended, so from the fence folder 3 it would
  // end at x beside that folder.
  const std::vector<Case> cases = {
      {"edited after signing",
       [] {
         // Edited without signing again, so the signature no longer fits the content.
         auto m = fixture::manifest();
         m.relative_path = "repo/other";
         return m;
       },
       SandboxError::kInvalidSignature},
      {"trace context the rule refuses", changed([](auto& m) { m.traceparent = "00-x-y-01"; }),
       SandboxError::kInvalidTraceContext},
      {"deadline passed", changed([](auto& m) { m.deadline_at_epoch_seconds = kNow; }),
       SandboxError::kDeadlineDenied},
      {"repository not allowed",
       changed([](auto& m) { m.repository = "https://git.example.com/org/other.git"; }),
       SandboxError::kRepositoryDenied},
      {"host not allowed", changed([](auto& m) { m.network_hosts = {"evil.example.com"}; }),
       SandboxError::kNetworkDenied},
      {"empty relative path", changed([](auto& m) { m.relative_path = ""; }),
       SandboxError::kPathEscape},
      {"absolute relative path", changed([](auto& m) { m.relative_path = "/etc"; }),
       SandboxError::kPathEscape},
      {"single dot", changed([](auto& m) { m.relative_path = "."; }), SandboxError::kPathEscape},
      {"parent component", changed([](auto& m) { m.relative_path = "repo/../../x"; }),
       SandboxError::kPathEscape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = prepare(c.manifest());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_FALSE(fs::exists(attempt_dir()));
  }
}

// The manifest is valid by itself and only the run in the binding differs, so the refusal comes
// from comparing the two. The helper has no parameter for the binding, hence the direct call.
TEST_F(PrepareTest, BindingMustMatchTheManifest) {
  const Sandbox s = sandbox();
  const auto result = s.prepare_with_knowledge(fixture::manifest(), fixture::binding("run-2"),
                                               gate(), executable_, kNow, {});
  ASSERT_THAT(result, HasError(SandboxError::kBindingMismatch));
}

// An empty list of allowed hosts means that none is allowed, not that there is no restriction. The
// same sandbox serves both calls, so only the manifest's hosts can explain the different outcomes.
TEST_F(PrepareTest, AllowedHostSetsAndTheGateDecideTogether) {
  // With no allowed hosts, a manifest without hosts passes and one with hosts does not.
  const Sandbox no_hosts = sandbox({});
  // Clearing the hosts changes signed content, so this copy is signed again before it is used.
  auto without_hosts = fixture::manifest();
  without_hosts.network_hosts.clear();
  EXPECT_TRUE(prepare(fixture::resigned(without_hosts), {}, &no_hosts));
  const auto with_hosts = prepare(fixture::manifest(), {}, &no_hosts);
  ASSERT_THAT(with_hosts, HasError(SandboxError::kNetworkDenied));
}

// Plants a link at each level below the root in turn, with real folders above it. Checking only
// the last folder would miss the first three cases, and checking only the parents would miss the
// fourth.
TEST_F(PrepareTest, LinkPlantedAtAnyLevelIsPathEscape) {
  const fs::path outside = base_ / "outside";
  const std::vector<fs::path> levels = {attempt_dir(), attempt_dir() / "3",
                                        attempt_dir() / "3" / "repo", workspace_dir()};
  for (const fs::path& level : levels) {
    SCOPED_TRACE(level.string());
    // Removing the tree deletes a link left by the previous round and does not follow it. Both
    // trees are rebuilt so that no case sees another's folders.
    fs::remove_all(root_);
    fs::remove_all(outside);
    dravon::testing::make_folders(level.parent_path());
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, level);
    const auto result = prepare(fixture::manifest());
    ASSERT_THAT(result, HasError(SandboxError::kPathEscape));
    // An error alone would not show whether something was written through the link before the
    // refusal.
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

// In a workspaces root that every account may write into, as a shared one is (1777), a folder of
// the attempt that is there already is used only when it is the runner's own and no other account
// can write into it; otherwise nothing is made in it and the refusal names it and its owner.
TEST_F(PrepareTest, AFolderThereAlreadyIsUsedOnlyWhenItIsTheRunnersAlone) {
  // Used both as a user id and, in one case below, as a group id.
  constexpr uid_t kOtherAccount = 65534;
  const uid_t own = ::geteuid();
  struct Case {
    const char* name;
    fs::path folder;  // in the attempt directory; empty for the attempt directory itself
    uid_t owner;
    fs::perms mode;
    const char* said;  // what the refusal says of it; none when the folder is used
    std::optional<gid_t> group = std::nullopt;  // none: the owner's own group
  };
  // The root in this test is sticky, but that protects only the root's own entries. A folder below
  // it with mode 0777 can still be written into by others, so it has to be refused on its own
  // account.
  std::vector<Case> cases = {
      {"the runner's own, private", "", own, fs::perms::owner_all, nullptr},
      {"the runner's own, others may write", "", own, fs::perms::all, "其他账户可以写入"},
  };
  // Changing a folder's owner takes root's privileges, so the cases with foreign owners and groups
  // are added only then.
  if (own == 0) {
    // The owner is right and others have no access, mode 0770, so only the group's write bit
    // together with the foreign group gives the reason to refuse.
    cases.push_back({"the runner's own, another account's group may write", "", own,
                     fs::perms::owner_all | fs::perms::group_all, "其他账户可以写入",
                     kOtherAccount});
    cases.push_back({"another account's", "", kOtherAccount, fs::perms::owner_all, "属于账户"});
    // Here the attempt folder passes and its child 3 does not, which shows that the rule is
    // applied at each level and not just at the first.
    cases.push_back({"another account's, inside the runner's own", "3", kOtherAccount,
                     fs::perms::owner_all, "属于账户"});
  } else {
    std::printf("[ skipped  ] another account's folders: only root can give one away\n");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms::all | fs::perms::sticky_bit);
    // Joining a path with an empty one adds a trailing slash, and the refusal text below is
    // searched for the folder's name followed directly by a space. The attempt folder is therefore
    // taken as it is.
    const fs::path folder = c.folder.empty() ? attempt_dir() : attempt_dir() / c.folder;
    fs::create_directories(folder);
    // Sets each level from the tested folder up to the root to 0700, so that the only thing that
    // can be refused is what the case then changes on its own folder.
    for (fs::path level = folder; level != root_; level = level.parent_path()) {
      fs::permissions(level, fs::perms::owner_all);
    }
    ASSERT_EQ(
        ::chown(folder.c_str(), c.owner, c.group.value_or(dravon::testing::group_of(c.owner))), 0);
    fs::permissions(folder, c.mode);

    std::string detail;
    const Sandbox s = sandbox();
    const auto result =
        s.prepare_with_knowledge(fixture::manifest(), fixture::binding(), gate(), executable_, kNow,
                                 {}, KnowledgeWriting::kNow, &detail);
    if (c.said == nullptr) {
      ASSERT_TRUE(result.has_value()) << sandbox_error_name(result.error()) << " " << detail;
      EXPECT_TRUE(fs::is_directory(workspace_dir()));
      EXPECT_EQ(detail, "");
      continue;
    }
    ASSERT_THAT(result, HasError(SandboxError::kWorkspaceIo));
    // The space after the path pins down the folder: the text for a folder 3 inside the attempt
    // does not contain the attempt's path followed by a space.
    EXPECT_THAT(detail, ::testing::HasSubstr(folder.string() + " "));
    EXPECT_THAT(detail, ::testing::HasSubstr(c.said));
    EXPECT_THAT(detail, ::testing::HasSubstr(std::to_string(c.owner)));
    EXPECT_TRUE(fs::is_empty(folder)) << "nothing is made in it";
  }
}

// The workspaces root is used only when nobody but its owner, the runner's account or root, can
// rename what is in it: its group and others may not write into it, or only with the sticky bit
// set. Any other is refused before anything is made there, and the refusal names it, its owner
// and its mode.
TEST_F(PrepareTest, AWorkspacesRootOthersCouldRenameInIsRefused) {
  using dravon::testing::FolderOwnership;
  struct Case {
    FolderOwnership root;
    const char* said;  // what the refusal says of it; none when the root is used
  };
  // Mode 1777 is accepted because in a sticky folder an entry can be renamed or removed only by
  // its owner, the folder's owner or root. Mode 0755 lets others read the root but change nothing
  // in it.
  std::vector<Case> cases = {
      {{"the runner's own, private", ::geteuid(), ::getegid(), 0700}, nullptr},
      {{"the runner's own, readable by all", ::geteuid(), ::getegid(), 0755}, nullptr},
      {{"the runner's own, shared with the sticky bit", ::geteuid(), ::getegid(), 01777}, nullptr},
  };
  // The sticky bit does not bind the folder's own owner, who may rename any entry in it. A root of
  // another account is therefore refused even with the mode that passes above.
  if (::geteuid() == 0) {
    cases.push_back(
        {{"another account's, with the sticky bit", 65534, 65534, 01777}, "不是运行器的账户"});
  }
  // If the runner owns the root, its mode must be what is wrong and the text speaks of others
  // writing; otherwise the owner is what the text names.
  for (const FolderOwnership& refused : dravon::testing::roots_others_could_rename_in()) {
    cases.push_back(
        {refused, refused.owner == ::geteuid() ? "其他账户可以写入" : "不是运行器的账户"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root.name);
    fs::remove_all(root_);
    fs::create_directory(root_);
    ASSERT_TRUE(dravon::testing::give_ownership(root_, c.root));

    std::string detail;
    const Sandbox s = sandbox();
    const auto result =
        s.prepare_with_knowledge(fixture::manifest(), fixture::binding(), gate(), executable_, kNow,
                                 {}, KnowledgeWriting::kNow, &detail);

    // Holds for used and refused roots alike: preparation reports a root that is too open and does
    // not change its mode.
    EXPECT_EQ(permission_bits(root_), c.root.mode);
    if (c.said == nullptr) {
      ASSERT_TRUE(result.has_value()) << sandbox_error_name(result.error()) << " " << detail;
      EXPECT_TRUE(fs::is_directory(workspace_dir()));
      continue;
    }
    ASSERT_THAT(result, HasError(SandboxError::kWorkspaceIo));
    EXPECT_THAT(detail, ::testing::HasSubstr("工作区根目录 " + root_.string() + " "));
    EXPECT_THAT(detail, ::testing::HasSubstr(c.said));
    EXPECT_THAT(detail, ::testing::HasSubstr(private_dir::account_label(c.root.owner)));
    EXPECT_THAT(detail, ::testing::HasSubstr("权限 " + dravon::testing::octal_mode(c.root.mode)));
    EXPECT_TRUE(fs::is_empty(root_)) << "nothing is made in it";
  }
}

// A knowledge file that cannot be written fails the whole preparation. The workspace folder is
// removed, even one that was there before, while its parents stay for other uses of the attempt.
TEST_F(PrepareTest, FailedKnowledgeRemovesOnlyTheWorkspaceDirectory) {
  struct Case {
    const char* name;
    std::vector<knowledge::KnowledgeFile> files;
    // Prepares the disk before the call; empty for cases that are refused for the files
    // themselves.
    std::function<void(const fs::path&)> arrange;
    std::string detail;  // when given, what the refusal says (else only that it names a file)
  };
  // Declared before the table because the absolute target is built from it and the last case's
  // lambda refers to it.
  const fs::path outside = base_ / "outside";
  // The zero digest has the right length, 64 characters, so it is refused for not matching the
  // content and not for its form. In the fourth case notes is given as a file, so it cannot also
  // be the folder of notes/a.md.
  const std::vector<Case> cases = {
      {"target escapes with a parent component", {knowledge_file("../escape.md", "x")}, {}, ""},
      {"absolute target", {knowledge_file(outside.string() + "/abs.md", "x")}, {}, ""},
      {"content unlike its digest", {{"a.md", std::string(64, '0'), "x"}}, {}, ""},
      {"a target below another file",
       {knowledge_file("notes", "x"), knowledge_file("notes/a.md", "y")},
       {},
       ""},
      {"parent is a link left in the workspace",
       {knowledge_file("notes/a.md", "x")},
       [&](const fs::path& workspace) {
         // The workspace exists before preparation here, with a link inside it leading out.
         // Clean-up must then delete the link and leave its target alone.
         dravon::testing::make_folders(workspace);
         fs::create_directory_symlink(outside, workspace / "notes");
       },
       "知识文件 notes/a.md：知识目标父目录不能是符号链接（notes 是符号链接）"},
  };
  // Files kept for later are refused for what they are as files written now are; what the
  // workspace holds is judged only when they are written.
  for (const KnowledgeWriting writing : {KnowledgeWriting::kNow, KnowledgeWriting::kLater}) {
    for (const Case& c : cases) {
      // A case that arranges the disk has files that are fine in themselves, so with later writing
      // its preparation would have nothing to refuse.
      if (writing == KnowledgeWriting::kLater && c.arrange) continue;
      SCOPED_TRACE(std::string(c.name) + (writing == KnowledgeWriting::kNow ? "" : ", for later"));
      fs::remove_all(root_);
      fs::remove_all(outside);
      fs::create_directories(outside);
      if (c.arrange) c.arrange(workspace_dir());
      const Sandbox s = sandbox();
      std::string detail;
      const auto result = s.prepare_with_knowledge(fixture::manifest(), fixture::binding(), gate(),
                                                   executable_, kNow, c.files, writing, &detail);
      ASSERT_THAT(result, HasError(SandboxError::kKnowledgeMaterialization));
      if (c.detail.empty()) {
        EXPECT_THAT(detail, ::testing::StartsWith("知识文件 "));
      } else {
        EXPECT_EQ(detail, c.detail);
      }
      // symlink_status does not follow links, so a dangling link left in the workspace's place
      // would count as existing and fail the check.
      EXPECT_FALSE(fs::exists(fs::symlink_status(workspace_dir())));
      EXPECT_TRUE(fs::is_directory(attempt_dir() / "3" / "repo"));
      EXPECT_TRUE(fs::is_empty(outside));
      EXPECT_FALSE(fs::exists(base_ / "escape.md"));
    }
  }
}

// Files kept for later leave the workspace empty, for a clone; written into what the clone made,
// they never follow a link of it nor replace anything but a regular file.
TEST_F(PrepareTest, KnowledgeKeptForLaterGoesOnlyIntoTheWorkspace) {
  // One workspace serves the whole test: it is prepared first, then filled as a clone might fill
  // it, then written into case by case.
  const Sandbox s = sandbox();
  const auto workspace =
      s.prepare_with_knowledge(fixture::manifest(), fixture::binding(), gate(), executable_, kNow,
                               {knowledge_file("README.md", "x")}, KnowledgeWriting::kLater);
  ASSERT_TRUE(workspace) << sandbox_error_name(workspace.error());
  EXPECT_TRUE(fs::is_empty(workspace_dir()));

  // What a clone may hold.
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "mine.md") << "mine";
  fs::create_directory_symlink(outside, workspace_dir() / "skills");
  fs::create_symlink(outside / "mine.md", workspace_dir() / "linked.md");
  fs::create_directories(workspace_dir() / "docs" / "guide");
  std::ofstream(workspace_dir() / "README.md") << "the repository's";
  std::ofstream(workspace_dir() / "LICENSE") << "MIT";
  // Taken after the outside folder is filled and compared at the end, so a file added, changed or
  // removed there by any of the cases would show.
  const auto outside_before = dravon::testing::tree_snapshot(outside);

  struct Case {
    const char* target;
    bool written;
  };
  // The first two targets pass through a linked folder, linked.md is itself a link, LICENSE is a
  // file where a folder is needed, and docs/guide is a folder where a file is needed. README.md is
  // a regular file and is replaced; docs/guide/new is missing and gets made.
  const Case cases[] = {
      {"skills/a/SKILL.md", false},  {"skills/mine.md", false}, {"linked.md", false},
      {"LICENSE/a.md", false},       {"docs/guide", false},     {"README.md", true},
      {"docs/guide/new/a.md", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // A refusal here, unlike one during preparation, leaves the workspace and the clone's files in
    // place, which is why the following cases can go on using it.
    const auto written = workspace->write_knowledge({knowledge_file(c.target, "knowledge")});
    if (!c.written) {
      ASSERT_THAT(written, HasError(SandboxError::kKnowledgeMaterialization));
      continue;
    }
    ASSERT_TRUE(written) << sandbox_error_name(written.error());
    EXPECT_EQ(read_file(workspace_dir() / c.target), "knowledge");
  }
  EXPECT_EQ(dravon::testing::tree_snapshot(outside), outside_before);
  EXPECT_EQ(read_file(workspace_dir() / "LICENSE"), "MIT");
  EXPECT_TRUE(workspace->verify_for_attempt(kAttemptId));
}

// The fence's run mark names this worker and installation and is in place with the workspace, so
// that a worker killed at any moment after preparation leaves a folder the next start can judge.
TEST_F(PrepareTest, PreparationMarksTheFenceAsThisWorkersRun) {
  const fs::path state = fs::temp_directory_path();  // the same for every test of the process
  // Has to come before the preparation, because the expected mark ends with the device and inode
  // of this folder.
  ASSERT_TRUE(configure_workspace_installation(state.string()).has_value());
  struct stat state_info {};
  ASSERT_EQ(::stat(state.c_str(), &state_info), 0);

  ASSERT_TRUE(prepare(fixture::manifest()));

  // The mark lies beside the fence folder 3, not in it, so it takes no room in the workspace.
  const fs::path mark = attempt_dir() / "3.run";
  // Five numbers joined by dots: process id, its start time, pid namespace, then device and inode
  // of the state folder. The id alone would not do, since the system reuses ids; the start time
  // tells a later process with the same id apart.
  EXPECT_EQ(read_file(mark),
            std::to_string(::getpid()) + "." +
                std::to_string(program_process::start_time_of(::getpid()).value()) + "." +
                std::to_string(os::own_pid_namespace().value()) + "." +
                std::to_string(state_info.st_dev) + "." + std::to_string(state_info.st_ino));
  EXPECT_EQ(permission_bits(mark), 0600u);
  // A live worker's workspace is no start's to remove.
  EXPECT_TRUE(remove_left_workspaces(root_).empty());
  EXPECT_TRUE(fs::is_directory(workspace_dir()));
}

// Every file under `dir` with its content (large contents by size), links as "-> target".
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    // Links are tested first because is_regular_file follows them and would report a link to a
    // file as that file.
    if (entry.is_symlink()) {
      files[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      // Contents over 64 bytes are reduced to their size to keep failure output readable, so a 64
      // MiB file becomes "67108864 bytes". The watched files here hold the 7 bytes "outside" and
      // are compared in full.
      std::string content = read_file(entry.path());
      files[name] =
          content.size() <= 64 ? std::move(content) : std::to_string(content.size()) + " bytes";
    } else {
      files[name] = "<directory>";
    }
  }
  return files;
}

// Another process that can write under the workspaces root swaps a directory for a link to a
// directory outside, as soon as the first knowledge file has appeared in the workspace.
TEST_F(PrepareTest, SwapsDuringPreparationReachNothingOutsideTheRoot) {
  struct Case {
    const char* name;
    fs::path swapped;  // relative to the attempt directory
    bool failing_knowledge;
    SandboxError expected;
  };
  // A swap noticed at the end gives kPathEscape. In the third case a knowledge file fails as well,
  // and that earlier error is the one reported.
  const std::vector<Case> cases = {
      {"the workspace directory", fs::path("3") / "repo" / "app", false, SandboxError::kPathEscape},
      {"a parent", "3", false, SandboxError::kPathEscape},
      {"a parent, with a knowledge file failing after it", "3", true,
       SandboxError::kKnowledgeMaterialization},
  };
  // Large enough that the swap lands while preparation is still busy with it.
  const knowledge::KnowledgeFile large = knowledge_file("large.bin", std::string(64 << 20, 'k'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    const fs::path outside = base_ / "outside";
    const fs::path moved = base_ / "moved";
    fs::remove_all(outside);
    fs::remove_all(moved);
    // The outside tree mirrors the workspace layout, so a path followed through the link finds
    // files to overwrite or remove.
    fs::create_directories(outside / "repo" / "app");
    // The same names exist at both depths because the link leads to a different depth in each
    // case, and a stray write or removal must find a target at either.
    std::ofstream(outside / "repo" / "app" / "first.md") << "outside";
    std::ofstream(outside / "repo" / "app" / "keep.txt") << "outside";
    std::ofstream(outside / "first.md") << "outside";
    std::ofstream(outside / "keep.txt") << "outside";
    const auto outside_before = snapshot(outside);

    std::vector<knowledge::KnowledgeFile> files = {knowledge_file("first.md", "# first"), large};
    // Placed after the large file, so the swap has happened by the time this wrong digest causes
    // the failure.
    if (c.failing_knowledge) files.push_back({"last.md", std::string(64, '0'), "x"});
    const fs::path swapped = attempt_dir() / c.swapped;
    std::atomic<bool> swapped_in_time{false};
    // Polls for first.md, which proves that the workspace folder exists and preparation is under
    // way. The stop token ends the loop if that file is never seen; without it the join below
    // would wait forever.
    std::jthread swapper([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::error_code ec;
        if (fs::exists(workspace_dir() / "first.md", ec)) {
          fs::rename(swapped, moved);
          // The link's target keeps the layout: for 3/repo/app the part relative to 3 is repo/app,
          // giving outside/repo/app, and for 3 it is a dot, giving outside itself.
          fs::create_directory_symlink(outside / c.swapped.lexically_relative("3"), swapped);
          swapped_in_time = true;
          return;
        }
        std::this_thread::yield();
      }
    });

    ::testing::internal::CaptureStderr();
    const auto result = prepare(fixture::manifest(), files);
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    swapper.request_stop();
    swapper.join();
    // If preparation finished before the swap, the checks below would say nothing about swaps, so
    // the test stops here.
    ASSERT_TRUE(swapped_in_time);

    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_EQ(result.error(), c.expected);
    }
    EXPECT_EQ(snapshot(outside), outside_before) << "nothing written or removed outside";
    // What preparation wrote went into the directory it created, wherever that went, and was
    // removed again.
    const fs::path created =
        (moved / workspace_dir().lexically_relative(swapped)).lexically_normal();
    // The path follows the move: after 3 was moved the created folder is moved/repo/app, and after
    // the workspace itself was moved it is moved.
    EXPECT_FALSE(fs::exists(created / "first.md")) << created;
    EXPECT_FALSE(fs::exists(created / "large.bin")) << created;
    // When a parent moved, the created folder still has its name in that parent, so it can be
    // removed entirely and nothing is reported.
    if (swapped != workspace_dir()) {
      EXPECT_FALSE(fs::exists(created)) << "its own entry was still the one created";
      EXPECT_EQ(diagnostics, "");
    } else {
      // The directory itself was moved away: it is left, emptied, and the clean-up says so.
      EXPECT_TRUE(fs::is_empty(moved));
      EXPECT_NE(diagnostics.find("\"code\":\"WORKSPACE_CLEANUP_INCOMPLETE\""), std::string::npos)
          << diagnostics;
      EXPECT_NE(diagnostics.find(kAttemptId), std::string::npos) << diagnostics;
    }
  }
}

// The path has 400 nested folders, and the second file's wrong digest makes preparation fail after
// they exist, so the clean-up has to take the whole depth down.
TEST_F(PrepareTest, CleanupOfADeepTreeHoldsFewDescriptors) {
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += "d/";
  const std::vector<knowledge::KnowledgeFile> files = {knowledge_file(deep + "deep.md", "deep"),
                                                       {"last.md", std::string(64, '0'), "x"}};

  // Far fewer descriptors than levels: a removal holding one per level cannot finish.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // privileges.
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ::testing::internal::CaptureStderr();
  const auto result = prepare(fixture::manifest(), files);
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  // Restored before the result is checked, because a failing ASSERT returns from the test and
  // would leave the low limit to the tests that follow.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

  ASSERT_THAT(result, HasError(SandboxError::kKnowledgeMaterialization));
  EXPECT_FALSE(fs::exists(fs::symlink_status(workspace_dir())));
  EXPECT_TRUE(fs::is_directory(attempt_dir() / "3" / "repo"));
  EXPECT_EQ(diagnostics, "");
}

// Each case changes one thing after a successful preparation, either in the record or on disk, and
// expects the specific error for it. The distinct errors also fix which check speaks first when
// several would fail.
TEST_F(PrepareTest, VerificationBeforeSpawnNoticesEveryChange) {
  using E = WorkspaceVerificationError;
  struct Case {
    const char* name;
    std::function<void(PrepareTest&, PreparedWorkspace&)> change;
    E expected;
  };
  const std::vector<Case> cases = {
      {"another attempt", [](auto&, auto& w) { w.attempt_id = "other"; }, E::kAttemptMismatch},
      {"lease fence moved", [](auto&, auto& w) { w.lease_fencing_token = 4; }, E::kFenceMismatch},
      {"recorded path edited", [](auto& t, auto& w) { w.path = t.attempt_dir() / "3" / "repo"; },
       E::kPathChanged},
      {"directory removed", [](auto& t, auto&) { fs::remove_all(t.workspace_dir()); },
       E::kMetadataUnreadable},
      {"replaced by a file",
       [](auto& t, auto&) {
         fs::remove_all(t.workspace_dir());
         std::ofstream(t.workspace_dir()) << "x";
       },
       E::kNotDirectory},
      {"replaced by a link",
       [](auto& t, auto&) {
         // The link leads to the very folder that was prepared, so following it would find the
         // right inode. It is refused for being a link.
         fs::rename(t.workspace_dir(), t.base_ / "moved");
         fs::create_directory_symlink(t.base_ / "moved", t.workspace_dir());
       },
       E::kSymlink},
      {"renamed and replaced by a new directory",
       [](auto& t, auto&) {
         // Renamed and not deleted, so the old inode stays in use and the new folder cannot be
         // given the same number.
         fs::rename(t.workspace_dir(), t.base_ / "moved");
         fs::create_directory(t.workspace_dir());
       },
       E::kIdentityChanged},
      {"a parent replaced by a link",
       [](auto& t, auto&) {
         // The workspace keeps its device and inode here, and its last component is no link. Only
         // resolving the full path shows that it now lies under moved.
         fs::rename(t.attempt_dir() / "3", t.base_ / "moved");
         fs::create_directory_symlink(t.base_ / "moved", t.attempt_dir() / "3");
       },
       E::kCanonicalChanged},
      {"recorded root elsewhere", [](auto& t, auto& w) { w.sandbox_root = t.base_ / "bin"; },
       E::kOutsideRoot},
      {"the held descriptor another folder's",
       [](auto& t, auto& w) {
         // The path on disk is untouched; only the descriptor held since preparation now refers to
         // the bin folder, so its identity no longer matches the record.
         w.directory = std::make_shared<const UniqueFd>(
             ::open((t.base_ / "bin").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
       },
       E::kIdentityChanged},
      {"no descriptor held", [](auto&, auto& w) { w.directory.reset(); }, E::kMetadataUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    // Renaming a folder onto one that is not empty fails, so the previous case's leftover has to
    // go first.
    fs::remove_all(base_ / "moved");
    auto workspace = prepare(fixture::manifest());
    ASSERT_TRUE(workspace);
    c.change(*this, *workspace);
    const auto result = workspace->verify_for_attempt(kAttemptId);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
  }
}

TEST_F(PrepareTest, PreparedWorkspaceRestoresAnEarlierCheckpoint) {
  // Stands for the workspace of fence 2 of the same attempt, beside the folder 3 that is prepared
  // next.
  const fs::path earlier = attempt_dir() / "2" / "repo" / "app";
  dravon::testing::make_folders(earlier / "src");
  std::ofstream(earlier / "src" / "work.txt") << "half done";
  const auto workspace = prepare(fixture::manifest());
  ASSERT_TRUE(workspace);
  // The argument is the earlier fencing token, from which the source folder is found.
  ASSERT_TRUE(workspace->restore_human_checkpoint(2));
  EXPECT_EQ(read_file(workspace_dir() / "src" / "work.txt"), "half done");
  // Restoring must fill the prepared folder and not put another in its place, as a new inode would
  // fail this check.
  EXPECT_TRUE(workspace->verify_for_attempt(kAttemptId));
}

}  // namespace
}  // namespace dravon::sandbox
