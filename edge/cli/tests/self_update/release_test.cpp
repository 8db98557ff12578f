// The release source, the strict manifest reader, artifact selection and version order.
#include "self_update/release.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace dravon::update {
namespace {

// manifest_json spells this host out again, with a trailing slash, as publicUrl. Change both
// together, or the manifests no longer name the source they are read for.
constexpr const char* kSource = "https://updates.example.com";
const std::string kDigest(64, 'a');

// The platform goes into both its member and the file name, so an entry for "linux" or "Darwin"
// agrees with itself. There is no version member: a wrong version shows only in fileName and url.
// `extra` lands right before the closing brace and has to bring its own leading comma.
std::string artifact_json(const std::string& version, const std::string& platform = "darwin",
                          std::uint64_t bytes = 10, const std::string& digest = kDigest,
                          const std::string& extra = "") {
  const std::string file = "dravon-cli-" + version + "-" + platform + "-amd64.tar.gz";
  return R"({"kind":"cli","platform":")" + platform + R"(","architecture":"amd64","fileName":")" +
         file + R"(","url":")" + std::string(kSource) + "/downloads/cli/" + version + "/" + file +
         R"(","sha256":")" + digest + R"(","bytes":)" + std::to_string(bytes) + extra + "}";
}

// `artifacts` is pasted between the brackets as it stands: an empty string gives an empty array,
// and callers join several entries with commas themselves. `extra` follows the array and must
// start with a comma.
std::string manifest_json(const std::string& artifacts, const std::string& version = "0.2.39",
                          const std::string& extra = "") {
  return R"({"schema":"dravon.client-publish.v1","version":")" + version +
         R"(","publicUrl":"https://updates.example.com/","generatedAt":"2026-12-01T00:00:00Z","artifacts":[)" +
         artifacts + "]" + extra + "}";
}

// Chains reading and selection and passes a reader's error through unchanged, so one table can
// hold refusals from either step.
std::expected<ReleaseArtifact, cli::CliError> read(const std::string& body) {
  auto manifest = parse_manifest(body, kSource);
  if (!manifest) return std::unexpected(manifest.error());
  return select_artifact(*manifest, kSource);
}

TEST(ReleaseManifest, ReadsAndSelectsTheOnePackageForThisMachine) {
  // The linux entry stands first, so taking the first entry instead of matching the platform would
  // fail here.
  const auto artifact =
      read(manifest_json(artifact_json("0.2.39", "linux") + "," + artifact_json("0.2.39")));
  ASSERT_TRUE(artifact.has_value()) << artifact.error().message;
  EXPECT_EQ(artifact->platform, "darwin");
  EXPECT_EQ(
      artifact->url,
      "https://updates.example.com/downloads/cli/0.2.39/dravon-cli-0.2.39-darwin-amd64.tar.gz");
  // 2147483648 is 2^31, the largest size accepted; the table below refuses 2^31 + 1.
  EXPECT_TRUE(read(manifest_json(artifact_json("0.2.39", "darwin", 2147483648ULL))).has_value());
}

TEST(ReleaseManifest, RefusalsNameTheirCodeAndMessage) {
  std::string many;
  // Joins 65 well-formed linux entries, with no comma before the first. The code expected is that
  // of an invalid manifest, not of a missing artifact, so the count is judged before selection.
  for (int i = 0; i < 65; ++i) many += (i ? "," : "") + artifact_json("0.2.39", "linux");
  const std::string two = artifact_json("0.2.39") + "," + artifact_json("0.2.39");
  struct Case {
    const char* name;
    std::string body;
    const char* code;
    const char* message;
  };
  // The cases go inwards: body size, JSON shape, manifest identity, number of matches, then the
  // fields of the match. Where a body breaks two rules, the message shows which check comes first:
  // 1048577 spaces are no JSON either, yet the size is what gets reported.
  const std::vector<Case> cases = {
      {"empty", "", "CLI_UPDATE_MANIFEST_INVALID", "CLI 更新清单为空或超过安全大小"},
      {"over 1 MiB", std::string(1048577, ' '), "CLI_UPDATE_MANIFEST_INVALID",
       "CLI 更新清单为空或超过安全大小"},
      {"not an object", "[]", "CLI_UPDATE_MANIFEST_INVALID", "CLI 更新清单格式无效"},
      {"trailing value", manifest_json(artifact_json("0.2.39")) + "{}",
       "CLI_UPDATE_MANIFEST_INVALID", "CLI 更新清单格式无效"},
      {"unknown member", manifest_json(artifact_json("0.2.39"), "0.2.39", R"(,"extra":1)"),
       "CLI_UPDATE_MANIFEST_INVALID", "CLI 更新清单格式无效"},
      {"repeated member",
       manifest_json(artifact_json("0.2.39"), "0.2.39", R"(,"version":"0.2.39")"),
       "CLI_UPDATE_MANIFEST_INVALID", "CLI 更新清单格式无效"},
      {"unknown artifact member",
       manifest_json(artifact_json("0.2.39", "linux", 10, kDigest, R"(,"x":1)")),
       "CLI_UPDATE_MANIFEST_INVALID", "CLI 更新清单格式无效"},
      {"bytes negative",
       [] {
         // artifact_json takes an unsigned size, so a negative one has to be patched into the
         // text. The searched text is exactly 10 characters long; if it were not found, replace
         // would throw instead of quietly testing an unchanged body.
         std::string body = manifest_json(artifact_json("0.2.39"));
         return body.replace(body.find("\"bytes\":10"), 10, "\"bytes\":-1");
       }(),
       "CLI_UPDATE_MANIFEST_INVALID", "CLI 更新清单格式无效"},
      {"no artifacts", manifest_json(""), "CLI_UPDATE_MANIFEST_INVALID",
       "CLI 更新清单身份、版本或发布地址无效"},
      {"65 artifacts", manifest_json(many), "CLI_UPDATE_MANIFEST_INVALID",
       "CLI 更新清单身份、版本或发布地址无效"},
      {"version with v", manifest_json(artifact_json("v0.2.39"), "v0.2.39"),
       "CLI_UPDATE_MANIFEST_INVALID", "CLI 更新清单身份、版本或发布地址无效"},
      {"two matching", manifest_json(two), "CLI_UPDATE_ARTIFACT_NOT_FOUND",
       "更新清单没有当前平台与处理器架构的唯一 CLI 制品"},
      {"Darwin", manifest_json(artifact_json("0.2.39", "Darwin")), "CLI_UPDATE_ARTIFACT_NOT_FOUND",
       "更新清单没有当前平台与处理器架构的唯一 CLI 制品"},
      {"bytes 0", manifest_json(artifact_json("0.2.39", "darwin", 0)),
       "CLI_UPDATE_ARTIFACT_INVALID", "当前平台的 CLI 更新制品字段无效"},
      {"bytes 2^31+1", manifest_json(artifact_json("0.2.39", "darwin", 2147483649ULL)),
       "CLI_UPDATE_ARTIFACT_INVALID", "当前平台的 CLI 更新制品字段无效"},
      {"upper-case digest",
       manifest_json(artifact_json("0.2.39", "darwin", 10, std::string(64, 'A'))),
       "CLI_UPDATE_ARTIFACT_INVALID", "当前平台的 CLI 更新制品字段无效"},
      {"file name of another version", manifest_json(artifact_json("0.2.40"), "0.2.39"),
       "CLI_UPDATE_ARTIFACT_INVALID", "当前平台的 CLI 更新制品字段无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = read(c.body);
    // Has to be an ASSERT: reading error() from a result that holds a value is undefined
    // behaviour.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().exit, 1);
  }
}

TEST(ReleaseManifest, PublicUrlMustNameTheSource) {
  // The body is the same one that is accepted for kSource, so only the address passed in can cause
  // the refusal.
  auto manifest =
      parse_manifest(manifest_json(artifact_json("0.2.39")), "https://other.example.com");
  ASSERT_FALSE(manifest.has_value());
  EXPECT_EQ(manifest.error().message, "CLI 更新清单身份、版本或发布地址无效");
}

TEST(ReleaseSource, ChoosesTheFirstUsableCandidate) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> variables;
    // nullopt means that the device names no address, and the choice moves on. An empty string
    // counts as a named address and is denied.
    std::optional<std::string> configured;
    std::string expected;  // the source, or the error code
  };
  // Together the cases fix the order: base URL, app URL, configured device, endpoint. A value of
  // blanks alone counts as unset, but blanks around a real address are not trimmed away. A denied
  // candidate ends the choice instead of giving way to the next one.
  const std::vector<Case> cases = {
      {"base URL wins, trailing slashes removed",
       {{"DRAVON_CLI_UPDATE_BASE_URL", "https://a.example.com//"},
        {"DRAVON_APP_URL", "https://b.example.com"}},
       std::nullopt,
       "https://a.example.com"},
      {"blank base URL is skipped",
       {{"DRAVON_CLI_UPDATE_BASE_URL", " \t"}, {"DRAVON_APP_URL", "https://b.example.com"}},
       std::nullopt,
       "https://b.example.com"},
      {"leading space is kept and denied",
       {{"DRAVON_CLI_UPDATE_BASE_URL", " https://a.example.com"}},
       std::nullopt,
       "CLI_UPDATE_SOURCE_DENIED"},
      {"configured device before the endpoint",
       {{"DRAVON_ENDPOINT", "https://c.example.com"}},
       "https://d.example.com",
       "https://d.example.com"},
      {"empty configured address is denied, endpoint not consulted",
       {{"DRAVON_ENDPOINT", "https://c.example.com"}},
       "",
       "CLI_UPDATE_SOURCE_DENIED"},
      {"endpoint last",
       {{"DRAVON_ENDPOINT", "https://c.example.com"}},
       std::nullopt,
       "https://c.example.com"},
      {"path after the host",
       {{"DRAVON_APP_URL", "https://a.example.com/x"}},
       std::nullopt,
       "CLI_UPDATE_SOURCE_DENIED"},
      {"plain http off this machine",
       {{"DRAVON_APP_URL", "http://updates.example.com"}},
       std::nullopt,
       "CLI_UPDATE_SOURCE_DENIED"},
      {"plain http to loopback",
       {{"DRAVON_APP_URL", "http://127.0.0.1:8080"}},
       std::nullopt,
       "http://127.0.0.1:8080"},
      {"plain http to localhost",
       {{"DRAVON_APP_URL", "http://localhost"}},
       std::nullopt,
       "http://localhost"},
      {"nothing", {}, std::nullopt, "CLI_UPDATE_SOURCE_REQUIRED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment outlives an iteration and may also come from the caller's shell, so the
    // three variables are cleared before the case sets its own.
    for (const char* name : {"DRAVON_CLI_UPDATE_BASE_URL", "DRAVON_APP_URL", "DRAVON_ENDPOINT"}) {
      ::unsetenv(name);
    }
    for (const auto& [name, value] : c.variables) ::setenv(name, value, 1);
    const ConfiguredAppUrl configured = [&] {
      return std::expected<std::optional<std::string>, cli::CliError>(c.configured);
    };
    const auto source = release_source(configured);
    // Folds both outcomes into one string, which lets `expected` hold either a source or an error
    // code.
    EXPECT_EQ(source ? *source : source.error().code, c.expected);
  }
}

TEST(ReleaseSource, ARefusedDeviceConfigurationStopsTheChoice) {
  ::unsetenv("DRAVON_CLI_UPDATE_BASE_URL");
  ::unsetenv("DRAVON_APP_URL");
  ::setenv("DRAVON_ENDPOINT", "https://c.example.com", 1);
  const cli::CliError refused =
      cli::CliError::validation("CLI_DEVICE_CONFIG_INVALID", "拒绝读取设备配置 /x/device.json");
  const ConfiguredAppUrl configured = [&] {
    return std::expected<std::optional<std::string>, cli::CliError>(std::unexpected(refused));
  };
  // The endpoint is set and usable, so getting the device's error back, equal as a whole, proves
  // that a refused configuration does not fall through to it.
  EXPECT_EQ(release_source(configured).error(), refused);
  ::setenv("DRAVON_APP_URL", "https://b.example.com", 1);  // not asked when a variable names one
  EXPECT_EQ(release_source(configured).value(), "https://b.example.com");
  ::unsetenv("DRAVON_APP_URL");
  ::unsetenv("DRAVON_ENDPOINT");
}

TEST(Versions, OrderFollowsSemanticVersioning) {
  // Numeric identifiers rank below alphabetic ones (1 before a) and compare as numbers: beta.2
  // comes before beta.11, though as text it would come after. A pre-release ranks below its
  // release, and 1.10.0 above 1.2.4.
  const std::vector<std::string> ascending = {
      "1.2.3-1",    "1.2.3-a",      "1.2.3-alpha.1", "1.2.3-alpha.beta",
      "1.2.3-beta", "1.2.3-beta.2", "1.2.3-beta.11", "1.2.3-rc.1",
      "1.2.3",      "1.2.4",        "1.10.0",        "2.0.0"};
  // A version whose identifiers are a prefix of another's is the lower one.
  ASSERT_EQ(compare_versions("1.2.3-alpha", "1.2.3-alpha.1").value(), std::strong_ordering::less);
  // Neighbours are compared in both directions, so an answer that ignores the order of the
  // arguments fails. With 12 entries, i runs from 0 to 10.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
    EXPECT_EQ(compare_versions(ascending[i], ascending[i + 1]).value(), std::strong_ordering::less);
    EXPECT_EQ(compare_versions(ascending[i + 1], ascending[i]).value(),
              std::strong_ordering::greater);
    EXPECT_EQ(compare_versions(ascending[i], ascending[i]).value(), std::strong_ordering::equal);
  }
}

TEST(Versions, InvalidTextsAreRefused) {
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold, so it must be
  // refused rather than wrap to 0.
  for (const char* text :
       {"1.2", "1.2.3.4", "01.2.3", "1.2.3+build", "1.2.3-", "1.2.3-a..b", "1.2.3-01", "v1.2.3", "",
        "1.2.x", "1.2.3-a_b", "18446744073709551616.0.0"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_version(text).has_value());
  }
  // The accepted counterpart: 2^64 - 1 still fits, a lone 0 is no leading zero, and a hyphen may
  // stand inside an identifier.
  EXPECT_TRUE(parse_version("18446744073709551615.0.0-0.x-y").has_value());
  // The arguments have roles: the source's version first, this machine's second. One is valid in
  // each call, so the message shows which side was blamed.
  const auto latest = compare_versions("v1", "0.2.38");
  EXPECT_EQ(latest.error().message, "发布源版本号无效");
  const auto current = compare_versions("0.2.38", "1.0");
  EXPECT_EQ(current.error().message, "本机版本号无效");
}

}  // namespace
}  // namespace dravon::update
