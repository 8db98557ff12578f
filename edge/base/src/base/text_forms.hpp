#pragma once

#include <charconv>
#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Small text forms that several modules read or write the same way.
namespace dravon::text_forms {

enum class HexCase {
  kLowerOnly,   // '0'-'9', 'a'-'f'
  kEitherCase,  // 'A'-'F' as well
};

// A UUID text: 36 bytes, '-' at 8, 13, 18 and 23, hexadecimal digits elsewhere. The version and
// variant digits are not checked.
[[nodiscard]] bool is_uuid(std::string_view text, HexCase hex_case = HexCase::kLowerOnly);

// A UUID text of version 7: digits of either case, '7' at 14 and one of 8, 9, a, b (either case)
// at 19.
[[nodiscard]] bool is_uuid_v7(std::string_view text);

// The lower-case form of a version-7 UUID text, or nullopt when `is_uuid_v7` fails.
[[nodiscard]] std::optional<std::string> canonical_uuid_v7(std::string_view text);

// One or more ASCII digits after at most one leading '+', whose value fits in T; leading zeros
// are allowed. No '-', no spaces, nothing after the digits.
template <std::unsigned_integral T>
[[nodiscard]] std::optional<T> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars would take a second sign for a signed type; unsigned types refuse it anyway.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `parse_decimal` without the '+': digits only.
template <std::unsigned_integral T>
[[nodiscard]] std::optional<T> parse_digits(std::string_view text) {
  if (text.starts_with('+')) return std::nullopt;
  return parse_decimal<T>(text);
}

// A loopback host as the platform address rule sees it: "localhost", "127.0.0.1" or the IPv6
// loopback "::1", compared byte for byte. In a URL the IPv6 form is written in brackets; the
// bracketed form "[::1]" is accepted as well, so a caller may pass the host with or without them.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// Why `relative_components` refused a path text.
enum class PathRefusal {
  kEmpty,       // no component left
  kDotSegment,  // a leading "." or a ".." anywhere
};

// The components of a path text split at '/': empty pieces, and "." pieces after the first,
// vanish; a leading "." or any ".." is refused. A leading '/' is not looked at: callers that
// must refuse absolute paths do so first.
[[nodiscard]] std::expected<std::vector<std::string>, PathRefusal> relative_components(
    std::string_view text);

// How `debug_quoted` writes a NUL character.
enum class NulForm {
  kBackslashZero,  // \0
  kCodePoint,      // \u{0}, like any other character that is not printable
};

// The debugging form of a text: between double quotes, '"' and '\' preceded by '\', tab, line
// feed and carriage return as \t \n \r, a character that is not printable or that extends the
// preceding grapheme as \u{<lower-case hex code point>}, everything else unchanged. A byte that
// is not part of valid UTF-8 stands for U+FFFD.
[[nodiscard]] std::string debug_quoted(std::string_view text, NulForm nul);

// The same without the surrounding quotes, appended to `out`.
void append_debug_escaped(std::string& out, std::string_view text, NulForm nul);

// A text (a path, say) as one word of a command that a person copies from a message and pastes
// into a POSIX shell (dash, bash, zsh, mksh, posh, busybox sh; yash cuts a command substitution's
// output at a byte invalid in its locale, so a name holding one cannot reach it), on one line:
// - as it is when it holds only letters, digits and "/._-+@%:,";
// - else between single quotes, a "'" written \' outside them;
// - where it holds a character that cannot be shown as it is (see shown_text), as
//   "$(printf '...')" with those characters written as octal escapes (\001), '%' as "%%", '\' as
//   "\\" and '\'' and '!' (history expansion) as octal escapes.
// Whatever a message does to its text on the way out still leaves the word as it is: a space that
// follows a space is written apart (" " outside the quotes, \040 within printf), as white-space
// collapsing would join the two, and where the text holds what a credential masker takes for a
// secret's name ("token=", "Bearer ", a platform key's prefix) the name's last letter is written
// outside the quotes (or as an octal escape), so that no masker finds it. Nothing when no such
// form exists: the text ends in a line feed (a command substitution drops it) or holds a NUL.
[[nodiscard]] std::optional<std::string> command_word(std::string_view text);

// A folder's path as command_word writes it; one that ends in a line feed is written with a "/"
// after it, which names the same folder. Nothing only for a path holding a NUL.
[[nodiscard]] std::optional<std::string> folder_word(std::string_view path);

// command_word's form; a text that has none gives '', which names no file. Where that can happen,
// call command_word and say what to do instead.
[[nodiscard]] std::string shell_word(std::string_view text);

// A bidirectional control (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069): invisible, it
// reorders what is shown around it.
[[nodiscard]] bool is_bidi_control(char32_t c);

// A text (a path, say) shown to a person in a message: a byte that is not UTF-8 and a character
// that cannot be shown as it is (a control character, white space other than the space, a
// separator of lines or paragraphs, an invisible or bidirectional format character, a private or
// unassigned one) as \xHH for each of its bytes (\n, \t for line feed and tab), '\' as "\\", a
// space that starts or ends the text or follows a space as \x20 (white-space collapsing would drop
// or join it), everything else as it is. The result is valid UTF-8, holds nothing that hides or
// reorders the text around it, and survives white-space collapsing.
[[nodiscard]] std::string shown_text(std::string_view text);

}  // namespace dravon::text_forms
