#pragma once

// The three codecs of every contract record (reader, compact writer, conversion to a generic
// JSON value), driven by one member table per record instead of code per record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.hpp"

namespace dravon_contracts_client {

// A reading failure: the reader's message and where reading stopped.
using ReadError = dravon::json::ParseError;

namespace wire {

enum class Kind : std::uint8_t {
  kText,        // std::string
  kInteger,     // std::int64_t
  kDouble,      // double
  kBoolean,     // bool
  kValue,       // nlohmann::json
  kRecord,      // a nested record
  kTextList,    // std::vector<std::string>
  kValueList,   // std::vector<nlohmann::json>
  kRecordList,  // std::vector<nested record>
};

struct RecordType;

inline constexpr std::size_t kMaxMembers = 64;

struct Member {
  std::string_view key;
  Kind kind;
  bool optional;                  // held in std::optional<...>
  const RecordType& (*nested)();  // kRecord and kRecordList only
  void* (*field)(void* record);   // the member inside a record
};

// Container operations for one record type, so the untyped reader and writers can reach
// std::optional<R>, std::vector<R> and std::optional<std::vector<R>> members.
struct RecordType {
  std::string_view name;
  std::span<const Member> members;
  void* (*emplace)(void* optional_record);
  const void* (*get)(const void* optional_record);  // nullptr when empty
  void* (*append)(void* list);
  std::size_t (*size)(const void* list);
  const void* (*at)(const void* list, std::size_t index);
  void* (*emplace_list)(void* optional_list);
  const void* (*get_list)(const void* optional_list);
};

template <class R>
RecordType make_record_type(std::string_view name, std::span<const Member> members) {
  using List = std::vector<R>;
  // The reader tracks the members seen in one 64-bit mask.
  if (members.size() > kMaxMembers) std::abort();
  return RecordType{
      name,
      members,
      [](void* o) -> void* { return &static_cast<std::optional<R>*>(o)->emplace(); },
      [](const void* o) -> const void* {
        const auto& opt = *static_cast<const std::optional<R>*>(o);
        return opt ? &*opt : nullptr;
      },
      [](void* l) -> void* { return &static_cast<List*>(l)->emplace_back(); },
      [](const void* l) -> std::size_t { return static_cast<const List*>(l)->size(); },
      [](const void* l, std::size_t i) -> const void* {
        return &(*static_cast<const List*>(l))[i];
      },
      [](void* o) -> void* { return &static_cast<std::optional<List>*>(o)->emplace(); },
      [](const void* o) -> const void* {
        const auto& opt = *static_cast<const std::optional<List>*>(o);
        return opt ? &*opt : nullptr;
      },
  };
}

template <class F>
struct MemberTraits;

template <class R>
concept Record = requires {
  { R::wire_type() } -> std::same_as<const RecordType&>;
};

template <>
struct MemberTraits<std::string> {
  static constexpr Kind kind = Kind::kText;
};
template <>
struct MemberTraits<std::int64_t> {
  static constexpr Kind kind = Kind::kInteger;
};
template <>
struct MemberTraits<double> {
  static constexpr Kind kind = Kind::kDouble;
};
template <>
struct MemberTraits<bool> {
  static constexpr Kind kind = Kind::kBoolean;
};
template <>
struct MemberTraits<nlohmann::json> {
  static constexpr Kind kind = Kind::kValue;
};
template <>
struct MemberTraits<std::vector<std::string>> {
  static constexpr Kind kind = Kind::kTextList;
};
template <>
struct MemberTraits<std::vector<nlohmann::json>> {
  static constexpr Kind kind = Kind::kValueList;
};
template <Record R>
struct MemberTraits<R> {
  static constexpr Kind kind = Kind::kRecord;
  static constexpr auto nested = &R::wire_type;
};
template <Record R>
struct MemberTraits<std::vector<R>> {
  static constexpr Kind kind = Kind::kRecordList;
  static constexpr auto nested = &R::wire_type;
};

template <class F>
struct FieldShape {
  using Inner = F;
  static constexpr bool optional = false;
};
template <class F>
struct FieldShape<std::optional<F>> {
  using Inner = F;
  static constexpr bool optional = true;
};

template <class F>
constexpr Member member(std::string_view key, void* (*field)(void*)) {
  using Shape = FieldShape<F>;
  using Traits = MemberTraits<typename Shape::Inner>;
  const RecordType& (*nested)() = nullptr;
  if constexpr (Traits::kind == Kind::kRecord || Traits::kind == Kind::kRecordList) {
    nested = Traits::nested;
  }
  return Member{key, Traits::kind, Shape::optional, nested, field};
}

// One table row, inside DRAVON_WIRE_RECORD: the C++ member is named as its wire key.
#define DRAVON_WIRE_FIELD(name)                                  \
  ::dravon_contracts_client::wire::member<decltype(Self::name)>( \
      #name, [](void* record) -> void* { return &static_cast<Self*>(record)->name; })

// Defines R::wire_type() from its rows in declared order; the record's wire name is R's name.
#define DRAVON_WIRE_RECORD(R, ...)                                                                \
  const ::dravon_contracts_client::wire::RecordType& R::wire_type() {                             \
    using Self = R;                                                                               \
    static const ::dravon_contracts_client::wire::Member kMembers[] = {__VA_ARGS__};              \
    static const auto kType = ::dravon_contracts_client::wire::make_record_type<R>(#R, kMembers); \
    return kType;                                                                                 \
  }

// Untyped entry points; the typed templates below are what callers use.
[[nodiscard]] std::expected<void, ReadError> read_record(std::string_view text,
                                                         const RecordType& type, void* out);
void write_record(std::string& out, const RecordType& type, const void* record);
[[nodiscard]] nlohmann::json record_value(const RecordType& type, const void* record);

}  // namespace wire

// Reads a record from the whole text of a body: one JSON value, an object or the positional
// array form, with nothing but whitespace around it.
template <wire::Record R>
[[nodiscard]] std::expected<R, ReadError> deserialize(std::string_view text) {
  R record{};
  auto read = wire::read_record(text, R::wire_type(), &record);
  if (!read) return std::unexpected(std::move(read).error());
  return record;
}

// Compact JSON in declared member order, absent optional members left out.
template <wire::Record R>
[[nodiscard]] std::string to_compact_json(const R& record) {
  std::string out;
  wire::write_record(out, R::wire_type(), &record);
  return out;
}

// The record as a generic JSON value (keys sorted), absent optional members left out.
template <wire::Record R>
[[nodiscard]] nlohmann::json serialize(const R& record) {
  return wire::record_value(R::wire_type(), &record);
}

// Request records offer their body text as `to_json`.
template <class T>
concept WireJson = requires(const T& t) {
  { t.to_json() } -> std::same_as<std::string>;
};

}  // namespace dravon_contracts_client
