#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "contracts/record_codec.hpp"

namespace dravon_contracts_client {

// The body of every answer whose status is outside 200..299.
struct DravonProblem {
  std::string type;
  std::string title;
  std::int64_t status = 0;  // as in the body, independent of the HTTP status
  std::optional<std::string> detail;
  std::optional<std::string> instance;
  std::string code;  // the stable upper-case code that callers act on
  bool retryable = false;
  std::string traceId;
  std::optional<nlohmann::json> details;

  static const wire::RecordType& wire_type();
};

}  // namespace dravon_contracts_client
