#pragma once

// Both ends of the agent contract: the prompt every run starts with, and the reading of the
// final answer it ends with.

#include <optional>
#include <string>
#include <string_view>

#include "providers/events.hpp"

namespace dravon::execution_loop {

// The judged result of an agent turn; the same five values, in the same order, as the outcome
// an agent may declare during the turn.
using CompletionOutcome = providers::adapter::DeclaredOutcome;

struct TaskCompletion {
  std::string summary;
  CompletionOutcome outcome = CompletionOutcome::kUnconfirmed;
  friend bool operator==(const TaskCompletion&, const TaskCompletion&) = default;
};

inline constexpr std::string_view kFinalResponseBegin = "<!-- DRAVON_FINAL_RESPONSE_BEGIN -->";
inline constexpr std::string_view kFinalResponseEnd = "<!-- DRAVON_FINAL_RESPONSE_END -->";
inline constexpr std::string_view kKnowledgeInputMissing = "TASK_KNOWLEDGE_INPUT_MISSING";

// The fixed protocol after the blocks of every prompt (no trailing line feed).
[[nodiscard]] std::string_view completion_protocol();

// Identity, instructions, thinking depth, task and delivery blocks, then the protocol.
[[nodiscard]] std::string task_prompt(std::string_view task_brief,
                                      std::optional<std::string_view> worker_id,
                                      std::string_view agent_instructions,
                                      std::optional<std::string_view> thinking_depth,
                                      bool delivery_required);

// A squad leader's coordination brief: its files are delivered by the members it delegates to.
[[nodiscard]] bool is_squad_leader_coordination_brief(std::string_view task_brief);

// The final answer after its boundary marker, and the outcome of its result line merged with
// the outcome the agent declared during the turn.
[[nodiscard]] TaskCompletion resolved_task_completion(std::string_view answer,
                                                      std::optional<CompletionOutcome> declared);

// A knowledge-answer task whose agent gave one of the standard "cannot answer" texts has done
// its job.
void normalize_knowledge_answer_completion(std::string_view task_brief, bool artifact_required,
                                           TaskCompletion& completion);

// "TASK_KNOWLEDGE_INPUT_MISSING" when a knowledge task could not be answered for want of
// knowledge input and delivered nothing.
[[nodiscard]] std::optional<std::string_view> knowledge_delivery_block_reason(
    bool delivery_evidence_missing, std::string_view task_brief, const TaskCompletion& completion);

// "{label}：{reason}".
[[nodiscard]] std::string completion_failure_summary(std::string_view label,
                                                     std::string_view reason);

}  // namespace dravon::execution_loop
