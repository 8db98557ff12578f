#pragma once

// Recognising a public plan at the very start of an agent's turn: a heading such as "计划" or
// "3步计划" that the platform shows as the turn's plan rather than as running text.

#include <string_view>

namespace dravon::execution_loop {

// The text opens a plan: after leading white space, '#' and '*', a plan heading followed by the
// end, a delimiter or "如下"; or a valid count followed by "步计划" and the end or a delimiter.
[[nodiscard]] bool is_explicit_public_plan_start(std::string_view text);

// The text could still grow into an opening of a plan, so it is held back for now.
[[nodiscard]] bool could_be_explicit_public_plan_prefix(std::string_view text);

// 1 to 8 characters, each an ASCII digit, white space or one of 一 to 十.
[[nodiscard]] bool valid_plan_count(std::string_view text);

}  // namespace dravon::execution_loop
