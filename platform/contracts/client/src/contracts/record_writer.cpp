/*
 * Turns a struct into JSON using its RecordType table, either as text appended to a string or as
 * an nlohmann::json object. Both routes walk the members in declared order, skip absent optionals
 * and then dispatch on the member's kind, recursing for nested records. Fields are untyped
 * pointers, so the helpers at the top first decide whether a value is present and then look
 * through the optional to reach it. The order matters: a value may be fetched only after the
 * presence check has succeeded.
 */
#include "contracts/record_codec.hpp"
#include "contracts/wire_text.hpp"

namespace dravon_contracts_client::wire {

namespace {

// Each cast must name the exact optional type stored in the struct, as the pointer carries no
// type. For records the concrete type is unknown here, so the nested table is asked and a null
// pointer means absent.
bool present(const Member& m, const void* field) {
  if (!m.optional) return true;
  switch (m.kind) {
    case Kind::kText:
      return static_cast<const std::optional<std::string>*>(field)->has_value();
    case Kind::kInteger:
      return static_cast<const std::optional<std::int64_t>*>(field)->has_value();
    case Kind::kDouble:
      return static_cast<const std::optional<double>*>(field)->has_value();
    case Kind::kBoolean:
      return static_cast<const std::optional<bool>*>(field)->has_value();
    case Kind::kValue:
      return static_cast<const std::optional<nlohmann::json>*>(field)->has_value();
    case Kind::kRecord:
      return m.nested().get(field) != nullptr;
    case Kind::kTextList:
      return static_cast<const std::optional<std::vector<std::string>>*>(field)->has_value();
    case Kind::kValueList:
      return static_cast<const std::optional<std::vector<nlohmann::json>>*>(field)->has_value();
    case Kind::kRecordList:
      return m.nested().get_list(field) != nullptr;
  }
  return false;
}

// The address of a present member's value, looking through std::optional.
template <class T>
const T& held(const Member& m, const void* field) {
  // Dereferences without checking, so `present` must have returned true for this field. The
  // reference points into the record and lives as long as it does.
  if (m.optional) return **static_cast<const std::optional<T>*>(field);
  return *static_cast<const T*>(field);
}

const void* held_record(const Member& m, const void* field) {
  return m.optional ? m.nested().get(field) : field;
}

const void* held_record_list(const Member& m, const void* field) {
  return m.optional ? m.nested().get_list(field) : field;
}

template <class F>
void append_array(std::string& out, std::size_t count, F&& element) {
  // Passes an index instead of an element, so the same loop serves vectors and the untyped record
  // lists reached through `size` and `at`. A count of zero writes `[]`.
  out += '[';
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    element(i);
  }
  out += ']';
}

// Members that the table reaches only through a non-const accessor.
const void* member_field(const Member& m, const void* record) {
  return m.field(const_cast<void*>(record));
}

}  // namespace

void write_record(std::string& out, const RecordType& type, const void* record) {
  // Text is appended as it goes, so nested records and lists write into the same string without
  // temporaries. Keys appear in declared order.
  out += '{';
  bool first = true;
  for (const Member& m : type.members) {
    const void* field = member_field(m, record);
    // Skipped before the comma is written, so an absent first member leaves no stray comma. An
    // absent member produces no key at all, rather than a null.
    if (!present(m, field)) continue;
    if (!first) out += ',';
    first = false;
    append_json_string(out, m.key);
    out += ':';
    switch (m.kind) {
      case Kind::kText:
        append_json_string(out, held<std::string>(m, field));
        break;
      case Kind::kInteger:
        out += std::to_string(held<std::int64_t>(m, field));
        break;
      case Kind::kDouble:
        append_double(out, held<double>(m, field));
        break;
      case Kind::kBoolean:
        out += held<bool>(m, field) ? "true" : "false";
        break;
      case Kind::kValue:
        append_value(out, held<nlohmann::json>(m, field));
        break;
      case Kind::kRecord:
        write_record(out, m.nested(), held_record(m, field));
        break;
      case Kind::kTextList: {
        const auto& list = held<std::vector<std::string>>(m, field);
        append_array(out, list.size(), [&](std::size_t i) { append_json_string(out, list[i]); });
        break;
      }
      case Kind::kValueList: {
        const auto& list = held<std::vector<nlohmann::json>>(m, field);
        append_array(out, list.size(), [&](std::size_t i) { append_value(out, list[i]); });
        break;
      }
      case Kind::kRecordList: {
        const RecordType& nested = m.nested();
        const void* list = held_record_list(m, field);
        append_array(out, nested.size(list),
                     [&](std::size_t i) { write_record(out, nested, nested.at(list, i)); });
        break;
      }
    }
  }
  out += '}';
}

nlohmann::json record_value(const RecordType& type, const void* record) {
  // The default nlohmann object keeps its keys sorted, so declared order is not preserved here as
  // it is in `write_record`. Values are stored as they are: a non-finite double stays in the
  // object, where the text route writes null.
  nlohmann::json object = nlohmann::json::object();
  for (const Member& m : type.members) {
    const void* field = member_field(m, record);
    if (!present(m, field)) continue;
    // Indexing creates the key, so this must come after the presence check or absent members would
    // show up as null.
    nlohmann::json& slot = object[std::string(m.key)];
    switch (m.kind) {
      case Kind::kText:
        slot = held<std::string>(m, field);
        break;
      case Kind::kInteger:
        slot = held<std::int64_t>(m, field);
        break;
      case Kind::kDouble:
        slot = held<double>(m, field);
        break;
      case Kind::kBoolean:
        slot = held<bool>(m, field);
        break;
      case Kind::kValue:
        slot = held<nlohmann::json>(m, field);
        break;
      case Kind::kRecord:
        slot = record_value(m.nested(), held_record(m, field));
        break;
      case Kind::kTextList:
        slot = held<std::vector<std::string>>(m, field);
        break;
      case Kind::kValueList:
        slot = held<std::vector<nlohmann::json>>(m, field);
        break;
      case Kind::kRecordList: {
        const RecordType& nested = m.nested();
        const void* list = held_record_list(m, field);
        // Set explicitly, because the new slot is null and an empty list would otherwise stay null
        // instead of becoming `[]`.
        slot = nlohmann::json::array();
        for (std::size_t i = 0; i < nested.size(list); ++i) {
          slot.push_back(record_value(nested, nested.at(list, i)));
        }
        break;
      }
    }
  }
  return object;
}

}  // namespace dravon_contracts_client::wire
