/*
 * Checks two parts of the machine identity code from the outside. The first test expects probe,
 * load_or_create and sign to refuse with the same error code for each pairing of platform and
 * trust. The others give verify_runtime_handoff_peer real descriptors opened by this process, so
 * no second process is needed, and the successful case expects the platform "linux".
 */
#include "machine_identity/machine_identity.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/unique_fd.hpp"

namespace dravon_native_machine_identity {
namespace {

TEST(MachineIdentityComponent, RefusesEveryOperationWithoutReleaseTrust) {
  struct Case {
    const char* platform;
    CallerTrust trust;
    std::string_view code;
  };
  // The pairing is judged ahead of the missing release trust: "windows" with a Windows trust
  // reports kReleaseTrustUnconfigured, but "windows" with a macOS trust reports
  // kCallerTrustInvalid. "MacOS" is refused too, so the platform name must match in case.
  const Case cases[] = {
      {"macos", MacosCallerTrust{}, codes::kReleaseTrustUnconfigured},
      {"windows", WindowsCallerTrust{"ab", "app.exe"}, codes::kReleaseTrustUnconfigured},
      {"windows", MacosCallerTrust{}, codes::kCallerTrustInvalid},
      {"macos", WindowsCallerTrust{}, codes::kCallerTrustInvalid},
      {"MacOS", MacosCallerTrust{}, codes::kCallerTrustInvalid},
      {"linux", MacosCallerTrust{}, codes::kCallerTrustInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    const auto probed = probe(c.platform, c.trust);
    const auto loaded = load_or_create(c.platform, c.trust, "install", "scope");
    const auto signed_ = sign(c.platform, c.trust, "install", "scope", "key", "payload");
    // These must be ASSERTs: reading error() from an expected that holds a value is undefined, so
    // the test has to stop first.
    ASSERT_FALSE(probed.has_value());
    ASSERT_FALSE(loaded.has_value());
    ASSERT_FALSE(signed_.has_value());
    EXPECT_EQ(probed.error(), c.code);
    EXPECT_EQ(loaded.error(), c.code);
    EXPECT_EQ(signed_.error(), c.code);
  }
}

// A socket pair's peer is this very process, running this very executable.
TEST(RuntimeHandoffPeer, ConfirmsItsOwnProcessAcrossASocketPair) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const dravon::UniqueFd ours(pair[0]);
  const dravon::UniqueFd theirs(pair[1]);
  const auto pid = static_cast<std::uint32_t>(::getpid());

  const auto verified = verify_runtime_handoff_peer(pid, ours.get());
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ(verified->peer_pid, pid);
  EXPECT_EQ(verified->platform, "linux");
  EXPECT_TRUE(verified->same_user);
  EXPECT_TRUE(verified->same_executable);

  // A pid that is well formed but not the peer's gives a mismatch, while 0 below is refused as
  // invalid.
  const auto other = verify_runtime_handoff_peer(pid + 1, ours.get());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), codes::kPeerPidMismatch);

  const auto zero = verify_runtime_handoff_peer(0, ours.get());
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), codes::kPeerPidInvalid);
}

TEST(RuntimeHandoffPeer, RefusesADescriptorThatIsNoSocket) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const dravon::UniqueFd read_end(pipe_fds[0]);
  const dravon::UniqueFd write_end(pipe_fds[1]);
  // The pid is right here, so the refusal comes from the descriptor alone, and it is reported as a
  // pid mismatch.
  const auto verified =
      verify_runtime_handoff_peer(static_cast<std::uint32_t>(::getpid()), read_end.get());
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error(), codes::kPeerPidMismatch);
}

}  // namespace
}  // namespace dravon_native_machine_identity
