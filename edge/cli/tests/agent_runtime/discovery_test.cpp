// Inspecting one runtime candidate: entry, package.json, bin mapping, versions, the runtime's own
// manifest and Node.js. Candidates are runtime trees made in a scratch directory.
#include "agent_runtime/discovery.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "agent_runtime/tree_digest.hpp"
#include "base/digest.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::local_agent {
namespace {

namespace fs = std::filesystem;

// Every test starts from a package that passes: version 1.4.0, dist/index.js as the dv-agent
// command, and a shell script in the role of Node.js that prints v22.3.0. A test then alters one
// part and compares the single string that inspect() makes of the result, so code, message and
// exit code are checked together. SetUp writes no manifest.json; tests that need one call
// manifest().
class Inspect : public test::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    package_ = root_ / "pkg";
    write(package_ / "package.json",
          R"({"name":"@dravon/agentic-cli","version":"1.4.0","bin":{"dv-agent":"dist/index.js"}})");
    write(package_ / "dist/index.js", "console.log(1)");
    node("echo v22.3.0");
  }
  // Missing parent directories are created and an old file is replaced, so a case can rewrite a
  // path it used before. The stream is a temporary that closes at the end of its statement, which
  // means the content is on file before the mode is set and before a script is executed. Setting
  // the mode explicitly keeps the umask out of the result.
  static void write(const fs::path& path, const std::string& text,
                    fs::perms mode = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
  }
  // The body decides what the version query sees: "echo v22.3.0" answers it, "exit 1" fails it. A
  // later call replaces the script at the same path.
  void node(const std::string& body) {
    write(root_ / "node/bin/node", "#!/bin/sh\n" + body + "\n", fs::perms(0755));
    options_.node_path = (root_ / "node/bin/node").string();
  }
  // entrypointSha256 is computed from the same text that SetUp writes to dist/index.js; change one
  // and the other must follow, or each inspection with a manifest fails on the entry digest. The
  // sha256 member is 64 zeros, a run that RuntimeManifest later searches for and replaces with the
  // tree's digest.
  void manifest(const std::string& changes) {
    const std::string digest = digest::sha256_hex("console.log(1)");
    std::string text =
        R"({"schema":"dravon.agentic-runtime.v1","packageName":"@dravon/agentic-cli","version":"1.4.0","entrypoint":"dist/index.js","sha256":")" +
        std::string(64, '0') + R"(","entrypointSha256":")" + digest +
        R"(","nodeMinVersion":"22.0.0","platform":"darwin","architecture":"x64")" + changes + "}";
    write(package_ / "manifest.json", text);
  }
  // Failures become "CODE message (exit)". Successes become "ok" and the version, with " node"
  // added when the runtime carries a Node.js: dist/index.js gives "ok 1.4.0 node", while
  // bin/dv-agent gives "ok 1.4.0".
  std::string inspect(const fs::path& entry, DiscoveryMode mode = DiscoveryMode::kInformation) {
    const auto runtime = inspect_runtime(entry, options_, mode);
    if (!runtime) {
      return runtime.error().code + " " + runtime.error().message + " (" +
             std::to_string(runtime.error().exit) + ")";
    }
    return "ok " + runtime->version + (runtime->node ? " node" : "");
  }

  fs::path package_;
  DiscoveryOptions options_;
};

TEST_F(Inspect, EntryChecks) {
  const fs::path entry = package_ / "dist/index.js";
  EXPECT_EQ(inspect(entry), "ok 1.4.0 node");
  struct Case {
    const char* name;
    // Runs inside the loop, right before the inspection. Three cases put files of different sizes
    // at the same path, so arranging them all up front would leave only the last one.
    std::function<fs::path()> arrange;
    DiscoveryMode mode;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty entry",
       [&] {
         // The execute bit is set so that size is the only reason left for the refusal.
         write(package_ / "bin/dv-agent", "", fs::perms(0755));
         return package_ / "bin/dv-agent";
       },
       DiscoveryMode::kLaunch,
       "CLI_AGENT_RUNTIME_PATH_INVALID Agent Runtime 必须是大小受限的普通文件 (2)"},
      {"64 MiB passes",
       [&] {
         write(package_ / "bin/dv-agent", "", fs::perms(0755));
         // 64 * 1024 * 1024 = 67108864 is the largest accepted size. Growing an empty file sets
         // its length without writing the bytes. The launch is accepted although package.json maps
         // dv-agent to dist/index.js, so this mode does not insist on the bin mapping; the version
         // still comes from package.json.
         fs::resize_file(package_ / "bin/dv-agent", 67108864);
         return package_ / "bin/dv-agent";
       },
       DiscoveryMode::kLaunch, "ok 1.4.0"},
      {"one byte more",
       [&] {
         write(package_ / "bin/dv-agent", "", fs::perms(0755));
         fs::resize_file(package_ / "bin/dv-agent", 67108865);
         return package_ / "bin/dv-agent";
       },
       DiscoveryMode::kLaunch,
       "CLI_AGENT_RUNTIME_PATH_INVALID Agent Runtime 必须是大小受限的普通文件 (2)"},
      {"command script",
       [&] {
         write(package_ / "bin/run.cmd", "x", fs::perms(0755));
         return package_ / "bin/run.cmd";
       },
       DiscoveryMode::kLaunch,
       "CLI_AGENT_RUNTIME_PATH_INVALID 不允许通过命令脚本或 Shell 启动 Agent Runtime (2)"},
      {"upper-case CMD needs an execute bit",
       [&] {
         // The default mode 0644 has no execute bit, and the answer is then about permission, not
         // about command scripts as for run.cmd.
         write(package_ / "bin/RUN.CMD", "x");
         return package_ / "bin/RUN.CMD";
       },
       DiscoveryMode::kLaunch,
       "CLI_AGENT_RUNTIME_NOT_EXECUTABLE Agent Runtime 入口文件没有执行权限 (2)"},
      {"missing", [&] { return package_ / "nothing"; }, DiscoveryMode::kLaunch,
       "CLI_AGENT_RUNTIME_PATH_INVALID Agent Runtime 路径不存在或无法解析 (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inspect(c.arrange(), c.mode), c.expected);
  }
}

TEST_F(Inspect, PackageChecks) {
  const fs::path entry = package_ / "dist/index.js";
  struct Case {
    const char* name;
    std::string package_json;
    std::string expected;
  };
  // A string bin matches with its leading "./" dropped, while the object form must use the key
  // dv-agent. The lowest version is 0.1.0: 0.0.9 fails, yet 0.1.0-rc.1 passes, although semantic
  // versioning sorts a pre-release below its release. A repeated key is refused even when both
  // values are equal.
  const std::vector<Case> cases = {
      {"string bin with ./",
       R"({"name":"@dravon/agentic-cli","version":"1.4.0","bin":"./dist/index.js"})",
       "ok 1.4.0 node"},
      {"other command name",
       R"({"name":"@dravon/agentic-cli","version":"1.4.0","bin":{"other":"dist/index.js"}})",
       "CLI_AGENT_RUNTIME_IDENTITY_INVALID Agent Runtime 入口文件与 package.json 的 bin 声明不一致 "
       "(2)"},
      {"another package", R"({"name":"other","version":"1.4.0","bin":"dist/index.js"})",
       "CLI_AGENT_RUNTIME_IDENTITY_INVALID 运行时包身份不是 @dravon/agentic-cli (2)"},
      {"repeated key",
       R"({"name":"@dravon/agentic-cli","name":"@dravon/agentic-cli","version":"1.4.0","bin":"dist/index.js"})",
       "CLI_AGENT_RUNTIME_IDENTITY_INVALID Agent Runtime package.json 格式不正确 (2)"},
      {"bin of the wrong type", R"({"name":"@dravon/agentic-cli","version":"1.4.0","bin":3})",
       "CLI_AGENT_RUNTIME_IDENTITY_INVALID Agent Runtime package.json 格式不正确 (2)"},
      {"version too low",
       R"({"name":"@dravon/agentic-cli","version":"0.0.9","bin":"dist/index.js"})",
       "CLI_AGENT_RUNTIME_VERSION_UNSUPPORTED Agent Runtime 版本过低，最低支持 0.1.0 (2)"},
      {"release candidate",
       R"({"name":"@dravon/agentic-cli","version":"0.1.0-rc.1","bin":"dist/index.js"})",
       "ok 0.1.0-rc.1 node"},
      {"not a version", R"({"name":"@dravon/agentic-cli","version":"1.2","bin":"dist/index.js"})",
       "CLI_AGENT_RUNTIME_VERSION_INVALID Agent Runtime 包版本不是有效语义版本 (2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(package_ / "package.json", c.package_json);
    EXPECT_EQ(inspect(entry), c.expected);
  }
  // The file has to go first, because create_directory does not replace it. The directory of that
  // name is then reported as an unsuitable package.json, not skipped as if none had been found.
  fs::remove(package_ / "package.json");
  fs::create_directory(package_ / "package.json");
  EXPECT_EQ(
      inspect(entry),
      "CLI_AGENT_RUNTIME_IDENTITY_INVALID Agent Runtime package.json 不是大小受限的普通文件 (2)");
}

TEST_F(Inspect, PackageJsonIsSearchedInEightDirectories) {
  fs::remove(package_ / "package.json");
  const fs::path deep = package_ / "1/2/3/4/5/6/7";
  write(deep / "index.js", "x");
  write(package_ / "package.json",
        R"({"name":"@dravon/agentic-cli","version":"1.4.0","bin":"1/2/3/4/5/6/7/index.js"})");
  // The entry's directory and seven ancestors: 7 levels below the package is the limit.
  write(package_ / "1/2/3/4/5/6/7/8/index.js", "x");
  EXPECT_EQ(inspect(deep / "index.js", DiscoveryMode::kLaunch), "ok 1.4.0 node");
  // From directory 8 the search covers 8, 7, 6, 5, 4, 3, 2 and 1, and the package directory would
  // be the ninth. Launch goes on without a package.json and reports "available" in place of a
  // version; information mode turns the same lack into an error.
  EXPECT_EQ(inspect(package_ / "1/2/3/4/5/6/7/8/index.js", DiscoveryMode::kLaunch),
            "ok available node");
  EXPECT_EQ(inspect(package_ / "1/2/3/4/5/6/7/8/index.js"),
            "CLI_AGENT_RUNTIME_IDENTITY_INVALID 没有找到 Agent Runtime package.json (2)");
}

TEST_F(Inspect, NodeVersions) {
  const fs::path entry = package_ / "dist/index.js";
  struct Case {
    const char* name;
    std::string script;
    // When set, this version is used and the script is not run. The last case proves it: its
    // script exits 1, but the failure is about version 20, not about a Node.js that cannot run.
    std::optional<std::string> declared;
    std::string expected;
  };
  // A script that succeeds without output gives VERSION_INVALID with exit 2; one that fails gives
  // NODE_INVALID with exit 1.
  const std::vector<Case> cases = {
      {"v22 with a line feed", "echo v22.3.0", std::nullopt, "ok 1.4.0 node"},
      {"21", "echo 21.9.9", std::nullopt,
       "CLI_AGENT_NODE_VERSION_UNSUPPORTED Agent Runtime 需要 Node.js 22 或更高版本 (2)"},
      {"nothing", "true", std::nullopt,
       "CLI_AGENT_NODE_VERSION_INVALID Node.js 返回了无法识别的版本 (2)"},
      {"failing", "exit 1", std::nullopt,
       "CLI_AGENT_NODE_INVALID Agent Runtime 使用的 Node.js 无法正常运行 (1)"},
      {"declared 20, never started", "exit 1", "20.0.0",
       "CLI_AGENT_NODE_VERSION_UNSUPPORTED Agent Runtime 需要 Node.js 22 或更高版本 (2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node(c.script);
    options_.node_version = c.declared;
    EXPECT_EQ(inspect(entry), c.expected);
  }
  // The last case left 20.0.0 declared, which would keep the sleeping script from being started at
  // all.
  options_.node_version.reset();
  // exec puts sleep in the shell's own process, so ending that process leaves no child behind. Had
  // the sleep run out, it would have ended with status 0 and no output, which is VERSION_INVALID;
  // the expected NODE_INVALID shows that the wait was cut short.
  node("exec sleep 30");
  EXPECT_EQ(inspect(entry), "CLI_AGENT_NODE_INVALID Agent Runtime 使用的 Node.js 无法正常运行 (1)");
  // Launch never asks for a version.
  EXPECT_EQ(inspect(entry, DiscoveryMode::kLaunch), "ok 1.4.0 node");
}

TEST_F(Inspect, RuntimeManifest) {
  const fs::path entry = package_ / "dist/index.js";
  struct Case {
    const char* name;
    std::string changes;  // replaces the member of the same name
    std::string expected;
  };
  // One manifest, two answers: information mode accepts it, while verification also compares the
  // digest of the whole directory.
  manifest("");
  EXPECT_EQ(inspect(entry), "ok 1.4.0 node");
  EXPECT_EQ(
      inspect(entry, DiscoveryMode::kVerification),
      "CLI_AGENT_RUNTIME_INTEGRITY_FAILED Agent Runtime 完整目录与内置 manifest 摘要不一致 (1)");
  // Replaces the first occurrence of `from`, which must be present: find() would otherwise return
  // npos and replace() would throw. The text is read completely before write() truncates the file.
  const auto rewrite = [&](const std::string& from, const std::string& to) {
    std::ifstream in(package_ / "manifest.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text.replace(text.find(from), from.size(), to);
    write(package_ / "manifest.json", text);
  };
  const std::vector<Case> cases = {
      {"entry outside", R"("entrypoint":"../elsewhere/index.js")",
       "CLI_AGENT_RUNTIME_MANIFEST_INVALID Agent Runtime manifest 入口无效或越出包目录 (2)"},
      {"node 20", R"("nodeMinVersion":"20.0.0")",
       "CLI_AGENT_RUNTIME_MANIFEST_INVALID Agent Runtime manifest 不能降低 Dravon 的 Node.js "
       "最低版本 (2)"},
      {"node 24.1 against 22.3", R"("nodeMinVersion":"24.1.0")",
       "CLI_AGENT_NODE_VERSION_UNSUPPORTED Node.js 版本低于 Agent Runtime manifest 声明的最低版本 "
       "(2)"},
      {"another platform", R"("platform":"linux")",
       "CLI_AGENT_RUNTIME_MANIFEST_INVALID Agent Runtime manifest 身份、版本或平台不匹配 (2)"},
      {"entry digest differs", R"("entrypointSha256":")" + std::string(64, 'a') + "\"",
       "CLI_AGENT_RUNTIME_INTEGRITY_FAILED Agent Runtime 入口与内置 manifest 摘要不一致 (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a fresh manifest, so changes of earlier cases do not pile up.
    manifest("");
    // The key keeps its quotes and colon, so "entrypoint": cannot match "entrypointSha256":.
    const std::string key = c.changes.substr(0, c.changes.find(':') + 1);
    const std::string text = [&] {
      std::ifstream in(package_ / "manifest.json");
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    const auto start = text.find(key);
    // start + key.size() is the value's opening quote, and one more steps past it to find the
    // closing one. For "platform":"darwin" the whole member is cut out and "platform":"linux" goes
    // in. This works for string values only.
    const auto end = text.find('"', start + key.size() + 1);
    rewrite(text.substr(start, end + 1 - start), c.changes);
    EXPECT_EQ(inspect(entry), c.expected);
  }
  // The whole-tree digest that matches, written in upper case, verifies.
  fs::remove(package_ / "manifest.json");
  // Computed while there is no manifest.json. The digest leaves out the top-level manifest, so
  // adding the file afterwards does not change the value it has to hold.
  std::string tree = agentic_runtime_tree_sha256(package_).value();
  for (char& c : tree) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  manifest("");
  rewrite(std::string(64, '0'), tree);
  EXPECT_EQ(inspect(entry, DiscoveryMode::kVerification), "ok 1.4.0 node");
}

TEST(SemanticVersion, TheLenientForm) {
  // Lenient means that leading zeros pass and a build suffix is dropped. Each number may go up to
  // 2^64 - 1.
  EXPECT_EQ(parse_semantic_version("1.2.3"), (VersionTriple{1, 2, 3}));
  EXPECT_EQ(parse_semantic_version("01.2.3+build.5"), (VersionTriple{1, 2, 3}));
  EXPECT_EQ(parse_semantic_version("18446744073709551615.0.0"),
            (VersionTriple{18446744073709551615ULL, 0, 0}));
  // 2^64 is refused instead of wrapping to 0. A build suffix passes after a plain version but not
  // after a pre-release tag, and surrounding space is not trimmed.
  for (const char* text : {"1.2", "1.2.3.4", "1..3", " 1.2.3", "1.2.3-", "1.2.3-rc+build",
                           "18446744073709551616.0.0"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_semantic_version(text).has_value());
  }
}

}  // namespace
}  // namespace dravon::local_agent
