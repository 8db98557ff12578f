#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

// Never-throwing reads of one member of a JSON object. Each answers "absent" when the value is
// not an object, the member is missing, or the member has another kind.
namespace dravon::json {

// The member `key`, of any kind.
[[nodiscard]] const Json* member_at(const Json& value, std::string_view key);

[[nodiscard]] const std::string* string_at(const Json& value, std::string_view key);
[[nodiscard]] std::optional<bool> bool_at(const Json& value, std::string_view key);
// Integers only, in range (see `as_u64` and `as_i64`).
[[nodiscard]] std::optional<std::uint64_t> u64_at(const Json& value, std::string_view key);
[[nodiscard]] std::optional<std::int64_t> i64_at(const Json& value, std::string_view key);
[[nodiscard]] const Json* object_at(const Json& value, std::string_view key);
[[nodiscard]] const Json* array_at(const Json& value, std::string_view key);

// A copy of the string member, for records that keep their own text.
[[nodiscard]] std::optional<std::string> string_copy_at(const Json& value, std::string_view key);

}  // namespace dravon::json
