#pragma once

#include <string>
#include <string_view>

namespace dravon::providers::adapter {

inline constexpr std::string_view kRedactionMask = "[已脱敏]";

// The text with credentials masked: values of authorization, API-key, access-token, access-key,
// password, secret and token fields (quoted or not), bearer values, and the platform's task
// tokens and broker keys. Names match in any ASCII case, also inside longer words. Linear in the
// text's length.
[[nodiscard]] std::string redact(std::string_view text);

}  // namespace dravon::providers::adapter
