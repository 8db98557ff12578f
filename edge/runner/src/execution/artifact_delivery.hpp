#pragma once

// Delivery of downloadable files: the agent uploads a file with its attachment_upload tool and
// links the returned "attachment://" identifier in its final answer; the platform may also hand
// back files delivered earlier. These functions read the links, tell the agent about existing
// files, ask the user when they are missing or ambiguous, and judge the end of a turn by the
// evidence.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "control_plane/records.hpp"
#include "execution/action_targets.hpp"
#include "execution/human_request_content.hpp"
#include "execution/run_failure.hpp"
#include "execution/task_prompt.hpp"

namespace dravon::execution_loop {

// The attachment identifiers linked in the text, in lower case.
[[nodiscard]] TextSet extract_attachment_ids(std::string_view text);

// The identifiers linked in the output of an "attachment_upload" call; none for other tools.
[[nodiscard]] TextSet artifact_upload_attachment_ids(std::string_view tool_name,
                                                     std::string_view output);

// Verified existing files, every one of them linked in the text by its id as the platform sent it.
[[nodiscard]] bool existing_artifacts_referenced(
    const control_plane::ExistingArtifactDelivery& delivery, std::string_view text);

// A required file without an upload that the answer links.
[[nodiscard]] bool missing_artifact_delivery_evidence(bool required, const TextSet& evidence,
                                                      std::string_view answer);

// The block appended to the task prompt about the files the user asked for again.
[[nodiscard]] std::string existing_artifact_prompt(
    const control_plane::ExistingArtifactDelivery& delivery);

// The question that asks the user which existing file to deliver, or to have it made anew.
[[nodiscard]] HumanRequestContent artifact_delivery_question(
    const control_plane::ExistingArtifactDelivery& delivery);

// A failed evidence call: a network failure when the text is a transport failure code.
[[nodiscard]] RunFailure artifact_evidence_failure(std::string_view failure_text);

[[nodiscard]] std::string artifact_delivery_failure_summary();

// Whether the prompt asks the agent to deliver a file.
[[nodiscard]] bool artifact_delivery_required(
    std::string_view task_brief, const control_plane::ExistingArtifactDelivery& delivery);

// What the end of a turn is judged on, besides the completion itself.
struct TurnEvidence {
  std::string_view task_brief;
  bool artifact_required = false;
  const control_plane::ExistingArtifactDelivery* delivery = nullptr;  // asked again at the end
  const TextSet* evidence = nullptr;  // uploads, with the succeeded delegations' artifacts
  bool preparation_only = false;      // the turn only prepared and delegated
  bool question_pending = false;      // the turn already holds a structured question
};

// How a judged turn ends.
struct TurnJudgement {
  TaskCompletion completion;
  // A blocked turn for a person; the completion's summary is the text that is asked about.
  bool blocked = false;
  // The question the turn ends with (set when the user must choose an existing file).
  std::optional<HumanRequestContent> question;
  // For a turn that is recorded: the answer, the text used when it is blank, and its code.
  std::string answer;
  std::string fallback;
  std::optional<std::string_view> code;
  friend bool operator==(const TurnJudgement&, const TurnJudgement&) = default;
};

// The confirmed hand-off of a preparation-only turn, asked only when it can matter; nothing
// when the platform did not confirm it or could not be asked.
using HandoffLookup = std::function<std::optional<control_plane::DelegationHandoffEvidence>()>;

// The delivery rules applied to a completion already resolved, normalised and constrained.
[[nodiscard]] TurnJudgement judge_turn(TaskCompletion completion, const TurnEvidence& evidence,
                                       const HandoffLookup& handoff);

}  // namespace dravon::execution_loop
