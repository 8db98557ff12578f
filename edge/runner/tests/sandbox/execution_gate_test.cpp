/*
 * Exercises the gate that decides whether an attempt may start, given its manifest, the path of
 * its executable and the current time. Most tests are tables: each row changes one valid manifest,
 * sends it through a new gate at the fixed time kNow and names the expected error, or none. Rows
 * sit on both sides of a limit where there is one, and rows that could break two rules first
 * remove the other cause. The last test keeps the manifest and varies the path instead.
 */
#include "sandbox/execution_gate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "sandbox/fixture.hpp"
#include "testing/expected_matchers.hpp"

namespace dravon::sandbox {
namespace {

using dravon::testing::HasError;

namespace fs = std::filesystem;
using fixture::kNow;
using Change = std::function<void(lease::SignedAttemptManifest&)>;

// Gives each test its own directory with one trusted root, bin, and the helpers that run a changed
// manifest through the gate.
class ExecutionGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolving the temporary directory first keeps symbolic links out of the root that the gate
    // is given, even where the system's temporary path is itself a link.
    bin_ = fs::canonical(temp_.path()) / "bin";
    // Creates bin along with nested. No dv-agent file is written, so the gate has to judge the
    // path by its directory and name.
    fs::create_directories(bin_ / "nested");
  }

  // Applies the change to a fresh manifest and asks a gate that trusts only bin_. An empty
  // executable means bin/dv-agent, so an empty path itself cannot be tested through this helper.
  [[nodiscard]] std::expected<void, SandboxError> authorize(const Change& change,
                                                            std::string executable = {}) const {
    auto manifest = fixture::manifest();
    // Calling an empty std::function would throw, and the executable table passes one to keep the
    // manifest as it is.
    if (change) change(manifest);
    if (executable.empty()) executable = (bin_ / "dv-agent").string();
    return ProductionSandboxExecutionGate({bin_}).authorize_manifest(manifest, executable, kNow);
  }

  struct Case {
    const char* name;
    Change change;
    std::optional<SandboxError> expected;  // none: authorised
  };
  void run_table(const std::vector<Case>& cases) const {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto result = authorize(c.change);
      if (c.expected) {
        // Reading error() from a result that holds a value is undefined, so this must be an
        // ASSERT. It leaves run_table, and the remaining rows are not run.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), *c.expected);
      } else {
        // The message is evaluated only when the expectation fails, which is when error() exists.
        EXPECT_TRUE(result) << sandbox_error_name(result.error());
      }
    }
  }

  fixture::TempDir temp_;
  fs::path bin_;
};

// The issue time may lie up to 30 seconds ahead of the clock, 30 included, while the expiry must
// be strictly later than now.
TEST_F(ExecutionGateTest, IncidentFreezeWindow) {
  using E = SandboxError;
  run_table({
      {"issued now", [](auto& m) { m.freeze->issued_at = kNow; }, std::nullopt},
      {"issued 30 s ahead", [](auto& m) { m.freeze->issued_at = kNow + 30; }, std::nullopt},
      {"issued 31 s ahead", [](auto& m) { m.freeze->issued_at = kNow + 31; },
       E::kIncidentFreezeDenied},
      {"expires now", [](auto& m) { m.freeze->expires_at = kNow; }, E::kIncidentFreezeDenied},
      {"expires before it was issued",
       [](auto& m) {
         // Each time is acceptable alone: 20 seconds ahead is within the allowance and the expiry
         // is still to come. Only their order can cause the refusal.
         m.freeze->issued_at = kNow + 20;
         m.freeze->expires_at = kNow + 10;
       },
       E::kIncidentFreezeDenied},
      {"frozen", [](auto& m) { m.freeze->frozen = true; }, E::kIncidentFreezeDenied},
      {"missing", [](auto& m) { m.freeze.reset(); }, E::kIncidentFreezeDenied},
      {"foreign tenant", [](auto& m) { m.freeze->tenant_id = "tenant-2"; },
       E::kIncidentFreezeDenied},
      {"no workspace", [](auto& m) { m.freeze->workspace_id.clear(); }, E::kIncidentFreezeDenied},
  });
}

// Adding the 30 seconds to max - 10 would wrap round to 19, and an issue time of max - 1 would
// then look far too late. The sum has to stop at the maximum.
TEST_F(ExecutionGateTest, IssuedAtSaturatesNearTheEndOfTime) {
  auto manifest = fixture::manifest();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  manifest.freeze->issued_at = max - 1;
  manifest.freeze->expires_at = max;
  // The fixture's deadline is an hour after kNow, long past at this clock value, and would refuse
  // the manifest first.
  manifest.deadline_at_epoch_seconds.reset();
  // Calls the gate directly because authorize always uses kNow.
  const auto result = ProductionSandboxExecutionGate({bin_}).authorize_manifest(
      manifest, (bin_ / "a").string(), max - 10);
  ASSERT_TRUE(result) << sandbox_error_name(result.error());
}

// A deadline must be strictly ahead, but it may be absent, and so may the repository. Hosts are
// limited to 253 bytes.
TEST_F(ExecutionGateTest, DeadlineRepositoryAndHosts) {
  using E = SandboxError;
  run_table({
      {"deadline one second ahead", [](auto& m) { m.deadline_at_epoch_seconds = kNow + 1; },
       std::nullopt},
      {"deadline now", [](auto& m) { m.deadline_at_epoch_seconds = kNow; }, E::kDeadlineDenied},
      {"no deadline", [](auto& m) { m.deadline_at_epoch_seconds.reset(); }, std::nullopt},
      {"empty repository", [](auto& m) { m.repository.clear(); }, std::nullopt},
      {"user information", [](auto& m) { m.repository = "https://me@git.example.com/r"; },
       E::kRepositoryDenied},
      {"query", [](auto& m) { m.repository = "https://git.example.com/r?x"; },
       E::kRepositoryDenied},
      {"fragment", [](auto& m) { m.repository = "https://git.example.com/r#x"; },
       E::kRepositoryDenied},
      {"plain http", [](auto& m) { m.repository = "http://git.example.com/r"; },
       E::kRepositoryDenied},
      {"upper-case host", [](auto& m) { m.network_hosts = {"API.example.com"}; },
       E::kNetworkDenied},
      {"host starting with a dot", [](auto& m) { m.network_hosts = {".example.com"}; },
       E::kNetworkDenied},
      {"empty host between commas",
       [](auto& m) {
         m.network_hosts = {"a.example", ""};
       },
       E::kNetworkDenied},
      {"host of 254 bytes", [](auto& m) { m.network_hosts = {std::string(254, 'a')}; },
       E::kNetworkDenied},
      {"host of 253 bytes", [](auto& m) { m.network_hosts = {std::string(253, 'a')}; },
       std::nullopt},
  });
}

TEST_F(ExecutionGateTest, Capabilities) {
  using E = SandboxError;
  // Replaces the granted capabilities and keeps the fixture's repository and host, so the needs of
  // both still apply. The list is captured by copy because the returned change outlives this call.
  const auto only = [](std::vector<std::string> caps) {
    return [caps](lease::SignedAttemptManifest& m) { m.granted_capabilities = caps; };
  };
  // Also removes the repository, the development input and the hosts, which leaves tool.execute as
  // the one capability still needed.
  const auto bare = [](std::vector<std::string> caps) {
    return [caps](lease::SignedAttemptManifest& m) {
      m.repository.clear();
      m.development_input_digest.reset();
      m.network_hosts.clear();
      m.granted_capabilities = caps;
    };
  };
  // A missing network.call is reported as kNetworkDenied, the other gaps as kCapabilityDenied.
  run_table({
      {"no repository needs only tool.execute", bare({"tool.execute"}), std::nullopt},
      {"no repository without tool.execute", bare({"filesystem.read"}), E::kCapabilityDenied},
      {"repository without filesystem.write",
       [](auto& m) {
         // With the hosts gone, the absent network.call cannot be the reason, which leaves
         // filesystem.write.
         m.network_hosts.clear();
         m.granted_capabilities = {"filesystem.read", "tool.execute"};
       },
       E::kCapabilityDenied},
      {"development input needs file access",
       [&](auto& m) {
         // Must run before the digest is set, since bare clears it.
         bare({"tool.execute"})(m);
         m.development_input_digest = std::string(64, 'd');
       },
       E::kCapabilityDenied},
      {"no policy version", [](auto& m) { m.policy_version.reset(); }, E::kCapabilityDenied},
      {"hosts without network.call", only({"filesystem.read", "filesystem.write", "tool.execute"}),
       E::kNetworkDenied},
  });
}

TEST_F(ExecutionGateTest, ExecutableMustSitDirectlyInATrustedRoot) {
  // The link lies next to the root and leads to it, so the row using it passes only if the gate
  // resolves the directory before comparing.
  fs::create_directory_symlink(bin_, bin_.parent_path() / "bin-link");
  struct ExecutableCase {
    const char* name;
    std::string executable;
    bool authorised;
  };
  // The nested directory exists, so its row is refused for its place and not for being absent. The
  // dot-dot row climbs from nested past bin to the temporary directory, which exists but is not
  // trusted.
  const ExecutableCase cases[] = {
      {"directly in the root", (bin_ / "dv-agent").string(), true},
      {"through a link to the root", (bin_.parent_path() / "bin-link" / "dv-agent").string(), true},
      {"name of 256 bytes", (bin_ / std::string(256, 'a')).string(), true},
      {"name of 257 bytes", (bin_ / std::string(257, 'a')).string(), false},
      {"in a subdirectory of the root", (bin_ / "nested" / "dv-agent").string(), false},
      {"no directory part", "dv-agent", false},
      {"empty directory part", "/dv-agent", false},
      {"empty name", bin_.string() + "/", false},
      {"directory that does not exist", (bin_ / "missing" / "dv-agent").string(), false},
      {"directory escaping by dot-dot", (bin_ / "nested" / ".." / ".." / "dv-agent").string(),
       false},
  };
  for (const ExecutableCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = authorize({}, c.executable);
    if (c.authorised) {
      EXPECT_TRUE(result) << sandbox_error_name(result.error());
    } else {
      ASSERT_THAT(result, HasError(SandboxError::kCapabilityDenied));
    }
  }
}

}  // namespace
}  // namespace dravon::sandbox
