/*
 * Checks how the model names of each command-line tool are obtained, from the parsing of its
 * output to the cached list. The parser tests feed recorded or handwritten text straight in. The
 * later tests install a scripted fake agent and run it, either through a row of the listing table
 * or through discover_cli_models, which finds the program by an environment variable. A successful
 * discovery stores its cleaned list under the tool's name, and detected_tool_models reads it back,
 * so the order of these calls matters.
 */
#include "daemon/model_discovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_runtime/discovery.hpp"
#include "base/json.hpp"
#include "daemon/tool_inventory.hpp"
#include "testing/agent_fixtures.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/fake_agent.hpp"
#include "testing/file_fixtures.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;
using ::dravon::testing::FakeAgentDir;
using ::dravon::testing::HasError;
using ::dravon::testing::HasValue;
using json::Json;
using Ids = std::vector<std::string>;

using ::dravon::testing::agent_fixture_path;
using ::dravon::testing::read_agent_fixture;

TEST(ModelDiscoveryParsers, RecordedOutput) {
  EXPECT_EQ(parse_line_models(read_agent_fixture("opencode/models.stdout")),
            (Ids{"opencode/beam-free", "opencode/big-pickle", "opencode/deepseek-v4.1-flash-free",
                 "opencode/flint-40b-free", "opencode/glm-5.3-flash-free",
                 "opencode/mimo-v2.6-flash-free", "opencode/nemotron-3-ultra-free",
                 "opencode/nemotron-3.5-lightning-free", "opencode/nemotron-3.5-super-vl-free"}));
  // Without a provider the notice must not turn into a model such as "No/models".
  EXPECT_EQ(parse_pi_models(read_agent_fixture("pi/list-models-no-provider.stderr")), Ids{});
  // This table is taken from the recorded stderr, not stdout. The size and both ends are checked,
  // which fixes the order without repeating all the rows.
  const auto pi = parse_pi_models(read_agent_fixture("pi/list-models.stderr"));
  ASSERT_EQ(pi.size(), 23U);  // every row of the table but its header
  EXPECT_EQ(pi.front(), "anthropic/claude-3-5-haiku-20241022");
  EXPECT_EQ(pi.back(), "anthropic/claude-sonnet-4-6");
}

TEST(ModelDiscoveryParsers, PiLines) {
  struct Case {
    const char* line;
    std::optional<std::string> model;
  };
  // A model needs a provider and a name, parted by a slash, a colon or white space, and words
  // after the model are ignored. An empty half gives nothing, and neither do notices: without
  // their own rule "Warning: slow" would become "Warning/slow". The notice prefixes match in any
  // case and after leading spaces.
  for (const Case& c : {
           Case{"anthropic:claude-x", "anthropic/claude-x"},
           Case{"openai gpt-5 128k", "openai/gpt-5"},
           Case{"openai/gpt-5 x", "openai/gpt-5"},
           Case{"Provider  Model", std::nullopt},
           Case{"gpt-5", std::nullopt},
           Case{"/x", std::nullopt},
           Case{"x/", std::nullopt},
           Case{"Warning: slow", std::nullopt},
           Case{"  ERROR: down", std::nullopt},
           Case{"info: cached", std::nullopt},
           Case{"No models match pattern \"x\"", std::nullopt},
           Case{"note: No models match pattern", std::nullopt},
           Case{"No models available. Use /login to log in", std::nullopt},
           Case{"   ", std::nullopt},
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_pi_model_line(c.line), c.model);
  }
}

TEST(ModelDiscoveryParsers, LineFormats) {
  // The heading is dropped although it contains a slash. In the next line the first word is the
  // model and "(default)" is ignored. The last line adds nothing, as its first word has no
  // provider.
  EXPECT_EQ(parse_line_models("Provider/Model\nopenai/gpt-5  (default)\r\ngpt-5 openai/gpt-5\n"),
            Ids{"openai/gpt-5"});
  // The identifier ends before " - "; the label after it and the heading line are not models.
  EXPECT_EQ(parse_cursor_models("Available models\r\ngpt-5 - GPT-5 (current)\n"), Ids{"gpt-5"});
  EXPECT_EQ(parse_plain_lines(" a \r\n\n\t\nb"), (Ids{"a", "b"}));
  // Only the first "Currently supported:" is used, so "other" is not a model, and the empty item
  // between the two commas is skipped.
  EXPECT_EQ(
      parse_codebuddy_help("Usage\n  --model <m>  Currently supported: (alpha, beta,, gamma)\n"
                           "Currently supported: other\n"),
      (Ids{"alpha", "beta", "gamma"}));
  // Help without the marker gives an empty list and no error, as does an empty pair of brackets.
  EXPECT_EQ(parse_codebuddy_help("Usage: codebuddy [options]\n"), Ids{});
  EXPECT_EQ(parse_codebuddy_help("Currently supported: ()"), Ids{});
}

// The answer is one JSON line whose "result" lists the models after "Available:". The separate
// errors tell output without JSON, JSON of the wrong shape and a list without models apart.
TEST(ModelDiscoveryParsers, ClaudeAnswer) {
  struct Case {
    const char* name;
    std::string text;
    std::expected<Ids, std::string> expected;
  };
  // The names end where "or a full model id" begins, so that phrase never becomes a model. The
  // first line that parses as JSON decides: "42" is valid JSON without a result, so the good line
  // after it is not tried.
  const std::vector<Case> cases = {
      {"the list",
       "banner\n{\"result\":\"Pick a model. Available: default, sonnet, opus, or a full model "
       "id.\\nMore text\"}\n",
       Ids{"default", "sonnet", "opus"}},
      {"only the first JSON line counts", "{\"type\":\"x\"}\n{\"result\":\"Available: sonnet\"}\n",
       std::unexpected(std::string(discovery_text::kClaudeMalformed))},
      {"no JSON line", "plain text\n",
       std::unexpected(std::string(discovery_text::kClaudeNoCatalogue))},
      {"no marker", "{\"result\":\"nothing here\"}",
       std::unexpected(std::string(discovery_text::kClaudeNoModels))},
      {"nothing after the marker", "{\"result\":\"Available: or a full model id.\"}",
       std::unexpected(std::string(discovery_text::kClaudeNoModels))},
      {"a JSON number first", "42\n{\"result\":\"Available: x\"}",
       std::unexpected(std::string(discovery_text::kClaudeMalformed))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_claude_model_command(c.text), c.expected);
  }
}

TEST(ModelDiscoveryParsers, JsonCatalogues) {
  struct Case {
    const char* name;
    std::string text;
    std::expected<Ids, std::string> expected;
  };
  // A "key" is preferred to an "id", and a key that is not a string drops the element: "c" is not
  // used. Only the booleans false for "available" and true for "missing" exclude a model, so "f"
  // with its strings stays. The document starts at the first brace, which is why "{docs}" in a
  // note spoils it.
  const std::vector<Case> openclaw = {
      {"elements",
       "note\n{\"models\":[{\"key\":\"a\"},{\"id\":\"b\"},{\"key\":1,\"id\":\"c\"},"
       "{\"key\":\"d\",\"available\":false},{\"key\":\"e\",\"missing\":true},"
       "{\"key\":\"f\",\"available\":\"no\",\"missing\":\"yes\"}]}\n",
       Ids{"a", "b", "f"}},
      {"a brace in a note before the document", "see {docs}\n{\"models\":[]}",
       std::unexpected(std::string(discovery_text::kOpenClawMalformed))},
      {"no brace", "[]", std::unexpected(std::string(discovery_text::kOpenClawNoCatalogue))},
      {"models not an array", "{\"models\":{}}",
       std::unexpected(std::string(discovery_text::kOpenClawMalformed))},
      {"nesting too deep", "{\"models\":" + std::string(200, '[') + std::string(200, ']') + "}",
       std::unexpected(std::string(discovery_text::kOpenClawMalformed))},
  };
  for (const auto& c : openclaw) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_openclaw_models(c.text), c.expected);
  }
  // Here the whole text has to be one JSON document apart from white space around it, so a second
  // "{}" makes it invalid. Elements that are not strings are skipped without an error.
  const std::vector<Case> dv_agent = {
      {"strings kept", " {\"models\":[\"a\",1,null,\"b\"]} \n", Ids{"a", "b"}},
      {"two documents", "{\"models\":[]}{}",
       std::unexpected(std::string(discovery_text::kDvAgentInvalid))},
      {"no models array", "{\"items\":[]}",
       std::unexpected(std::string(discovery_text::kDvAgentNoCatalogue))},
  };
  for (const auto& c : dv_agent) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_dv_agent_catalog(c.text), c.expected);
  }
}

TEST(UniqueModels, CleansTheList) {
  // Trimming includes the ideographic and the no-break space. A name of 241 characters is dropped,
  // not shortened, while one of 240 is kept; repeats are found after trimming, so " a " and "a"
  // count as one.
  EXPECT_EQ(unique_models(
                {" a ", "a", "", std::string(241, 'x'), "\u3000b\u00a0", std::string(240, 'y')}),
            (Ids{"a", "b", std::string(240, 'y')}));
  Ids many;
  // Of m0 to m599 the first 512 are kept, which makes m511 the last.
  for (int i = 0; i < 600; ++i) many.push_back("m" + std::to_string(i));
  const auto kept = unique_models(many);
  ASSERT_EQ(kept.size(), kModelListMax);
  EXPECT_EQ(kept.back(), "m511");
}

TEST(ModelListingRows, NamesAreExact) {
  EXPECT_FALSE(model_listing_row("FOO"));
  EXPECT_FALSE(model_listing_row("claude_code"));
  EXPECT_FALSE(model_listing_row("DV_AGENT"));  // no row of the inventory: its own runtime
  ASSERT_TRUE(model_listing_row("CODEBUDDY"));
  // The time limit belongs to the tool's row; a change there has to be made here as well.
  EXPECT_EQ(model_listing_row("CODEBUDDY")->limit, std::chrono::seconds(10));
}

TEST(ModelDiscoveryCommands, RecordedToolsThroughTheirCommands) {
  struct Case {
    const char* tool;
    std::string args;
    Json steps;
    Ids expected;
  };
  // PI prints its notice to stderr and exits with 1, and that still counts as an empty list and
  // not as a failure.
  const std::vector<Case> cases = {
      {"OPENCODE", "models",
       Json::array({{{"stdout_file", agent_fixture_path("opencode/models.stdout").string()}}}),
       parse_line_models(read_agent_fixture("opencode/models.stdout"))},
      {"PI",
       "--list-models",
       Json::array(
           {{{"stderr_file", agent_fixture_path("pi/list-models-no-provider.stderr").string()}},
            {{"exit", 1}}}),
       {}},
      {"ANTIGRAVITY", "models", Json::array({{{"stdout", "m1\n\nm2\n"}}}), {"m1", "m2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    FakeAgentDir agents;
    // Played only when the arguments are the tool's own listing command.
    const Json scenario = {
        {"runs", Json::array({{{"args", Json::array({c.args})}, {"steps", c.steps}}})},
        {"steps", Json::array({{{"stdout", "wrong/arguments\n"}}})}};
    const auto agent = agents.install("tool", scenario.dump());
    const auto row = model_listing_row(c.tool);
    ASSERT_TRUE(row);
    EXPECT_EQ(discover_with_executable(*row, agent.string()), c.expected);
  }
}

// Sets a variable for the life of the object and then removes it.
class ScopedVariable {
 public:
  // Keeps the pointer and not a copy, so the name has to outlive the object; the literals used in
  // these tests do.
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  // Removes the variable and does not bring back an earlier value, so two of these objects for one
  // name must not be nested.
  ~ScopedVariable() { ::unsetenv(name_); }
  // A copy would remove the variable a second time, possibly while the other object still needs
  // it.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

TEST(DiscoverCliModels, NamesWithoutAMethod) {
  for (const char* name : {"FOO", "claude_code", ""}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(discover_cli_models(name), HasError(std::string(discovery_text::kUnsupportedTool)));
  }
}

TEST(DiscoverCliModels, DvAgentWithoutItsRuntime) {
  ::unsetenv("DRAVON_AGENTIC_CLI_PATH");
  // The expected message comes from the runtime check itself, so the test follows its wording. It
  // stops here if a runtime is found even without the variable, because the error could not be
  // compared then.
  const auto runtime = local_agent::validated_local_agent_runtime();
  ASSERT_FALSE(runtime.has_value());
  EXPECT_THAT(discover_cli_models("DV_AGENT"), HasError(runtime.error().message));
}

// Each tool through its own method, found through its path variable; the cleaned list is cached.
TEST(DiscoverCliModels, MethodsPerToolFillTheCache) {
  struct Case {
    const char* tool;
    const char* variable;
    Json scenario;
    Ids expected;
  };
  // The replay takes in two lines of input before it plays the recorded answer.
  const Json acp_replay = {
      {"steps",
       Json::array({{{"read_line", true}},
                    {{"read_line", true}},
                    {{"stdout_file", agent_fixture_path("gemini/acp-dummy-key.jsonl").string()}},
                    {{"log_stdin", true}}})}};
  // Two pages: the first names "p2" as the next cursor and the second names none, which ends the
  // listing. " m1 " is trimmed and its repeat on the second page dropped; "m2" shows that "id"
  // serves where "model" is absent.
  const Json codex_pages = {
      {"steps",
       Json::array(
           {{{"answer_initialize", Json::object()}},
            {{"read_line", true}},
            {{"answer", {{"data", Json::array({{{"model", " m1 "}}})}, {"nextCursor", "p2"}}}},
            {{"answer", {{"data", Json::array({{{"model", "m1"}}, {{"id", "m2"}}})}}}},
            {{"log_stdin", true}}})}};
  const Json cursor_lines = {
      {"steps", Json::array({{{"stdout", "Models\ngpt-5 - GPT-5\ngpt-5 - again\n"}}})}};
  const std::vector<Case> cases = {
      {"GEMINI", "DRAVON_GEMINI_PATH", acp_replay,
       Ids{"auto", "gemini-3.1-pro-preview", "gemini-3-flash-preview", "gemini-2.5-pro",
           "gemini-3.8-flash", "gemini-3.5-flash-lite"}},
      {"CODEX", "DRAVON_CODEX_PATH", codex_pages, Ids{"m1", "m2"}},
      {"CURSOR_AGENT", "DRAVON_CURSOR_PATH", cursor_lines, Ids{"gpt-5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    FakeAgentDir agents;
    const auto agent = agents.install("agent", c.scenario.dump());
    // Declared inside the loop, so each case removes its variable before the next tool is tried.
    ScopedVariable path(c.variable, agent.string());
    EXPECT_EQ(discover_cli_models(c.tool), c.expected);
    // Reads what the call above stored, so it has to come second; it shows that the cache holds
    // the cleaned list and not the raw names.
    EXPECT_EQ(detected_tool_models(c.tool), c.expected);
  }
}

// The three blocks build on each other through the cache: the first fills it, the second fails and
// must leave it alone, and the third replaces it.
TEST(DiscoverCliModels, CacheReplacedByEmptyListsKeptOnFailure) {
  FakeAgentDir agents;
  const auto listing = agents.install("agy", R"({"steps":[{"stdout":"m1\nm2\n"}]})");
  const auto empty = agents.install("agy-empty", R"({"steps":[{"stdout":"\n"}]})");
  {
    ScopedVariable path("DRAVON_ANTIGRAVITY_PATH", listing.string());
    EXPECT_EQ(discover_cli_models("ANTIGRAVITY"), (Ids{"m1", "m2"}));
  }
  {
    ScopedVariable path("DRAVON_ANTIGRAVITY_PATH", (agents.root() / "missing").string());
    // The error goes to the caller, while the models of the last successful run stay available
    // below.
    EXPECT_THAT(discover_cli_models("ANTIGRAVITY"),
                HasError(std::string(discovery_text::kExecutableMissing)));
    EXPECT_EQ(detected_tool_models("ANTIGRAVITY"), (Ids{"m1", "m2"}));
  }
  {
    ScopedVariable path("DRAVON_ANTIGRAVITY_PATH", empty.string());
    // An empty list is a success and is stored like any other, so m1 and m2 disappear. Treating it
    // as a failure would keep offering models the tool no longer lists.
    EXPECT_EQ(discover_cli_models("ANTIGRAVITY"), Ids{});
    EXPECT_EQ(detected_tool_models("ANTIGRAVITY"), Ids{});
  }
  EXPECT_EQ(detected_tool_models("antigravity"), Ids{});  // keyed by the exact name
}

}  // namespace
}  // namespace dravon::self_host
