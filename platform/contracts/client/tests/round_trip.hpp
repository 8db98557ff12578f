#pragma once

// Round trips of a read record through its three codecs, in object and positional form.

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "contracts/record_codec.hpp"

namespace dravon_contracts_client::testing {

// The positional (array) form of a record given as an object: one element per member in
// declared order, null for a missing one; nested records stay objects.
inline std::string positional(const wire::RecordType& type, const nlohmann::json& object) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& m : type.members) {
    const auto it = object.find(std::string(m.key));
    array.push_back(it == object.end() ? nlohmann::json(nullptr) : *it);
  }
  return array.dump();
}

// `fixture` must list no unknown keys and no null members, so that the record shown as a
// value equals the fixture itself.
template <wire::Record R>
void expect_round_trip(const std::string& fixture) {
  SCOPED_TRACE(std::string(R::wire_type().name) + " " + fixture);
  const nlohmann::json expected = nlohmann::json::parse(fixture);
  auto object_form = deserialize<R>(fixture);
  ASSERT_TRUE(object_form) << object_form.error().description();
  EXPECT_EQ(serialize(*object_form), expected);

  auto rewritten = deserialize<R>(to_compact_json(*object_form));
  ASSERT_TRUE(rewritten) << rewritten.error().description();
  EXPECT_EQ(serialize(*rewritten), expected);

  auto array_form = deserialize<R>(positional(R::wire_type(), expected));
  ASSERT_TRUE(array_form) << array_form.error().description();
  EXPECT_EQ(serialize(*array_form), expected);
}

}  // namespace dravon_contracts_client::testing
