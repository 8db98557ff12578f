/*
 * Checks what the daemon's macOS launch agent is made of: its label, the path and presence of its
 * definition, the environment it hands on and the finished property list. Much of the input comes
 * from process environment variables, so the tests set or unset what they depend on before each
 * call and take their home directory from the fixture. service_execution_environment gathers
 * ordered pairs, and launch_agent_definition writes them out as escaped XML; one test runs that
 * whole path, another feeds it fixed pairs and compares with a golden file. The runtime lookup is
 * passed in as a function, so each test decides what is found.
 */
#include "daemon/launch_agent.hpp"

#include "daemon_fixture.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;
using test::DaemonDirTest;
using test::golden;

using LaunchAgentTest = DaemonDirTest;

// The variable is trimmed and must then match exactly: "  development " is taken, "Production" is
// an error. A blank one counts as unset, and the configuration directory decides.
TEST_F(LaunchAgentTest, LabelVariantFollowsTheVariableThenTheConfigurationDirectory) {
  struct Case {
    const char* name;
    std::optional<std::string> variant;
    std::optional<std::string> config_dir;
    std::string label;  // empty: CLI_DAEMON_VARIANT_INVALID
  };
  // For the directory, case does not matter and a space does as well as a hyphen, so
  // "/x/DRAVON-Dev" and "/x/Dravon Dev" both give the dev label. An underscore or a trailing slash
  // gives the plain one. An explicit "production" wins even over "/x/dravon-dev".
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, "app.dravon.daemon"},
      {"production", "production", "/x/dravon-dev", "app.dravon.daemon"},
      {"development with spaces", "  development ", std::nullopt, "app.dravon.daemon.dev"},
      {"capital P", "Production", std::nullopt, ""},
      {"unknown word", "staging", std::nullopt, ""},
      {"blank variable is ignored", "   ", "/x/DRAVON-Dev", "app.dravon.daemon.dev"},
      {"directory with a space", std::nullopt, "/x/Dravon Dev", "app.dravon.daemon.dev"},
      {"trailing slash", std::nullopt, "/x/dravon-dev/", "app.dravon.daemon"},
      {"underscore", std::nullopt, "/x/dravon_dev", "app.dravon.daemon"},
      {"other directory", std::nullopt, "/x/dravon", "app.dravon.daemon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or unset in every round, so nothing is left over from the case
    // before.
    c.variant ? ::setenv("DRAVON_APP_VARIANT", c.variant->c_str(), 1)
              : ::unsetenv("DRAVON_APP_VARIANT");
    c.config_dir ? ::setenv("DRAVON_CONFIG_DIR", c.config_dir->c_str(), 1)
                 : ::unsetenv("DRAVON_CONFIG_DIR");
    const auto label = daemon_service_identity();
    if (c.label.empty()) {
      ASSERT_FALSE(label.has_value());
      EXPECT_EQ(label.error(),
                CliError::validation("CLI_DAEMON_VARIANT_INVALID", "守护进程环境变体无效"));
    } else {
      // An unexpected error turns into an empty string here and fails as a mismatch, instead of
      // reading a value that is not there.
      EXPECT_EQ(label.value_or(""), c.label);
    }
  }
}

TEST_F(LaunchAgentTest, DefinitionPathAndInstalledState) {
  const fs::path plist = home_ / "Library/LaunchAgents/app.dravon.daemon.plist";
  EXPECT_EQ(service_definition_path().value(), plist);
  // No definition is an ordinary false, not an error.
  EXPECT_FALSE(service_installed().value());
  fs::create_directories(plist);  // a directory is not an installed definition
  EXPECT_FALSE(service_installed().value());
  // The empty directory has to go to free the name for the link; its parent stays.
  fs::remove(plist);
  write(home_ / "real.plist", "x");
  fs::create_symlink(home_ / "real.plist", plist);
  // A link to a regular file counts as installed, so the check follows links.
  EXPECT_TRUE(service_installed().value());

  ::unsetenv("HOME");
  EXPECT_EQ(service_definition_path().error(),
            CliError::validation("CLI_HOME_MISSING", "无法确定用户主目录"));
  // Without a home directory the answer is an error, so a caller cannot mistake it for "not
  // installed".
  EXPECT_EQ(service_installed().error().code, "CLI_HOME_MISSING");
}

// Lookups with fixed results, so that the tests do not depend on which runtime the machine has.
std::optional<std::string> no_runtime() { return std::nullopt; }
std::optional<std::string> bundled_runtime() {
  return "/Applications/Dravon.app/lib/dravon/agentic-cli/dist/index.js";
}
// The byte 0xff never occurs in valid UTF-8, so this path cannot be written into the property
// list.
std::optional<std::string> runtime_outside_utf8() { return "/Users/dev/\xff/dv-agent"; }

TEST_F(LaunchAgentTest, ServiceEnvironmentKeepsItsOrderAndTheInstallersKeyFileWins) {
  DeviceConfig config;
  // This holds only while none of the variables handed on is set at the start of the test.
  EXPECT_TRUE(service_execution_environment(config, no_runtime).empty());

  config.execution_signing_key_file = "/stored.key";
  ::setenv("DRAVON_RUNNER_MAX_CONCURRENT", "4", 1);
  ::setenv("DRAVON_AGENTIC_CLI_PATH", "/opt/agent/cli.js", 1);
  ::setenv("DRAVON_APP_VARIANT", " development", 1);
  ::setenv("DRAVON_LAUNCHED_BY", "", 1);            // empty: left out
  ::setenv("DRAVON_AGENTIC_HOME", "/bad/\xff", 1);  // not UTF-8: left out
  // The order is fixed and differs from the order of the calls above; the key file comes first.
  // Values are handed on as they are: " development" keeps its leading space, though the label
  // lookup trims it.
  const EnvironmentPairs stored{{"DRAVON_EXECUTION_SIGNING_KEY_FILE", "/stored.key"},
                                {"DRAVON_APP_VARIANT", " development"},
                                {"DRAVON_AGENTIC_CLI_PATH", "/opt/agent/cli.js"},
                                {"DRAVON_RUNNER_MAX_CONCURRENT", "4"}};
  EXPECT_EQ(service_execution_environment(config, no_runtime), stored);

  ::setenv("DRAVON_EXECUTION_SIGNING_KEY_FILE", "/env.key", 1);
  // The variable wins over the stored key file; set to an empty string, it gives way to the stored
  // one again.
  EXPECT_EQ(service_execution_environment(config, no_runtime).front().second, "/env.key");
  ::setenv("DRAVON_EXECUTION_SIGNING_KEY_FILE", "", 1);
  EXPECT_EQ(service_execution_environment(config, no_runtime).front().second, "/stored.key");
}

// The worker launchd starts inherits nothing from the installer, so the runtime found at install
// time travels in the property list, once.
TEST_F(LaunchAgentTest, PropertyListCarriesTheDiscoveredRuntimeOnlyWhenOneIsFound) {
  struct Case {
    const char* name;
    std::optional<std::string> installer_path;
    RuntimeEntryLocator locate;
    std::string environment_tail;  // what follows PATH on the environment line
  };
  const std::string found_key =
      "<key>DRAVON_AGENTIC_CLI_PATH</key>"
      "<string>/Applications/Dravon.app/lib/dravon/agentic-cli/dist/index.js</string>";
  // A runtime that was looked up goes after all the other pairs, while one named by the installer
  // keeps its own place ahead of DRAVON_RUNNER_WORKSPACES. A found path outside UTF-8 ends up like
  // none found.
  const Case cases[] = {
      {"found", std::nullopt, bundled_runtime,
       "<key>DRAVON_RUNNER_WORKSPACES</key><string>/w</string>" + found_key},
      {"none found", std::nullopt, no_runtime,
       "<key>DRAVON_RUNNER_WORKSPACES</key><string>/w</string>"},
      {"found path is not UTF-8", std::nullopt, runtime_outside_utf8,
       "<key>DRAVON_RUNNER_WORKSPACES</key><string>/w</string>"},
      {"the installer's path wins and is written once", "/opt/a&b/cli.js", bundled_runtime,
       "<key>DRAVON_AGENTIC_CLI_PATH</key><string>/opt/a&amp;b/cli.js</string>"
       "<key>DRAVON_RUNNER_WORKSPACES</key><string>/w</string>"},
      {"a blank installer's path is looked up", "", bundled_runtime,
       "<key>DRAVON_RUNNER_WORKSPACES</key><string>/w</string>" + found_key},
  };
  // A value left in the environment of whoever runs the tests could add a pair and break the exact
  // match below.
  for (const char* name : {"DRAVON_APP_VARIANT", "DRAVON_AGENTIC_HOME", "DRAVON_AGENTIC_NODE_PATH",
                           "DRAVON_AGENTIC_NODE_VERSION", "DRAVON_LAUNCHED_BY",
                           "ELECTRON_RUN_AS_NODE", "DRAVON_RUNNER_MAX_CONCURRENT"}) {
    ::unsetenv(name);
  }
  ::setenv("DRAVON_RUNNER_WORKSPACES", "/w", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.installer_path ? ::setenv("DRAVON_AGENTIC_CLI_PATH", c.installer_path->c_str(), 1)
                     : ::unsetenv("DRAVON_AGENTIC_CLI_PATH");
    const std::string text = launch_agent_definition(
        "/bin/dravon", "/cfg/daemon.log", "/cfg", "/bin",
        service_execution_environment(DeviceConfig{}, c.locate), "app.dravon.daemon");
    // The match runs from PATH to the closing tag of the dictionary, so an extra, missing,
    // repeated or reordered entry in between fails it too.
    EXPECT_NE(text.find("<key>PATH</key><string>/bin</string>" + c.environment_tail + "\n</dict>"),
              std::string::npos)
        << text;
  }
}

TEST_F(LaunchAgentTest, PropertyListMatchesTheGoldenTextWithEveryValueEscaped) {
  EXPECT_EQ(xml_escape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  // Text that is already escaped is escaped again, so callers must pass raw values, and pass them
  // once.
  EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
  const EnvironmentPairs pairs{{"DRAVON_EXECUTION_SIGNING_KEY_FILE", "/keys/a&b.key"},
                               {"DRAVON_RUNNER_WORKSPACES", "/w/<root>"}};
  // Special characters sit in the paths, in PATH and in the pairs, so a value written without
  // escaping would show against the golden text.
  const std::string text = launch_agent_definition(
      "/Applications/Dravon.app/bin/dravon", "/Users/o'neil/cfg/daemon.log", "/Users/o'neil/cfg",
      "/usr/bin:/bin:\"quoted\"", pairs, "app.dravon.daemon");
  EXPECT_EQ(text, golden("launch_agent.plist"));
}

}  // namespace
}  // namespace dravon::self_host
