/*
 * Checks which request bodies the broker's validators accept, with which cause they refuse the
 * others, and what text they hand on. Tables of bodies go through one runner, which calls a
 * validator for each row and compares the outcome. Some validators return the accepted body byte
 * for byte and therefore refuse repeated members, which would otherwise be passed on. The comment
 * and delegation validators return a rebuilt text instead, so their exact output has checks of its
 * own after the tables. The duration and text rules are also tested directly, without a body
 * around them.
 */
#include "egress_broker/body_validators.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace dravon::egress_broker {
namespace {

// Written in lower case on purpose: the same id in upper case is refused as an employee id and as
// a job id in the tables below.
const std::string kId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

using Validator = std::function<std::expected<std::string, LocalRequestError>(std::string)>;

// One row of a table. The name appears in the failure message, since the bodies are often too long
// or too alike to tell apart.
struct BodyCase {
  const char* name;
  std::string body;
  std::string_view cause;  // empty: accepted
};

// Runs each row and, when relays_input is true, also demands that an accepted body comes back
// unchanged. Normalizing validators pass false because their output may differ from the input. A
// failed ASSERT leaves this function only: the remaining rows are skipped, but the calling test
// goes on to its next table.
void run(const Validator& validate, const std::vector<BodyCase>& cases, bool relays_input) {
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The validator takes its body by value, so c.body is still whole for the comparison below.
    auto result = validate(c.body);
    if (c.cause.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().cause;
      if (relays_input) {
        EXPECT_EQ(*result, c.body);
      }
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().cause, c.cause);
      EXPECT_EQ(result.error().status, 400);
    }
  }
}

TEST(WorkMessageBody, Members) {
  // Has no braces, so that each row can add members before closing the object. The "everything"
  // row shows that optional members are checked by name and not by type: a number passes as
  // recipientName and an object as idempotencyKey. In the "repeated member" row the last
  // recipientKind is valid, yet the body is refused, because the text handed on would still hold
  // both.
  const std::string base = R"("employeeId":")" + kId + R"(","recipientKind":"CREATOR")";
  run(validated_work_message_body,
      {
          {"required members only", "{" + base + R"(,"timing":"NOW"})", ""},
          {"everything",
           "{" + base +
               R"(,"timing":"AT","content":[1],"sendAt":1,"timezone":null,)"
               R"("recipientId":1,"recipientName":1,"idempotencyKey":{}})",
           ""},
          {"lower-case timing", "{" + base + R"(,"timing":"at"})", "invalid_work_message_body"},
          {"upper-case employee id",
           R"({"employeeId":"0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B","recipientKind":"MEMBER","timing":"NOW"})",
           "invalid_work_message_body"},
          {"unlisted member", "{" + base + R"(,"timing":"NOW","extra":1})",
           "invalid_work_message_body"},
          {"repeated member",
           R"({"employeeId":")" + kId +
               R"(","recipientKind":"X","recipientKind":"CREATOR","timing":"NOW"})",
           "invalid_work_message_body"},
          {"repeated member deep inside",
           "{" + base + R"(,"timing":"NOW","content":{"a":1,"a":2}})", "invalid_work_message_body"},
          {"not an object", "[]", "invalid_work_message_body"},
      },
      true);
}

TEST(KnowledgeQueryBody, MembersDependOnTheOperation) {
  // Binds the operation, giving the one-argument function that the runner expects. The inner
  // lambda copies the operation, since it is called after the outer one has returned.
  const auto with = [](std::string operation) {
    return [operation](std::string body) {
      return validated_knowledge_query_body(operation, std::move(body));
    };
  };
  // Each operation has its own list of members: "query" is refused for read and accepted for
  // retrieve, while "version" is the other way round. No member is required for read or libraries,
  // so "{}" passes there.
  run(with("read"),
      {{"empty", "{}", ""},
       {"read members", R"({"page":1,"pageSize":2,"version":3,"documentId":"d"})", ""},
       {"query", R"({"query":"q"})", "invalid_knowledge_query_body"},
       {"repeated", R"({"page":1,"page":2})", "invalid_knowledge_query_body"},
       {"not JSON", "{", "invalid_knowledge_query_body"}},
      true);
  run(with("retrieve"),
      {{"query and title", R"({"query":"q","documentTitle":"t","folderIds":[]})", ""},
       {"version", R"({"version":1})", "invalid_knowledge_query_body"}},
      true);
  run(with("libraries"),
      {{"empty", "{}", ""}, {"title", R"({"documentTitle":"t"})", "invalid_knowledge_query_body"}},
      true);
}

TEST(TaskSchedulingBody, ToolPreflightAndInput) {
  // The arguments are pieces of raw JSON, not plain strings, so a row brings its own quotes and
  // can put a value of the wrong type in a member's place.
  const auto body = [](std::string tool, std::string preflight, std::string input) {
    return R"({"tool":)" + tool + R"(,"preflight":)" + preflight + R"(,"input":)" + input + "}";
  };
  // The input member is a string that itself holds JSON, and that inner text has to be an object
  // without repeated members. So the string "{}" passes, while a real object and the string "[]"
  // are refused. Preflight has to be a boolean; the text "true" is not one.
  run(validated_task_scheduling_body,
      {
          {"empty input object", body(R"("dravon_list_reminders")", "true", R"("{}")"), ""},
          {"input array", body(R"("dravon_list_reminders")", "false", R"("[]")"), "invalid_body"},
          {"input object", body(R"("dravon_list_reminders")", "false", "{}"), "invalid_body"},
          {"input with a repeated member",
           body(R"("dravon_list_reminders")", "false", R"("{\"a\":1,\"a\":2}")"), "invalid_body"},
          {"upper-case tool", body(R"("DRAVON_LIST_REMINDERS")", "true", R"("{}")"),
           "invalid_body"},
          {"preflight text", body(R"("dravon_today_delete_reminder")", R"("true")", R"("{}")"),
           "invalid_body"},
          {"missing input", R"({"tool":"dravon_list_reminders","preflight":true})", "invalid_body"},
      },
      true);
}

TEST(VisualGenerationBody, MemberCountAndNames) {
  const auto with = [](std::string operation) {
    return [operation](std::string body) {
      return validated_visual_generation_body(operation, std::move(body));
    };
  };
  const std::string start = R"({"requestId":")" + kId + R"(","kind":"IMAGE","prompt":"a cat")";
  run(with("start"),
      {{"start", start + "}", ""},
       {"fourth member", start + R"(,"n":1})", "invalid_body"},
       {"lower-case kind", R"({"requestId":")" + kId + R"(","kind":"image","prompt":"p"})",
        "invalid_body"},
       {"blank prompt", R"({"requestId":")" + kId + R"(","kind":"VIDEO","prompt":" \u3000"})",
        "invalid_body"},
       {"repeated prompt", start + R"(,"prompt":"x"})", "invalid_body"}},
      true);
  // A read request holds the job id and nothing else.
  run(with("read"),
      {{"job id", R"({"jobId":")" + kId + "\"}", ""},
       {"second member", R"({"jobId":")" + kId + R"(","x":1})", "invalid_body"},
       {"upper-case job id", R"({"jobId":"0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B"})",
        "invalid_body"}},
      true);
}

TEST(TaskCommentBody, ShapeAndNormalForm) {
  const std::string mention = R"([{"type":"AGENT","targetId":")" + kId + R"("}])";
  const auto comment = [&](std::string text, std::string mentions, std::string extra = "") {
    return R"({"blocks":[{"kind":"PARAGRAPH","text":")" + text + R"("}],"mentions":)" + mentions +
           extra + "}";
  };
  // This text has 3 + 16 + 36 = 55 bytes, so 49945 letters fill it up to the limit of 50000. The
  // filler follows the id directly, and the mention is still found.
  const std::string text = "hi mention://agent/" + kId;
  std::string long_text = text + std::string(50000 - text.size(), 'x');
  std::string many_mentions = "[";
  for (int i = 0; i < 51; ++i) {
    many_mentions += std::string(i ? "," : "") + R"({"type":"AGENT","targetId":")" + kId + "\"}";
  }
  many_mentions += "]";
  // The rows with two faults fix the order of the checks: JSON syntax, then member names, then
  // shape, then members that are known but not supported. So a blank text with attachments is
  // reported as a shape fault, and an unlisted member is reported before the wrong blocks beside
  // it.
  run(normalized_task_comment_body,
      {
          {"text of 50000 bytes", comment(long_text, mention), ""},
          {"text of 50001 bytes", comment(long_text + "x", mention), "invalid_comment_shape"},
          {"blank text", comment("  ", mention), "invalid_comment_shape"},
          {"no mentions", R"({"blocks":[{"kind":"PARAGRAPH","text":"t"}]})",
           "invalid_comment_shape"},
          {"empty mentions", comment(text, "[]"), "invalid_comment_shape"},
          {"51 mentions", comment(text, many_mentions), "invalid_comment_shape"},
          {"mention only in upper case",
           comment("mention://agent/0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B", mention),
           "invalid_comment_shape"},
          {"attachments with valid shape", comment(text, mention, R"(,"attachmentIds":["a"])"),
           "unsupported_comment_payload"},
          {"attachments with invalid shape", comment("  ", mention, R"(,"attachmentIds":["a"])"),
           "invalid_comment_shape"},
          {"origin assertion", comment(text, mention, R"(,"originAssertion":{})"),
           "unsupported_comment_payload"},
          {"unlisted member with wrong shape", R"({"parentCommentId":1,"blocks":2})",
           "unsupported_comment_field"},
          {"empty object", "{}", "invalid_comment_shape"},
          {"not JSON", "{", "invalid_json_body"},
      },
      false);

  // A repeated member is accepted here, because the text is built anew from the parsed value and
  // only the last "text" remains. An empty attachment list and a null assertion are allowed and
  // stay in the output.
  auto normal = normalized_task_comment_body(R"({ "mentions":)" + mention +
                                             R"(, "attachmentIds": [], "originAssertion": null,)" +
                                             R"( "blocks":[{"text":"first )" + text +
                                             R"(","kind":"PARAGRAPH","text":")" + text + R"("}]})");
  ASSERT_TRUE(normal.has_value()) << normal.error().cause;
  EXPECT_EQ(*normal, R"({"attachmentIds":[],"blocks":[{"kind":"PARAGRAPH","text":")" + text +
                         R"("}],"mentions":[{"targetId":")" + kId +
                         R"(","type":"AGENT"}],"originAssertion":null})")
      << "sorted, compact, the last of a repeated member";
}

TEST(DelegationBody, ShapeAndNormalForm) {
  // The key has 8 characters, the shortest accepted in this table: the row with 7 is refused. The
  // key with a slash has 9, so its length cannot be the reason for the refusal.
  const auto delegation = [](std::string extra) {
    return R"({"delegateWorkerId":")" + kId +
           R"(","goal":"ship it","outputContract":"a report","idempotencyKey":"key-0001")" + extra +
           "}";
  };
  // Cost may be 0 but tokens may not, and tokens must be written as a plain integer: 1e2 equals
  // 100 and is still refused. An unlisted member is reported before the missing goal.
  run(normalized_task_direct_report_delegation_body,
      {
          {"required only", delegation(""), ""},
          {"empty lists and budget",
           delegation(R"(,"acceptanceCriteria":[],"requiredCapabilities":[],"requestedBudget":{})"),
           ""},
          {"cost 0 and half an hour",
           delegation(R"(,"requestedBudget":{"maxCost":0,"maxWallClock":"PT30M","maxTokens":5})"),
           ""},
          {"tokens 0", delegation(R"(,"requestedBudget":{"maxTokens":0})"),
           "invalid_delegation_shape"},
          {"tokens 1.5", delegation(R"(,"requestedBudget":{"maxTokens":1.5})"),
           "invalid_delegation_shape"},
          {"tokens 1e2", delegation(R"(,"requestedBudget":{"maxTokens":1e2})"),
           "invalid_delegation_shape"},
          {"cost -1", delegation(R"(,"requestedBudget":{"maxCost":-1})"),
           "invalid_delegation_shape"},
          {"week", delegation(R"(,"requestedBudget":{"maxWallClock":"P1W"})"),
           "invalid_delegation_shape"},
          {"budget member", delegation(R"(,"requestedBudget":{"maxDays":1})"),
           "invalid_delegation_shape"},
          {"lower-case risk", delegation(R"(,"requestedRisk":"low")"), "invalid_delegation_shape"},
          {"key of 7",
           R"({"delegateWorkerId":")" + kId +
               R"(","goal":"g","outputContract":"o","idempotencyKey":"1234567"})",
           "invalid_delegation_shape"},
          {"key with a slash",
           R"({"delegateWorkerId":")" + kId +
               R"(","goal":"g","outputContract":"o","idempotencyKey":"a/bcdefgh"})",
           "invalid_delegation_shape"},
          {"goal of 8001 bytes",
           R"({"delegateWorkerId":")" + kId + R"(","goal":")" + std::string(8001, 'g') +
               R"(","outputContract":"o","idempotencyKey":"key-0001"})",
           "invalid_delegation_shape"},
          {"31 criteria",
           delegation(R"(,"acceptanceCriteria":[)" +
                      [] {
                        std::string list;
                        // Joins 31 entries with commas, leaving out the comma before the first.
                        for (int i = 0; i < 31; ++i) list += std::string(i ? "," : "") + "\"c\"";
                        return list;
                      }() +
                      "]"),
           "invalid_delegation_shape"},
          {"unlisted member without goal", R"({"delegateWorkerId":")" + kId + R"(","other":1})",
           "unsupported_delegation_field"},
          {"not JSON", "[", "invalid_json_body"},
      },
      false);
  // Members are sorted and spaces dropped, while optional members that were not sent are not
  // added. value() throws if the body is refused, which fails the test as well.
  EXPECT_EQ(
      normalized_task_direct_report_delegation_body(
          delegation(R"(,"requestedRisk":"LOW", "acceptanceCriteria" : [ ])"))
          .value(),
      R"({"acceptanceCriteria":[],"delegateWorkerId":")" + kId +
          R"(","goal":"ship it","idempotencyKey":"key-0001","outputContract":"a report","requestedRisk":"LOW"})");
}

// Days come first, then T with hours, minutes and seconds, each at most once. T needs something
// after it, and only seconds may have a fraction, with digits on both sides of the point. Weeks
// and years are refused.
TEST(IsoDuration, RestrictedForm) {
  for (const char* text : {"P1D", "PT30M", "P2DT1H30M", "PT1.5S", "PT1H1M1S", "P10DT0S"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(valid_iso_duration(text));
  }
  for (const char* text : {"PT", "P1DT", "P1W", "P1Y", "PT1.5M", "PT1S1M", "PT1H1H", "P", "1D",
                           "PT.5S", "PT1.S", "P1D1H", "PTH", "P1DT1HX"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(valid_iso_duration(text));
  }
  // The form is right, but 41 characters are too many.
  EXPECT_FALSE(valid_iso_duration("PT" + std::string(38, '1') + "S"));
}

// Tab, line feed and carriage return are allowed among the control characters. The bytes c2 80 are
// U+0080 in UTF-8, which a search for bytes below 0x20 would miss. The second argument is the
// longest length allowed.
TEST(DelegationText, ControlCharacters) {
  EXPECT_TRUE(valid_delegation_text("a\tb\nc\r", 10));
  EXPECT_FALSE(valid_delegation_text("a\x01", 10));
  EXPECT_FALSE(valid_delegation_text("a\xc2\x80", 10));
  EXPECT_FALSE(valid_delegation_text(" \n ", 10));
  EXPECT_FALSE(valid_delegation_text("abc", 2));
}

}  // namespace
}  // namespace dravon::egress_broker
