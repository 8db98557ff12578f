/*
 * Checks a table that maps enumerators to codes and messages: covers_in_order is proved at compile
 * time on one good and three faulty tables, and row is tried at run time on the good one.
 */
#include "base/code_table.hpp"

#include <gtest/gtest.h>

namespace dravon {
namespace {

enum class Colour { kRed, kGreen, kBlue };
using Row = code_table::Row<Colour>;

constexpr Row kComplete[] = {
    {Colour::kRed, "RED", "红"},
    {Colour::kGreen, "GREEN", "绿"},
    {Colour::kBlue, "BLUE", "蓝"},
};
constexpr Row kMissingLast[] = {
    {Colour::kRed, "RED", ""},
    {Colour::kGreen, "GREEN", ""},
};
constexpr Row kOutOfOrder[] = {
    {Colour::kRed, "RED", ""},
    {Colour::kBlue, "BLUE", ""},
    {Colour::kGreen, "GREEN", ""},
};
// Has as many rows as the enum has values, so comparing sizes alone would not reject it.
constexpr Row kRepeated[] = {
    {Colour::kRed, "RED", ""},
    {Colour::kRed, "RED", ""},
    {Colour::kBlue, "BLUE", ""},
};

// These run in the compiler, so a wrong answer stops the build rather than failing a test.
static_assert(code_table::covers_in_order(kComplete, &Row::value, Colour::kBlue));
static_assert(!code_table::covers_in_order(kMissingLast, &Row::value, Colour::kBlue));
static_assert(!code_table::covers_in_order(kOutOfOrder, &Row::value, Colour::kBlue));
static_assert(!code_table::covers_in_order(kRepeated, &Row::value, Colour::kBlue));

TEST(CodeTable, LooksUpTheRowOfAnEnumerator) {
  EXPECT_EQ(code_table::row(kComplete, Colour::kGreen).code, "GREEN");
  EXPECT_EQ(code_table::row(kComplete, Colour::kBlue).message, "蓝");
}

}  // namespace
}  // namespace dravon
