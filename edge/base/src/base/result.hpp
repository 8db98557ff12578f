#pragma once

#include <expected>
#include <utility>

// Early return for std::expected: yields the value, or returns the error from the enclosing
// function (whose error type must be constructible from the callee's).
#define DRAVON_TRY(expr)                                             \
  __extension__({                                                    \
    auto&& dravon_try_result_ = (expr);                              \
    if (!dravon_try_result_) {                                       \
      return std::unexpected(std::move(dravon_try_result_).error()); \
    }                                                                \
    std::move(dravon_try_result_).value();                           \
  })

// Same for std::expected<void, E>.
#define DRAVON_TRY_VOID(expr)                                        \
  do {                                                               \
    auto&& dravon_try_result_ = (expr);                              \
    if (!dravon_try_result_) {                                       \
      return std::unexpected(std::move(dravon_try_result_).error()); \
    }                                                                \
  } while (false)
