/*
 * Holds the data of a two-step upload and of a content lookup. The request describes the file, the
 * authorization answers with an upload address and a size limit, and the commit sends a hash and
 * gets the stored file back. Request bodies come from to_json(); answers are built by
 * deserialize(), driven by the table behind wire_type().
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contracts/record_codec.hpp"

namespace dravon_contracts_client {

// Body of authorizeWorkItemFileUploadV1.
struct FilesV1_WorkItemFileUploadRequest {
  std::string fileName;
  std::string mediaType;
  std::int64_t length = 0;
  std::string sha256;  // 64 lower-case hex digits
  std::optional<std::string> purpose;

  static const wire::RecordType& wire_type();
  // A purpose that was never set is left out of the text, not written as null.
  [[nodiscard]] std::string to_json() const { return to_compact_json(*this); }
};

// Answer of authorizeWorkItemFileUploadV1.
struct FilesV1_FileUploadAuthorization {
  std::string uploadId;
  std::string uploadUri;  // never printed: it carries an upload token
  std::string expiresAt;
  std::int64_t maximumLength = 0;

  static const wire::RecordType& wire_type();
};

// Body of commitWorkItemFileUploadV1.
struct FilesV1_FileCommitRequest {
  std::string sha256;

  static const wire::RecordType& wire_type();
  // The text has one key, as in {"sha256":"..."}.
  [[nodiscard]] std::string to_json() const { return to_compact_json(*this); }
};

// Answer of commitWorkItemFileUploadV1: the stored file.
struct FilesV1_FileObject {
  std::string id;
  std::string tenantId;
  std::string ownerActorId;
  std::string ownerType;
  std::string ownerId;
  std::string fileName;
  std::string mediaType;
  std::int64_t length = 0;
  std::string sha256;
  std::string previewState;
  std::int64_t version = 0;
  std::string createdAt;
  std::optional<std::string> source;
  std::optional<std::vector<std::string>> commentIds;
  std::optional<bool> canManage;
  std::optional<std::string> generatedBy;

  static const wire::RecordType& wire_type();
};

// Answer of getFileContentV1.
struct FilesV1_FileContent {
  // The first three members may be absent, so check them before dereferencing; contentUri and
  // expiresAt are plain strings.
  std::optional<std::string> fileId;
  std::optional<std::string> sha256;
  std::optional<std::int64_t> length;
  std::string contentUri;
  std::string expiresAt;

  static const wire::RecordType& wire_type();
};

}  // namespace dravon_contracts_client
