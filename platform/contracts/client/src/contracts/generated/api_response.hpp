#pragma once

#include <expected>
#include <string>
#include <variant>

#include "contracts/generated/dravon_problem.hpp"

namespace dravon_contracts_client {

// The result of an operation that reads no record from its successful answer.
using NoRecord = std::monostate;

// The outcome of one call: the decoded record of a 2xx answer, or the decoded problem of any
// other answer. The HTTP status itself is not kept.
template <class T>
struct ApiResponse {
  std::variant<T, DravonProblem> outcome;

  [[nodiscard]] bool is_success() const { return outcome.index() == 0; }
  [[nodiscard]] const T* success() const { return std::get_if<0>(&outcome); }
  [[nodiscard]] T* success() { return std::get_if<0>(&outcome); }
  [[nodiscard]] const DravonProblem* problem() const { return std::get_if<1>(&outcome); }
};

// An operation yields its outcome, or a failure text: the transport's code, or
// "成功响应无效: {e}" / "Problem 响应无效: {e}" with the reader's error.
template <class T>
using CallResult = std::expected<ApiResponse<T>, std::string>;

}  // namespace dravon_contracts_client
