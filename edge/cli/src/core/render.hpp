#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/cli_error.hpp"

// The two forms of every platform answer and error: an aligned table (or a "错误 [" line) for
// people, and one "dravon.cli.v1" envelope for scripts. Texts are redacted; codes are not. Neither
// form writes a control character (C0, DEL, C1) or a bidirectional control as it is: each is a
// \u escape (in a table cell holding JSON, the same character to a JSON reader), so nothing the
// platform sends acts on the terminal or reorders what it shows.
namespace dravon::cli {

// The command line's tabular result (not the contract client's per-call outcome).
struct ApiResponse {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;  // a row may have fewer or more cells than columns
  std::string message;

  friend bool operator==(const ApiResponse&, const ApiResponse&) = default;
};

inline constexpr std::string_view kEnvelopeSchema = "dravon.cli.v1";

// JSON string literal, quotes included, for the envelope: \" \\ \t \n \r, \uxxxx for the other
// C0 and C1 controls, DEL and the bidirectional controls (so U+0008 is \u0008, never \b, and
// U+202E is \u202e); everything else, '/' and non-ASCII included, as itself. Bytes that are not
// UTF-8 come out as U+FFFD.
[[nodiscard]] std::string json_string(std::string_view text);

// Texts carry no trailing newline.
[[nodiscard]] std::string render_response(const ApiResponse& response, bool json);
[[nodiscard]] std::string render_error(const CliError& error, bool json);
// The one line of a parse error, the same with --output json: the code, "：" and the message
// masked as every error's message is (a word of the line echoed in it may be a pasted secret),
// with each control and bidirectional control a \u escape as in the human form, so that such a
// word (a pasted U+202E, say) cannot reorder what the line shows.
[[nodiscard]] std::string render_parse_error(const CliError& error);

}  // namespace dravon::cli
