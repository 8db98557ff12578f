/*
 * Builds the member table through which the codec reads and writes a DravonProblem body.
 */
#include "contracts/generated/dravon_problem.hpp"

namespace dravon_contracts_client {

#define F DRAVON_WIRE_FIELD
DRAVON_WIRE_RECORD(DravonProblem, F(type), F(title), F(status), F(detail), F(instance), F(code),
                   F(retryable), F(traceId), F(details))
#undef F

}  // namespace dravon_contracts_client
