/*
 * Finds variables by scanning the whole list with ASCII case ignored. A returned view points into
 * the list, so it must not outlive the list or a change to it.
 */
#include "sandbox/environment.hpp"

#include "base/utf8.hpp"

namespace dravon::sandbox {

bool has_environment_name(const Environment& environment, std::string_view name) {
  for (const auto& [key, value] : environment) {
    if (utf8::ascii_iequals(key, name)) return true;
  }
  return false;
}

std::optional<std::string_view> unique_environment_value(const Environment& environment,
                                                         std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& [key, value] : environment) {
    if (!utf8::ascii_iequals(key, name)) continue;
    // Values are not compared: even two equal ones count as a duplicate.
    if (found) return std::nullopt;
    found = value;
  }
  return found;
}

}  // namespace dravon::sandbox
