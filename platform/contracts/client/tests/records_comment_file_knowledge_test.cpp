/*
 * Pins down how the client's comment, file and knowledge records read JSON answers and write JSON
 * requests. Answer tests take fixture text through deserialize and serialize and compare the
 * resulting JSON, so a lost or renamed member shows up as a difference. Refusal tests damage one
 * piece of a valid text and compare the error message. Request tests go the other way: they fill
 * records in memory and compare the to_json text. Where a test is a table, its rows are
 * independent and a trace carries the row's name into a failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contracts/generated/comment_records.hpp"
#include "contracts/generated/file_records.hpp"
#include "contracts/generated/knowledge_preview_records.hpp"
#include "contracts/generated/knowledge_retrieval_records.hpp"
#include "round_trip.hpp"
#include "testing/platform_answers.hpp"

namespace dravon_contracts_client {
namespace {

namespace fx = fixtures;
using testing::expect_round_trip;

// Collects the member names in iteration order. nlohmann::json keeps its objects in a key-sorted
// map by default, so the result follows byte order whatever order the members were inserted or
// read in.
std::vector<std::string> keys_of(const nlohmann::json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Each call reads a fixture as an object, as its own rewritten text and as a positional array.
// kCommentMinimal leaves optional members out, and the array form has to carry those as null to
// keep later members in place.
TEST(RecordRoundTrip, CommentFileAndKnowledgeAnswersInBothForms) {
  expect_round_trip<CollaborationV1_CollaborationComment>(fx::kCommentFull);
  expect_round_trip<CollaborationV1_CollaborationComment>(fx::kCommentMinimal);
  expect_round_trip<FilesV1_FileUploadAuthorization>(fx::kUploadAuthorization);
  expect_round_trip<FilesV1_FileObject>(fx::kFileObjectFull);
  expect_round_trip<FilesV1_FileObject>(fx::kFileObjectMinimal);
  expect_round_trip<FilesV1_FileContent>(fx::kFileContentFull);
  expect_round_trip<FilesV1_FileContent>(fx::kFileContentMinimal);
  expect_round_trip<KnowledgeChunkPreview>(fx::kChunkPreview);
  // The items go in as bare comma-joined text, one full and one minimal, so that both shapes are
  // read within the same list.
  expect_round_trip<KnowledgeRetrievalTestResult>(
      fx::retrieval_result(fx::kFilterFull, std::string(fx::kItemFull) + "," + fx::kItemMinimal));
  expect_round_trip<KnowledgeRetrievalTestResult>(fx::retrieval_result(fx::kFilterMinimal, ""));
  expect_round_trip<KnowledgeRetrievalTestItem>(fx::kItemFull);
  expect_round_trip<KnowledgeRetrievalTestItem>(fx::kItemMinimal);
  expect_round_trip<KnowledgeRetrievalAclFilter>(fx::kFilterFull);
}

// For an optional member, null and absence must give the same record, and writing it back must
// drop the member rather than print null.
TEST(RecordRoundTrip, OptionalMembersGivenAsNullReadAsAbsent) {
  struct Case {
    const char* name;
    std::string with_nulls;
    // Parsed only as generic JSON and never passed through the record reader, so the expectation
    // does not depend on the code under test.
    std::string without;
    // A plain function pointer lets rows for different record types share one struct; the record
    // type is fixed inside the function.
    std::string (*shown)(std::string_view);
  };
  // The argument is used for its type alone: passing FilesV1_FileContent{} selects that record as
  // R. A record must therefore be default constructible to appear in the table.
  const auto shown = [](auto tag) {
    using R = decltype(tag);
    // The unary plus turns the captureless lambda into the function pointer that the table holds;
    // a capture here would stop it compiling. A refused read returns its description in place of
    // JSON, so the failed comparison prints the reason.
    return +[](std::string_view text) {
      auto read = deserialize<R>(text);
      return read ? serialize(*read).dump() : read.error().description();
    };
  };
  std::string comment = fx::kCommentMinimal;
  // Position size() - 1 is just before the closing brace. This relies on the fixture ending in '}'
  // with nothing after it, and on it having at least one member, since the added text begins with
  // a comma.
  comment.insert(comment.size() - 1,
                 R"(,"parentId":null,"authorName":null,"authorType":null,"authorStatus":null,)"
                 R"("agentTriggers":null,"answerSource":null)");
  std::string item = fx::kItemMinimal;
  item.insert(item.size() - 1,
              R"(,"rerank_score":null,"hard_conflict":null,"source_content_sha256":null,)"
              R"("locator":null)");
  std::string filter = fx::kFilterMinimal;
  filter.insert(filter.size() - 1,
                R"(,"permission":null,"principal_actor_id":null,"principal_role":null)");
  // In the file content row, the nulls for fileId, sha256 and length disappear and
  // {"contentUri":"c","expiresAt":"t"} is what remains.
  const Case cases[] = {
      {"comment", comment, fx::kCommentMinimal, shown(CollaborationV1_CollaborationComment{})},
      {"retrieval item", item, fx::kItemMinimal, shown(KnowledgeRetrievalTestItem{})},
      {"acl filter", filter, fx::kFilterMinimal, shown(KnowledgeRetrievalAclFilter{})},
      {"file content",
       R"({"fileId":null,"sha256":null,"length":null,"contentUri":"c","expiresAt":"t"})",
       R"({"contentUri":"c","expiresAt":"t"})", shown(FilesV1_FileContent{})},
      {"generation snapshot",
       R"({"source_id":"s","active_generation_id":null,"retrieval_mode":"m"})",
       R"({"source_id":"s","retrieval_mode":"m"})", shown(KnowledgeRetrievalGenerationSnapshot{})},
      {"agent trigger", R"({"agentId":"a","outcome":"o","reasonCode":null})",
       R"({"agentId":"a","outcome":"o"})", shown(CollaborationV1_CollaborationAgentTrigger{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are dumps of key-sorted objects, so the order of members in the input texts plays
    // no part.
    EXPECT_EQ(c.shown(c.with_nulls), nlohmann::json::parse(c.without).dump());
  }
}

// A full comment prints 17 keys, the same number of elements its positional form needs, so no
// member may be missing from the fixture or the output.
TEST(RecordValues, PrintKeysInByteOrder) {
  auto comment = deserialize<CollaborationV1_CollaborationComment>(fx::kCommentFull);
  ASSERT_TRUE(comment);
  EXPECT_EQ(keys_of(serialize(*comment)),
            (std::vector<std::string>{"agentTriggers", "answerSource", "attachments", "authorId",
                                      "authorName", "authorStatus", "authorType", "blocks",
                                      "createdAt", "deleted", "depth", "id", "mentions", "parentId",
                                      "updatedAt", "version", "workItemId"}));
  auto item = deserialize<KnowledgeRetrievalTestItem>(fx::kItemFull);
  ASSERT_TRUE(item);
  const auto item_value = serialize(*item);
  EXPECT_EQ(keys_of(item_value).size(), 26u);
  EXPECT_EQ(keys_of(item_value.at("hard_conflict")),
            (std::vector<std::string>{"confidence", "dimension", "evidence_values",
                                      "projection_source", "projection_version", "query_values"}));
  // The filter has nine members but the minimal one prints six: permission, principal_actor_id and
  // principal_role are absent and are left out.
  auto filter = deserialize<KnowledgeRetrievalAclFilter>(fx::kFilterMinimal);
  ASSERT_TRUE(filter);
  EXPECT_EQ(
      keys_of(serialize(*filter)),
      (std::vector<std::string>{"applied", "authorized_source_ids", "mode", "ready_source_count",
                                "restricted_source_count", "retrieval_allowed"}));
  auto result = deserialize<KnowledgeRetrievalTestResult>(
      fx::retrieval_result(fx::kFilterMinimal, fx::kItemMinimal));
  ASSERT_TRUE(result);
  const auto keys = keys_of(serialize(*result));
  // The size is asserted, not merely expected, because the fixed indexes below go up to 37 and
  // would read past the end of a shorter vector.
  ASSERT_EQ(keys.size(), 38u);
  // Byte order decides between the first two: after "answer", '_' is 0x5F and 'a' is 0x61, so
  // answer_evaluation_status precedes answerability.
  EXPECT_EQ(keys[0], "answer_evaluation_status");
  EXPECT_EQ(keys[1], "answerability");
  EXPECT_EQ(keys[2], "before_rerank_candidates");
  EXPECT_EQ(keys[37], "web_build_sha");
  const auto latencies = keys_of(serialize(result->stage_latency_ms));
  EXPECT_EQ(latencies.front(), "assessmentMs");
  EXPECT_EQ(latencies.back(), "rerankMs");
}

// Returns the reader's message for text that R should refuse. Accepted text gives "(read)", which
// no row expects, so an unexpected success fails the comparison instead of asking a good result
// for its error.
template <class R>
std::string read_error(std::string_view text) {
  auto read = deserialize<R>(text);
  return read ? "(read)" : read.error().message;
}

// Replaces the first `from` of `text` by `to`.
std::string edit(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  // A missing piece means that the fixture and the row have drifted apart. This is an EXPECT
  // because gtest's ASSERT macros work only in functions that return void.
  EXPECT_NE(at, std::string::npos) << from;
  // Calling replace with npos would throw std::out_of_range and end the test while the table is
  // still being built.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Covers missing, repeated and wrongly typed members and positional arrays of the wrong length.
// Unknown members are no reason to refuse: the block row carries an extra x, yet the error is
// about its missing text.
TEST(RecordReader, CommentFileAndKnowledgeRefusals) {
  using Comment = CollaborationV1_CollaborationComment;
  using Result = KnowledgeRetrievalTestResult;
  const std::string comment = fx::kCommentMinimal;
  // The full filter and item are needed because rows below edit text that the minimal item omits,
  // such as hard_conflict and locator.
  const std::string result = fx::retrieval_result(fx::kFilterFull, fx::kItemFull);
  // Sixteen values, each acceptable in its place, so the reader gets to the end and complains
  // about the length rather than a type. A comment has 17 members, so the array is one short.
  const std::string comment_array_16 =
      R"(["c","w","a",null,null,null,null,0,[],[],1,"t","t",false,[],null])";
  // Twenty-five acceptable values for an item of 26 members; the error reports the number of
  // elements found.
  std::string item_array_25 =
      "[1,\"c\",\"d\",\"t\",0.5,null,\"s\",true,false,\"\",\"\",\"\",0.1,0.1,"
      "[],\"\",\"\",[],null,\"u\",\"s\",\"g\",null,0,[]]";
  struct Case {
    const char* name;
    std::string (*read)(std::string_view);
    // Must still be valid JSON, so that the record check is what fails. The hard_conflict row
    // therefore moves the old object under an extra key h.
    std::string text;
    std::string error;
  };
  // Of several missing members the one declared first is reported, not the one that sorts first:
  // without workItemId and deleted, the error names workItemId. A null counts as an occurrence, so
  // parentId given as null and then as "p" is a duplicate. An integer member refuses a floating
  // point literal, even 3.0. Too few elements give "invalid length", while a third element in a
  // two-member mention gives "trailing characters". "[null]" fails on the type of its first
  // element before its length matters.
  const Case cases[] = {
      {"comment without deleted", read_error<Comment>, edit(comment, R"("deleted":true,)", ""),
       "missing field `deleted`"},
      {"comment without workItemId and deleted", read_error<Comment>,
       edit(edit(comment, R"("deleted":true,)", ""), R"("workItemId":"w",)", ""),
       "missing field `workItemId`"},
      {"depth fraction", read_error<Comment>, edit(comment, R"("depth":0)", R"("depth":1.5)"),
       "invalid type: floating point `1.5`, expected i64"},
      {"depth digits", read_error<Comment>, edit(comment, R"("depth":0)", R"("depth":"1")"),
       "invalid type: string \"1\", expected i64"},
      {"deleted as 0", read_error<Comment>, edit(comment, R"("deleted":true)", R"("deleted":0)"),
       "invalid type: integer `0`, expected a boolean"},
      {"id twice", read_error<Comment>, edit(comment, R"("id":"c",)", R"("id":"c","id":"c",)"),
       "duplicate field `id`"},
      {"parentId twice, first null", read_error<Comment>,
       edit(comment, R"("id":"c",)", R"("id":"c","parentId":null,"parentId":"p",)"),
       "duplicate field `parentId`"},
      {"null list element", read_error<Comment>,
       edit(comment, R"("blocks":[])", R"("blocks":[null])"),
       "invalid type: null, expected struct CollaborationV1_CollaborationRichBlock"},
      {"block without text", read_error<Comment>,
       edit(comment, R"("blocks":[])", R"("blocks":[{"kind":"PARAGRAPH","x":1}])"),
       "missing field `text`"},
      {"mention of three", read_error<Comment>,
       edit(comment, R"("mentions":[])", R"("mentions":[["AGENT","a","x"]])"),
       "trailing characters"},
      {"trigger without outcome", read_error<Comment>,
       edit(comment, R"("attachments":[])",
            R"("attachments":[],"agentTriggers":[{"agentId":"a"}])"),
       "missing field `outcome`"},
      {"comment of 16 elements", read_error<Comment>, comment_array_16,
       "invalid length 16, expected struct CollaborationV1_CollaborationComment with 17 elements"},
      {"maximumLength fraction", read_error<FilesV1_FileUploadAuthorization>,
       edit(fx::kUploadAuthorization, R"("maximumLength":-1)", R"("maximumLength":1.5)"),
       "invalid type: floating point `1.5`, expected i64"},
      {"maximumLength missing", read_error<FilesV1_FileUploadAuthorization>,
       edit(fx::kUploadAuthorization, R"(,"maximumLength":-1)", ""),
       "missing field `maximumLength`"},
      {"contentUri null", read_error<FilesV1_FileContent>, R"({"contentUri":null,"expiresAt":"t"})",
       "invalid type: null, expected a string"},
      {"number in commentIds", read_error<FilesV1_FileObject>,
       edit(fx::kFileObjectMinimal, R"("commentIds":[])", R"("commentIds":["c",1])"),
       "invalid type: integer `1`, expected a string"},
      {"chunks null", read_error<KnowledgeChunkPreview>,
       R"({"fileName":"f","mediaType":"m","language":"l","totalChunks":0,"chunks":null,)"
       R"("truncated":false})",
       "invalid type: null, expected a sequence"},
      {"truncated as text", read_error<KnowledgeChunkPreview>,
       edit(fx::kChunkPreview, R"("truncated":true)", R"("truncated":"false")"),
       "invalid type: string \"false\", expected a boolean"},
      {"chunk without estimatedTokens", read_error<KnowledgeChunkPreview>,
       edit(fx::kChunkPreview, R"(,"estimatedTokens":0)", ""), "missing field `estimatedTokens`"},
      {"number in headingPath", read_error<KnowledgeChunkPreview>,
       edit(fx::kChunkPreview, R"("headingPath":[])", R"("headingPath":[1])"),
       "invalid type: integer `1`, expected a string"},
      {"item without heading_path", read_error<KnowledgeRetrievalTestItem>,
       edit(fx::kItemMinimal, R"(,"heading_path":[])", ""), "missing field `heading_path`"},
      {"item without rank and heading_path", read_error<KnowledgeRetrievalTestItem>,
       edit(edit(fx::kItemMinimal, R"(,"heading_path":[])", ""), R"("rank":-1,)", ""),
       "missing field `rank`"},
      {"item of 25 elements", read_error<KnowledgeRetrievalTestItem>, item_array_25,
       "invalid length 25, expected struct KnowledgeRetrievalTestItem with 26 elements"},
      {"hard_conflict as text", read_error<Result>,
       edit(result, R"("hard_conflict":{)", R"("hard_conflict":"x","h":{)"),
       "invalid type: string \"x\", expected struct KnowledgeRetrievalHardConflict"},
      {"locator without page_number", read_error<Result>,
       edit(result, R"("locator":{"type":"PAGE","page_number":3})", R"("locator":{"type":"PAGE"})"),
       "missing field `page_number`"},
      {"candidate rank fraction", read_error<Result>,
       edit(result, R"("before_rerank_candidates":[{"rank":1,)",
            R"("before_rerank_candidates":[{"rank":2.5,)"),
       "invalid type: floating point `2.5`, expected i64"},
      {"acl_filter null", read_error<Result>, edit(result, fx::kFilterFull, "null"),
       "invalid type: null, expected struct KnowledgeRetrievalAclFilter"},
      {"acl_filter missing", read_error<Result>,
       edit(result, std::string(R"(,"acl_filter":)") + fx::kFilterFull, ""),
       "missing field `acl_filter`"},
      {"filter of 8 elements", read_error<Result>,
       edit(result, fx::kFilterFull, R"(["m",true,null,null,null,true,1,1])"),
       "invalid length 8, expected struct KnowledgeRetrievalAclFilter with 9 elements"},
      {"count as 3.0", read_error<Result>,
       edit(result, R"("ready_source_count":2)", R"("ready_source_count":3.0)"),
       "invalid type: floating point `3.0`, expected i64"},
      {"snake_case latencies", read_error<Result>,
       edit(result, R"({"queueWaitMs":1,)", R"({"queue_wait_ms":1,)"),
       "missing field `queueWaitMs`"},
      {"request_id missing", read_error<Result>, edit(result, R"(,"request_id":"req-1")", ""),
       "missing field `request_id`"},
      {"any member null", read_error<Result>,
       edit(result, R"("query":"如何重启")", R"("query":null)"),
       "invalid type: null, expected a string"},
      {"query twice", read_error<Result>,
       edit(result, R"("query":"如何重启")", R"("query":"q","query":"q")"),
       "duplicate field `query`"},
      {"result of 1 element", read_error<Result>, "[null]",
       "invalid type: null, expected struct KnowledgeRetrievalCallContext"},
      {"result as number", read_error<Result>, "5",
       "invalid type: integer `5`, expected struct KnowledgeRetrievalTestResult"},
  };
  // The edits already ran while the table was built, so a failed edit is reported without a row
  // name but with the text it looked for.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.text), c.error);
  }
}

// An integer literal is accepted for a floating point member, although the reverse is refused for
// integer members.
TEST(RecordReader, ScoresAcceptIntegers) {
  auto candidate = deserialize<KnowledgeRetrievalPreRerankCandidate>(
      R"({"rank":0,"chunk_id":"c","document_name":"d","chunk_text":"t","retrieval_score":1})");
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->retrieval_score, 1.0);
  // The score is a double by now, so it prints as 1.0 and not as the 1 that was read.
  EXPECT_EQ(serialize(*candidate).at("retrieval_score").dump(), "1.0");
}

// Record members are written in a fixed order of their own and absent optionals are left out,
// while free-form JSON inside them is sorted by key. In the row with all nine members,
// submissionId precedes blocks, yet orchestrationInputs prints a before b.
TEST(RequestBodies, CommentFileAndKnowledgeRequests) {
  using Mutation = CollaborationV1_CollaborationCommentMutation;
  Mutation two;
  // The text holds a quote, a backslash and a newline, which must be escaped, among Chinese
  // characters, which must stay raw UTF-8.
  two.blocks =
      std::vector<CollaborationV1_CollaborationRichBlock>{{"PARAGRAPH", "引号\" 反斜杠\\ 换行\n"}};
  two.mentions = std::vector<CollaborationV1_CollaborationMention>{{"AGENT", "a-1"}};
  Mutation empty_mentions;
  // Makes the optional present with an empty list, which prints as "mentions":[]; an untouched
  // Mutation prints {}.
  empty_mentions.mentions.emplace();
  Mutation all;
  all.submissionId = "s";
  all.cloudPreparationId = "";
  all.executionLocationOverride = "LOCAL";
  all.blocks.emplace();
  all.mentions.emplace();
  all.attachmentIds = std::vector<std::string>{"f1", "f2"};
  all.orchestrationInputs = nlohmann::json::object();
  (*all.orchestrationInputs)["b"] = 1;
  (*all.orchestrationInputs)["a"] = nlohmann::json::array({true, nullptr});
  all.originAssertion = CollaborationV1_DesktopOriginAssertion{"o", "tok"};
  all.executionIntent = CollaborationV1_TaskExecutionIntent{"RESUME", "att", "com", "run"};
  Mutation null_inputs;
  // The optional is present and holds a JSON null, which is written out as null. An empty optional
  // would drop the member.
  null_inputs.orchestrationInputs = nlohmann::json(nullptr);
  Mutation intent_kind;
  // Values go by position: the kind, then the attempt, comment and run references. Empty braces
  // leave a reference absent, so only the kind is printed.
  intent_kind.executionIntent = CollaborationV1_TaskExecutionIntent{"NEW", {}, {}, {}};
  Mutation intent_run;
  intent_run.executionIntent = CollaborationV1_TaskExecutionIntent{"RETRY", {}, {}, "r"};

  // The last value is the optional purpose; nullopt keeps it out of the body.
  FilesV1_WorkItemFileUploadRequest upload{"a.txt", "text/plain", 5, "2cf2", std::nullopt};
  FilesV1_WorkItemFileUploadRequest upload_purpose = upload;
  upload_purpose.purpose = "ATTACHMENT";

  // Values go by position: query, top_k, web_build_sha, source_ids, minimum_score, mode, filters.
  // A change to the member order in the struct has to be followed here.
  KnowledgeRetrievalTest minimal{"如何重启", 5, {}, {}, {}, {}, {}};
  // Presence decides, not content: a top_k of 0 and an empty source_ids are written, while the
  // absent minimum_score and filters are not.
  KnowledgeRetrievalTest empties{"q", 0, "", std::vector<std::string>{}, {}, "", {}};
  // The filters are given as tag, then lang, and are expected back as lang, then tag.
  KnowledgeRetrievalTest full{"q",
                              10,
                              "cli",
                              std::vector<std::string>{"s1"},
                              0.25,
                              "HYBRID",
                              nlohmann::json{{"tag", "x"}, {"lang", "zh"}}};

  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"blocks and mentions", two.to_json(),
       R"({"blocks":[{"kind":"PARAGRAPH","text":"引号\" 反斜杠\\ 换行\n"}],)"
       R"("mentions":[{"type":"AGENT","targetId":"a-1"}]})"},
      {"nothing present", Mutation{}.to_json(), "{}"},
      {"empty mentions", empty_mentions.to_json(), R"({"mentions":[]})"},
      {"all nine", all.to_json(),
       R"({"submissionId":"s","cloudPreparationId":"","executionLocationOverride":"LOCAL",)"
       R"("blocks":[],"mentions":[],"attachmentIds":["f1","f2"],)"
       R"("orchestrationInputs":{"a":[true,null],"b":1},"originAssertion":{"id":"o",)"
       R"("assertionToken":"tok"},"executionIntent":{"kind":"RESUME","referenceAttemptId":"att",)"
       R"("referenceCommentId":"com","referenceRunId":"run"}})"},
      {"null inputs", null_inputs.to_json(), R"({"orchestrationInputs":null})"},
      {"intent kind only", intent_kind.to_json(), R"({"executionIntent":{"kind":"NEW"}})"},
      {"intent kind and run", intent_run.to_json(),
       R"({"executionIntent":{"kind":"RETRY","referenceRunId":"r"}})"},
      {"upload", upload.to_json(),
       R"({"fileName":"a.txt","mediaType":"text/plain","length":5,"sha256":"2cf2"})"},
      {"upload with purpose", upload_purpose.to_json(),
       R"({"fileName":"a.txt","mediaType":"text/plain","length":5,"sha256":"2cf2",)"
       R"("purpose":"ATTACHMENT"})"},
      {"commit", FilesV1_FileCommitRequest{"2cf2"}.to_json(), R"({"sha256":"2cf2"})"},
      {"preview", KnowledgeChunkPreviewRequest{"f", "手册"}.to_json(),
       R"({"fileId":"f","displayName":"手册"})"},
      {"retrieval minimal", minimal.to_json(), R"({"query":"如何重启","top_k":5})"},
      {"retrieval empties", empties.to_json(),
       R"({"query":"q","top_k":0,"web_build_sha":"","source_ids":[],"mode":""})"},
      {"retrieval full", full.to_json(),
       R"({"query":"q","top_k":10,"web_build_sha":"cli","source_ids":["s1"],)"
       R"("minimum_score":0.25,"mode":"HYBRID","filters":{"lang":"zh","tag":"x"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as text, since parsing both sides would hide differences in member order, spacing
    // and escaping.
    EXPECT_EQ(c.body, c.expected);
  }
}

}  // namespace
}  // namespace dravon_contracts_client
