#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dravon::providers::adapter {

inline constexpr std::string_view kRedactionMask = "[已脱敏]";

// The text with credentials masked: values of authorization, API-key, access-token, access-key,
// password, secret and token fields (quoted or not), bearer values, and the platform's task
// tokens and broker keys. Names match in any ASCII case, also inside longer words. An unquoted
// authorization value ends at its line's end, a ',' or '}', or before a blank followed by another
// credential's name. Linear in the text's length.
[[nodiscard]] std::string redact(std::string_view text);
// The same, or nothing when nothing is masked (the text then stands as it is, uncopied).
[[nodiscard]] std::optional<std::string> masked_if_any(std::string_view text);

// Where a text still growing may be cut so that masking the two sides apart masks everything
// that masking the whole would, whatever text may follow: the greatest position at most `limit`
// (itself a character boundary) that lies inside no credential (a name with its separator and
// value, a bearer value, a platform token) and before any credential, or beginning of a name or
// prefix, that the end of the text leaves open. 0 when one reaches back to the start. An
// authorization value with no name after it counts as ended at its line's end.
[[nodiscard]] std::size_t credential_safe_cut(std::string_view text, std::size_t limit);

}  // namespace dravon::providers::adapter
