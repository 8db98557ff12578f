#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "contracts/record_codec.hpp"

namespace dravon_contracts_client {

// One block of a comment's rich text; also sent inside the comment mutation.
struct CollaborationV1_CollaborationRichBlock {
  std::string kind;
  std::string text;

  static const wire::RecordType& wire_type();
};

// One mention of a target; also sent inside the comment mutation.
struct CollaborationV1_CollaborationMention {
  std::string type;
  std::string targetId;

  static const wire::RecordType& wire_type();
};

struct CollaborationV1_CollaborationAgentTrigger {
  std::string agentId;
  std::string outcome;
  std::optional<std::string> reasonCode;

  static const wire::RecordType& wire_type();
};

struct CollaborationV1_CollaborationAttachment {
  std::string fileId;
  std::string fileName;
  std::string mediaType;

  static const wire::RecordType& wire_type();
};

// The optional `canContinue` is declared ahead of the two required members.
struct CollaborationV1_TaskAnswerSource {
  std::optional<bool> canContinue;
  std::string type;
  std::string id;
  std::optional<std::string> attemptId;
  std::optional<std::string> runId;
  std::optional<bool> autonomous;

  static const wire::RecordType& wire_type();
};

// Answer of createWorkItemCommentV1.
struct CollaborationV1_CollaborationComment {
  std::string id;
  std::string workItemId;
  std::string authorId;
  std::optional<std::string> parentId;
  std::optional<std::string> authorName;
  std::optional<std::string> authorType;
  std::optional<std::string> authorStatus;
  std::int64_t depth = 0;
  std::vector<CollaborationV1_CollaborationRichBlock> blocks;
  std::vector<CollaborationV1_CollaborationMention> mentions;
  std::int64_t version = 0;
  std::string createdAt;
  std::string updatedAt;
  bool deleted = false;
  std::vector<CollaborationV1_CollaborationAttachment> attachments;
  std::optional<std::vector<CollaborationV1_CollaborationAgentTrigger>> agentTriggers;
  std::optional<CollaborationV1_TaskAnswerSource> answerSource;

  static const wire::RecordType& wire_type();
};

struct CollaborationV1_TaskExecutionIntent {
  std::string kind;
  std::optional<std::string> referenceAttemptId;
  std::optional<std::string> referenceCommentId;
  std::optional<std::string> referenceRunId;

  static const wire::RecordType& wire_type();
};

struct CollaborationV1_DesktopOriginAssertion {
  std::string id;
  std::string assertionToken;

  static const wire::RecordType& wire_type();
};

// Same members and compact form as the collaboration one; no operation of this client sends it.
using WorkV1_DesktopOriginAssertion = CollaborationV1_DesktopOriginAssertion;

// Body of createWorkItemCommentV1; every member optional, absent ones not written.
struct CollaborationV1_CollaborationCommentMutation {
  std::optional<std::string> submissionId;
  std::optional<std::string> cloudPreparationId;
  std::optional<std::string> executionLocationOverride;
  std::optional<std::vector<CollaborationV1_CollaborationRichBlock>> blocks;
  std::optional<std::vector<CollaborationV1_CollaborationMention>> mentions;
  std::optional<std::vector<std::string>> attachmentIds;
  std::optional<nlohmann::json> orchestrationInputs;  // a held JSON null is written as null
  std::optional<CollaborationV1_DesktopOriginAssertion> originAssertion;
  std::optional<CollaborationV1_TaskExecutionIntent> executionIntent;

  static const wire::RecordType& wire_type();
  [[nodiscard]] std::string to_json() const { return to_compact_json(*this); }
};

}  // namespace dravon_contracts_client
