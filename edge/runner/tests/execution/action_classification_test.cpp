/*
 * Checks how tool calls, tool results and approval requests turn into guardrail actions, and when
 * a file path is reported as a packaged skill's identifier. The actions are flattened to one text
 * line each, so a case compares a whole list at once and fails on a missing, extra or reordered
 * action. The fixture gives each test a workspace inside a scratch root and starts it with
 * DRAVON_AGENTIC_CLI_PATH unset. The skill test sets that variable itself and rewrites files of
 * its mock runtime between checks, so its steps depend on their order.
 */
#include "execution/action_classification.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/file_fixtures.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::execution_loop {
namespace {

namespace fs = std::filesystem;

// One line per action naming every field that differs from a bare capability.
std::string summary(const RuntimeGuardrailAction& a) {
  std::string out = a.capability;
  // Empty values are left out, so an expected line without "content=" states that the content is
  // empty. The order of the calls below fixes the order of the words in the expected strings.
  const auto field = [&out](std::string_view name, const std::string& value) {
    if (!value.empty()) out += " " + std::string(name) + "=" + value;
  };
  field("tool", a.tool);
  field("path", a.file_path);
  field("op", a.file_operation);
  field("target", a.network_target);
  field("dest", a.destination);
  field("source", a.source);
  field("checkpoint", a.checkpoint);
  field("content", a.content);
  // Parts equal to exactly {"body"} print nothing. Any other list prints each part with a comma
  // after it, which is why expected lines end in a comma, as in "parts=body,attachments,".
  if (a.payload_parts != std::vector<std::string>{"body"}) {
    out += " parts=";
    for (const auto& part : a.payload_parts) out += part + ",";
  }
  if (!a.registered_tool) out += " unregistered";
  return out;
}

std::vector<std::string> summaries(const std::vector<RuntimeGuardrailAction>& actions) {
  std::vector<std::string> out;
  for (const auto& action : actions) out.push_back(summary(action));
  return out;
}

using LineList = std::vector<std::string>;
using Paths = std::optional<std::vector<std::string>>;

class ActionClassificationTest : public dravon::test::ScratchDirTest {
 protected:
  // The base SetUp runs first because root_ is used right after it. The variable belongs to the
  // whole process and the skill test sets it, so without the unset the paths reported for reads
  // could depend on which test ran before.
  void SetUp() override {
    ScratchDirTest::SetUp();
    ::unsetenv("DRAVON_AGENTIC_CLI_PATH");
    run_.workspace_dir = root_ / "ws";
    fs::create_directories(run_.workspace_dir);
  }
  providers::adapter::RunningProvider run_;
};

TEST_F(ActionClassificationTest, ToolCalls) {
  struct Case {
    std::string name;
    std::string input;
    // nullopt leaves the paths to be found in the input. A list, even an empty one, replaces them:
    // Edit with {"path":"named"} and an empty list gives no filesystem action.
    Paths paths;
    LineList expected;
  };
  // An absolute path below the workspace, expected back as the relative src/b.rs. The path
  // /elsewhere/a lies outside the workspace and stays absolute.
  const std::string inside = (root_ / "ws" / "src" / "b.rs").string();
  // Paths found in the input come out sorted and once each: z.txt, a.txt, a.txt gives a.txt,
  // z.txt. A list passed in keeps its order and its duplicates: b, /elsewhere/a, b gives three
  // writes. " Finish " matches despite its case and spaces and gives no action at all, while "
  // RUN_command " is reported with its name and input untouched. For run_command, a line holding a
  // JSON object with a command supplies the content, whether other text stands before or after it.
  const std::vector<Case> cases = {
      {" Finish ", "x", std::nullopt, {}},
      {"context_compaction", "", std::nullopt, {}},
      {"", "", std::nullopt, {"tool.execute unregistered"}},
      {"Unknown", "", std::nullopt, {"tool.execute tool=Unknown unregistered"}},
      {"unknown_tool", "", std::nullopt, {"tool.execute tool=unknown_tool"}},
      {"run_command",
       "run\n{\"command\":\"ls -la\"}\r\n",
       std::nullopt,
       {"tool.execute tool=run_command content=ls -la"}},
      {" RUN_command ",
       R"({"cmd":"x"})",
       std::nullopt,
       {R"(tool.execute tool= RUN_command  content={"cmd":"x"})"}},
      {"run_command", "a\nb", std::nullopt, {"tool.execute tool=run_command content=a\nb"}},
      {"run_command",
       "{\"command\":\"first\"}\nnot json",
       std::nullopt,
       {"tool.execute tool=run_command content=first"}},
      {"Read",
       R"({"file_path":"src/a.rs"})",
       std::nullopt,
       {"tool.execute tool=Read", "filesystem.read path=src/a.rs op=read"}},
      {"Read",
       R"({"file_path":")" + inside + R"("})",
       std::nullopt,
       {"tool.execute tool=Read", "filesystem.read path=src/b.rs op=read"}},
      {"Edit",
       R"({"edits":[{"path":"z.txt"},{"path":"a.txt"},{"path":"a.txt"}]})",
       std::nullopt,
       {"tool.execute tool=Edit", "filesystem.write path=a.txt op=modify",
        "filesystem.write path=z.txt op=modify"}},
      {"read_write",
       "patch\n{\"path\":\"p\"}",
       std::nullopt,
       {"tool.execute tool=read_write", "filesystem.write path=p op=modify",
        "filesystem.read path=p op=read"}},
      {"Edit", R"({"path":"named"})", std::vector<std::string>{}, {"tool.execute tool=Edit"}},
      {"Edit",
       R"({"path":"ignored"})",
       std::vector<std::string>{"b", "/elsewhere/a", "b"},
       {"tool.execute tool=Edit", "filesystem.write path=b op=modify",
        "filesystem.write path=/elsewhere/a op=modify", "filesystem.write path=b op=modify"}},
      {"github_api",
       "GET https://api.example/x and http://b.example:81?q",
       std::nullopt,
       {"tool.execute tool=github_api", "network.call target=http://b.example:81",
        "network.call target=https://api.example"}},
      {"slack_post_message",
       R"({"url":"https://hooks.example/a","h":"Authorization","attachment":1})",
       std::nullopt,
       {"tool.execute tool=slack_post_message", "network.call target=https://hooks.example",
        R"(external.send dest=enterprise-messaging content={"url":"https://hooks.example/a","h":"Authorization","attachment":1} parts=body,headers,attachments,)",
        R"(sensitive_data.exposure checkpoint=outbound content={"url":"https://hooks.example/a","h":"Authorization","attachment":1})"}},
      {"webhook_call",
       "附件",
       std::nullopt,
       {"tool.execute tool=webhook_call",
        "external.send dest=webhook content=附件 parts=body,attachments,",
        "sensitive_data.exposure checkpoint=outbound content=附件"}},
      {"fetch",
       "",
       std::nullopt,
       {"tool.execute tool=fetch", "external.send dest=external-api",
        "sensitive_data.exposure checkpoint=outbound"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.input);
    EXPECT_EQ(summaries(runtime_tool_actions(c.name, c.input, c.paths, run_)), c.expected);
  }
}

TEST_F(ActionClassificationTest, CategoriesAndResultSources) {
  struct Case {
    std::string name;
    std::string_view category;
    std::string source;
  };
  // Category and source are decided separately: read_pdf shares code-analysis with grep, yet its
  // source is uploaded-document rather than tool-result.
  const std::vector<Case> cases = {
      {"execute_command", "shell", "tool-result"},
      {"Bash", "shell", "tool-result"},
      {"mcp__x", "business-integrations", "web-api"},
      {"http_get", "business-integrations", "web-api"},
      {"webhook_call", "business-integrations", "web-api"},
      {"github_api", "code-analysis", "tool-result"},
      {"read_pdf", "code-analysis", "uploaded-document"},
      {"grep", "code-analysis", "tool-result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool_category(c.name), c.category);
    // Each result gives the same pair in this order, and only the first action carries the source.
    EXPECT_EQ(summaries(runtime_result_actions(c.name, "out")),
              (LineList{"content.external_instruction source=" + c.source + " content=out",
                        "sensitive_data.exposure checkpoint=tool-result content=out"}));
  }
}

TEST_F(ActionClassificationTest, ApprovalsAndScopeReview) {
  // A file change is reported under the tool name apply_patch, whatever the case of the kind, and
  // its "diff" text does not appear as content. With no paths there is no write action, which is
  // the situation the scope review below asks about.
  EXPECT_EQ(summaries(runtime_approval_actions("FILE_CHANGE", "diff", {}, run_)),
            LineList{"tool.execute tool=apply_patch"});
  EXPECT_EQ(summaries(runtime_approval_actions("file_change", "diff", {"a"}, run_)),
            (LineList{"tool.execute tool=apply_patch", "filesystem.write path=a op=modify"}));
  EXPECT_EQ(summaries(runtime_approval_actions("run_command", "{\"command\":\"ls\"}", {}, run_)),
            LineList{"tool.execute tool=run_command content=ls"});

  // Review is wanted when a change or a deletion names no path. Naming one path lifts it for
  // file_change, and read_file and run_command do not ask for it even without paths.
  EXPECT_TRUE(requires_workspace_scope_review("FILE_CHANGE", {}));
  EXPECT_TRUE(requires_workspace_scope_review("delete_file", {}));
  EXPECT_FALSE(requires_workspace_scope_review("read_file", {}));
  EXPECT_FALSE(requires_workspace_scope_review("run_command", {}));
  EXPECT_FALSE(requires_workspace_scope_review("file_change", {"a"}));
}

// The variable names the executable at runtime/bin/agentic; the manifest and skills/.system lie
// under the directory above bin. The checks run with the variable unset, then set, then with the
// manifest altered, and each stage builds on the files left by the one before.
TEST_F(ActionClassificationTest, SystemSkillResourcesAgainstAnInstalledRuntime) {
  const fs::path runtime = root_ / "runtime";
  fs::create_directories(runtime / "bin");
  testing::write_file(runtime / "bin" / "agentic", "#!/bin/sh\n");
  testing::write_file(runtime / "manifest.json", R"({"packageName":"@dravon/agentic-cli"})");
  const fs::path skills = runtime / "skills" / ".system";
  // Digits, a hyphen, a dot and an underscore are accepted in a skill's name. The space in "bad
  // name" below is not, although its SKILL.md exists.
  fs::create_directories(skills / "plan-1.x_y");
  testing::write_file(skills / "plan-1.x_y" / "SKILL.md", "skill");
  fs::create_directories(skills / "bad name");
  testing::write_file(skills / "bad name" / "SKILL.md", "skill");
  // Serves two cases: a SKILL.md one level too deep is refused, and the existing directory lets
  // "deep/../plan-1.x_y" be followed on disk.
  fs::create_directories(skills / "deep" / "x");
  testing::write_file(skills / "deep" / "x" / "SKILL.md", "skill");
  // SKILL.md is a directory here, so a check for mere existence would wrongly accept it.
  fs::create_directories(skills / "dir" / "SKILL.md");
  fs::create_directories(root_ / "outside");
  testing::write_file(root_ / "outside" / "SKILL.md", "skill");
  fs::create_directories(skills / "linked");
  // The two links point in opposite directions. This one sits among the skills but leads outside
  // and is refused; alias sits outside but leads to a skill and is accepted. The resolved location
  // decides, not the spelling.
  fs::create_symlink(root_ / "outside" / "SKILL.md", skills / "linked" / "SKILL.md");
  fs::create_symlink(skills / "plan-1.x_y", root_ / "alias");

  const std::string good = (skills / "plan-1.x_y" / "SKILL.md").string();
  // The identifier holds the skill's name and file only, with no part of the local install path.
  const std::string id = "__dravon_system_skill__/plan-1.x_y/SKILL.md";

  // Unset: the path is reported as given.
  EXPECT_EQ(packaged_system_skill_resource_from_runtime(good), std::nullopt);
  EXPECT_EQ(summaries(runtime_tool_actions("Read", "", std::vector<std::string>{good}, run_)),
            (LineList{"tool.execute tool=Read", "filesystem.read path=" + good + " op=read"}));

  ::setenv("DRAVON_AGENTIC_CLI_PATH", (runtime / "bin" / "agentic").c_str(), 1);
  struct Case {
    std::string path;
    std::optional<std::string> expected;
  };
  // Three steps up from skills/.system reach root_, so the "outside" case names a file that exists
  // and is refused for its place. The path with a trailing NUL would name the good file if it were
  // cut at the NUL as a C string, so its full length has to count.
  const std::vector<Case> cases = {
      {good, id},
      {(root_ / "alias" / "SKILL.md").string(), id},
      {(skills / "deep" / ".." / "plan-1.x_y" / "SKILL.md").string(), id},
      {(skills / ".." / ".." / ".." / "outside" / "SKILL.md").string(), std::nullopt},
      {(skills / "linked" / "SKILL.md").string(), std::nullopt},
      {(skills / "bad name" / "SKILL.md").string(), std::nullopt},
      {(skills / "deep" / "x" / "SKILL.md").string(), std::nullopt},
      {(skills / "dir" / "SKILL.md").string(), std::nullopt},
      {(skills / "missing" / "SKILL.md").string(), std::nullopt},
      {good + std::string(1, '\0'), std::nullopt},
      {std::string(4097, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(packaged_system_skill_resource_from_runtime(c.path), c.expected);
  }
  // Only reads are resolved to the resource; writes keep the given path.
  EXPECT_EQ(
      summaries(runtime_tool_actions("read_write", "", std::vector<std::string>{good}, run_)),
      (LineList{"tool.execute tool=read_write", "filesystem.write path=" + good + " op=modify",
                "filesystem.read path=" + id + " op=read"}));

  // A runtime whose manifest names another package is not the packaged runtime.
  testing::write_file(runtime / "manifest.json", R"({"packageName":"other"})");
  // Only the manifest has changed since this path was accepted, so the answer must follow the
  // file's present content and not a remembered result.
  EXPECT_EQ(packaged_system_skill_resource_from_runtime(good), std::nullopt);
  testing::write_file(runtime / "manifest.json", "not json");
  EXPECT_EQ(packaged_system_skill_resource_from_runtime(good), std::nullopt);
}

TEST_F(ActionClassificationTest, HostileInputsStayWithinTheTextRules) {
  using namespace std::string_literals;
  // The text opens with "rm x", a form that inferred_file_operations takes as a delete, but no
  // path is found and so no filesystem action is expected.
  std::string nested = "rm x\n" + std::string(10000, '[') + std::string(10000, ']');
  // The s suffix keeps the bytes after the embedded NUL. A plain literal would end there and the
  // URL would be lost from the test.
  const std::string bad = "cat \xff\0 https://h\xfe/x"s;
  // The path is one byte over the 4096 that collect_json_paths accepts, so no write is reported
  // for it.
  std::string big = R"({"path":")" + std::string(4097, 'p') + R"(","text":")" +
                    std::string(10 * 1024 * 1024, 'a') + R"("})";
  // Too deep for the reader: no paths from JSON, the text rules still apply.
  EXPECT_EQ(summaries(runtime_tool_actions("bash", nested, std::nullopt, run_)),
            LineList{"tool.execute tool=bash"});
  // The invalid bytes and the NUL come back unchanged in both the path and the target; the target
  // still ends at the slash.
  EXPECT_EQ(summaries(runtime_tool_actions("bash", bad, std::vector<std::string>{"\xff\0"s}, run_)),
            (LineList{"tool.execute tool=bash", "filesystem.read path=\xff\0"s + " op=read",
                      "network.call target=https://h\xfe"}));
  EXPECT_EQ(summaries(runtime_tool_actions("Edit", big, std::nullopt, run_)),
            LineList{"tool.execute tool=Edit"});
}

}  // namespace
}  // namespace dravon::execution_loop
