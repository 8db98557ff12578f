#include "sandbox/workspace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "sandbox/fixture.hpp"
#include "testing/expected_matchers.hpp"

namespace dravon::sandbox {
namespace {

using dravon::testing::HasError;

namespace fs = std::filesystem;

TEST(SandboxErrorTexts, NamesAndMessagesAreTheDocumentedOnes) {
  EXPECT_EQ(sandbox_error_name(SandboxError::kInvalidSignature), "InvalidSignature");
  EXPECT_EQ(sandbox_error_name(SandboxError::kWorkspaceIo), "WorkspaceIo");
  EXPECT_EQ(sandbox_error_name(SandboxError::kTaskContextDenied), "TaskContextDenied");
  EXPECT_EQ(workspace_verification_message(WorkspaceVerificationError::kAttemptMismatch),
            "工作区绑定的执行尝试不一致");
  EXPECT_EQ(workspace_verification_message(WorkspaceVerificationError::kIdentityChanged),
            "工作区目录身份已变化");
}

TEST(SandboxValidatorsTest, NormalizeRelative) {
  struct Case {
    const char* path;
    const char* normalized;  // null when refused
  };
  const Case cases[] = {
      {"repo", "repo"},
      {"repo/app", "repo/app"},
      {"./repo//app/.", "repo/app"},
      {"repo/app/", "repo/app"},
      {"", nullptr},
      {"/etc", nullptr},
      {".", nullptr},
      {"./.", nullptr},
      {"..", nullptr},
      {"repo/../x", nullptr},
      {"repo/..", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = normalize_relative(c.path);
    if (c.normalized == nullptr) {
      ASSERT_THAT(result, HasError(SandboxError::kPathEscape));
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->string(), c.normalized);
    }
  }
}

TEST(SandboxValidatorsTest, NormalizeIdentifier) {
  EXPECT_EQ(normalize_identifier("Attempt-01"), "Attempt-01");
  for (std::string_view id : {"", "a/b", "a.b", "..", "a_b", "a b"}) {
    SCOPED_TRACE(id);
    const auto result = normalize_identifier(id);
    ASSERT_THAT(result, HasError(SandboxError::kPathEscape));
  }
}

TEST(SandboxValidatorsTest, Repository) {
  for (std::string_view ok :
       {"", "https://git.example.com/org/repo.git", "https://h", "https://git.example.com"}) {
    EXPECT_TRUE(valid_repository(ok)) << ok;
  }
  for (std::string_view bad :
       {"http://git.example.com/org/repo", "https://", "https:///path",
        "https://user@git.example.com/repo", "https://git.example.com/repo?x=1",
        "https://git.example.com/repo#main", "https://git.example.com/re\npo",
        "ssh://git.example.com/repo"}) {
    EXPECT_FALSE(valid_repository(bad)) << bad;
  }
}

TEST(SandboxValidatorsTest, CapabilityLookupIsExact) {
  const std::vector<std::string> granted = {"filesystem.read", "network.call", "tool.execute"};
  EXPECT_TRUE(has_capability(granted, "network.call"));
  EXPECT_FALSE(has_capability(granted, "network"));
  EXPECT_FALSE(has_capability(granted, "filesystem.write"));
  EXPECT_FALSE(has_capability({}, "tool.execute"));
}

TEST(SandboxValidatorsTest, RejectSymlinkComponentsWalksEveryLevelButTheRoot) {
  fixture::TempDir temp;
  const fs::path root = temp.path() / "root";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(temp.path() / "target");
  fs::create_directory_symlink(temp.path() / "target", root / "a" / "b" / "link");
  fs::create_directory_symlink(root, temp.path() / "root-link");

  EXPECT_TRUE(reject_symlink_components(root, "a/b/missing/deeper"));
  // A link as the root itself is not examined.
  EXPECT_TRUE(reject_symlink_components(temp.path() / "root-link", "a/b"));
  const auto linked = reject_symlink_components(root, "a/b/link/c");
  ASSERT_THAT(linked, HasError(SandboxError::kPathEscape));

  std::ofstream(root / "a" / "file") << "x";
  const auto through_file = reject_symlink_components(root, "a/file/c");
  ASSERT_THAT(through_file, HasError(SandboxError::kWorkspaceIo));
}

}  // namespace
}  // namespace dravon::sandbox
