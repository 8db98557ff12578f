/*
 * Defines wire_type() for the five file records, so the shared codec can read and write them from
 * tables instead of code per record.
 */
#include "contracts/generated/file_records.hpp"

namespace dravon_contracts_client {

#define F DRAVON_WIRE_FIELD
// The codec sees only these rows: a struct member without one would be neither read nor written.
DRAVON_WIRE_RECORD(FilesV1_WorkItemFileUploadRequest, F(fileName), F(mediaType), F(length),
                   F(sha256), F(purpose))
DRAVON_WIRE_RECORD(FilesV1_FileUploadAuthorization, F(uploadId), F(uploadUri), F(expiresAt),
                   F(maximumLength))
DRAVON_WIRE_RECORD(FilesV1_FileCommitRequest, F(sha256))
DRAVON_WIRE_RECORD(FilesV1_FileObject, F(id), F(tenantId), F(ownerActorId), F(ownerType),
                   F(ownerId), F(fileName), F(mediaType), F(length), F(sha256), F(previewState),
                   F(version), F(createdAt), F(source), F(commentIds), F(canManage), F(generatedBy))
DRAVON_WIRE_RECORD(FilesV1_FileContent, F(fileId), F(sha256), F(length), F(contentUri),
                   F(expiresAt))
#undef F

}  // namespace dravon_contracts_client
