#include "providers/detection.hpp"

#include "base/utf8.hpp"
#include "providers/redact.hpp"
#include "providers/text_rules.hpp"

namespace dravon::providers::adapter {

std::vector<std::string> DetectionContext::discovered_names() const {
  std::vector<std::string> names;
  names.reserve(executables.size());
  for (const auto& [name, executable] : executables) names.push_back(name);
  return names;
}

std::string executable_key(std::string_view name_bytes) { return lossy_utf8(name_bytes); }

std::vector<std::pair<std::string, std::string>> verified_versions(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::pair<std::string, std::string>> passed;
  for (const auto& [raw_name, raw_version] : pairs) {
    const std::string name = utf8::ascii_upper(utf8::trim(raw_name));
    if (name.empty() || name.size() > 64) continue;
    bool name_ok = true;
    for (const char c : name) name_ok = name_ok && ((c >= 'A' && c <= 'Z') || c == '_');
    if (!name_ok) continue;
    // The inventory offers an agent with the version its probe printed, whatever characters the
    // line holds; detection takes it unchanged, so that what a heartbeat offers a claim can use.
    const std::string_view version = utf8::trim(raw_version);
    if (version.empty()) continue;
    passed.emplace_back(name, redact(version));
  }
  return passed;
}

}  // namespace dravon::providers::adapter
