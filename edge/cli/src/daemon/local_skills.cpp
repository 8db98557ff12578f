#include "daemon/local_skills.hpp"

#include "base/utf8.hpp"

namespace dravon::self_host {

dravon_contracts_client::RuntimeLocalSkillResult local_skill_error(std::string_view text) {
  dravon_contracts_client::RuntimeLocalSkillResult result;
  result.errorMessage = std::string(utf8::truncate_chars(text, kLocalSkillErrorChars));
  return result;
}

// Skill listings, bundles and model lists are not served by this build yet: every request kind
// is answered as one the device does not support.
dravon_contracts_client::RuntimeLocalSkillResult local_skill_result(
    const dravon_contracts_client::RuntimeLocalSkillWorkItem&) {
  return local_skill_error(kUnsupportedLocalSkillRequest);
}

}  // namespace dravon::self_host
