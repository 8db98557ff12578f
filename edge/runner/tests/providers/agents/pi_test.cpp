/*
 * Checks how Pi output lines become provider events, how its command line is built and how a run
 * treats its session file. The tables exercise decode on single lines; the fixture tests launch a
 * scripted agent through the adapter, and the last ones replay recorded output. Two things are
 * settled outside decode: the session id is the name of the session file, not the id Pi prints,
 * and the final event depends on how the last answer ended. The resume test relies on both, as it
 * feeds the id from a first run into a second one.
 */
#include "providers/agents/pi.hpp"

#include <gtest/gtest.h>

#include "providers/agents/agent_run.hpp"
#include "providers/agents/decoder_cases.hpp"
#include "testing/agent_fixtures.hpp"

namespace dravon::providers::pi {
namespace {

using namespace adapter::decoder_cases;
using json::Json;

// The first key present decides, whatever it holds: session_id "" or 5 fails the line although
// sessionId has p2, and an empty toolName gives pi-tool although tool_name says bash. The same
// goes for null, so args null prints as null and the input beside it is not looked at. A session
// line must carry an id even though the event it yields is Ignored. Retries count as exhausted
// when success is the boolean false; the string "false" is ignored.
TEST(PiDecode, Lines) {
  // Two limits apply. Tool input and output are cut at 2000 characters and get an ellipsis, so
  // 2001 become 2000 and the mark, while exactly 2000 stay whole. Failure messages are cut at 1024
  // bytes without a mark and without splitting a character: at three bytes each, 341 characters
  // take 1023 bytes and one more would make 1026. The callId line is put in front after the cut,
  // and is left out when there is no id.
  const std::vector<Case> cases{
      {"not JSON", "-", invalid("Pi 事件不是有效 JSON")},
      {"no type", R"({"sessionId":"p"})", invalid("Pi 事件缺少 type")},
      {"type not a string", R"({"type":["session"]})", invalid("Pi 事件缺少 type")},
      // The run's session is the session file the launch reported, never the printed id.
      {"session", R"({"type":"session","session_id":"p1"})", events({Ignored{}})},
      {"the first present key decides", R"({"type":"session","session_id":"","sessionId":"p2"})",
       invalid("Pi 会话事件缺少标识")},
      {"a numeric session id", R"({"type":"session","session_id":5,"sessionId":"p2"})",
       invalid("Pi 会话事件缺少标识")},
      {"session id in its second form", R"({"type":"session","sessionId":"p2"})",
       events({Ignored{}})},
      {"session id as today's agent prints it",
       R"({"type":"session","version":3,"id":"01a26be1-8501-7628-8ba4-fd43888cd99f"})",
       events({Ignored{}})},
      {"session without any id", R"({"type":"session","version":3})",
       invalid("Pi 会话事件缺少标识")},
      {"a failed model call",
       R"({"type":"message_end","message":{"role":"assistant","stopReason":"error","errorMessage":"400 fake failure 400"}})",
       events({TurnEnded{Failed{"pi_error", "400 fake failure 400"}}})},
      {"a failed model call without its text",
       R"({"type":"message_end","message":{"role":"assistant","stopReason":"error"}})",
       events({TurnEnded{Failed{"pi_error", "Pi 执行失败"}}})},
      {"a failed model call with a long text",
       Json{
           {"type", "message_end"},
           {"message",
            {{"role", "assistant"}, {"stopReason", "error"}, {"errorMessage", repeat("错", 2000)}}}}
           .dump(),
       events({TurnEnded{Failed{"pi_error", repeat("错", 341)}}})},
      {"an answer", R"({"type":"message_end","message":{"role":"assistant","stopReason":"stop"}})",
       events({TurnEnded{}})},
      {"the user's message", R"({"type":"message_end","message":{"role":"user"}})",
       events({Ignored{}})},
      {"text delta",
       R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"he"}})",
       events({Output{"he"}})},
      {"empty delta",
       R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":""}})",
       nothing()},
      {"thinking delta",
       R"({"type":"message_update","assistant_message_event":{"type":"thinking_delta","delta":"hm"}})",
       events({Ignored{}})},
      {"delta without a type", R"({"type":"message_update","assistantMessageEvent":{"delta":"x"}})",
       events({Ignored{}})},
      {"a present null message event",
       R"({"type":"message_update","assistantMessageEvent":null,"assistant_message_event":{"type":"text_delta","delta":"x"}})",
       nothing()},
      {"no message event", R"({"type":"message_update"})",
       invalid("Pi 消息更新缺少 assistantMessageEvent")},
      {"tool start",
       R"({"type":"tool_execution_start","toolName":"bash","toolCallId":"c1","args":{"cmd":"ls"}})",
       events({ToolCall{"bash", "callId=c1\n{\"cmd\":\"ls\"}", std::nullopt}})},
      {"an empty toolName decides",
       R"({"type":"tool_execution_start","toolName":"","tool_name":"bash","input":"x"})",
       events({ToolCall{"pi-tool", "x", std::nullopt}})},
      {"a present null args", R"({"type":"tool_execution_start","args":null,"input":"x"})",
       events({ToolCall{"pi-tool", "null", std::nullopt}})},
      {"neither args nor input", R"({"type":"tool_execution_start","tool_call_id":"c2"})",
       events({ToolCall{"pi-tool", "callId=c2\n", std::nullopt}})},
      {"input cut before the call id goes in front",
       Json{{"type", "tool_execution_start"}, {"toolCallId", "c3"}, {"args", repeat("é", 2001)}}
           .dump(),
       events({ToolCall{"pi-tool", "callId=c3\n" + repeat("é", 2000) + "…", std::nullopt}})},
      {"tool end named by its call id",
       R"({"type":"tool_execution_end","toolCallId":"c1","result":{"ok":true}})",
       events({ToolResult{"c1", R"({"ok":true})"}})},
      {"tool end without name", R"({"type":"tool_execution_end","output":"o"})",
       events({ToolResult{"pi-tool", "o"}})},
      {"tool end of 2000 characters",
       Json{{"type", "tool_execution_end"}, {"result", repeat("é", 2000)}}.dump(),
       events({ToolResult{"pi-tool", repeat("é", 2000)}})},
      {"tool end cut", Json{{"type", "tool_execution_end"}, {"result", repeat("x", 2500)}}.dump(),
       events({ToolResult{"pi-tool", repeat("x", 2000) + "…"}})},
      {"retries exhausted", R"({"type":"auto_retry_end","success":false})",
       events({Failed{"pi_retry_exhausted", "Pi 自动重试已耗尽"}})},
      {"retries exhausted with the final error",
       R"({"type":"auto_retry_end","success":false,"finalError":"quota"})",
       events({Failed{"pi_retry_exhausted", "quota"}})},
      {"an empty finalError decides",
       R"({"type":"auto_retry_end","success":false,"finalError":"","final_error":"x"})",
       events({Failed{"pi_retry_exhausted", "Pi 自动重试已耗尽"}})},
      {"retry succeeded", R"({"type":"auto_retry_end","success":true})", events({Ignored{}})},
      {"success not a boolean", R"({"type":"auto_retry_end","success":"false"})",
       events({Ignored{}})},
      {"error", R"({"type":"error","message":"boom"})", events({Failed{"pi_error", "boom"}})},
      {"error of another kind", R"({"type":"error","message":{"code":1}})",
       events({Failed{"pi_error", R"({"code":1})"}})},
      {"error without message", R"({"type":"error"})", events({Failed{"pi_error", "Pi 执行失败"}})},
      {"an error message of 1023 bytes",
       Json{{"type", "error"}, {"message", repeat("中", 341)}}.dump(),
       events({Failed{"pi_error", repeat("中", 341)}})},
      {"an error message over 1024 bytes is cut to them",
       Json{{"type", "error"}, {"message", repeat("中", 2500)}}.dump(),
       events({Failed{"pi_error", repeat("中", 341)}})},
      {"agent start", R"({"type":"agent_start"})", events({Ignored{}})},
      {"other", R"({"type":"turn_start"})", events({Ignored{}})},
  };
  expect_decoded(decode, cases);
}

// A turn's usage is reported even if it is damaged or missing, with zeros in place of bad numbers,
// so a faulty counter does not cost the run its line.
TEST(PiDecode, TurnUsageNeverFails) {
  // A bad value still decides for its field: input -1 counts 0 and the 5 under inputTokens is not
  // tried. An empty model is kept as an empty name, while a model that is not a string is treated
  // as absent.
  const std::vector<Case> cases{
      {"no message", R"({"type":"turn_end"})", events({Usage{}})},
      {"counters",
       R"({"type":"turn_end","message":{"model":"m","usage":{"input":3,"output":4,"cacheRead":5,"cacheWrite":6,"costMicros":7}}})",
       events({Usage{"m", 3, 4, 5, 6, 7}})},
      {"second forms",
       R"({"type":"turn_end","message":{"usage":{"inputTokens":1,"outputTokens":2,"cached_input_tokens":3,"cache_creation_input_tokens":4,"cost_micros":5}}})",
       events({Usage{std::nullopt, 1, 2, 3, 4, 5}})},
      {"a bad first key counts 0",
       R"({"type":"turn_end","message":{"model":"","usage":{"input":-1,"inputTokens":5,"output":"3","cacheReadTokens":1.5,"costMicros":null}}})",
       events({Usage{""}})},
      {"usage that is not an object", R"({"type":"turn_end","message":{"model":1,"usage":[1]}})",
       events({Usage{}})},
  };
  expect_decoded(decode, cases);
}

TEST(PiArguments, TheModelSplitsAtItsFirstSlash) {
  const std::vector<std::string> base{"-p", "--mode", "json"};
  // Each model is paired with the flags expected after the base. A split needs text on both sides
  // of the first slash: a/b/c gives provider a and model b/c, but /x, x/ and / go through whole as
  // the model.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"default", {}},
      {"claude", {"--model", "claude"}},
      {"a/b", {"--provider", "a", "--model", "b"}},
      {"a/b/c", {"--provider", "a", "--model", "b/c"}},
      {"/x", {"--model", "/x"}},
      {"x/", {"--model", "x/"}},
      {"/", {"--model", "/"}},
  };
  for (const auto& [model, tail] : cases) {
    SCOPED_TRACE(model);
    std::vector<std::string> expected = base;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(start(model, "e"), expected);
    // The start arguments are extended in place, so resume is held to the same model flags with
    // the session after them. The direct start call names no session; the adapter's command line
    // below does.
    expected.insert(expected.end(), {"--session", "s1"});
    EXPECT_EQ(resume(model, "s1"), expected);
  }
}

class PiRun : public adapter::agent_run::AgentRunTest {};

TEST_F(PiRun, CommandLinesEndWithTheSessionAndThePrompt) {
  const adapter::SharedProviderAdapter adapter(table_record(ProviderKind::kPi));
  // A start is expected to pass this full path, while a resume passes on the session it was given.
  const std::string file = session_file().string();
  {
    SCOPED_TRACE("start");
    install(ProviderKind::kPi, Json::parse(R"([{"dump":true}])"));
    auto run = adapter.start(start_request(ProviderKind::kPi, "写 it", "openai/gpt-5"));
    ASSERT_TRUE(run) << run.error().text();
    // The model splits into provider and name as in the table above, and the prompt stands last
    // without a flag of its own. The -p at the front takes no value here.
    EXPECT_EQ(agent_arguments(),
              (std::vector<std::string>{"-p", "--mode", "json", "--provider", "openai", "--model",
                                        "gpt-5", "--session", file, "写 it"}));
    EXPECT_TRUE(poll_to_end(adapter, **run));
  }
  // The start above left its session file behind. It has to go, or the check below could not show
  // that a resume creates none.
  std::filesystem::remove(session_file());
  {
    SCOPED_TRACE("resume");
    install(ProviderKind::kPi, Json::parse(R"([{"dump":true}])"));
    auto run = adapter.resume(resume_request(ProviderKind::kPi, "s-1", "again", "default"));
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(agent_arguments(),
              (std::vector<std::string>{"-p", "--mode", "json", "--session", "s-1", "again"}));
    // The session named in the request, s-1, is used as it stands, so no file is prepared at the
    // fixture's path.
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    const auto events = poll_to_end(adapter, **run);
    ASSERT_TRUE(events) << events.error().text();
    // A resume adds no Started event of its own; with no output printed, the successful exit
    // leaves just Completed.
    expect_events(*events, std::vector<ProviderEvent>{Completed{}});
  }
}

TEST_F(PiRun, ARunStartsWithAnEmptySessionFileAndKeepsIt) {
  // A session file left from an earlier run of the same execution is replaced.
  testing::write_file(session_file(), "old");
  // The steps run in order: first the file named after --session is examined, then three output
  // lines are printed, and last a line is appended to that file. The look at the file has to come
  // first, because it should show the state the launch left and not the agent's own writing.
  install(
      ProviderKind::kPi,
      Json::array(
          {{{"stat_after", "--session"}},
           {{"stdout",
             R"({"type":"session","sessionId":"pi-7"})"
             "\n"
             R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"ok"}})"
             "\n"
             R"({"type":"turn_end","message":{"model":"m","usage":{"input":2,"output":1}}})"
             "\n"}},
           {{"append_after", {{"flag", "--session"}, {"text", "{\"turn\":1}\n"}}}}}));
  const adapter::SharedProviderAdapter adapter(table_record(ProviderKind::kPi));
  auto run = adapter.start(start_request(ProviderKind::kPi, "go"));
  ASSERT_TRUE(run) << run.error().text();
  const auto events = poll_to_end(adapter, **run);
  ASSERT_TRUE(events) << events.error().text();
  // Started carries the file name, and the printed id pi-7 appears nowhere: the session line
  // becomes the Ignored that follows. The turn's missing cache and cost counters are zeros.
  expect_events(*events,
                (std::vector<ProviderEvent>{Started{session_file().filename().string()}, Ignored{},
                                            Output{"ok"}, Usage{"m", 2, 1, 0, 0, 0}, Completed{}}));
  // The file was empty when the agent started, so the old text was gone before the launch and not
  // just overwritten later.
  EXPECT_EQ(agent_stats(), std::vector<std::string>{"0"});
  // The file is the agent's own session, so completion leaves it in place.
  EXPECT_EQ(testing::read_file(session_file()), "{\"turn\":1}\n");
}

// Pi as it is published today, replaying its recorded output.
class PiRecordedRun : public PiRun {
 protected:
  // A fake Pi that logs its arguments, prints the recording and exits 0, as Pi does.
  void install_replay(std::string_view recording) {
    // The arguments are logged before the recording is printed, so a test can check the command
    // line and the events of the same run.
    install(
        ProviderKind::kPi,
        Json::array(
            {{{"dump", true}},
             {{"stdout_file",
               dravon::testing::agent_fixture_path("pi/" + std::string(recording)).string()}}}));
  }

  // Drops the Ignored events and keeps the order of the rest, so an expected list need not mention
  // each recorded line that carries no news.
  static std::vector<ProviderEvent> reported(const std::vector<ProviderEvent>& events) {
    std::vector<ProviderEvent> shown;
    for (const ProviderEvent& event : events) {
      if (!std::holds_alternative<Ignored>(event)) shown.push_back(event);
    }
    return shown;
  }
};

TEST_F(PiRecordedRun, EachRecordingEndsAsTheAgentsTurnEnded) {
  // Usage of a call that was answered, and below it that of a call that failed: the model is still
  // named, but all counters are zero.
  const Usage answered{"fake-model", 11, 7, 0, 0, 0};
  const Usage refused{"fake-model", 0, 0, 0, 0, 0};
  // The input text the decoder builds: the call id on a line of its own, then the arguments as
  // compact JSON.
  const std::string tool_input =
      "callId=call_fake1\n"
      R"({"command":"echo ok > proof.txt","description":"run the requested command"})";
  struct Recording {
    const char* file;
    // Leaves out the leading Started, whose id depends on the fixture's session file; the loop
    // puts it in front.
    std::vector<ProviderEvent> after_session;
  };
  // The tool recording has two model calls, one that asks for the tool and one that answers, hence
  // the usage twice. With four refused calls there is still a single Failed at the end, under the
  // code for exhausted retries. TurnEnded does not appear in these lists: the run turns the last
  // one into its closing event. The tool result needs the raw string delimiter j, because its text
  // contains a parenthesis followed by a quote, which would end a plain raw string.
  const Recording recordings[] = {
      {"pi-0.73.1-start_text.jsonl",
       {Output{"hello from t"}, Output{"he fake model"}, answered, Completed{}}},
      {"pi-0.73.1-start_tool.jsonl",
       {ToolCall{"bash", tool_input, std::nullopt},
        ToolResult{"bash", R"j({"content":[{"text":"(no output)","type":"text"}]})j"}, answered,
        Output{"hello from t"}, Output{"he fake model"}, answered, Completed{}}},
      // No error line and exit status 0: only the last answer tells that the model call failed.
      {"pi-0.73.1-error_http400.jsonl", {refused, Failed{"pi_error", "400 fake failure 400"}}},
      {"pi-0.73.1-error_http500_retries.jsonl",
       {refused, refused, refused, refused, Failed{"pi_retry_exhausted", "500 fake failure 500"}}},
  };
  const adapter::SharedProviderAdapter adapter(table_record(ProviderKind::kPi));
  for (const Recording& r : recordings) {
    SCOPED_TRACE(r.file);
    install_replay(r.file);
    // Each pass starts anew on the same session path, which works because a start replaces the
    // file left by the pass before.
    auto run = adapter.start(start_request(ProviderKind::kPi, "say hello"));
    ASSERT_TRUE(run) << run.error().text();
    const auto events = poll_to_end(adapter, **run);
    ASSERT_TRUE(events) << events.error().text();
    // The session is the session file, which Pi keeps.
    std::vector<ProviderEvent> expected{Started{session_file().filename().string()}};
    expected.insert(expected.end(), r.after_session.begin(), r.after_session.end());
    // The comparison covers the whole list, so a second closing event or one in the wrong place
    // fails as well.
    expect_events(reported(*events), expected);
    EXPECT_TRUE(std::filesystem::exists(session_file()));
  }
}

TEST_F(PiRecordedRun, AResumeContinuesFromThePinnedSessionFile) {
  const adapter::SharedProviderAdapter adapter(table_record(ProviderKind::kPi));
  install_replay("pi-0.73.1-start_text.jsonl");
  auto first = adapter.start(start_request(ProviderKind::kPi, "say hello", "fake/fake-model"));
  ASSERT_TRUE(first) << first.error().text();
  const auto started = poll_to_end(adapter, **first);
  ASSERT_TRUE(started) << started.error().text();
  // Collects each Started and not just the first, so the check below also fails if the printed
  // session id were reported as a second one.
  std::vector<std::string> pinned;
  for (const ProviderEvent& event : *started) {
    if (const auto* session = std::get_if<Started>(&event)) pinned.push_back(session->session_id);
  }
  // Has to be an ASSERT: pinned.back() is called further down and is undefined on an empty vector.
  ASSERT_EQ(pinned, std::vector<std::string>{session_file().filename().string()});

  // Changes what the agent replays while the adapter and the session file stay, as they would for
  // a second run of one conversation.
  install_replay("pi-0.73.1-resume_session_path.jsonl");
  auto resumed = adapter.resume(
      resume_request(ProviderKind::kPi, pinned.back(), "continue please", "fake/fake-model"));
  ASSERT_TRUE(resumed) << resumed.error().text();
  // The session is handed over exactly as Started reported it, a bare file name, whereas the start
  // was given the full path. The model is split into its two flags again.
  EXPECT_EQ(agent_arguments(),
            (std::vector<std::string>{"-p", "--mode", "json", "--provider", "fake", "--model",
                                      "fake-model", "--session", session_file().filename().string(),
                                      "continue please"}));
  const auto events = poll_to_end(adapter, **resumed);
  ASSERT_TRUE(events) << events.error().text();
  // The resumed conversation answers; nothing replaces the pinned session.
  expect_events(reported(*events),
                (std::vector<ProviderEvent>{Output{"resumed"}, Output{" answer"},
                                            Usage{"fake-model", 11, 7, 0, 0, 0}, Completed{}}));
}

}  // namespace
}  // namespace dravon::providers::pi
