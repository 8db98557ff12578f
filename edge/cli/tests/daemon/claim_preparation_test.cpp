// What a claim is prepared with: trusted executables, digests, versions and capabilities.
#include "daemon/claim_preparation.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "base/private_dir.hpp"
#include "base/text_forms.hpp"
#include "base/unique_fd.hpp"
#include "providers/tool_digests.hpp"
#include "terminal_run.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::executor {
namespace {

namespace fs = std::filesystem;

class ClaimPreparationTest : public test::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    ::chmod(root_.c_str(), 0755);
  }

  fs::path directory(std::string_view name, unsigned mode = 0755) const {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), mode);
    return dir;
  }

  static fs::path executable(const fs::path& path, std::string_view bytes = "#!/bin/sh\n",
                             unsigned mode = 0755) {
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::vector<std::string> lines_;
  std::mutex mutex_;
  LogFunction log() {
    return [this](std::string_view line) {
      const std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
};

TEST_F(ClaimPreparationTest, DiscoveryRefusesWhatCannotBeTrusted) {
  const fs::path bin = directory("bin");
  const fs::path open_dir = directory("open", 0775);
  executable(bin / "claude");
  executable(bin / "plain", "data", 0644);
  executable(open_dir / "claude");
  fs::create_directories(bin / "subdir");
  const fs::path big = bin / "big";
  executable(big);
  ASSERT_EQ(::truncate(big.c_str(), 536870913), 0);
  const struct {
    const char* name;
    std::string path;
    std::string error;  // empty: accepted
  } cases[] = {
      {"trusted", (bin / "claude").string(), ""},
      {"relative", "bin/claude", R"(InvalidConfig("提供商可执行路径必须为绝对路径"))"},
      {"no file name", "/", R"(InvalidConfig("提供商可执行路径无效"))"},
      {"missing", (bin / "missing").string(), "Execution(\"检查受信可执行项失败："},
      {"directory", (bin / "subdir").string(),
       R"(InvalidConfig("受信可执行项必须为文件或符号链接"))"},
      {"no execute bit", (bin / "plain").string(), R"(InvalidConfig("受信可执行目标不可执行"))"},
      {"one byte over 512 MiB", big.string(), R"(InvalidConfig("提供商可执行文件超过大小上限"))"},
      {"group-writable directory", (open_dir / "claude").string(), "InvalidConfig(\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    providers::adapter::DetectionContext context;
    const auto result = discover_provider(DetectedTool{"CLAUDE_CODE", c.path, "1"}, context);
    // The worker's judgement of its inventory refuses exactly what a claim's discovery refuses.
    const auto refusal = trust_refusal(DetectedTool{"CLAUDE_CODE", c.path, "1"});
    EXPECT_EQ(refusal.has_value(), !c.error.empty());
    if (refusal) {
      EXPECT_TRUE(refusal->reason.starts_with(c.error)) << refusal->reason;
    }
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      ASSERT_EQ(context.executables.count("claude"), 1u);
      const auto& found = context.executables.at("claude");
      EXPECT_EQ(found.canonical_path, bin / "claude");
      EXPECT_EQ(found.search_directory, bin);
      EXPECT_EQ(found.trusted_root, bin);
      EXPECT_EQ(found.snapshot_digest.size(), 64u);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().text().starts_with(c.error)) << result.error().text();
      EXPECT_TRUE(context.executables.empty());
    }
  }
}

// Detection looks a kind's executable up by the kind's own file name: a file of another name (a
// link, a versioned file, a wrapper a path variable names) is keyed by it, and of two tools of one
// kind the later wins. A protocol that is no kind keeps the file's name.
TEST_F(ClaimPreparationTest, AToolIsKeyedByItsKindsFileNameAndTheLaterToolWins) {
  const fs::path real = directory("real");
  const fs::path links = directory("links");
  const fs::path other = directory("other");
  executable(real / "claude-2.1.0");
  fs::create_symlink(real / "claude-2.1.0", links / "my-claude");
  executable(other / "my-claude-2", "#!/bin/sh\n# another\n");
  providers::adapter::DetectionContext context;
  ASSERT_TRUE(discover_provider({"CLAUDE_CODE", (links / "my-claude").string(), "1"}, context));
  ASSERT_EQ(context.discovered_names(), std::vector<std::string>{"claude"});
  EXPECT_EQ(context.executables.at("claude").canonical_path, real / "claude-2.1.0");
  EXPECT_EQ(context.executables.at("claude").search_directory, links);
  EXPECT_EQ(context.executables.at("claude").trusted_root, real);
  const std::string first_digest = context.executables.at("claude").snapshot_digest;

  ASSERT_TRUE(discover_provider({"CLAUDE_CODE", (other / "my-claude-2").string(), "1"}, context));
  EXPECT_EQ(context.discovered_names(), std::vector<std::string>{"claude"});
  EXPECT_EQ(context.executables.at("claude").canonical_path, other / "my-claude-2");
  EXPECT_NE(context.executables.at("claude").snapshot_digest, first_digest);

  ASSERT_TRUE(discover_provider({"GEMINI", (links / "my-claude").string(), "1"}, context));
  ASSERT_TRUE(
      discover_provider({"SOMETHING_ELSE", (other / "my-claude-2").string(), "1"}, context));
  EXPECT_EQ(context.discovered_names(),
            (std::vector<std::string>{"claude", "gemini", "my-claude-2"}));
  EXPECT_EQ(context.executables.at("gemini").canonical_path, real / "claude-2.1.0");
}

// One untrusted tool is left out of the claim with one line; the others are still offered.
// An agent installed with npm under a prefix in the home under umask 002: a link in the prefix's
// bin to the package's entry, both folders writable by the account's group. Its line names every
// folder at fault, so one command fixes all.
TEST_F(ClaimPreparationTest, AnAgentInAFolderItsGroupMayWriteIsNamedWithItsFix) {
  const fs::path bin = directory("npm-global/bin", 0775);
  const fs::path package = directory("npm-global/lib/node_modules/agent/dist", 0775);
  executable(package / "cli.js");
  fs::create_symlink("../lib/node_modules/agent/dist/cli.js", bin / "agent");
  const auto prepared = prepare_tools({{"CLAUDE_CODE", (bin / "agent").string(), "1"}}, log());
  ASSERT_FALSE(prepared.has_value());
  ASSERT_EQ(lines_.size(), 1u);
  const std::string own = private_dir::account_label(::geteuid());
  EXPECT_TRUE(lines_[0].ends_with(
      "；" + bin.string() + " 属于账户 " + own + "，权限 0775；" + package.string() + " 属于账户 " +
      own + "，权限 0775；修复：chmod go-w " + bin.string() + " " + package.string()))
      << lines_[0];
  // The same refusal as the worker judges it, with the commands apart.
  const auto refusal = trust_refusal({"CLAUDE_CODE", (bin / "agent").string(), "1"});
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->fix, "chmod go-w " + bin.string() + " " + package.string());
  EXPECT_TRUE(lines_[0].ends_with("：" + refusal->text())) << lines_[0];
  // A folder's name may read like the start of a fix; the fix is still the whole command.
  const fs::path lookalike = directory("x；修复：rm -rf ~", 0775);
  const auto named = trust_refusal({"CLAUDE_CODE", executable(lookalike / "claude").string(), "1"});
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->fix, "chmod go-w '" + lookalike.string() + "'");
}

// The tool's path is the file system's text: the line leaving it out shows it escaped, so no
// control character or byte that is not UTF-8 reaches a terminal through it.
TEST_F(ClaimPreparationTest, AToolLeftOutIsNamedByItsEscapedPath) {
  const fs::path bin = directory("bin");
  for (const std::string folder : {"\x1b]0;title\x07\u009b2J\n", "\x9b\xff"}) {
    SCOPED_TRACE(::testing::PrintToString(folder));
    lines_.clear();
    const fs::path codex = executable(directory(folder, 0777) / "codex");
    const auto prepared = prepare_tools({{"CODEX", codex.string(), "0.5"},
                                         {"CLAUDE_CODE", executable(bin / "claude").string(), "1"}},
                                        log());
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_TRUE(lines_[0].starts_with("提供商 CODEX（" + text_forms::shown_text(codex.string()) +
                                      "）未通过受信检查，本次认领不提供："))
        << lines_[0];
    EXPECT_EQ(self_host::test::terminal_controls(lines_[0]), std::vector<std::string>{})
        << lines_[0];
  }
}

TEST_F(ClaimPreparationTest, AToolFailingTheTrustChecksIsLeftOut) {
  const fs::path bin = directory("bin");
  const fs::path open_dir = directory("open", 0775);
  const std::vector<DetectedTool> tools = {
      {"CODEX", executable(open_dir / "codex").string(), "0.5"},
      {"CLAUDE_CODE", executable(bin / "claude").string(), " 2.1.0 "},
      {"claude_code", executable(bin / "claude-next").string(), "2.2.0"},
  };
  const auto prepared = prepare_tools(tools, log());
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ(prepared->tools, (std::vector<DetectedTool>{tools[1], tools[2]}));
  EXPECT_EQ(prepared->trusted_executables,
            (std::set<fs::path>{bin / "claude", bin / "claude-next"}));
  EXPECT_EQ(prepared->detection.discovered_names(),
            (std::vector<std::string>{"claude", "claude-next"}));
  // Versions are keyed by upper-case name; the later of two tools of one name wins.
  EXPECT_EQ(prepared->detection.known_versions,
            (std::map<std::string, std::string>{{"CLAUDE_CODE", "2.2.0"}}));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with("提供商 CODEX（" + tools[0].executable_path +
                                    "）未通过受信检查，本次认领不提供："))
      << lines_[0];
  EXPECT_EQ(
      claim_capabilities(prepared->tools),
      (std::vector<std::string>{"CLAUDE_CODE", "claude_code", "DRAVON_EXECUTION_MESSAGE_BATCH_V1",
                                "DRAVON_RUNTIME_GUARDRAIL_V1", "DRAVON_LOCAL_LEASE_DELIVERY_V1"}));

  // The line names what is at fault and how to fix it.
  EXPECT_TRUE(lines_[0].ends_with("；" + open_dir.string() + " 属于账户 " +
                                  private_dir::account_label(::geteuid()) +
                                  "，权限 0775；修复：chmod go-w " + open_dir.string()))
      << lines_[0];

  // With every tool refused the claim fails with the first refusal.
  const auto none = prepare_tools({tools[0]}, log());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().starts_with("提供商发现失败：InvalidConfig(")) << none.error();
}

// A known digest spares the read, not the trust checks: a directory opened to the group after
// the digest was kept still takes the tool out of the claim.
TEST_F(ClaimPreparationTest, TrustChecksStillRunWhenTheDigestIsKnown) {
  const fs::path bin = directory("bin");
  const fs::path claude = executable(bin / "claude");
  // Far enough ahead that the file counts as settled, so its digest is kept.
  const auto settled = std::chrono::system_clock::now() + std::chrono::hours(1);
  for (const bool reused : {false, true}) {
    const UniqueFd fd(::open(claude.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(providers::adapter::tool_digest(fd.get(), settled).value().reused, reused);
  }
  const std::vector<DetectedTool> tools = {{"CLAUDE_CODE", claude.string(), "1"}};
  ASSERT_TRUE(prepare_tools(tools, [](std::string_view) {}).has_value());

  ::chmod(bin.c_str(), 0775);
  const auto refused = prepare_tools(tools, [](std::string_view) {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("提供商发现失败：")) << refused.error();
}

TEST_F(ClaimPreparationTest, ToolsThatAreNotFilesFailTheProductionGate) {
  const fs::path bin = directory("bin");
  const DetectedTool good{"CLAUDE_CODE", executable(bin / "claude").string(), "1"};
  for (const auto& tools :
       {std::vector<DetectedTool>{},
        std::vector<DetectedTool>{good, {"CODEX", (bin / "gone").string(), "1"}},
        std::vector<DetectedTool>{{"CODEX", bin.string(), "1"}}}) {
    SCOPED_TRACE(tools.size());
    const auto prepared = prepare_tools(tools, log());
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error(), "本机提供商可执行文件未通过生产门禁");
  }
}

TEST_F(ClaimPreparationTest, ARefusedEndpointFailsBeforeAnythingElse) {
  ClaimRequest request;
  request.config.control_plane_url = "ftp://api.example";
  request.config.secret = std::string(32, 's');
  request.stop = std::make_shared<std::atomic<bool>>(false);
  request.log = log();
  const auto result = claim_and_execute(request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "服务地址不符合安全策略");
}

TEST(FileKeyVerifierFactory, ShortKeysMakeNoVerifier) {
  const auto binding = lease::ExecutionBinding::create("t-1", "r-1", "a-1");
  ASSERT_TRUE(binding.has_value());
  const auto short_key = FileKeyVerifierFactory(std::string(31, 'k')).create(*binding, 0);
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error(), "清单校验器构造失败");
  EXPECT_TRUE(FileKeyVerifierFactory(std::string(32, 'k')).create(*binding, 0).has_value());
}

}  // namespace
}  // namespace dravon::executor
