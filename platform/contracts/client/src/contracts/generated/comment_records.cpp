/*
 * Names the fields of the comment records for the JSON codec, in the declaration order of the
 * header. Records nested in others, such as the blocks and mentions of a comment, have entries of
 * their own. WorkV1_DesktopOriginAssertion needs none, because it is an alias of the collaboration
 * type.
 */
#include "contracts/generated/comment_records.hpp"

namespace dravon_contracts_client {

// Shortens the field macro for the lists below, and is undefined after them so that a one-letter
// macro cannot replace names in later code.
#define F DRAVON_WIRE_FIELD
DRAVON_WIRE_RECORD(CollaborationV1_CollaborationRichBlock, F(kind), F(text))
DRAVON_WIRE_RECORD(CollaborationV1_CollaborationMention, F(type), F(targetId))
DRAVON_WIRE_RECORD(CollaborationV1_CollaborationAgentTrigger, F(agentId), F(outcome), F(reasonCode))
DRAVON_WIRE_RECORD(CollaborationV1_CollaborationAttachment, F(fileId), F(fileName), F(mediaType))
DRAVON_WIRE_RECORD(CollaborationV1_TaskAnswerSource, F(canContinue), F(type), F(id), F(attemptId),
                   F(runId), F(autonomous))
DRAVON_WIRE_RECORD(CollaborationV1_CollaborationComment, F(id), F(workItemId), F(authorId),
                   F(parentId), F(authorName), F(authorType), F(authorStatus), F(depth), F(blocks),
                   F(mentions), F(version), F(createdAt), F(updatedAt), F(deleted), F(attachments),
                   F(agentTriggers), F(answerSource))
DRAVON_WIRE_RECORD(CollaborationV1_TaskExecutionIntent, F(kind), F(referenceAttemptId),
                   F(referenceCommentId), F(referenceRunId))
DRAVON_WIRE_RECORD(CollaborationV1_DesktopOriginAssertion, F(id), F(assertionToken))
DRAVON_WIRE_RECORD(CollaborationV1_CollaborationCommentMutation, F(submissionId),
                   F(cloudPreparationId), F(executionLocationOverride), F(blocks), F(mentions),
                   F(attachmentIds), F(orchestrationInputs), F(originAssertion), F(executionIntent))
#undef F

}  // namespace dravon_contracts_client
