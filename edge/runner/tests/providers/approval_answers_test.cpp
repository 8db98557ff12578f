/*
 * Checks the reply lines written back to an agent after an approval request, and the path rules
 * that decide whether a workspace write may be approved without asking. The first part compares
 * exact JSON text for each kind of provider and the errors for requests that cannot be answered.
 * The second builds a small directory tree for each test and asks about paths in it.
 */
#include "providers/approval_answers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "providers/printers.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::providers::adapter {
namespace {

namespace fs = std::filesystem;

TEST(ApprovalAnswers, LinesByKind) {
  struct Case {
    const char* name;
    ProviderKind kind;
    // What this holds depends on the provider: an option id for ACP, a JSON object of requested
    // permissions for Codex.
    std::optional<std::string_view> option;
    bool approved;
    std::string line;
  };
  // For Codex, the presence of an option selects the permissions form over accept or decline. A
  // denial grants an empty set without needing the option to parse, so "not json" still gives a
  // line.
  const Case cases[] = {
      {"ACP allowed", ProviderKind::kHermes, "allow \"once\"", true,
       R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"selected","optionId":"allow \"once\""}}})"},
      {"ACP denied", ProviderKind::kDvAgent, std::nullopt, false,
       R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"cancelled"}}})"},
      {"Codex accept", ProviderKind::kCodex, std::nullopt, true,
       R"({"jsonrpc":"2.0","id":7,"result":{"decision":"accept"}})"},
      {"Codex decline", ProviderKind::kCodex, std::nullopt, false,
       R"({"jsonrpc":"2.0","id":7,"result":{"decision":"decline"}})"},
      {"Codex permissions", ProviderKind::kCodex, R"({"network":{"enabled":true},"fs":["/w"]})",
       true,
       R"({"id":7,"jsonrpc":"2.0","result":{"permissions":{"fs":["/w"],"network":{"enabled":true}},"scope":"turn"}})"},
      {"Codex permissions denied", ProviderKind::kCodex, "not json", false,
       R"({"id":7,"jsonrpc":"2.0","result":{"permissions":{},"scope":"turn"}})"},
      {"CodeBuddy", ProviderKind::kCodeBuddy, std::nullopt, false,
       R"({"type":"permission_response","id":7,"behavior":"deny"})"},
      {"Gemini", ProviderKind::kGemini, std::nullopt, true,
       R"({"type":"tool_confirmation_response","id":7,"outcome":"proceed_once"})"},
      {"Copilot", ProviderKind::kCopilotCli, std::nullopt, false,
       R"({"type":"permission.response","id":7,"approved":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(approval_answer_line(c.kind, 7, c.option, c.approved), c.line);
  }
  // Allowing needs an option id to select; denying does not, as the cancelled row shows.
  EXPECT_EQ(approval_answer_line(ProviderKind::kKimi, 1, std::nullopt, true).error(),
            AdapterError::execution("ACP 审批请求缺少放行 optionId,无法批准"));
  // The same broken context that a denial tolerates is an error on approval, because the
  // permissions must be copied into the answer.
  EXPECT_EQ(approval_answer_line(ProviderKind::kCodex, 1, "{", true).error(),
            AdapterError::execution("Codex 权限审批上下文不是有效 JSON"));
  EXPECT_EQ(approval_answer_line(ProviderKind::kClaudeCode, 1, std::nullopt, true).error(),
            AdapterError::execution("该 provider 尚不支持交互审批回写"));
  EXPECT_EQ(approval_denial_line(9, "DENIED", "不允许"),
            R"({"id":9,"jsonrpc":"2.0","result":{"_meta":{"dravon":{"approvalDecision":)"
            R"({"continueAfterDenial":true,"reason":"不允许","status":"DENIED"}}},)"
            R"("outcome":{"outcome":"cancelled"}}})");
}

class WorkspaceWriteTest : public test::ScratchDirTest {
 protected:
  // The base set-up runs first because everything below is created under root_.
  void SetUp() override {
    test::ScratchDirTest::SetUp();
    fs::create_directory(root_ / "src");
    std::ofstream(root_ / "src" / "main.rs") << "fn main() {}";
    std::ofstream(root_ / "twice.txt") << "x";
    // Gives one file two names, so a write to twice.txt would also change twice-link.txt.
    fs::create_hard_link(root_ / "twice.txt", root_ / "twice-link.txt");
    // The target lies inside the workspace, so the refusal of srclink/main.rs comes from the link
    // itself.
    fs::create_directory_symlink(root_ / "src", root_ / "srclink");
  }
};

// A single refused path refuses the whole list, and an empty list is refused too. A new file is
// accepted only in a directory that exists: src/new.rs passes, newdir/file.rs does not.
TEST_F(WorkspaceWriteTest, AutoApprovableWrites) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    bool approvable;
  };
  const Case cases[] = {
      {"existing file", {"src/main.rs"}, true},
      {"new file", {"src/new.rs"}, true},
      {"absolute inside", {(root_ / "src" / "main.rs").string()}, true},
      {"empty list", {}, false},
      {"sensitive", {".env.local"}, false},
      {"repository internals", {"config/.git/hooks/x"}, false},
      {"key in capitals", {"keys/server.PEM"}, false},
      {"two hard links", {"twice.txt"}, false},
      {"missing directory", {"newdir/file.rs"}, false},
      {"through a link", {"srclink/main.rs"}, false},
      {"parent component", {"../x"}, false},
      {"outside", {"/etc/hosts"}, false},
      {"one bad among good", {"src/main.rs", "twice.txt"}, false},
      {"a directory", {"src"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(can_auto_approve_workspace_write(root_, c.paths), c.approvable);
  }
}

// Paths inside the root come back relative with forward slashes; the root itself, an empty path
// and one with a tab give nothing.
TEST_F(WorkspaceWriteTest, RelativePaths) {
  EXPECT_EQ(workspace_relative_path(root_, root_ / "a\\b.txt"), "a/b.txt");
  EXPECT_EQ(workspace_relative_path(root_, "./x/y"), "./x/y");
  EXPECT_EQ(workspace_relative_path(root_, "../x"), std::nullopt);
  EXPECT_EQ(workspace_relative_path(root_, "/elsewhere/x"), std::nullopt);
  EXPECT_EQ(workspace_relative_path(root_, root_), std::nullopt);
  EXPECT_EQ(workspace_relative_path(root_, "a\tb"), std::nullopt);
  EXPECT_EQ(workspace_relative_path(root_, ""), std::nullopt);
}

}  // namespace
}  // namespace dravon::providers::adapter
