/*
 * Decides from the opening of a text whether it is a plan's heading, or may still become one as
 * more text arrives. Both questions strip the same marks first and keep no state, so they can be
 * asked again on a longer opening.
 */
#include "execution/public_plan.hpp"

#include <array>
#include <cstddef>

#include "base/utf8.hpp"

namespace dravon::execution_loop {
namespace {

// Matched with case: "Plan" is a heading, "plan" is not.
constexpr std::array<std::string_view, 6> kHeadings = {"计划",     "执行计划", "任务计划",
                                                       "工作计划", "Plan",     "Execution plan"};
constexpr std::string_view kStepPlan = "步计划";
constexpr std::string_view kStep = "步";
constexpr std::string_view kPlan = "计划";
constexpr std::string_view kAsFollows = "如下";
constexpr std::u32string_view kCountDigits = U"一二三四五六七八九十";

std::string_view skip_all(std::string_view text, char c) {
  const std::size_t pos = text.find_first_not_of(c);
  return pos == std::string_view::npos ? std::string_view() : text.substr(pos);
}

// The text a heading is looked for in: white space, '#'s, white space, '*'s and white space
// removed from its front.
std::string_view stripped(std::string_view text) {
  // One pass in this order: "## ** Plan: x" becomes "Plan: x", but a '#' after the '*'s stays.
  text = utf8::trim_start(text);
  text = utf8::trim_start(skip_all(text, '#'));
  return utf8::trim_start(skip_all(text, '*'));
}

bool is_delimiter(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U':' || c == U'：' || utf8::is_white_space(c);
}

// The end of the text, or a delimiter at its front.
bool ends_or_delimits(std::string_view rest) {
  if (rest.empty()) return true;
  std::size_t pos = 0;
  const auto c = utf8::decode_at(rest, pos);
  return c && is_delimiter(*c);
}

}  // namespace

bool valid_plan_count(std::string_view text) {
  const auto decoded = utf8::decode(text);
  // The limit counts characters, not bytes. The count is not parsed as a number: "十十" passes too.
  if (!decoded || decoded->empty() || decoded->size() > 8) return false;
  for (const char32_t c : *decoded) {
    const bool allowed = (c >= U'0' && c <= U'9') || utf8::is_white_space(c) ||
                         kCountDigits.find(c) != std::u32string_view::npos;
    if (!allowed) return false;
  }
  return true;
}

bool is_explicit_public_plan_start(std::string_view text) {
  const std::string_view rest = stripped(text);
  for (const std::string_view heading : kHeadings) {
    if (!rest.starts_with(heading)) continue;
    const std::string_view after = rest.substr(heading.size());
    // What follows must end the heading, so "Planning" is no plan, while "计划如下" is.
    if (ends_or_delimits(after) || after.starts_with(kAsFollows)) return true;
  }
  // For "三步计划：" the count is "三" and the rest "：", so it is a plan; "步计划" alone has an empty count
  // and is not.
  const std::size_t at = rest.find(kStepPlan);
  if (at == std::string_view::npos || !valid_plan_count(rest.substr(0, at))) return false;
  return ends_or_delimits(rest.substr(at + kStepPlan.size()));
}

// A bare "Plan" satisfies both functions, but "Plan: x" only is_explicit_public_plan_start, so
// false here does not by itself rule out a plan.
bool could_be_explicit_public_plan_prefix(std::string_view text) {
  const std::string_view rest = stripped(text);
  if (rest.empty()) return true;
  for (const std::string_view heading : kHeadings) {
    if (heading.starts_with(rest)) return true;
  }
  const std::size_t at = rest.find(kStep);
  // A count alone, such as "12", may still be followed by "步计划".
  if (at == std::string_view::npos) return valid_plan_count(rest);
  const std::string_view after = rest.substr(at + kStep.size());
  // "三步" and "三步计" can still grow into "三步计划"; "三步走" cannot.
  return valid_plan_count(rest.substr(0, at)) && kPlan.starts_with(after);
}

}  // namespace dravon::execution_loop
