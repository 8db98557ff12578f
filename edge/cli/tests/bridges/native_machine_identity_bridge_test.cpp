/*
 * Checks the machine identity bridge in two ways. The E2e tests start the built program, whose
 * component refuses each well-formed request, so they cover parsing, the order of checks, the size
 * limit and exit codes. The others call run_stdio in this process with a FakeComponent that
 * succeeds, because answers, their size limit and write failures can only be reached that way.
 * Requests for both come from the same JSON builders at the top.
 */
#include "bridges/native_machine_identity_bridge.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/fd_io.hpp"
#include "base/unique_fd.hpp"
#include "bridges/bridge_process.hpp"
#include "testing/process_harness.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::native_machine_identity_bridge {
namespace {

constexpr const char* kMode = "__dravon_runtime_machine_identity";

// Has to stay above the requests built from it: namespace-scope strings in one source file are
// initialised in order of definition.
const std::string kMacTrust =
    R"({"kind":"MACOS_TEAM_ID","teamIdentifier":"","parentApplicationIdentifier":""})";
const std::string kWindowsTrust =
    R"({"kind":"WINDOWS_PUBLISHER_SHA256","publisherCertificateSha256":"ab","parentExecutableName":"app.exe"})";

// trust and version are inserted as raw JSON, so a case can pass 1.0, a quoted "1" or a trust of
// the wrong type. platform is placed between quotes without escaping, which lets a broken byte
// through. operation comes last here but first in kLoadOrCreate and in the middle of kSign, so the
// requests also show that member order is free.
std::string probe_request(const std::string& platform = "macos",
                          const std::string& trust = kMacTrust, const std::string& version = "1") {
  return R"({"schemaVersion":)" + version + R"(,"platform":")" + platform + R"(","callerTrust":)" +
         trust + R"(,"operation":"probe"})";
}

const std::string kLoadOrCreate =
    R"({"operation":"loadOrCreate","schemaVersion":1,"platform":"macos","callerTrust":)" +
    kMacTrust + R"(,"machineInstallationId":"m","scopeKey":"s"})";
const std::string kSign =
    R"({"schemaVersion":1,"platform":"macos","operation":"sign","callerTrust":)" + kMacTrust +
    R"(,"machineInstallationId":"m","scopeKey":"s","keyReference":"k","payload":"p"})";

testing::ProcessResult run_mode(const std::string& input) {
  testing::ProcessRequest request;
  request.executable = dravon::testing::dravon_program_path();
  request.args = {kMode};
  request.stdin_text = input;
  return testing::run_process(request);
}

TEST(MachineIdentityBridgeE2e, AnswersEachInputWithItsCodeAndExitCode) {
  struct Case {
    const char* name;
    std::string input;
    const char* code;
    int exit;
  };
  // The cases keep only c_str() pointers, so these strings must outlive the table.
  const std::string invalid = "NATIVE_MACHINE_IDENTITY_REQUEST_INVALID";
  const std::string unconfigured = "NATIVE_MACHINE_IDENTITY_RELEASE_TRUST_UNCONFIGURED";
  const std::string caller = "NATIVE_MACHINE_IDENTITY_CALLER_TRUST_INVALID";
  const std::string probe = probe_request();
  const std::string probe_first =
      R"({"operation":"probe","schemaVersion":1,"platform":"macos","callerTrust":)" + kMacTrust +
      "}";
  // Exit 1 means the request was understood but release trust is not configured; exit 2 means that
  // it was refused. Version 2 with a mismatched trust has two faults, and its code shows that the
  // version is checked first. A trailing newline is allowed, a second object is not. Cutting the
  // last character with substr removes the closing brace so that a member can be appended.
  // Repeated members are refused whether their values differ, as for scopeKey, or agree, as for
  // operation.
  const Case cases[] = {
      {"empty", "", invalid.c_str(), 2},
      {"probe, operation last", probe, unconfigured.c_str(), 1},
      {"probe, operation first", probe_first, unconfigured.c_str(), 1},
      {"loadOrCreate", kLoadOrCreate, unconfigured.c_str(), 1},
      {"sign", kSign, unconfigured.c_str(), 1},
      {"trailing newline", probe + "\n", unconfigured.c_str(), 1},
      {"second object", probe + "\n{}", invalid.c_str(), 2},
      {"windows with the mac form", probe_request("windows"), caller.c_str(), 2},
      {"windows with its own form", probe_request("windows", kWindowsTrust), unconfigured.c_str(),
       1},
      {"macos with the windows form", probe_request("macos", kWindowsTrust), caller.c_str(), 2},
      {"platform in other case", probe_request("MacOS"), caller.c_str(), 2},
      {"other platform", probe_request("linux"), caller.c_str(), 2},
      {"version 2 before the trust", probe_request("windows", kMacTrust, "2"), invalid.c_str(), 2},
      {"version 256", probe_request("macos", kMacTrust, "256"), invalid.c_str(), 2},
      {"version -1", probe_request("macos", kMacTrust, "-1"), invalid.c_str(), 2},
      {"version 1.0", probe_request("macos", kMacTrust, "1.0"), invalid.c_str(), 2},
      {"version text", probe_request("macos", kMacTrust, "\"1\""), invalid.c_str(), 2},
      {"probe with payload", probe.substr(0, probe.size() - 1) + R"(,"payload":"p"})",
       invalid.c_str(), 2},
      {"sign without payload",
       R"({"schemaVersion":1,"platform":"macos","operation":"sign",)"
       R"("callerTrust":)" +
           kMacTrust + R"(,"machineInstallationId":"m","scopeKey":"s","keyReference":"k"})",
       invalid.c_str(), 2},
      {"trust with extra member",
       probe_request(
           "macos",
           R"({"kind":"MACOS_TEAM_ID","teamIdentifier":"","parentApplicationIdentifier":"","x":""})"),
       invalid.c_str(), 2},
      {"repeated scopeKey",
       kLoadOrCreate.substr(0, kLoadOrCreate.size() - 1) + R"(,"scopeKey":"t"})", invalid.c_str(),
       2},
      {"repeated operation", probe.substr(0, probe.size() - 1) + R"(,"operation":"probe"})",
       invalid.c_str(), 2},
      {"operation capitalised",
       R"({"operation":"Probe","schemaVersion":1,"platform":"macos","callerTrust":)" + kMacTrust +
           "}",
       invalid.c_str(), 2},
      {"operation with underscore",
       R"({"operation":"load_or_create","schemaVersion":1,"platform":"macos","callerTrust":)" +
           kMacTrust + R"(,"machineInstallationId":"m","scopeKey":"s"})",
       invalid.c_str(), 2},
      {"kind in lower case",
       probe_request(
           "macos",
           R"({"kind":"macos_team_id","teamIdentifier":"","parentApplicationIdentifier":""})"),
       invalid.c_str(), 2},
      {"kind as an integer",
       probe_request("macos", R"({"kind":0,"teamIdentifier":"","parentApplicationIdentifier":""})"),
       invalid.c_str(), 2},
      {"trust as a string", probe_request("macos", R"("MACOS_TEAM_ID")"), invalid.c_str(), 2},
      {"array form", R"(["probe",1,"macos",["MACOS_TEAM_ID","",""]])", invalid.c_str(), 2},
      {"not UTF-8", probe_request("mac\xff"), invalid.c_str(), 2},
      {"not JSON", "probe", invalid.c_str(), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ProcessResult result = run_mode(c.input);
    // The code and a line feed are all that stderr may hold, and a refusal puts nothing on stdout.
    EXPECT_EQ(result.stderr_text, std::string(c.code) + "\n");
    EXPECT_EQ(result.exit_code, c.exit);
    EXPECT_EQ(result.stdout_text, "");
  }
}

TEST(MachineIdentityBridgeE2e, BoundsTheRequestAt98304Bytes) {
  std::string padded = probe_request();
  // 98304 is 96 * 1024. Trailing spaces bring the request to the limit without changing its
  // meaning, so only the length is under test.
  padded.resize(98304, ' ');
  const testing::ProcessResult accepted = run_mode(padded);
  EXPECT_EQ(accepted.stderr_text, "NATIVE_MACHINE_IDENTITY_RELEASE_TRUST_UNCONFIGURED\n");
  EXPECT_EQ(accepted.exit_code, 1);

  // One byte more, with the writer's end still open: the bridge does not wait for the end.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  padded.push_back(' ');
  // A default Linux pipe holds 65536 bytes, so writing 98305 here without a thread would block
  // before the child exists to read them.
  std::thread writer([&] { (void)write_all(write_end.get(), padded); });
  // write_end stays open in this process, so the child sees no end of input. A bridge that waited
  // for one would run into the timeout, which timed_out checks below.
  const testing::ProcessResult refused = bridges_test::run_dravon({{kMode}, read_end.get(), false});
  // Returns only once all 98305 bytes are in the pipe, so the child must have taken what the pipe
  // cannot hold.
  writer.join();
  EXPECT_FALSE(refused.timed_out);
  EXPECT_EQ(refused.stderr_text, "NATIVE_MACHINE_IDENTITY_REQUEST_INVALID\n");
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.stdout_text, "");
}

TEST(MachineIdentityBridgeE2e, WrongArgumentCountEndsSilentlyWithExitTwo) {
  testing::ProcessRequest request;
  request.executable = dravon::testing::dravon_program_path();
  request.args = {kMode, "extra"};
  // The request itself is well formed, so the extra argument alone causes the exit, and no code is
  // printed for it.
  request.stdin_text = probe_request();
  const testing::ProcessResult result = testing::run_process(request);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_EQ(result.stdout_text, "");
}

// A component that succeeds, with answers of a chosen size, and records what it was given.
class FakeComponent final : public mi::KeyOperations {
 public:
  // Sets the length of the answer, for the test of the size limit.
  std::size_t signature_size = 8;
  // Grows with each call on the same object; a test that compares it needs a fresh component.
  std::string calls;

  mi::Outcome<mi::Capability> probe(std::string_view platform,
                                    const mi::CallerTrust& /*trust*/) override {
    calls += "probe " + std::string(platform) + ";";
    return mi::Capability{1, "macos", "keychain", true, true, false};
  }
  mi::Outcome<mi::MachineKeyDescriptor> load_or_create(std::string_view platform,
                                                       const mi::CallerTrust& /*trust*/,
                                                       std::string_view installation,
                                                       std::string_view scope) override {
    calls += "load " + std::string(platform) + " " + std::string(installation) + " " +
             std::string(scope) + ";";
    // The scope is handed back from the request, so scopeKey in the answer shows that the value
    // went through the bridge.
    return mi::MachineKeyDescriptor{1, "keychain", std::string(scope), "ref", "pub", "P-256"};
  }
  mi::Outcome<std::string> sign(std::string_view /*platform*/, const mi::CallerTrust& trust,
                                std::string_view installation, std::string_view scope,
                                std::string_view reference, std::string_view payload) override {
    // Logs "?" when the trust did not arrive as the macOS alternative, so the expected call text
    // also checks how callerTrust was parsed.
    const auto* mac = std::get_if<mi::MacosCallerTrust>(&trust);
    calls += "sign " + (mac ? mac->team_identifier : std::string("?")) + " " +
             std::string(installation) + " " + std::string(scope) + " " + std::string(reference) +
             " " + std::string(payload) + ";";
    return std::string(signature_size, 's');
  }
};

struct Piped {
  std::string output;
  std::expected<void, Failure> outcome;
};

// Runs the bridge in this process on pipes; `close_output` closes the reading end of the
// answer pipe first, as a caller that went away.
Piped run_piped(mi::KeyOperations& component, const std::string& input, bool close_output = false) {
  int in[2];
  int out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd in_read(in[0]);
  UniqueFd in_write(in[1]);
  UniqueFd out_read(out[0]);
  UniqueFd out_write(out[1]);
  // Closing the writing end after the request gives run_stdio its end of input.
  std::thread writer([&] {
    (void)write_all(in_write.get(), input);
    in_write.reset();
  });
  // Must happen before the bridge runs, so that its write finds no reader.
  if (close_output) out_read.reset();
  Piped piped{"", run_stdio(component, in_read.get(), out_write.get())};
  writer.join();
  // Until this end is closed, the read loop below would wait forever instead of getting 0. Reading
  // only after the run works because the answers, at most 8193 bytes, fit in the pipe.
  out_write.reset();
  if (out_read) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out_read.get(), buffer, sizeof buffer)) > 0) {
      piped.output.append(buffer, static_cast<std::size_t>(n));
    }
  }
  return piped;
}

TEST(MachineIdentityBridge, WritesEachAnswerInItsDeclaredOrder) {
  struct Case {
    std::string request;
    const char* answer;
    const char* calls;
  };
  // The whole line is compared, so a change in member order, spacing or the final line feed fails.
  // The second column is the answer, the third the arguments that the component must have
  // received.
  const Case cases[] = {
      {probe_request(),
       R"({"schemaVersion":1,"platform":"macos","backend":"keychain","available":true,"persistent":true,"privateKeyExportable":false})",
       "probe macos;"},
      {kLoadOrCreate,
       R"({"schemaVersion":1,"backend":"keychain","scopeKey":"s","keyReference":"ref","publicKey":"pub","keyAlgorithm":"P-256"})",
       "load macos m s;"},
      {kSign, R"({"schemaVersion":1,"signature":"ssssssss"})", "sign  m s k p;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeComponent component;
    const Piped piped = run_piped(component, c.request);
    ASSERT_TRUE(piped.outcome.has_value()) << piped.outcome.error().code;
    EXPECT_EQ(piped.output, std::string(c.answer) + "\n");
    EXPECT_EQ(component.calls, c.calls);
  }
}

TEST(MachineIdentityBridge, AnswersUpTo8192Bytes) {
  // {"schemaVersion":1,"signature":"…"} is 34 bytes around the signature.
  FakeComponent component;
  // 8158 signature bytes and 34 around them make exactly 8192. The output is 8193 because the line
  // feed is not counted against the limit.
  component.signature_size = 8192 - 34;
  const Piped fits = run_piped(component, kSign);
  ASSERT_TRUE(fits.outcome.has_value());
  EXPECT_EQ(fits.output.size(), 8193u);

  // One byte more, 8159 + 34 = 8193, is refused as a whole: nothing is written, not even a
  // shortened answer.
  component.signature_size = 8193 - 34;
  const Piped over = run_piped(component, kSign);
  EXPECT_EQ(over.outcome.error(), (Failure{"NATIVE_MACHINE_IDENTITY_RESPONSE_INVALID", 1}));
  EXPECT_EQ(over.output, "");
}

TEST(MachineIdentityBridge, AFailedWriteIsTheResponseFailure) {
  FakeComponent component;
  // Request and component are both good, so only the write can fail. That has its own code,
  // distinct from the one for an answer that is too long.
  const Piped piped = run_piped(component, probe_request(), true);
  EXPECT_EQ(piped.outcome.error(), (Failure{"NATIVE_MACHINE_IDENTITY_RESPONSE_FAILED", 1}));
}

TEST(MachineIdentityBridge, AnAnswerThatIsNotUtf8CannotBeSerialised) {
  // The overrides are private but still callable, since access is checked against the
  // KeyOperations reference that run_piped takes. A probe request reaches only probe(); the other
  // two are not called.
  class Broken final : public mi::KeyOperations {
    mi::Outcome<mi::Capability> probe(std::string_view, const mi::CallerTrust&) override {
      // The byte FF cannot occur in UTF-8. Coming from the component it is a failed response,
      // while the same byte in a request is an invalid request.
      return mi::Capability{1, "mac\xff", "b", true, true, false};
    }
    mi::Outcome<mi::MachineKeyDescriptor> load_or_create(std::string_view, const mi::CallerTrust&,
                                                         std::string_view,
                                                         std::string_view) override {
      return std::unexpected("X");
    }
    mi::Outcome<std::string> sign(std::string_view, const mi::CallerTrust&, std::string_view,
                                  std::string_view, std::string_view, std::string_view) override {
      return std::unexpected("X");
    }
  } component;
  const Piped piped = run_piped(component, probe_request());
  EXPECT_EQ(piped.outcome.error(), (Failure{"NATIVE_MACHINE_IDENTITY_RESPONSE_FAILED", 1}));
  EXPECT_EQ(piped.output, "");
}

TEST(MachineIdentityBridgeE2e, ClosedStandardOutputGivesTheComponentsCodeFirst) {
  // The stub refuses before any answer exists, so a closed stdout changes nothing.
  const std::string request = probe_request();
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_fds[0]);
  {
    // The block closes the writing end, so the child gets the end of input after the request. The
    // short request fits in the pipe, so no writer thread is needed here.
    UniqueFd write_end(pipe_fds[1]);
    ASSERT_TRUE(write_all(write_end.get(), request).has_value());
  }
  // The last member starts the child with descriptor 1 closed.
  const testing::ProcessResult result = bridges_test::run_dravon({{kMode}, read_end.get(), true});
  EXPECT_EQ(result.stderr_text, "NATIVE_MACHINE_IDENTITY_RELEASE_TRUST_UNCONFIGURED\n");
  EXPECT_EQ(result.exit_code, 1);
}

}  // namespace
}  // namespace dravon::native_machine_identity_bridge
