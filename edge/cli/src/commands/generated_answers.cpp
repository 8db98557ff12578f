/*
 * Turns a record into the table shown to the user, masking credentials on a copy before anything
 * is written out as text.
 */
#include "commands/generated_answers.hpp"

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "core/redaction.hpp"

namespace dravon::http {
namespace {

// Matches substrings after lowercasing, so "accessToken" is caught, and so is a harmless key such
// as "tokenCount".
bool names_credential(std::string_view key) {
  static constexpr std::string_view kCredentialWords[] = {
      "token", "secret", "password", "credential", "authorization", "cookie", "apikey",
  };
  const std::string folded = utf8::ascii_lower(key);
  for (const std::string_view word : kCredentialWords) {
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

nlohmann::json redact_json(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) {
      // A matching key hides its whole subtree without descending. Masking goes by key alone, so a
      // plain string is copied unchanged whatever it contains.
      out[key] = names_credential(key) ? nlohmann::json(cli::kRedactedMarker) : redact_json(member);
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(redact_json(element));
    return out;
  }
  return value;
}

cli::ApiResponse success_response(const nlohmann::json& value) {
  return cli::ApiResponse{{"响应"}, {{json::dump_compact(redact_json(value))}}, "请求成功"};
}

}  // namespace dravon::http
