/*
 * Supplies JSON texts as constant strings, plus one function that builds a larger answer around
 * two texts handed to it. The constants are spelled as adjacent raw literals that the compiler
 * joins into one line of JSON, so a break between pieces adds no character, even in the middle of
 * a value. The filter and item texts have the shape that retrieval_result puts into its answer,
 * while the others are whole objects by themselves. Nothing here parses or checks the JSON, so a
 * slip in an edit first shows in the code that reads it.
 */
#pragma once

// Realistic answers of the comment, file and knowledge operations; every optional member is
// present in the full forms and absent in the minimal ones. No null members and no unknown
// keys, so that a record shown as a value equals its fixture.

#include <string>

namespace dravon_contracts_client::fixtures {

// The first seam cuts an identifier in two: "…ab01-" and "000000000002" join without a gap, so a
// space added at either edge would change the value. In the raw literal \" and \n stay as two
// characters each, and it is the JSON parser that turns them into a quote and a line break. Of the
// two agentTriggers only the skipped one has a reasonCode, which covers both forms of that entry.
inline const char kCommentFull[] =
    R"({"id":"0190a1b2-c3d4-7e5f-ab01-000000000001","workItemId":"0190a1b2-c3d4-7e5f-ab01-)"
    R"(000000000002","authorId":"actor-1","parentId":"0190a1b2-c3d4-7e5f-ab01-000000000003",)"
    R"("authorName":"韩梅梅","authorType":"HUMAN","authorStatus":"ACTIVE","depth":1,)"
    R"("blocks":[{"kind":"PARAGRAPH","text":"请看 \"附件\"\n谢谢"},{"kind":"CODE","text":""}],)"
    R"("mentions":[{"type":"AGENT","targetId":"agent-7"}],"version":3,)"
    R"("createdAt":"2026-01-01T08:00:00+08:00","updatedAt":"2026-01-01T08:05:00+08:00",)"
    R"("deleted":false,"attachments":[{"fileId":"f1","fileName":"报告.pdf",)"
    R"("mediaType":"application/pdf"}],"agentTriggers":[{"agentId":"agent-7",)"
    R"("outcome":"TRIGGERED"},{"agentId":"agent-8","outcome":"SKIPPED",)"
    R"("reasonCode":"AGENT_BUSY"}],"answerSource":{"canContinue":false,"type":"TASK",)"
    R"("id":"task-1","attemptId":"att-1","runId":"run-1","autonomous":true}})";

// The lists stay as empty arrays, while members such as parentId and answerSource are left out
// altogether. The times are plain "t", so a reader that insisted on real dates would reject this
// text, and the version is negative, so it needs a signed type.
inline const char kCommentMinimal[] =
    R"({"id":"c","workItemId":"w","authorId":"a","depth":0,"blocks":[],"mentions":[],)"
    R"("version":-2,"createdAt":"t","updatedAt":"t","deleted":true,"attachments":[]})";

// The uploadUri has no scheme or host and needs a base address before it can be requested; its
// query belongs to it. The maximumLength of -1 survives only in a signed type.
inline const char kUploadAuthorization[] =
    R"({"uploadId":"0190a1b2-c3d4-7e5f-ab01-00000000000a","uploadUri":)"
    R"("/v1/uploads/abc?token=secret","expiresAt":"2026-01-01T00:10:00Z","maximumLength":-1})";

inline const char kFileObjectFull[] =
    R"({"id":"f","tenantId":"t","ownerActorId":"a","ownerType":"WORK_ITEM","ownerId":"w",)"
    R"("fileName":"a.txt","mediaType":"text/plain","length":5,"sha256":)"
    R"("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824",)"
    R"("previewState":"PENDING","version":1,"createdAt":"t","source":"UPLOAD",)"
    R"("commentIds":["c1","c2"],"canManage":true,"generatedBy":"agent"})";

// Compared with the full form this drops source, canManage and generatedBy; commentIds remains, as
// an empty array.
inline const char kFileObjectMinimal[] =
    R"({"id":"f","tenantId":"t","ownerActorId":"a","ownerType":"WORK_ITEM","ownerId":"w",)"
    R"("fileName":"a.txt","mediaType":"text/plain","length":0,"sha256":"",)"
    R"("previewState":"NONE","version":0,"createdAt":"t","commentIds":[]})";

inline const char kFileContentFull[] =
    R"({"fileId":"f","sha256":"ab","length":12,"contentUri":"https://p.example/c/f?sig=1",)"
    R"("expiresAt":"t"})";

// Only the address and its expiry remain; fileId, sha256 and length are absent, not empty or zero.
inline const char kFileContentMinimal[] = R"({"contentUri":"https://p.example/c","expiresAt":"t"})";

// Two chunks are listed although totalChunks says 9, which agrees with truncated being true; a
// reader must not take the list's size for the total.
inline const char kChunkPreview[] =
    R"({"fileName":"手册.md","mediaType":"text/markdown","language":"zh","totalChunks":9,)"
    R"("chunks":[{"ordinal":0,"stableChunkId":"s0","headingPath":["安装","macOS"],)"
    R"("content":"brew install …","estimatedTokens":12},{"ordinal":1,"stableChunkId":"s1",)"
    R"("headingPath":[],"content":"","estimatedTokens":0}],"truncated":true})";

// Keys are in snake case here, unlike the camel case of the comment and file texts, so the
// spelling has to be kept exactly. The conflict and the locator are nested objects.
inline const char kItemFull[] =
    R"({"rank":1,"chunk_id":"ch-1","document_name":"手册.md","chunk_text":"重启服务",)"
    R"("retrieval_score":0.82,"rerank_score":0.91,"selection_status":"SELECTED",)"
    R"("selected":true,"filtered":false,"filter_reason":"","selection_reason":"top score",)"
    R"("support_status":"SUPPORTED","support_score":0.7,"lexical_coverage":0.5,)"
    R"("evidence_spans":["重启"],"applicability":"APPLICABLE","evidence_role":"PRIMARY",)"
    R"("covered_slots":["action"],"hard_conflict":{"dimension":"os","query_values":["linux"],)"
    R"("evidence_values":["macos"],"confidence":0.25,"projection_source":"facets",)"
    R"("projection_version":2},"chunk_uuid":"u-1","source_id":"src-1",)"
    R"("source_generation":"g-1","source_content_sha256":"ff","ordinal":4,)"
    R"("heading_path":["运维"],"locator":{"type":"PAGE","page_number":3}})";

// Leaves out rerank_score, hard_conflict, source_content_sha256 and locator. The numbers cover a
// negative rank and score, 0.0 and the exponent form 1e-7; a writer may spell these differently,
// so compare parsed values rather than text.
inline const char kItemMinimal[] =
    R"({"rank":-1,"chunk_id":"ch-2","document_name":"","chunk_text":"","retrieval_score":-0.5,)"
    R"("selection_status":"DROPPED","selected":false,"filtered":true,"filter_reason":"ACL",)"
    R"("selection_reason":"","support_status":"NONE","support_score":0.0,)"
    R"("lexical_coverage":1e-7,"evidence_spans":[],"applicability":"","evidence_role":"",)"
    R"("covered_slots":[],"chunk_uuid":"u-2","source_id":"src-1","source_generation":"g-1",)"
    R"("ordinal":0,"heading_path":[]})";

inline const char kFilterFull[] =
    R"({"mode":"ENFORCED","applied":true,"permission":"READ","principal_actor_id":"a",)"
    R"("principal_role":"MEMBER","retrieval_allowed":true,"ready_source_count":2,)"
    R"("restricted_source_count":1,"authorized_source_ids":["src-1","src-2"]})";

// The permission and the two principal members are absent, while the counts stay as zeros and the
// source list as an empty array.
inline const char kFilterMinimal[] =
    R"({"mode":"OFF","applied":false,"retrieval_allowed":false,"ready_source_count":0,)"
    R"("restricted_source_count":0,"authorized_source_ids":[]})";

// The answer's 38 members around one call context and the given item list.
inline std::string retrieval_result(const std::string& filter, const std::string& items) {
  // Both arguments are pasted in unescaped: filter must be one complete JSON value, and items the
  // inside of an array, without brackets. For two items pass kItemFull, a comma and kItemMinimal;
  // an empty string gives an empty array, and a trailing comma breaks the JSON. The other members
  // are fixed and do not follow items: retrieved_candidate_ids names ch-1 and ch-2 whatever is
  // passed. The stage times run from 1 to 9, so swapped fields show, and add up to the httpTotalMs
  // of 45.
  return std::string(R"({"call_context":{"actor_id":"a","principal_type":"USER",)"
                     R"("digital_employee_id":"e","workspace_role":"ADMIN","acl_filter":)") +
         filter +
         R"(},"query":"如何重启","top_k":5,"before_rerank_candidates":[{"rank":1,)"
         R"("chunk_id":"ch-1","document_name":"手册.md","chunk_text":"重启服务",)"
         R"("retrieval_score":0.82}],"retrieval_results":[)" +
         items +
         R"(],"rerank_status":"OK","answerability":"ANSWERABLE","retrieval_latency_ms":120,)"
         R"("query_plan_id":"qp","plan_version":3,"required_slots":["action"],)"
         R"("uncovered_slots":[],"provisional_answerability":"ANSWERABLE",)"
         R"("retrieved_candidate_ids":["ch-1","ch-2"],"ranked_candidate_ids":["ch-1"],)"
         R"("evidence_assessment_candidate_ids":["ch-1"],"final_grounding_candidate_ids":[],)"
         R"("pre_generation_coverage":"FULL","generation_context_candidate_ids":["ch-1"],)"
         R"("support_candidate_ids":["ch-1"],"potential_support_candidate_ids":[],)"
         R"("boundary_candidate_ids":[],"final_citation_candidate_ids":["ch-1"],)"
         R"("answer_evaluation_status":"PASSED","stage_latency_ms":{"queueWaitMs":1,)"
         R"("plannerMs":2,"embeddingMs":3,"channelMs":4,"fusionMs":5,"rerankMs":6,)"
         R"("assessmentMs":7,"generationMs":8,"groundingMs":9,"httpTotalMs":45},)"
         R"("retrieval_mode":"HYBRID","planned_channels":["vector","keyword"],)"
         R"("executed_channels":["vector","keyword"],"successful_channels":["vector"],)"
         R"("mode_unavailable_reason":"","server_build_sha":"abc","web_build_sha":"cli",)"
         R"("protocol_version":"v2","strategy_signature":"sig","planner_version":4,)"
         R"("model_id":"m","generation_snapshot":[{"source_id":"src-1",)"
         R"("active_generation_id":"g-1","retrieval_mode":"HYBRID"},{"source_id":"src-2",)"
         R"("retrieval_mode":"KEYWORD"}],"request_id":"req-1"})";
}

}  // namespace dravon_contracts_client::fixtures
