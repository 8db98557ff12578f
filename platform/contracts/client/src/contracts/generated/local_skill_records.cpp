/*
 * Ties the local-skill records to their JSON keys; the result's rows lead to the summaries and the
 * bundle, and the bundle's rows lead to its files.
 */
#include "contracts/generated/local_skill_records.hpp"

namespace dravon_contracts_client {

#define F DRAVON_WIRE_FIELD
DRAVON_WIRE_RECORD(RuntimeLocalSkillSummary, F(key), F(name), F(description), F(sourcePath),
                   F(provider), F(root), F(fileCount))
DRAVON_WIRE_RECORD(RuntimeLocalSkillFile, F(path), F(content), F(mediaType))
DRAVON_WIRE_RECORD(RuntimeLocalSkillBundle, F(name), F(description), F(sourcePath), F(provider),
                   F(files))
DRAVON_WIRE_RECORD(RuntimeLocalSkillResult, F(skills), F(models), F(bundle), F(errorMessage))
#undef F

}  // namespace dravon_contracts_client
