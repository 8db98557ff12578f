#pragma once

#include <optional>
#include <string>
#include <string_view>

// Masks credentials in what the command line prints. Every run of whitespace becomes one
// space; a word that names a secret ("token=…", "password=…", …) keeps its name and loses its
// value; the word after "bearer" is masked; a platform task token or broker key ("dvtt_…",
// "dvbk_…") is masked wherever it stands.
namespace dravon::cli {

inline constexpr std::string_view kRedactedMarker = "[已脱敏]";

[[nodiscard]] std::string redact(std::string_view text);

// A table cell: masked whole when its column names a secret or when there is no column (a
// cell beyond the last one); otherwise redacted like free text. A cell that is a JSON text
// (repeated member names included) stays that JSON text: each string, member names included, is
// redacted as free text on its own, its escapes kept, while numbers, literals and structure are
// shown as written.
[[nodiscard]] std::string redact_cell(std::optional<std::string_view> column,
                                      std::string_view cell);

}  // namespace dravon::cli
