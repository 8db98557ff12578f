#pragma once

#include <cstddef>
#include <string_view>

// Tables of stable codes: one row per enumerator of a failure enumeration, found by the
// enumerator's value.
namespace dravon::code_table {

// True when row i names the enumerator of value i and the rows end with `last`, so that
// `rows[static_cast<std::size_t>(e)]` is the row of every enumerator `e`. Meant for a
// static_assert beside the table.
template <typename Enum, typename Row, std::size_t N>
constexpr bool covers_in_order(const Row (&rows)[N], Enum Row::*key, Enum last) {
  if (N != static_cast<std::size_t>(last) + 1) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (rows[i].*key != static_cast<Enum>(i)) return false;
  }
  return true;
}

// A row for tables that hold a stable code (or name) and the message shown to people.
template <typename Enum>
struct Row {
  Enum value;
  std::string_view code;
  std::string_view message;  // empty where the module shows the code alone
};

// The row of `value` in a table that `covers_in_order` its enumeration.
template <typename Enum, std::size_t N>
constexpr const Row<Enum>& row(const Row<Enum> (&rows)[N], Enum value) {
  return rows[static_cast<std::size_t>(value)];
}

}  // namespace dravon::code_table
