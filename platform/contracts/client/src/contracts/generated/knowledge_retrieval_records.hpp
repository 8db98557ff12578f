/*
 * Describes one retrieval test as plain structs that the codec reaches through pointers to their
 * members. A caller fills KnowledgeRetrievalTest and takes the body from to_json(), then passes
 * the answer's text to deserialize(), which yields a whole KnowledgeRetrievalTestResult or an
 * error, not a partly filled record. The tables describe members one at a time, so relations
 * between members, such as a count and the list beside it, are left to the caller.
 */
#pragma once

// The knowledge retrieval test: its request, its answer and the records nested in the answer.
// Wire keys are snake case except the stage latencies (camel case), as the members are named.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "contracts/record_codec.hpp"

namespace dravon_contracts_client {

// Shares its five members with KnowledgeRetrievalTestItem but is an unrelated type, so code that
// handles both lists needs a template or two overloads.
struct KnowledgeRetrievalPreRerankCandidate {
  std::int64_t rank = 0;
  std::string chunk_id;
  std::string document_name;
  std::string chunk_text;
  double retrieval_score = 0;

  static const wire::RecordType& wire_type();
};

// The two value lists are independent vectors; don't index one by the size of the other.
struct KnowledgeRetrievalHardConflict {
  std::string dimension;
  std::vector<std::string> query_values;
  std::vector<std::string> evidence_values;
  double confidence = 0;
  std::string projection_source;
  std::int64_t projection_version = 0;

  static const wire::RecordType& wire_type();
};

// Held in a std::optional by its owner, so the codec default-constructs it with emplace() before
// its members are filled.
struct KnowledgeSourceLocator {
  std::string type;
  std::int64_t page_number = 0;

  static const wire::RecordType& wire_type();
};

struct KnowledgeRetrievalTestItem {
  std::int64_t rank = 0;
  std::string chunk_id;
  std::string document_name;
  std::string chunk_text;
  double retrieval_score = 0;
  // Empty is not the same as 0.0. Test has_value() before sorting or comparing, because an empty
  // optional compares as less than a plain double.
  std::optional<double> rerank_score;
  std::string selection_status;
  // selected and filtered are separate flags, and neither is derived from the other or from
  // selection_status, so the type allows all four combinations.
  bool selected = false;
  bool filtered = false;
  std::string filter_reason;
  std::string selection_reason;
  std::string support_status;
  double support_score = 0;
  double lexical_coverage = 0;
  std::vector<std::string> evidence_spans;
  std::string applicability;
  std::string evidence_role;
  std::vector<std::string> covered_slots;
  std::optional<KnowledgeRetrievalHardConflict> hard_conflict;
  std::string chunk_uuid;
  std::string source_id;
  std::string source_generation;
  std::optional<std::string> source_content_sha256;
  std::int64_t ordinal = 0;
  std::vector<std::string> heading_path;
  std::optional<KnowledgeSourceLocator> locator;

  static const wire::RecordType& wire_type();
};

// Three members that describe the permission and the principal can be absent, while applied and
// retrieval_allowed are plain flags. ready_source_count is taken as received and need not equal
// authorized_source_ids.size().
struct KnowledgeRetrievalAclFilter {
  std::string mode;
  bool applied = false;
  std::optional<std::string> permission;
  std::optional<std::string> principal_actor_id;
  std::optional<std::string> principal_role;
  bool retrieval_allowed = false;
  std::int64_t ready_source_count = 0;
  std::int64_t restricted_source_count = 0;
  std::vector<std::string> authorized_source_ids;

  static const wire::RecordType& wire_type();
};

struct KnowledgeRetrievalCallContext {
  std::string actor_id;
  std::string principal_type;
  std::string digital_employee_id;
  std::string workspace_role;
  // Held by value, so the table marks it as not optional and its address is at hand without an
  // emplace step.
  KnowledgeRetrievalAclFilter acl_filter;

  static const wire::RecordType& wire_type();
};

// These names are the wire keys: DRAVON_WIRE_FIELD turns each into a string, so renaming plannerMs
// to planner_ms would change the JSON. No member is computed from the others, and httpTotalMs need
// not be the sum of the stages.
struct KnowledgeRetrievalStageLatencies {
  std::int64_t queueWaitMs = 0;
  std::int64_t plannerMs = 0;
  std::int64_t embeddingMs = 0;
  std::int64_t channelMs = 0;
  std::int64_t fusionMs = 0;
  std::int64_t rerankMs = 0;
  std::int64_t assessmentMs = 0;
  std::int64_t generationMs = 0;
  std::int64_t groundingMs = 0;
  std::int64_t httpTotalMs = 0;

  static const wire::RecordType& wire_type();
};

// active_generation_id can be absent, so check it before use; source_id and retrieval_mode are
// plain strings.
struct KnowledgeRetrievalGenerationSnapshot {
  std::string source_id;
  std::optional<std::string> active_generation_id;
  std::string retrieval_mode;

  static const wire::RecordType& wire_type();
};

// Body of testDigitalEmployeeKnowledgeRetrievalV1.
struct KnowledgeRetrievalTest {
  std::string query;
  // Written even when left at 0, because only empty optional members are left out; set it before
  // calling to_json().
  std::int64_t top_k = 0;
  std::optional<std::string> web_build_sha;
  std::optional<std::vector<std::string>> source_ids;
  std::optional<double> minimum_score;
  std::optional<std::string> mode;
  // An empty optional leaves the key out. A bare emplace() does not give an empty object: a
  // default nlohmann::json is null.
  std::optional<nlohmann::json> filters;

  static const wire::RecordType& wire_type();
  // With query "q", top_k 5 and nothing else set, the text is {"query":"q","top_k":5}.
  [[nodiscard]] std::string to_json() const { return to_compact_json(*this); }
};

// Answer of testDigitalEmployeeKnowledgeRetrievalV1: every member required.
struct KnowledgeRetrievalTestResult {
  // The record has 38 members of the 64 that make_record_type() accepts. A table above that limit
  // aborts the process on the first wire_type() call, not at compile time.
  KnowledgeRetrievalCallContext call_context;
  std::string query;
  std::int64_t top_k = 0;
  std::vector<KnowledgeRetrievalPreRerankCandidate> before_rerank_candidates;
  std::vector<KnowledgeRetrievalTestItem> retrieval_results;
  std::string rerank_status;
  std::string answerability;
  std::int64_t retrieval_latency_ms = 0;
  std::string query_plan_id;
  std::int64_t plan_version = 0;
  std::vector<std::string> required_slots;
  std::vector<std::string> uncovered_slots;
  std::string provisional_answerability;
  // The id lists hold bare strings. Nothing here resolves them to entries of retrieval_results, so
  // a lookup must allow for an id that isn't found.
  std::vector<std::string> retrieved_candidate_ids;
  std::vector<std::string> ranked_candidate_ids;
  std::vector<std::string> evidence_assessment_candidate_ids;
  std::vector<std::string> final_grounding_candidate_ids;
  std::string pre_generation_coverage;
  std::vector<std::string> generation_context_candidate_ids;
  std::vector<std::string> support_candidate_ids;
  std::vector<std::string> potential_support_candidate_ids;
  std::vector<std::string> boundary_candidate_ids;
  std::vector<std::string> final_citation_candidate_ids;
  std::string answer_evaluation_status;
  KnowledgeRetrievalStageLatencies stage_latency_ms;
  std::string retrieval_mode;
  std::vector<std::string> planned_channels;
  std::vector<std::string> executed_channels;
  std::vector<std::string> successful_channels;
  std::string mode_unavailable_reason;
  std::string server_build_sha;
  // Optional in the request but a plain string here, so there is no has_value() to ask.
  std::string web_build_sha;
  std::string protocol_version;
  std::string strategy_signature;
  std::int64_t planner_version = 0;
  std::string model_id;
  std::vector<KnowledgeRetrievalGenerationSnapshot> generation_snapshot;
  std::string request_id;

  static const wire::RecordType& wire_type();
};

}  // namespace dravon_contracts_client
