/*
 * Looks up one member of a JSON object and hands it back only when it has the wanted kind. The
 * typed readers all rest on `member_at`, which checks for an object and searches it; they then
 * test the kind or leave that to `as_u64` and `as_i64`. A returned pointer leads into the caller's
 * value, so that value must outlive it.
 */
#include "base/json_access.hpp"

namespace dravon::json {

const Json* member_at(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  // A member that is present but holds JSON null still gives a pointer; nullptr means there is no
  // such member.
  return it == value.end() ? nullptr : &*it;
}

const std::string* string_at(const Json& value, std::string_view key) {
  const Json* found = member_at(value, key);
  return found != nullptr && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

std::optional<bool> bool_at(const Json& value, std::string_view key) {
  const Json* found = member_at(value, key);
  if (found == nullptr || !found->is_boolean()) return std::nullopt;
  return *found->get_ptr<const bool*>();
}

std::optional<std::uint64_t> u64_at(const Json& value, std::string_view key) {
  const Json* found = member_at(value, key);
  return found == nullptr ? std::nullopt : as_u64(*found);
}

std::optional<std::int64_t> i64_at(const Json& value, std::string_view key) {
  const Json* found = member_at(value, key);
  return found == nullptr ? std::nullopt : as_i64(*found);
}

const Json* object_at(const Json& value, std::string_view key) {
  const Json* found = member_at(value, key);
  return found != nullptr && found->is_object() ? found : nullptr;
}

const Json* array_at(const Json& value, std::string_view key) {
  const Json* found = member_at(value, key);
  return found != nullptr && found->is_array() ? found : nullptr;
}

std::optional<std::string> string_copy_at(const Json& value, std::string_view key) {
  const std::string* text = string_at(value, key);
  if (text == nullptr) return std::nullopt;
  return *text;
}

}  // namespace dravon::json
