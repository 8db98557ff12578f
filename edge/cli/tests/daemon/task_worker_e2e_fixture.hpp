/*
 * Builds the two sides of a conversation with a real worker process: the platform's signed lease
 * answers and the scripted output of a fake `claude`, plus a fixture that runs the worker between
 * them. A test installs an agent script, writes device.json, queues platform answers and then
 * starts the worker. From there it watches only what the worker leaves outside itself: requests at
 * the fake platform, the health record and daemon.log. Both files are polled, since the worker
 * writes them in its own time. Stopping the worker reaps it and collects its piped output. The
 * tenant, runner and secret constants tie the sides together, as device.json and the manifests are
 * built from the same values.
 */
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_process.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "daemon/execution_health.hpp"
#include "daemon_fixture.hpp"
#include "lease/attempt_manifest.hpp"
#include "testing/fake_agent.hpp"
#include "testing/fake_platform.hpp"
#include "testing/process_checks.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::self_host {

inline constexpr std::string_view kTenantId = "0190a5b0-0000-7000-8000-000000000001";
inline constexpr std::string_view kRunnerId = "0190a5b0-0000-7000-8000-000000000003";
// Signs the manifests in claim answers and is also the runnerSecret in device.json, so the worker
// can check the signature with the secret it holds.
inline constexpr std::string_view kSecret = test::kRunnerSecret;

inline std::uint64_t wall_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A version 3 attempt manifest for the attempt and fence, valid for an hour and signed with
// `key` (the credential the worker claims with), without a repository to check out.
inline std::string signed_manifest(std::string_view key, std::string_view attempt_id,
                                   std::uint64_t fencing_token) {
  const std::uint64_t now = wall_seconds();
  // The times hang on one reading of the clock: with now = 1000 the deadline and the freeze expiry
  // are both 4600 and the freeze was issued at 990, already in the past when the worker reads it.
  const std::string text =
      "version=3\ntenant_id=" + std::string(kTenantId) +
      "\nrun_id=run-1\nattempt_id=" + std::string(attempt_id) +
      "\nfencing_token=" + std::to_string(fencing_token) +
      "\ndeadline_at_epoch_seconds=" + std::to_string(now + 3600) +
      "\npolicy_version=2"
      "\ngranted_capabilities=filesystem.read,filesystem.write,network.call,tool.execute"
      "\nrepository=\nrelative_path=repo/app\nnetwork_hosts="
      "\ntraceparent=00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\ntracestate="
      "\nfreeze_tenant_id=" +
      std::string(kTenantId) +
      "\nfreeze_workspace_id=ws-1\nfreeze_version=1\nfreeze_frozen=false\nfreeze_incident="
      "\nfreeze_issued_at=" +
      std::to_string(now - 10) + "\nfreeze_expires_at=" + std::to_string(now + 3600) +
      "\nfreeze_signature=sig\n";
  // The bytes to sign come from the manifest parser itself, so the text is first parsed with a
  // placeholder signature of 00. The real one is the HMAC over the parsed signed_text(), in hex,
  // and replaces the placeholder on the same text. A field the parser rejects fails the test here
  // and leaves 00 in place.
  const auto parsed = lease::SignedAttemptManifest::parse_wire(text + "--signature=00\n");
  EXPECT_TRUE(parsed.has_value());
  const std::string signature =
      parsed ? hex::encode(lease::hmac_sha256(key, parsed->signed_text())) : "00";
  return text + "--signature=" + signature + "\n";
}

// The platform's answer granting Claude Code the attempt's lease under the fence, its manifest
// signed with the runner's secret.
inline std::string claude_lease_answer(std::string_view attempt_id, std::uint64_t fencing_token) {
  // The attempt and fence stand both in the answer and inside the signed manifest; one pair of
  // arguments fills both, so they cannot disagree.
  return nlohmann::json{{"attemptId", attempt_id},
                        {"fencingToken", fencing_token},
                        {"signedManifest", signed_manifest(kSecret, attempt_id, fencing_token)},
                        {"provider", "CLAUDE_CODE"},
                        {"taskBrief", "看一下仓库里有什么。"},
                        {"oneTimeSecretEnvelope", "dvtt_" + std::string(64, 'a')},
                        {"workspaceId", "0190a5b0-0000-7000-8000-000000000002"},
                        {"agentInstructions", "只读，不要改文件。"}}
      .dump();
}

// One streamed piece of Claude Code's text in `session`, as the line it prints.
inline std::string claude_text_line(std::string_view session, std::string_view text) {
  // dump() escapes line breaks inside the text, so a piece with several lines still prints as one
  // line of JSON, and the newline added at the end is the only real one.
  return nlohmann::json{{"type", "stream_event"},
                        {"session_id", session},
                        {"event",
                         {{"type", "content_block_delta"},
                          {"index", 0},
                          {"delta", {{"type", "text_delta"}, {"text", text}}}}}}
             .dump() +
         "\n";
}

// The fake `claude` that answers its version probe, reads its prompt, starts its session
// `session` and then takes `steps`.
inline std::string claude_session_scenario(std::string_view session,
                                           const std::vector<nlohmann::json>& steps) {
  const nlohmann::json init{
      {"type", "system"}, {"subtype", "init"}, {"session_id", session}, {"model", "claude-x"}};
  // Reading the prompt comes before the init line, and the caller's steps follow both, so a caller
  // supplies only what happens once the session exists.
  nlohmann::json all =
      nlohmann::json::array({{{"log_stdin", true}}, {{"stdout", init.dump() + "\n"}}});
  for (const nlohmann::json& step : steps) all.push_back(step);
  // A call with `--version` takes the entry under "runs"; a call with other arguments falls to the
  // top-level "steps".
  return nlohmann::json{
      {"runs",
       nlohmann::json::array(
           {{{"args", nlohmann::json::array({"--version"})},
             {"steps", nlohmann::json::array({{{"stdout", "2.1.346 (Claude Code)\n"}}})}}})},
      {"steps", all}}
      .dump();
}

// A Claude Code turn in `session` that ends at once with its final answer.
inline std::string answering_claude(std::string_view session) {
  // What lies between the marker and the DRAVON_RESULT line is the part the worker logs as the
  // outcome; the sentence before the marker is not in it.
  const std::string answer =
      "读完了。\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n日志念完了。\nDRAVON_RESULT: SUCCEEDED";
  const nlohmann::json result{
      {"type", "result"},      {"subtype", "success"},
      {"is_error", false},     {"result", answer},
      {"session_id", session}, {"usage", {{"input_tokens", 11}, {"output_tokens", 7}}}};
  return claude_session_scenario(session, {{{"stdout", claude_text_line(session, answer)}},
                                           {{"stdout", result.dump() + "\n"}}});
}

// The built worker run as a child with a test HOME and configuration directory, fake agents
// first on PATH, a plain shell and no proxies, against a fake platform.
class WorkerE2e : public test::DaemonCommandTest {
 protected:
  void SetUp() override {
    DaemonCommandTest::SetUp();
    path_ = agents_.root().string() + ":/usr/bin:/bin";
  }

  void write_device() const {
    const nlohmann::ordered_json device{
        {"serverUrl", platform_.base_url()},
        {"appUrl", platform_.base_url()},
        {"tenantId", kTenantId},
        {"workspaceId", "0190a5b0-0000-7000-8000-000000000002"},
        {"runnerId", kRunnerId},
        {"runnerSecret", kSecret},
        {"deviceFingerprint", "dravon-device-v2-0190a5b000007000800000000000000a"},
        {"devicePublicKey",
         "dravon-device-public-v1:dravon-device-v2-0190a5b000007000800000000000000a"},
        {"desktopManaged", false}};
    write(config_ / "device.json", device.dump(2));
  }

  // Tests compare some of these with what the worker sends: TZ returns as the heartbeat's
  // timezone, and the limit of 3 as its totalSlots and the claim's maxConcurrent.
  std::vector<std::string> environment() const override {
    auto env = DaemonCommandTest::environment();
    env.push_back("SHELL=/bin/sh");
    env.push_back("TZ=Asia/Shanghai");
    env.push_back("DRAVON_RUNNER_MAX_CONCURRENT=3");
    env.push_back("DRAVON_RUNNER_WORKSPACES=" + (root_ / "workspaces").string());
    return env;
  }

  // The worker, left running; `program` runs it when given (with the worker's path among `args`).
  ChildProcess start(std::vector<std::string> args = {"daemon", "foreground"},
                     std::optional<std::string> program = std::nullopt) const {
    ChildCommand command;
    command.program = program ? *program : dravon::testing::dravon_program_path();
    command.arguments = std::move(args);
    command.environment = environment();
    // Nothing reads these pipes until stop(), so a worker that prints more than a pipe holds would
    // block; a test expecting much output should send it to a file.
    command.stdout_mode = Stdio::kPipe;
    command.stderr_mode = Stdio::kPipe;
    auto child = ChildProcess::spawn(command);
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  }

  // Sends the signal and waits for the worker to end; its output afterwards.
  testing::ProcessResult stop(ChildProcess& worker, int signal_number) const {
    testing::ProcessResult result;
    // A child that has ended but was not yet waited for keeps its pid, so a worker that a test has
    // already killed can still be passed here to be reaped.
    EXPECT_TRUE(signal_process(worker.pid(), signal_number).has_value());
    UniqueFd out = worker.take_stdout();
    UniqueFd err = worker.take_stderr();
    std::optional<int> status;
    const bool ended = testing::eventually([&] {
      auto waited = worker.try_wait();
      // The outer check is for a failed wait, the inner for a worker still running; either way the
      // next poll tries again.
      if (waited && *waited) status = **waited;
      return status.has_value();
    });
    EXPECT_TRUE(ended);
    // Reading on would wait for the end of a pipe that the living worker still holds open.
    if (!ended) return result;
    // An exit with 2 gives exit_code 2 and term_signal 0; death by SIGKILL gives -1 and 9.
    result.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    result.term_signal = WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
    result.stdout_text = read_to_end(out.get()).value_or("");
    result.stderr_text = read_to_end(err.get()).value_or("");
    return result;
  }

  std::optional<DaemonExecutionHealth> read_health() const {
    return decode_execution_health(read(config_ / "daemon.execution-health.json"));
  }

  // Each poll decodes the file afresh, and a record that cannot be decoded counts as the condition
  // not yet met.
  bool await_health(const std::function<bool(const DaemonExecutionHealth&)>& condition,
                    std::chrono::milliseconds limit = testing::kPatience) const {
    return testing::eventually(
        [&] {
          const auto health = read_health();
          return health && condition(*health);
        },
        limit);
  }

  struct LogEntry {
    std::string level;
    std::string message;
  };

  // The lines of daemon.log in order.
  std::vector<LogEntry> log_entries() const {
    std::vector<LogEntry> entries;
    std::string text = read(config_ / "daemon.log");
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      // Without a last newline `end` is npos and substr stops at the end of the text. A line
      // caught half written parses to a discarded value instead of throwing, and is skipped.
      const auto line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
      if (line.is_object()) entries.push_back({line.value("level", ""), line.value("message", "")});
      // npos + 1 wraps to 0, which would start the log over for ever.
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return entries;
  }

  // The messages of daemon.log in order.
  std::vector<std::string> log_messages() const {
    std::vector<std::string> messages;
    for (LogEntry& entry : log_entries()) messages.push_back(std::move(entry.message));
    return messages;
  }

  // GoogleTest makes a new fixture for each test, so installed agents, queued answers and recorded
  // requests do not carry over.
  testing::FakeAgentDir agents_;
  testing::FakePlatform platform_;
};

}  // namespace dravon::self_host
