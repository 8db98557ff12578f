/*
 * Gives each knowledge retrieval record a table that is built on the first wire_type() call and
 * then shared by reading, compact writing and conversion to generic JSON.
 * KnowledgeRetrievalTestResult is the root of the answer: its rows lead to the candidates, items,
 * latencies, snapshots and call context, and the context leads on to the ACL filter. A parent
 * refers to a nested table by function pointer, so the order of the records below is free, while
 * the order of rows within one record sets the order of its keys.
 */
#include "contracts/generated/knowledge_retrieval_records.hpp"

namespace dravon_contracts_client {

// F(rank) in the first record becomes a Member with key "rank", kind kInteger, optional false and
// a null nested pointer. F(hard_conflict) becomes kRecord with optional true and a pointer to
// KnowledgeRetrievalHardConflict::wire_type. The kind follows from the member's C++ type, so
// changing that type in the header changes the wire form without an edit here.
#define F DRAVON_WIRE_FIELD
DRAVON_WIRE_RECORD(KnowledgeRetrievalPreRerankCandidate, F(rank), F(chunk_id), F(document_name),
                   F(chunk_text), F(retrieval_score))
DRAVON_WIRE_RECORD(KnowledgeRetrievalHardConflict, F(dimension), F(query_values),
                   F(evidence_values), F(confidence), F(projection_source), F(projection_version))
DRAVON_WIRE_RECORD(KnowledgeSourceLocator, F(type), F(page_number))
DRAVON_WIRE_RECORD(KnowledgeRetrievalTestItem, F(rank), F(chunk_id), F(document_name),
                   F(chunk_text), F(retrieval_score), F(rerank_score), F(selection_status),
                   F(selected), F(filtered), F(filter_reason), F(selection_reason),
                   F(support_status), F(support_score), F(lexical_coverage), F(evidence_spans),
                   F(applicability), F(evidence_role), F(covered_slots), F(hard_conflict),
                   F(chunk_uuid), F(source_id), F(source_generation), F(source_content_sha256),
                   F(ordinal), F(heading_path), F(locator))
DRAVON_WIRE_RECORD(KnowledgeRetrievalAclFilter, F(mode), F(applied), F(permission),
                   F(principal_actor_id), F(principal_role), F(retrieval_allowed),
                   F(ready_source_count), F(restricted_source_count), F(authorized_source_ids))
DRAVON_WIRE_RECORD(KnowledgeRetrievalCallContext, F(actor_id), F(principal_type),
                   F(digital_employee_id), F(workspace_role), F(acl_filter))
DRAVON_WIRE_RECORD(KnowledgeRetrievalStageLatencies, F(queueWaitMs), F(plannerMs), F(embeddingMs),
                   F(channelMs), F(fusionMs), F(rerankMs), F(assessmentMs), F(generationMs),
                   F(groundingMs), F(httpTotalMs))
DRAVON_WIRE_RECORD(KnowledgeRetrievalGenerationSnapshot, F(source_id), F(active_generation_id),
                   F(retrieval_mode))
DRAVON_WIRE_RECORD(KnowledgeRetrievalTest, F(query), F(top_k), F(web_build_sha), F(source_ids),
                   F(minimum_score), F(mode), F(filters))
DRAVON_WIRE_RECORD(KnowledgeRetrievalTestResult, F(call_context), F(query), F(top_k),
                   F(before_rerank_candidates), F(retrieval_results), F(rerank_status),
                   F(answerability), F(retrieval_latency_ms), F(query_plan_id), F(plan_version),
                   F(required_slots), F(uncovered_slots), F(provisional_answerability),
                   F(retrieved_candidate_ids), F(ranked_candidate_ids),
                   F(evidence_assessment_candidate_ids), F(final_grounding_candidate_ids),
                   F(pre_generation_coverage), F(generation_context_candidate_ids),
                   F(support_candidate_ids), F(potential_support_candidate_ids),
                   F(boundary_candidate_ids), F(final_citation_candidate_ids),
                   F(answer_evaluation_status), F(stage_latency_ms), F(retrieval_mode),
                   F(planned_channels), F(executed_channels), F(successful_channels),
                   F(mode_unavailable_reason), F(server_build_sha), F(web_build_sha),
                   F(protocol_version), F(strategy_signature), F(planner_version), F(model_id),
                   F(generation_snapshot), F(request_id))
#undef F

}  // namespace dravon_contracts_client
