#pragma once

// Text forms of the record writer.

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace dravon_contracts_client::wire {

// A JSON string with minimal escaping: '"' and '\', \b \t \n \f \r, \u00xx for the other
// C0 controls; DEL, C1 controls and all other characters as UTF-8. Invalid UTF-8 becomes
// U+FFFD so that the body stays valid JSON.
void append_json_string(std::string& out, std::string_view text);

// The shortest decimal text that reads back to the same double ("1.0", "0.001", "1e300",
// "1.5e-7"); not-a-number and infinities as "null".
void append_double(std::string& out, double value);

// A generic value, compact, object keys in ascending byte order.
void append_value(std::string& out, const nlohmann::json& value);

}  // namespace dravon_contracts_client::wire
