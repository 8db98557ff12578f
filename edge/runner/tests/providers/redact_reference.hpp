#pragma once

// The redaction written as its definition reads: one pass per pattern, each over a fresh
// lower-cased copy of the text the previous pass left; then every value whose name a mask took
// in, read in the original alone, is masked too. Slow, and the judge of the real one.
#include <string>
#include <string_view>

namespace dravon::providers::adapter {

[[nodiscard]] std::string reference_redact(std::string_view text);

}  // namespace dravon::providers::adapter
