// Whole attempts whose manifest names a repository and whose claim brings knowledge files: real
// git clones a local bare repository (the https address of the manifest rewritten to it by the
// configuration of a wrapper the runner starts as its git) into the empty workspace, and the
// files then join the clone without following anything the clone holds out of the workspace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "execution/attempt_fixture.hpp"
#include "testing/fake_agent.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/private_mounts.hpp"

namespace dravon::execution_loop {
namespace {

using namespace attempt_fixture;
using testing::FakeAgentDir;

constexpr std::string_view kClonedRepository = "https://git.example.com/org/repo.git";
const std::string kClonedAnswer =
    "<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n说明和技能都读到了。\nDRAVON_RESULT: SUCCEEDED";

std::string sh_quoted(const fs::path& path) {
  std::string out = "'";
  for (const char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A probe line the fake agent prints.
json::Json cloned_probe(std::string_view kind, json::Json members = json::Json::object()) {
  members["probe"] = std::string(kind);
  return json::Json{{"stdout", members.dump() + "\n"}};
}

// An agent that logs the size of each of `paths` in its folder, then succeeds.
std::string agent_looking_at(const std::vector<std::string>& paths) {
  json::Json all = json::Json::array({cloned_probe("started", {{"session", "sess-1"}})});
  for (const std::string& path : paths) all.push_back(json::Json{{"stat_file", path}});
  all.push_back(cloned_probe("text", {{"text", kClonedAnswer}}));
  all.push_back(cloned_probe("completed"));
  return all.dump();
}

json::Json knowledge_entry(std::string target, std::string_view content,
                           std::string_view claimed_content = {}) {
  const std::string_view delivered = claimed_content.empty() ? content : claimed_content;
  return json::Json{{"targetRelativePath", std::move(target)},
                    {"sha256", digest::sha256_hex(content)},
                    {"content", base64::encode(delivered)}};
}

json::Json cloned_claim(json::Json knowledge) {
  ManifestOptions options;
  options.repository = std::string(kClonedRepository);
  json::Json body = claim("CLAUDE_CODE", "读一下说明和技能", signed_manifest(options));
  body["knowledge"] = std::move(knowledge);
  return body;
}

// A bare repository of one commit holding what `populate` (shell commands run in its work tree)
// makes, and a git that clones it for kClonedRepository, logging each start.
class ClonedRepository {
 public:
  ClonedRepository(const fs::path& root, const std::string& populate)
      : git_(root / "bin" / "git"), starts_(root / "git.starts") {
    const fs::path source = root / "source";
    const fs::path bare = root / "bare.git";
    fs::create_directories(source);
    const std::string made = "set -e; cd " + sh_quoted(source) + "; git init -q .; " + populate +
                             "; git add -A; git -c user.name=t -c user.email=t@e commit -q -m one; "
                             "git clone -q --bare . " +
                             sh_quoted(bare);
    created_ = std::system(made.c_str()) == 0;
    testing::write_file(git_,
                        "#!/bin/sh\necho \"$*\" >> " + sh_quoted(starts_) + "\nexec git -c " +
                            sh_quoted("url.file://" + bare.string() +
                                      ".insteadOf=" + std::string(kClonedRepository)) +
                            " -c protocol.file.allow=always \"$@\"\n",
                        fs::perms(0755));
  }
  [[nodiscard]] bool created() const { return created_; }
  [[nodiscard]] std::string git() const { return git_.string(); }
  [[nodiscard]] std::size_t starts() const {
    const std::string log = testing::read_file(starts_);
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }

 private:
  fs::path git_;
  fs::path starts_;
  bool created_ = false;
};

// The failure the attempt reported, as "code|reason".
std::string reported_failure(const RoutingControlPlane& cp) {
  const auto events = cp.requests_to("POST " + kAttempt + "/events");
  if (events.empty()) return "none";
  const json::Json event = body_of(events.back()).value("event", json::Json::object());
  return event.value("failure", json::Json::object()).value("code", std::string("?")) + "|" +
         event.value("reason", std::string("?"));
}

TEST(ClonedWorkspace, TheAgentFindsTheCloneAndTheKnowledgeFilesTogether) {
  const test::TempDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  const std::string own_readme = "# 仓库自己的说明，会被工作项的同名文件替换\n";
  const std::string readme = "# 工作项的说明\n";
  const std::string skill = "---\nname: a\n---\n先读说明。\n";
  const ClonedRepository repository(root, "mkdir -p skills/b; printf '%s' " +
                                              sh_quoted(own_readme) +
                                              " > README.md; printf 'b\\n' > skills/b/SKILL.md");
  ASSERT_TRUE(repository.created());
  AttemptRig rig;
  rig.add_adapter(ProviderKind::kClaudeCode);
  rig.git_program = repository.git();
  const fs::path agent =
      rig.install(ProviderKind::kClaudeCode,
                  agent_looking_at({"README.md", "skills/a/SKILL.md", "skills/b/SKILL.md"}));
  RoutingControlPlane cp(cloned_claim(json::Json::array(
      {knowledge_entry("skills/a/SKILL.md", skill), knowledge_entry("README.md", readme)})));

  const auto result = rig.run(cp);

  EXPECT_EQ(describe(result), "completed|说明和技能都读到了。|1");
  EXPECT_EQ(repository.starts(), 1U);
  // The work item's README in place of the clone's, its skill beside the clone's own.
  EXPECT_EQ(testing::read_file(agent.string() + ".stat"),
            std::to_string(readme.size()) + "\n" + std::to_string(skill.size()) + "\n2\n");
}

// What the clone holds where a knowledge file goes is the repository's, not the runner's: a link
// is never followed, whatever it points at, and anything but a folder on the way refuses the file
// as one that cannot be written, named with what stood where. Nothing outside the workspace
// changes, the removal of the finished workspace included, and the agent never starts.
TEST(ClonedWorkspace, WhatTheCloneHoldsInTheWayOfAKnowledgeFileRefusesIt) {
  struct Case {
    const char* name;
    std::string populate;  // run in the repository's work tree; "$OUTSIDE" is a folder outside
    std::string target;
    std::string refusal;  // after "工作区安全校验失败：KnowledgeMaterialization："
  };
  const std::vector<Case> cases = {
      {"skills is a link to a folder outside", "ln -s \"$OUTSIDE\" skills", "skills/a/SKILL.md",
       "知识文件 skills/a/SKILL.md：知识目标父目录不能是符号链接（skills 是符号链接）"},
      {"a folder on the way is a link to one outside", "mkdir docs; ln -s \"$OUTSIDE\" docs/team",
       "docs//team/./a.md",
       "知识文件 docs//team/./a.md：知识目标父目录不能是符号链接（docs/team 是符号链接）"},
      {"the target itself is a link to a file outside", "ln -s \"$OUTSIDE/mine.txt\" notes.md",
       "notes.md", "知识文件 notes.md：知识目标不能是符号链接或目录（notes.md 是符号链接）"},
      {"the target itself is a link to a missing file outside",
       "ln -s \"$OUTSIDE/new.md\" notes.md", "notes.md",
       "知识文件 notes.md：知识目标不能是符号链接或目录（notes.md 是符号链接）"},
      {"a file of the clone where a folder goes", "printf x > skills", "skills/a/SKILL.md",
       "知识文件 skills/a/SKILL.md：知识目标父路径不是目录（skills 是普通文件）"},
      {"a folder of the clone where the file goes",
       "mkdir -p 'my notes.md'; touch 'my notes.md/keep'", "my notes.md",
       "知识文件 my notes.md：知识目标不能是符号链接或目录（my notes.md 是目录）"},
      {"a name that cannot be shown as it is",
       "t=\"$(printf 'a\\tb')\"; mkdir \"$t\"; touch \"$t/keep\"", "a\tb",
       "知识文件 a\\tb：知识目标不能是符号链接或目录（a\\tb 是目录）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir scratch;
    const fs::path root = fs::canonical(scratch.path());
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    testing::write_file(outside / "mine.txt", "mine");
    const auto before = testing::tree_snapshot(outside);
    const ClonedRepository repository(root, "OUTSIDE=" + sh_quoted(outside) + "; " + c.populate);
    ASSERT_TRUE(repository.created());
    AttemptRig rig;
    rig.add_adapter(ProviderKind::kClaudeCode);
    rig.git_program = repository.git();
    const fs::path agent = rig.install(ProviderKind::kClaudeCode, agent_looking_at({}));
    RoutingControlPlane cp(
        cloned_claim(json::Json::array({knowledge_entry(c.target, "payload\n")})));

    const auto result = rig.run(cp);

    const std::string reason = "工作区安全校验失败：KnowledgeMaterialization：" + c.refusal;
    EXPECT_EQ(describe(result), "completed|" + reason + "|0");
    EXPECT_EQ(reported_failure(cp), "SECURITY_POLICY_REJECTED|" + reason);
    EXPECT_EQ(repository.starts(), 1U);
    EXPECT_TRUE(FakeAgentDir::starts(agent).empty());
    EXPECT_EQ(testing::tree_snapshot(outside), before);
  }
}

// A knowledge file refused for what it is (its digest, its path, its place among the others) is
// refused before git runs, as a claim without a repository refuses it.
TEST(ClonedWorkspace, ABadKnowledgeFileFailsBeforeAnythingIsCloned) {
  struct Case {
    const char* name;
    json::Json knowledge;
    std::string refusal;  // after "工作区安全校验失败：KnowledgeMaterialization："
  };
  const std::vector<Case> cases = {
      {"content unlike its digest",
       json::Json::array({knowledge_entry("skills/a/SKILL.md", "said", "sent")}),
       "知识文件 skills/a/SKILL.md：知识文件内容哈希不匹配"},
      {"a target leaving the workspace", json::Json::array({knowledge_entry("../a.md", "x")}),
       "知识文件 ../a.md：知识目标不能包含点段或遍历段"},
      {"a target below another file",
       json::Json::array({knowledge_entry("skills", "x"), knowledge_entry("skills/a.md", "y")}),
       "知识文件 skills/a.md：知识目标父路径不是目录（skills 是另一个知识文件的目标）"},
      {"a target at another's folder",
       json::Json::array({knowledge_entry("skills/a.md", "x"), knowledge_entry("skills", "y")}),
       "知识文件 skills：知识目标不能是符号链接或目录（skills 是另一个知识文件所在的目录）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir scratch;
    const ClonedRepository repository(fs::canonical(scratch.path()), "printf x > README.md");
    ASSERT_TRUE(repository.created());
    AttemptRig rig;
    rig.add_adapter(ProviderKind::kClaudeCode);
    rig.git_program = repository.git();
    const fs::path agent = rig.install(ProviderKind::kClaudeCode, agent_looking_at({}));
    RoutingControlPlane cp(cloned_claim(c.knowledge));

    const auto result = rig.run(cp);

    EXPECT_EQ(describe(result),
              "completed|工作区安全校验失败：KnowledgeMaterialization：" + c.refusal + "|0");
    EXPECT_EQ(repository.starts(), 0U);
    EXPECT_TRUE(FakeAgentDir::starts(agent).empty());
  }
}

}  // namespace
}  // namespace dravon::execution_loop
