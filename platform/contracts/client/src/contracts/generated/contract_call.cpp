/*
 * Supplies the steps that the client operations share: filling in a route, making a credential
 * header, sending the request and sorting the answer by its status. The outcome template takes
 * what send returns, asks problem_of about it and decodes a record only when there is no problem.
 * Failures travel as plain text, so unreadable_answer recognises them by the very prefixes they
 * were built with.
 */
#include "contracts/generated/contract_call.hpp"

#include "contracts/generated/control_plane_v1_client.hpp"

namespace dravon_contracts_client {

// Works byte by byte, so a slash in an identifier cannot add a path segment: '/' is 0x2F, which
// picks kHex[2] and kHex[15] and gives "%2F".
std::string percent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside kHex without
    // this cast.
    const auto b = static_cast<unsigned char>(ch);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

namespace call {
namespace {

// The failure texts of an answer that came and could not be read; the reader's error follows.
constexpr std::string_view kInvalidProblem = "Problem 响应无效: ";
constexpr std::string_view kInvalidSuccess = "成功响应无效: ";

}  // namespace

// Each occurrence of a placeholder is replaced, and one that is not listed stays in the route as
// it is. A placeholder must not be empty, since an empty search text would match forever.
std::string path(std::string_view path_template,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> parameters) {
  std::string out(path_template);
  for (const auto& [placeholder, value] : parameters) {
    const std::string encoded = percent(value);
    // Encoded values hold no braces, so a later placeholder cannot appear inside one.
    for (auto at = out.find(placeholder); at != std::string::npos;
         at = out.find(placeholder, at + encoded.size())) {
      out.replace(at, placeholder.size(), encoded);
    }
  }
  return out;
}

std::pair<std::string, std::string> bearer(std::string_view token) {
  return {"Authorization", "Bearer " + std::string(token)};
}

std::pair<std::string, std::string> runner_secret(std::string_view secret) {
  return {"X-Dravon-Runner-Secret", std::string(secret)};
}

std::expected<TransportResponse, std::string> send(const HttpClientTransport& transport,
                                                   const std::shared_ptr<RequestWindow>& window,
                                                   std::string_view method, std::string path,
                                                   Headers headers,
                                                   std::optional<std::string> body) {
  if (body) headers.emplace_back("Content-Type", "application/json");
  dravon::http_client_transport::TransportRequest request{std::string(method), std::move(path),
                                                          std::move(headers), std::move(body)};
  // The status is not looked at here; problem_of does that.
  auto response = transport.execute_with_timeout(request, std::nullopt, window);
  if (!response) {
    return std::unexpected(std::string(dravon::http_client_transport::code(response.error())));
  }
  return std::move(*response);
}

std::expected<std::optional<DravonProblem>, std::string> problem_of(
    const TransportResponse& response) {
  // An empty optional means "no problem, go on and read the record". Status 299 still passes,
  // while 304 has its body read as a problem.
  if (response.status >= 200 && response.status <= 299) return std::optional<DravonProblem>{};
  auto problem = deserialize<DravonProblem>(response.body);
  if (!problem) {
    return std::unexpected(std::string(kInvalidProblem) + problem.error().description());
  }
  return std::optional<DravonProblem>(std::move(*problem));
}

std::string invalid_success(const ReadError& error) {
  return std::string(kInvalidSuccess) + error.description();
}

// The prefixes are compared by their start because the reader's error follows them; the transport
// code stands alone and is compared whole.
bool unreadable_answer(std::string_view failure) {
  return failure.starts_with(kInvalidProblem) || failure.starts_with(kInvalidSuccess) ||
         failure == dravon::http_client_transport::code(
                        dravon::http_client_transport::TransportFailure::ResponseInvalid);
}

}  // namespace call
}  // namespace dravon_contracts_client
