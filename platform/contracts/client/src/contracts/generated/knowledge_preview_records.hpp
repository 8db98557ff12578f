/*
 * Holds a chunk preview exchange: the request gives its body text through to_json(), and
 * deserialize() builds the answer together with its nested items.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contracts/record_codec.hpp"

namespace dravon_contracts_client {

// Body of previewDigitalEmployeeKnowledgeChunksV1.
struct KnowledgeChunkPreviewRequest {
  std::string fileId;
  std::string displayName;

  static const wire::RecordType& wire_type();
  [[nodiscard]] std::string to_json() const { return to_compact_json(*this); }
};

// Must stay default constructible, because the codec's append operation calls emplace_back()
// without arguments and hands out the new element's address.
struct KnowledgeChunkPreviewItem {
  std::int64_t ordinal = 0;
  std::string stableChunkId;
  std::vector<std::string> headingPath;
  std::string content;
  std::int64_t estimatedTokens = 0;

  static const wire::RecordType& wire_type();
};

// Answer of previewDigitalEmployeeKnowledgeChunksV1. Counts and flags are not checked against
// the chunks.
struct KnowledgeChunkPreview {
  std::string fileName;
  std::string mediaType;
  std::string language;
  // May differ from chunks.size(), so it is no bound for indexing chunks.
  std::int64_t totalChunks = 0;
  std::vector<KnowledgeChunkPreviewItem> chunks;
  bool truncated = false;

  static const wire::RecordType& wire_type();
};

}  // namespace dravon_contracts_client
