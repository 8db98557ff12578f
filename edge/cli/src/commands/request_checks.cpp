/*
 * Reads single values out of a request and turns them into checked types, or into the failure code
 * that the handler chose. The required_ and identifier_ checks build on the simpler lookups, and
 * the two number parsers return nullopt so that the caller can name its own code. Nothing here
 * keeps state, so the order of the calls alone decides which failure the user sees.
 */
#include "commands/request_checks.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/text_forms.hpp"

namespace dravon::http {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::expected<std::string, std::string> required_argument(const std::vector<std::string>& arguments,
                                                          std::size_t index, AdapterFailure code) {
  if (index >= arguments.size()) return fail(code);
  return arguments[index];
}

// Only absence fails: an option present with an empty value passes, and its content is left to the
// caller.
std::expected<std::string, std::string> required_option(const Options& options,
                                                        std::string_view name,
                                                        AdapterFailure code) {
  auto value = optional_option(options, name);
  if (!value) return fail(code);
  return std::move(*value);
}

std::optional<std::string> optional_option(const Options& options, std::string_view name) {
  // The map's default comparison accepts only std::string keys, hence the copy of the name.
  const auto found = options.find(std::string(name));
  if (found == options.end()) return std::nullopt;
  return found->second;
}

std::expected<std::string, std::string> required_credential(
    const std::optional<std::string>& credential) {
  if (!credential) return fail(AdapterFailure::AuthRequired);
  return *credential;
}

// One code covers both absence and a malformed value; identifier_argument keeps the two apart.
std::expected<UuidV7, std::string> uuid_context(const std::optional<std::string>& value,
                                                AdapterFailure code) {
  if (!value) return fail(code);
  auto id = UuidV7::create(*value);
  if (!id) return fail(code);
  return std::move(*id);
}

std::expected<UuidV7, std::string> identifier_argument(const std::vector<std::string>& arguments,
                                                       std::size_t index,
                                                       AdapterFailure missing_code) {
  auto text = required_argument(arguments, index, missing_code);
  if (!text) return std::unexpected(std::move(text).error());
  auto id = UuidV7::create(*text);
  if (!id) return fail(AdapterFailure::ArgumentInvalid);
  return std::move(*id);
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  const auto magnitude = text_forms::parse_digits<std::uint64_t>(text);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A negative number may reach one further than a positive one: 9223372036854775808 is refused
  // without a sign but accepted after '-', where it becomes the minimum below.
  if (!magnitude || *magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(*magnitude);
  // The magnitude of the most negative value has no positive counterpart to negate.
  return *magnitude > kMax ? std::numeric_limits<std::int64_t>::min()
                           : -static_cast<std::int64_t>(*magnitude);
}

std::optional<double> parse_finite_decimal(std::string_view text) {
  // std::from_chars takes a leading '-' but not a '+', so the plus has to go first.
  if (text.starts_with('+')) text.remove_prefix(1);
  const std::string_view body = text.starts_with('-') ? text.substr(1) : text;
  // Only digits and a point may start the number: no "inf", "nan" or second sign.
  if (body.empty() || !(is_digit(body.front()) || body.front() == '.')) return std::nullopt;
  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // A number must use up the whole text: "0.5x" stops at the 'x' and is refused. "1e999" is
  // refused as out of range.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace dravon::http
