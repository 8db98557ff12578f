#pragma once

// The request pattern that every operation of the contract client shares.

#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "contracts/generated/api_response.hpp"
#include "contracts/record_codec.hpp"
#include "net/http_client_transport.hpp"

namespace dravon_contracts_client::call {

using dravon::http_client_transport::Headers;
using dravon::http_client_transport::HttpClientTransport;
using dravon::http_client_transport::RequestWindow;
using dravon::http_client_transport::TransportResponse;

// The path template with each placeholder ("{userId}") replaced, in the order given, by the
// percent-encoded identifier.
[[nodiscard]] std::string path(
    std::string_view path_template,
    std::initializer_list<std::pair<std::string_view, std::string_view>> parameters);

[[nodiscard]] std::pair<std::string, std::string> bearer(std::string_view token);
[[nodiscard]] std::pair<std::string, std::string> runner_secret(std::string_view secret);

// Sends one request (Content-Type is added last when there is a body) through the transport's
// overall time-out, ended earlier by the window when one is given; a transport failure becomes
// its code text.
[[nodiscard]] std::expected<TransportResponse, std::string> send(
    const HttpClientTransport& transport, const std::shared_ptr<RequestWindow>& window,
    std::string_view method, std::string path, Headers headers, std::optional<std::string> body);

// For an answer outside 200..299: its problem, or the failure for an unreadable one.
// nullopt for a 2xx answer.
[[nodiscard]] std::expected<std::optional<DravonProblem>, std::string> problem_of(
    const TransportResponse& response);

[[nodiscard]] std::string invalid_success(const ReadError& error);

// Whether a call's failure text tells of an answer that came and could not be read (a body that
// is not UTF-8, which the transport refuses; a 2xx body that is not the record; another status
// whose body is not a problem) rather than of no answer.
[[nodiscard]] bool unreadable_answer(std::string_view failure);

// Turns the answer into the outcome: the result record read from a 2xx body (none for
// NoRecord, whose 2xx body is not read) or the problem of any other answer.
template <class T>
[[nodiscard]] CallResult<T> outcome(std::expected<TransportResponse, std::string> response) {
  if (!response) return std::unexpected(std::move(response).error());
  auto problem = problem_of(*response);
  if (!problem) return std::unexpected(std::move(problem).error());
  if (*problem) return ApiResponse<T>{std::move(**problem)};
  if constexpr (std::is_same_v<T, NoRecord>) {
    return ApiResponse<T>{NoRecord{}};
  } else {
    auto record = deserialize<T>(response->body);
    if (!record) return std::unexpected(invalid_success(record.error()));
    return ApiResponse<T>{std::move(*record)};
  }
}

}  // namespace dravon_contracts_client::call
