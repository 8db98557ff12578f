// Recognising a plan at the start of a turn, and holding back what could still become one.
#include "execution/public_plan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dravon::execution_loop {
namespace {

// Checks the two questions asked of the text at the start of a turn: whether it already opens a
// plan, and whether more text could still turn it into one. The answers are independent: "计划" is
// both, "计划：\n1. 读代码" is only a start, "3步" only a prefix and "计划书" neither. A separate test
// covers the step count that may stand before "步计划".
TEST(PublicPlan, StartsAndPrefixes) {
  struct Case {
    std::string text;
    bool start;
    bool prefix;
  };
  // The count limit shows in the prefix column: "12345678" may still grow into a heading, while a
  // ninth digit rules it out.
  const Case cases[] = {
      {"", false, true},
      {"   \n", false, true},
      {"计", false, true},
      {"计划", true, true},
      {"计划：\n1. 读代码", true, false},
      {"计划如下", true, false},
      {"计划书", false, false},
      {"## 执行计划", true, true},
      {"## **执行计划**", false, false},
      {"**任务计划:**", true, false},
      {"工作计划 1", true, false},
      {"Plan", true, true},
      {"Plan:", true, false},
      {"Plans for today", false, false},
      {"plan", false, false},  // headings are case-sensitive
      {"Execution plan\nstep", true, false},
      {"Execution pl", false, true},
      {"3步计划", true, true},
      {"三步计划：", true, false},
      {"九十九步计划", true, true},
      {"123456789步计划", false, false},
      {"3步计划书", false, false},
      {"3步", false, true},
      {"3步计", false, true},
      {"3步做", false, false},
      {"3", false, true},
      {"12345678", false, true},
      {"123456789", false, false},
      {"hello", false, false},
      {"我先看一下代码", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_explicit_public_plan_start(c.text), c.start);
    EXPECT_EQ(could_be_explicit_public_plan_prefix(c.text), c.prefix);
  }
}

TEST(PublicPlan, ValidCount) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The limit of eight counts characters, not bytes: eight Chinese numerals take 24 bytes in UTF-8
  // and still pass. Empty text is no count, and a lone 0xff byte, which is not valid UTF-8, is
  // rejected.
  const Case cases[] = {
      {"", false},
      {"1", true},
      {"十二", true},
      {"1 2", true},
      {"一二三四五六七八", true},
      {"一二三四五六七八九", false},
      {"百", false},
      {"3a", false},
      {"\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(valid_plan_count(c.text), c.valid);
  }
}

}  // namespace
}  // namespace dravon::execution_loop
