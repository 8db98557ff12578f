#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/adapter_failure.hpp"
#include "contracts/uuid_v7.hpp"

// The checks the adapter's handlers share. Each failure is the bare code the caller names.
namespace dravon::http {

using Options = std::map<std::string, std::string>;
using dravon_contracts_client::UuidV7;

// The positional at `index` (0-based), untouched, or `code` when there are fewer.
[[nodiscard]] std::expected<std::string, std::string> required_argument(
    const std::vector<std::string>& arguments, std::size_t index, AdapterFailure code);

// The option's value, untouched, or `code` when it is absent.
[[nodiscard]] std::expected<std::string, std::string> required_option(const Options& options,
                                                                      std::string_view name,
                                                                      AdapterFailure code);

// The option's value, or nothing when it is absent.
[[nodiscard]] std::optional<std::string> optional_option(const Options& options,
                                                         std::string_view name);

// A copy of the credential, or CLI_AUTH_REQUIRED; an empty credential passes.
[[nodiscard]] std::expected<std::string, std::string> required_credential(
    const std::optional<std::string>& credential);

// The identifier of an optional text, or `code` when it is absent or not a version-7 UUID.
[[nodiscard]] std::expected<UuidV7, std::string> uuid_context(
    const std::optional<std::string>& value, AdapterFailure code);

// The positional at `index` as an identifier: `missing_code` without it, CLI_ARGUMENT_INVALID
// when it is not a version-7 UUID.
[[nodiscard]] std::expected<UuidV7, std::string> identifier_argument(
    const std::vector<std::string>& arguments, std::size_t index, AdapterFailure missing_code);

// A signed 64-bit decimal: an optional '+' or '-', then digits only, nothing else.
[[nodiscard]] std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// A finite decimal number: optional sign, digits with an optional fraction and exponent.
[[nodiscard]] std::optional<double> parse_finite_decimal(std::string_view text);

}  // namespace dravon::http
