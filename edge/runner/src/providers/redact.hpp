#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravon::providers::adapter {

inline constexpr std::string_view kRedactionMask = "[已脱敏]";

// The text with credentials masked: values of authorization, API-key, access-token, access-key,
// password, secret and token fields (quoted or not), bearer values, and the platform's task
// tokens and broker keys. Names match in any ASCII case, also inside longer words. Linear in the
// text's length.
[[nodiscard]] std::string redact(std::string_view text);
// The same, or nothing when nothing is masked (the text then stands as it is, uncopied).
[[nodiscard]] std::optional<std::string> masked_if_any(std::string_view text);

}  // namespace dravon::providers::adapter
