// Finding the agent tools and probing their versions with real programs and directories.
#include "daemon/tool_inventory.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/child_process.hpp"
#include "base/json.hpp"
#include "testing/fake_agent.hpp"
#include "testing/patience.hpp"
#include "testing/process_checks.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Looks a tool up by its kind in the same table the product code uses. A kind that is not there
// aborts the whole test program, since there is no row to refer to.
const DetectableTool& candidate(std::string_view kind) {
  for (const auto& row : detectable_tools()) {
    if (row.kind == kind) return row;
  }
  std::abort();
}

// A file that cannot be opened reads as an empty string, so an empty result does not tell a
// missing file from an empty one.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_script(const fs::path& path, std::string_view text) {
  // The stream is a temporary that closes at the end of this statement. The script must not still
  // be open for writing when it is run, or Linux refuses to execute it.
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms(0755));
}

// The test process's own variables, restored afterwards.
class InventoryTest : public dravon::test::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    for (const char* name : {"PATH", "HOME", "SHELL", "DRAVON_CODEX_PATH"}) {
      const char* value = ::getenv(name);
      // The value is copied because a later setenv may invalidate the pointer from getenv. An
      // absent variable is kept as nullopt, apart from an empty one, so that it can be unset
      // again.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    home_ = root_ / "home";
    fs::create_directories(home_);
    // Mode 0755 keeps group and others from writing to the root, whatever the umask, so the trust
    // tests differ only in the directories they make below it.
    fs::permissions(root_, fs::perms(0755));
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    ::unsetenv("DRAVON_CODEX_PATH");
  }
  // GoogleTest runs this even after a failed ASSERT in the test body, so the next test in the
  // process starts from the original variables.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ScratchDirTest::TearDown();
  }

  // A directory of this user, with the given mode.
  fs::path directory(std::string_view name, unsigned mode = 0755) const {
    const fs::path dir = root_ / name;
    // The umask narrows the mode of a directory as it is created: under 022 a directory meant to
    // be 0775 would come out as 0755. The chmod that follows sets the exact mode, which the
    // group-writable and world-writable cases depend on.
    fs::create_directories(dir);
    ::chmod(dir.c_str(), mode);
    return dir;
  }

  fs::path home_;
  // Each variable's name with its value before the test; nullopt means that it was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(InventoryTest, AnOverrideDecidesWhenItIsSetAndNotEmpty) {
  const testing::FakeAgentDir agents;
  const fs::path codex = agents.install("codex", R"({"steps":[]})");
  ::setenv("PATH", (agents.root().string() + ":/usr/bin:/bin").c_str(), 1);
  // SetUp has unset the variable, so this result comes from PATH.
  EXPECT_EQ(find_executable("codex", "DRAVON_CODEX_PATH"), codex.string());

  ::setenv("DRAVON_CODEX_PATH", agents.root().c_str(), 1);  // a directory hides the tool
  // The codex on PATH is still there, so nullopt shows that an unusable override ends the search
  // instead of falling back.
  EXPECT_EQ(find_executable("codex", "DRAVON_CODEX_PATH"), std::nullopt);
  ::setenv("DRAVON_CODEX_PATH", (agents.root() / "missing").c_str(), 1);
  EXPECT_EQ(find_executable("codex", "DRAVON_CODEX_PATH"), std::nullopt);
  ::setenv("DRAVON_CODEX_PATH", "", 1);  // empty counts as unset
  EXPECT_EQ(find_executable("codex", "DRAVON_CODEX_PATH"), codex.string());
  // The file has another name than the one searched for, so PATH cannot lead to it and a match
  // must come from the variable.
  const fs::path elsewhere = agents.install("codex-other", R"({"steps":[]})");
  ::setenv("DRAVON_CODEX_PATH", elsewhere.c_str(), 1);
  EXPECT_EQ(find_executable("codex", "DRAVON_CODEX_PATH"), elsewhere.string());

  // Without PATH or login shell, the desktop bundle under HOME is the last resort for codex.
  ::unsetenv("DRAVON_CODEX_PATH");
  ::setenv("PATH", "/usr/bin:/bin", 1);
  const fs::path bundled = home_ / "Applications/Codex.app/Contents/Resources/codex";
  fs::create_directories(bundled.parent_path());
  // The file is empty and gets no execute bit: being there is enough for the lookup, which does
  // not run it.
  std::ofstream(bundled) << "";
  // Where the application is installed for the whole machine, that copy may be the one found, so
  // the check is left out.
  if (!fs::exists("/Applications/Codex.app/Contents/Resources/codex")) {
    EXPECT_EQ(find_executable("codex", "DRAVON_CODEX_PATH"), bundled.string());
  }
  // The bundle serves codex alone: claude, sought under the same PATH, stays unfound.
  EXPECT_EQ(find_executable("claude", "DRAVON_CLAUDE_PATH"), std::nullopt);
}

TEST_F(InventoryTest, VersionsFromProbeOutput) {
  std::string multibyte;
  for (int i = 0; i < 200; ++i) multibyte += "版";
  // The limit counts characters, not bytes. Each of these takes three bytes in UTF-8, so 200
  // characters (600 bytes) are cut to 160 (480 bytes); a cut at 160 bytes would leave 53
  // characters and a broken one.
  std::string cut;
  for (int i = 0; i < 160; ++i) cut += "版";
  // The version is the first line that is not blank, trimmed at both ends, the carriage return
  // included. Standard error counts only when standard output has no such line. Invalid UTF-8
  // gives an empty version even if readable text comes before it, and so does output one byte
  // longer than kProbeOutputKeep.
  const struct {
    const char* name;
    std::string out;
    std::string err;
    std::string version;
  } cases[] = {
      {"blank lines first", "\n   \n  2.1.0 (Claude Code)  \r\nmore\n", "", "2.1.0 (Claude Code)"},
      {"200 characters", multibyte + "\n", "", cut},
      {"only blank lines", "\n \t\n\r\n", "", ""},
      {"nothing", "", "", ""},
      {"invalid UTF-8", "1.0 \xff\n", "", ""},
      {"version on standard error", "", "0.73.1\n", "0.73.1"},
      {"standard output wins", "1.0\n", "2.0\n", "1.0"},
      {"blank output, error line", " \n", "\n 0.9 \n", "0.9"},
      {"invalid UTF-8 on standard error", "", "\xfe", ""},
      {"at the keep limit", std::string(kProbeOutputKeep, 'v'), "", std::string(160, 'v')},
      {"past the keep limit", std::string(kProbeOutputKeep + 1, 'v'), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(version_from_probe_output(c.out, c.err), c.version);
  }
}

TEST_F(InventoryTest, ProbesRunTheToolWithAConfinedEnvironment) {
  const testing::FakeAgentDir agents;
  // An exit code other than 0 voids a version already printed. The hermes scenario exits with 3
  // unless it is called with exactly "acp --version", so its version also proves the arguments.
  const struct {
    const char* name;
    std::string_view kind;
    std::string scenario;
    std::string version;
  } cases[] = {
      {"version", "CLAUDE_CODE",
       R"({"steps":[{"dump":true},{"stdout":"\n  2.1.0 (Claude Code) \nnext\n"}]})",
       "2.1.0 (Claude Code)"},
      {"exit 1", "CLAUDE_CODE", R"({"steps":[{"dump":true},{"stdout":"1.0\n"},{"exit":1}]})", ""},
      {"version on standard error", "PI", R"({"steps":[{"dump":true},{"stderr":"0.73.1\n"}]})",
       "0.73.1"},
      // A probe that prints more than a pipe holds is read while it runs and ends by itself.
      {"1 MiB of output", "CODEX", R"({"steps":[{"stdout_filler":1048576},{"dump":true}]})", ""},
      {"hermes acp", "HERMES",
       R"({"runs":[{"args":["acp","--version"],"steps":[{"dump":true},{"stdout":"hermes 0.4\n"}]}],"steps":[{"exit":3}]})",
       "hermes 0.4"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case installs a tool under a new name, so a dump left by an earlier case cannot pass
    // for this one's.
    const fs::path tool = agents.install("tool-" + std::to_string(++index), c.scenario);
    EXPECT_EQ(command_version_for_tool(candidate(c.kind), tool.string()), c.version);
    // With exceptions turned off, a missing or broken dump parses to a discarded value, which the
    // is_object check below reports as a failure.
    const auto dump = nlohmann::json::parse(testing::FakeAgentDir::dump(tool), nullptr, false);
    ASSERT_TRUE(dump.is_object()) << "the probe did not run to its end";
    // The whole environment is compared: PATH must be the only variable, so HOME, SHELL and the
    // rest of the test's own environment do not reach the tool.
    EXPECT_EQ(dump["env"],
              nlohmann::json::array({"PATH=" + agents.root().string() + ":/usr/bin:/bin"}));
    std::vector<std::string> argv = dump["argv"];
    // The first element is the program itself; what remains must equal the version arguments of
    // the table row.
    argv.erase(argv.begin());
    EXPECT_EQ(argv, std::vector<std::string>(candidate(c.kind).version_args.begin(),
                                             candidate(c.kind).version_args.end()));
  }
}

TEST_F(InventoryTest, AHungProbeIsKilledWithItsGroupAtTheLimit) {
  const fs::path dir = directory("hung");
  const fs::path pid_file = root_ / "probe.pid";
  // The exec keeps the shell's pid, so the number in the file is that of the sleeping process. It
  // sleeps for 300 seconds, ten times the longest limit below, so a probe that returns in time was
  // cut short.
  write_script(dir / "claude", "#!/bin/sh\necho $$ > " + pid_file.string() + "\nexec sleep 300\n");
  // On a busy machine the shell may not have written its pid by a short limit: then the probe
  // runs again with a longer one.
  std::string pid_text;
  for (const auto limit : {300ms, 3000ms, 30000ms}) {
    // Without this, a pid from the previous round could be taken for the new probe's.
    fs::remove(pid_file);
    EXPECT_EQ(command_version_for_tool(candidate("CLAUDE_CODE"), (dir / "claude").string(), limit),
              "");
    // The shell creates the file before echo writes to it, so a file that exists may still be
    // empty; that counts as not written.
    pid_text = fs::exists(pid_file) ? read_file(pid_file) : "";
    if (!pid_text.empty()) break;
  }
  ASSERT_FALSE(pid_text.empty());
  const auto pid = std::stoi(pid_text);
  EXPECT_TRUE(testing::eventually([&] { return testing::process_is_dead(pid); }));
}

TEST_F(InventoryTest, OnlyTrustedDirectoriesEnterTheProbePath) {
  const fs::path trusted = directory("trusted");
  const fs::path group_writable = directory("group", 0775);
  // In 0757 the last digit lets others write while the group may not, so this case tests the world
  // bit alone.
  const fs::path world_writable = directory("world", 0757);
  fs::create_symlink(trusted, root_ / "linked");
  for (const auto& dir : {trusted, group_writable, world_writable}) {
    std::ofstream(dir / "tool") << "";
  }
  // The link lies in a refused directory and its target in a trusted one. The expected result
  // shows that the directory judged is that of the file the link leads to.
  fs::create_symlink(trusted / "tool", group_writable / "to-trusted");
  const struct {
    const char* name;
    fs::path path;
    std::string probe_path;
  } cases[] = {
      {"trusted", trusted / "tool", trusted.string() + ":/usr/bin:/bin"},
      {"group-writable", group_writable / "tool", "/usr/bin:/bin"},
      {"world-writable", world_writable / "tool", "/usr/bin:/bin"},
      // A link to a directory is refused; the directory it leads to is admitted.
      {"through a linked directory", root_ / "linked" / "tool",
       trusted.string() + ":/usr/bin:/bin"},
      {"link out of an untrusted directory", group_writable / "to-trusted",
       trusted.string() + ":/usr/bin:/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(executor::tool_probe_path(c.path.string()), c.probe_path);
  }
  // The owner to match is the owner of HOME: none without it, root's with "/".
  ::unsetenv("HOME");
  EXPECT_EQ(executor::tool_probe_path((trusted / "tool").string()), "/usr/bin:/bin");
  // For root, "/" has the same owner as the scratch directories, so a mismatch of owners cannot be
  // shown.
  if (::geteuid() != 0) {
    ::setenv("HOME", "/", 1);
    EXPECT_EQ(executor::tool_probe_path((trusted / "tool").string()), "/usr/bin:/bin");
  }
}

TEST_F(InventoryTest, AHangingLoginShellIsKilledAtTheLimit) {
  const fs::path dir = directory("shell");
  const fs::path pid_file = root_ / "shell.pid";
  // There is no exec here, so the sleep is a child of the shell. Killing the shell alone would
  // leave it running.
  write_script(dir / "hang.sh", "#!/bin/sh\necho $$ > " + pid_file.string() + "\nsleep 30\n");
  ::setenv("SHELL", (dir / "hang.sh").c_str(), 1);
  // A busy machine may not even start the shell before a short limit: the limit doubles until
  // the shell was seen to write its pid, so that its end is shown too.
  for (std::chrono::milliseconds limit = 300ms;; limit *= 2) {
    SCOPED_TRACE(limit.count());
    fs::remove(pid_file);
    EXPECT_EQ(find_executable_in_login_shell("claude", limit), std::nullopt);
    const std::string written = fs::exists(pid_file) ? read_file(pid_file) : std::string();
    // The newline is echo's last byte, so its presence means that the pid is complete. Until then
    // the limit goes 300, 600, 1200 ms and so on, and the retries stop once it has reached
    // kPatience.
    if (written.find('\n') == std::string::npos && limit < testing::kPatience) continue;
    ASSERT_NE(written.find('\n'), std::string::npos) << "the shell never wrote its pid";
    const auto pid = std::stoi(written);
    EXPECT_TRUE(testing::eventually([&] { return testing::process_is_dead(pid); }));
    // The shell's death does not prove that its sleep is gone; the group that bears the shell's
    // pid must have vanished too.
    EXPECT_TRUE(testing::eventually([&] { return !process_group_exists(pid); }));
    break;
  }

  // A name the shell would interpret never reaches it.
  fs::remove(pid_file);
  // SHELL still names the hanging script, so a pid file would show that a shell had been started.
  EXPECT_EQ(find_executable_in_login_shell("a;b", 300ms), std::nullopt);
  EXPECT_EQ(find_executable_in_login_shell("", 300ms), std::nullopt);
  EXPECT_FALSE(fs::exists(pid_file));

  // The answer is the first line, stripped of its spaces and carriage return; the second line is
  // ignored. The test creates no file at the printed path.
  write_script(dir / "answer.sh", "#!/bin/sh\nprintf ' /opt/bin/claude \\r\\nsecond\\n'\n");
  ::setenv("SHELL", (dir / "answer.sh").c_str(), 1);
  EXPECT_EQ(find_executable_in_login_shell("claude"), "/opt/bin/claude");
}

TEST_F(InventoryTest, RecordsCarryTheCachedModels) {
  // A version of nothing but blanks counts as no version, so the tool gets no record.
  EXPECT_EQ(healthy_detected_tool(candidate("GEMINI"), "/opt/gemini", " \t"), std::nullopt);
  {
    // The block releases the lock before healthy_detected_tool reads the same cache, so that call
    // may take the mutex itself.
    auto& cache = discovered_model_cache();
    const std::lock_guard lock(cache.mutex);
    cache.models["GEMINI"] = {"gemini-2.5-pro"};
  }
  const auto record = healthy_detected_tool(candidate("GEMINI"), "/opt/gemini", " 0.9 ");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->protocol, "GEMINI");
  EXPECT_EQ(record->executablePath, "/opt/gemini");
  // Trimming serves only to detect a blank version: the record keeps the text as given, spaces
  // included.
  EXPECT_EQ(record->version, " 0.9 ");
  EXPECT_EQ(record->health, "HEALTHY");
  EXPECT_EQ(record->models, std::vector<std::string>{"gemini-2.5-pro"});
  EXPECT_EQ(record->visibility, std::nullopt);
  EXPECT_TRUE(detected_tool_models("CODEX").empty());
  // The cache outlives this test, so the entry is taken out again for the tests that follow in the
  // same process.
  const std::lock_guard lock(discovered_model_cache().mutex);
  discovered_model_cache().models.erase("GEMINI");
}

TEST_F(InventoryTest, AMissedToolIsReportedThroughTwoRescans) {
  const fs::path kept = root_ / "claude";
  std::ofstream(kept) << "";
  const auto tool = [](std::string protocol, fs::path path) {
    return RunnerDetectedTool{std::move(protocol), path.string(), "1", "HEALTHY", {}, std::nullopt};
  };
  // The claude, DV agent and gemini records share a file that exists; only codex points to a
  // missing one. The DV agent's removal therefore cannot be due to its file.
  const RunnerDetectedTool claude = tool("CLAUDE_CODE", kept);
  const RunnerDetectedTool gone = tool("CODEX", root_ / "no-codex");
  const RunnerDetectedTool dv = tool("DV_AGENT", kept);
  const RunnerDetectedTool gemini = tool("GEMINI", kept);
  const auto protocols = [](const std::vector<RunnerDetectedTool>& tools) {
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t.protocol);
    return names;
  };
  using Names = std::vector<std::string>;
  // The counts live with the caller and must be handed to every rescan, as must the previous
  // result: a missed tool is carried over from there.
  std::map<std::string, std::uint8_t> misses;
  auto current = std::vector<RunnerDetectedTool>{claude, gone, dv, gemini};
  // Rescan 1: only gemini; claude's file remains, codex's is gone, the DV agent goes at once.
  current = reconcile_tool_scan(current, {gemini}, misses);
  // Tools found by the scan come first, and those merely kept follow.
  EXPECT_EQ(protocols(current), (Names{"GEMINI", "CLAUDE_CODE"}));
  // Rescan 2: still missed, still reported.
  current = reconcile_tool_scan(current, {gemini}, misses);
  EXPECT_EQ(protocols(current), (Names{"GEMINI", "CLAUDE_CODE"}));
  EXPECT_EQ(misses["CLAUDE_CODE"], 2);
  // Rescan 3: found again, the count is cleared.
  current = reconcile_tool_scan(current, {claude, gemini}, misses);
  EXPECT_EQ(protocols(current), (Names{"CLAUDE_CODE", "GEMINI"}));
  // A tool found again loses its entry altogether. Had the 2 remained, the next miss would make it
  // 3 and drop the tool at rescan 4 instead of 6.
  EXPECT_EQ(misses.count("CLAUDE_CODE"), 0u);
  // Rescans 4 to 6: two more misses keep it, the third drops it.
  for (const auto& expected :
       {Names{"GEMINI", "CLAUDE_CODE"}, Names{"GEMINI", "CLAUDE_CODE"}, Names{"GEMINI"}}) {
    current = reconcile_tool_scan(current, {gemini}, misses);
    EXPECT_EQ(protocols(current), expected);
  }
}

}  // namespace
}  // namespace dravon::self_host
