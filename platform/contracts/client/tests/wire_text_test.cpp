/*
 * Fixes the exact text that the JSON writers append for strings, doubles and generic values. Each
 * check starts from an empty string, lets one append function add to it and compares the whole
 * result, so stray characters fail too.
 */
#include "contracts/wire_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace dravon_contracts_client::wire {
namespace {

TEST(WireText, StringsUseMinimalEscaping) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;
  };
  // The C0 text needs its explicit length, as it starts with a NUL that would otherwise end it.
  // The invalid UTF-8 literals are split so that the hex escape \xff does not swallow the
  // following b.
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other C0 in lower-case hex", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"DEL and C1 stay raw", "\x7f\xc2\x85", "\"\x7f\xc2\x85\""},
      {"slash and non-ASCII stay raw", "/é😀", "\"/é😀\""},
      {"invalid UTF-8 is replaced",
       "a\xff"
       "b\xc3",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.written);
  }
}

TEST(WireText, DoublesAreShortestRoundTrip) {
  struct Case {
    double value;
    const char* written;
  };
  // Plain notation holds up to 1e15 and down to 1e-5 here, while 1e16 and 1.5e-7 take an exponent.
  // JSON has no NaN or infinity, so these become null.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1.5e-7, "1.5e-7"},
      {123.456, "123.456"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-INFINITY, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    std::string out;
    append_double(out, c.value);
    EXPECT_EQ(out, c.written);
  }
}

// Key b is inserted first but printed after a, and integers stay without a fraction beside 2.5.
TEST(WireText, GenericValuesSortKeys) {
  nlohmann::json value = nlohmann::json::object();
  value["b"] = nlohmann::json::array({1, -2, 2.5, nullptr, "x\n"});
  value["a"] = true;
  std::string out;
  append_value(out, value);
  EXPECT_EQ(out, R"({"a":true,"b":[1,-2,2.5,null,"x\n"]})");
}

}  // namespace
}  // namespace dravon_contracts_client::wire
