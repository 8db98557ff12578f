/*
 * Binds the chunk preview records to their JSON keys; the answer's row for chunks leads to the
 * item table, so nested items need no code of their own.
 */
#include "contracts/generated/knowledge_preview_records.hpp"

namespace dravon_contracts_client {

#define F DRAVON_WIRE_FIELD
DRAVON_WIRE_RECORD(KnowledgeChunkPreviewRequest, F(fileId), F(displayName))
DRAVON_WIRE_RECORD(KnowledgeChunkPreviewItem, F(ordinal), F(stableChunkId), F(headingPath),
                   F(content), F(estimatedTokens))
DRAVON_WIRE_RECORD(KnowledgeChunkPreview, F(fileName), F(mediaType), F(language), F(totalChunks),
                   F(chunks), F(truncated))
#undef F

}  // namespace dravon_contracts_client
