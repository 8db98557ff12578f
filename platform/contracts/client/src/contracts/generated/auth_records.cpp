/*
 * Names the fields of the authorisation records for the JSON codec, in the order in which the
 * header declares them. A member added to a struct there needs its entry here too.
 */
#include "contracts/generated/auth_records.hpp"

namespace dravon_contracts_client {

#define F DRAVON_WIRE_FIELD
DRAVON_WIRE_RECORD(CliAuthorizationBegin, F(mode))
DRAVON_WIRE_RECORD(CliAuthorizationChallenge, F(id), F(mode), F(deviceSecret), F(userCode),
                   F(expiresAt), F(version))
DRAVON_WIRE_RECORD(SecretCredential, F(secret))
DRAVON_WIRE_RECORD(AuthSession, F(sessionId), F(actorId), F(accessToken), F(refreshToken),
                   F(accessExpiresAt), F(refreshExpiresAt), F(version))
DRAVON_WIRE_RECORD(CliPollResponse, F(status), F(session))
DRAVON_WIRE_RECORD(LogoutRequest, F(sessionId))
#undef F

}  // namespace dravon_contracts_client
