/*
 * Pins how text is recognised and rewritten: UUIDs, decimal numbers, loopback hosts, relative
 * paths, and the quoted forms of names shown to a person or pasted into a shell. Most tests are
 * tables that compare exact results. The command word test instead runs its words through the
 * installed shells and compares the output with the original bytes. One list of hostile texts
 * feeds both that test and the one for shown text, so a new row there has to hold for both.
 */
#include "base/text_forms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/shells.hpp"

namespace dravon {
namespace {

namespace fs = std::filesystem;
using text_forms::HexCase;
using text_forms::NulForm;

TEST(TextForms, UuidShapes) {
  struct Case {
    const char* name;
    std::string text;
    bool lower_only;
    bool either_case;
    bool v7;
  };
  // The version 7 check looks at two digits beyond the shape: the third group starts with 7 and
  // the fourth with 8, 9, a or b, so "ca9b" is a UUID but no v7. The "dash moved" and "braces"
  // rows keep the full 36 characters, so a length check alone would not refuse them.
  const Case cases[] = {
      {"lower v7", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", true, true, true},
      {"upper v7", "0190A1B2-C3D4-7E5F-BA9B-0C1D2E3F4A5B", false, true, true},
      {"lower v4", "0190a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b", true, true, false},
      {"v7 with a wrong variant", "0190a1b2-c3d4-7e5f-ca9b-0c1d2e3f4a5b", true, true, false},
      {"dash moved", "0190a1b-2c3d4-7e5f-8a9b-0c1d2e3f4a5b", false, false, false},
      {"too short", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5", false, false, false},
      {"too long", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5bb", false, false, false},
      {"not hex", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5g", false, false, false},
      {"braces", "{190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5}", false, false, false},
      {"empty", "", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_forms::is_uuid(c.text), c.lower_only);
    EXPECT_EQ(text_forms::is_uuid(c.text, HexCase::kEitherCase), c.either_case);
    EXPECT_EQ(text_forms::is_uuid_v7(c.text), c.v7);
  }
  // Input in either case comes back in lower case, while a UUID of another version gives nothing
  // at all.
  EXPECT_EQ(text_forms::canonical_uuid_v7("0190A1B2-C3D4-7E5F-BA9B-0C1D2E3F4A5B"),
            "0190a1b2-c3d4-7e5f-ba9b-0c1d2e3f4a5b");
  EXPECT_EQ(text_forms::canonical_uuid_v7("0190a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b"), std::nullopt);
}

TEST(TextForms, DecimalWithOptionalPlus) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint32_t> u32;
  };
  // Each text is read at both widths. 4294967296 is one more than 32 bits can hold, so it parses
  // as u64 and gives nullopt as u32; a number out of range is neither wrapped nor clamped.
  const Case cases[] = {
      {"zero", "0", 0, 0},
      {"plus", "+42", 42, 42},
      {"leading zeros", "0007", 7, 7},
      {"u32 max", "4294967295", 4294967295u, 4294967295u},
      {"above u32", "4294967296", 4294967296u, std::nullopt},
      {"u64 max", "18446744073709551615", UINT64_MAX, std::nullopt},
      {"above u64", "18446744073709551616", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"plus alone", "+", std::nullopt, std::nullopt},
      {"two signs", "++1", std::nullopt, std::nullopt},
      {"minus", "-1", std::nullopt, std::nullopt},
      {"minus zero", "-0", std::nullopt, std::nullopt},
      {"space", " 1", std::nullopt, std::nullopt},
      {"trailing", "1 ", std::nullopt, std::nullopt},
      {"hex", "0x10", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_forms::parse_decimal<std::uint64_t>(c.text), c.u64);
    EXPECT_EQ(text_forms::parse_decimal<std::uint32_t>(c.text), c.u32);
  }
  // parse_digits is the stricter reading: it refuses the plus sign that parse_decimal takes.
  EXPECT_EQ(text_forms::parse_digits<std::uint32_t>("+1"), std::nullopt);
  EXPECT_EQ(text_forms::parse_digits<std::uint32_t>("12"), 12u);
}

TEST(TextForms, LoopbackHosts) {
  for (const char* host : {"localhost", "127.0.0.1", "::1", "[::1]"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(text_forms::is_loopback_host(host));
  }
  // Hosts are compared as spelled. Another case, another address of the 127 block, the long form
  // of ::1 and an unclosed bracket are all refused, even where they would reach the same machine.
  for (const char* host : {"LOCALHOST", "127.0.0.2", "localhost.localdomain", "0:0:0:0:0:0:0:1",
                           "[::1", "", "example.com"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(text_forms::is_loopback_host(host));
  }
}

TEST(TextForms, RelativeComponents) {
  using Components = std::vector<std::string>;
  // Empty components and a "." further in are dropped, and so is a leading slash: "a//b/./c/"
  // gives a, b, c. Dots matter when they are the whole component, so "..x" is an ordinary name.
  const std::pair<const char*, Components> accepted[] = {
      {"a", {"a"}},
      {"a//b/./c/", {"a", "b", "c"}},
      {"/a/./b", {"a", "b"}},
      {".hidden/..x/x..", {".hidden", "..x", "x.."}},
  };
  for (const auto& [text, components] : accepted) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text_forms::relative_components(text), components);
  }
  // A "." at the very start is refused although one further in is dropped, and ".." is refused in
  // the middle as well. "//" holds no component, so it counts as empty, the same as "".
  const std::pair<const char*, text_forms::PathRefusal> refused[] = {
      {"", text_forms::PathRefusal::kEmpty},
      {"//", text_forms::PathRefusal::kEmpty},
      {".", text_forms::PathRefusal::kDotSegment},
      {"./a", text_forms::PathRefusal::kDotSegment},
      {"a/../b", text_forms::PathRefusal::kDotSegment},
      {"..", text_forms::PathRefusal::kDotSegment},
  };
  for (const auto& [text, refusal] : refused) {
    SCOPED_TRACE(text);
    const auto result = text_forms::relative_components(text);
    // error() may be read only when there is no value, so the test has to stop here otherwise.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), refusal);
  }
}

TEST(TextForms, DebugQuoting) {
  struct Case {
    const char* name;
    std::string text;
    std::string zero_form;
    std::string code_point_form;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"plain", "abc", R"("abc")", R"("abc")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"whitespace controls", "\t\n\r", R"("\t\n\r")", R"("\t\n\r")"},
      {"nul", "a\0b"s, R"("a\0b")", R"("a\u{0}b")"},
      {"other control", "\x01\x7f", R"("\u{1}\u{7f}")", R"("\u{1}\u{7f}")"},
      {"combining mark", "e\xCC\x81", "\"e\\u{301}\"", "\"e\\u{301}\""},
      {"printable non-ASCII", "\xE4\xB8\xAD", "\"\xE4\xB8\xAD\"", "\"\xE4\xB8\xAD\""},
      {"stray byte", "\xFF", "\"\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_forms::debug_quoted(c.text, NulForm::kBackslashZero), c.zero_form);
    EXPECT_EQ(text_forms::debug_quoted(c.text, NulForm::kCodePoint), c.code_point_form);
  }
}

// Texts a name may hold that a shell would split, cut, run or read another way, that a terminal
// would show as something else, or that a message's white-space collapsing would change.
struct HostileText {
  const char* name;
  std::string text;
};

// Every text here must have a command word, because the shell test asserts one: no NUL, and no
// line feed at the end. The texts that name CANARY would create a file of that name if a shell ran
// them.
std::vector<HostileText> hostile_texts() {
  using namespace std::string_literals;
  std::string every_byte;
  // NUL is left out because no shell argument can carry it. The counter is an int, since an
  // unsigned char could never pass 0xff and the loop would not end.
  for (int byte = 1; byte <= 0xff; ++byte) every_byte += static_cast<char>(byte);
  std::string long_text;
  // The literal is split after \xff because the "a" that follows would otherwise be read as a
  // further hex digit. Each round adds 13 bytes, so the text ends at 4004.
  while (long_text.size() < 4000)
    long_text +=
        "/\x01\xff"
        "a b\xE3\x80\x80'%\\$";
  return {
      {"plain path", "/home/me/.config/dravon"},
      {"a space", "/x/my dir"},
      {"a command after a semicolon", "/x/y;touch CANARY;"},
      {"a control byte and a quote", "/x/\x01'; touch CANARY #"},
      {"a line feed inside, a byte that is not UTF-8", "/x/nl\nname\xff x"},
      {"a single quote", "/x/it's"},
      {"quotes in a row", "/x/a''b\"\"c"},
      {"expansions", "/x/$HOME/`touch CANARY`/$(touch CANARY)/*"},
      {"expansions beside a control byte", "/x/\x02$(touch CANARY)`touch CANARY`\"$HOME\""},
      {"backslashes and percent signs", "/x/\\x41\\101%d%s%%\\"},
      {"the same beside a control byte", "/x/\t\\x41\\101%d%s%%\\"},
      {"what the $'...' form would read", "/x/$'\\x41'\x1b$'\\''"},
      {"digits after a control byte",
       "/x/\x01"
       "1234567\x02"
       "89"},
      {"history expansion", "/x/!!/!$/!-1 \x03!x"},
      {"a leading dash", "-n\x01"},
      {"an equals sign", "=x"},
      {"a run of spaces", "/x/my  projects"},
      {"spaces at either end and in runs", "  a   b  "},
      {"an ideographic space", "/x/我的\u3000项目"},
      {"a no-break space", "/x/a\u00a0b"},
      {"line and paragraph separators", "/x/a\u2028b\u2029c"},
      {"a right-to-left override", "/srv/ws/\u202e/dwssap/cte"},
      {"isolates, marks and a byte order mark", "/x/\u2066a\u2069\u200e\u200f\u061c\ufeffb"},
      {"C1 controls and an escape sequence", "/x/\x7f\xC2\x85\x1b[2J\x1b]0;t\x07"},
      {"printable non-ASCII", "/x/\xE4\xB8\xAD文件夹"},
      {"names a masker takes for a secret", "/x/a token=b Password : c API_KEY\"=d"},
      {"bearer and a platform key prefix", "/x/a Bearer b dvtt_0123 bearer"},
      {"a secret's name beside a control byte", "/x/\x01token=b bearer c"},
      {"every byte but NUL", every_byte},
      {"a long name", long_text},
  };
}

// Valid UTF-8 of printable characters only (the space among them).
bool shows_as_it_is(std::string_view text) {
  // Tabs, line feeds and no-break spaces are not printable, so this also requires a single line
  // whose only blank is the plain space.
  const std::optional<std::u32string> characters = utf8::decode(text);
  return characters && std::all_of(characters->begin(), characters->end(), utf8::is_printable);
}

// A text a message's white-space collapsing leaves as it is.
bool survives_collapsing(std::string_view text) {
  // The words are joined again with one plain space each, so a blank at either end, a run of
  // blanks or any other kind of blank makes the result differ: "a  b" comes back as "a b".
  std::string joined;
  for (const std::string_view word : utf8::split_white_space(text)) {
    joined += (joined.empty() ? "" : " ") + std::string(word);
  }
  return joined == text;
}

// A word a person copies from a message reaches the command whole, whatever the name holds: it is
// one line of text that shows what it is and that white-space collapsing leaves alone, and every
// shell, in either locale, gives back exactly the text and runs nothing the text holds.
TEST(TextForms, CommandWordsReadTheSameInEveryShell) {
  const std::vector<HostileText> texts = hostile_texts();
  std::string script;
  for (const HostileText& t : texts) {
    SCOPED_TRACE(t.name);
    const std::optional<std::string> word = text_forms::command_word(t.text);
    ASSERT_TRUE(word.has_value());
    EXPECT_TRUE(shows_as_it_is(*word)) << *word;
    EXPECT_TRUE(survives_collapsing(*word)) << *word;
    // printf repeats its format for each further argument, so a word that the shell split would
    // show: "a b" would print as "a|b|" instead of "a b|". Passing the word as an argument to %s
    // also keeps printf from reading its percent signs and backslashes.
    script += "printf '%s|' " + *word + "\n";
  }
  test::TempDir scratch;
  for (const testing::Shell& shell : testing::installed_shells()) {
    // The locale decides how a shell groups bytes into characters, so bytes that are not UTF-8 may
    // be treated differently in each.
    for (const std::string_view locale : testing::kShellLocales) {
      SCOPED_TRACE(shell.name + " in " + std::string(locale));
      const testing::ProcessResult ran =
          testing::run_in_shell(shell, script, scratch.path(), locale);
      EXPECT_EQ(ran.exit_code, 0) << ran.stderr_text;
      // The output is consumed from the front in the order the script was built. The view points
      // into ran, which lives until the end of this round.
      std::string_view out = ran.stdout_text;
      for (const HostileText& t : texts) {
        SCOPED_TRACE(t.name);
        // One mismatch would shift every later comparison, so the test stops here. The excerpt
        // goes through shown_text so that raw control bytes do not reach the terminal.
        ASSERT_TRUE(out.starts_with(t.text + "|")) << text_forms::shown_text(out.substr(0, 200));
        out.remove_prefix(t.text.size() + 1);
      }
      // A command hidden in a text, such as $(touch CANARY), would leave its file in this folder.
      EXPECT_TRUE(fs::is_empty(scratch.path())) << "a word ran what its text holds";
    }
  }
}

// The forms a person reads: each as plain as the text allows.
TEST(TextForms, CommandWordsAreAsPlainAsTheTextAllows) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> word;
  };
  // The forms go from bare, through single quotes, to a printf in a command substitution for bytes
  // that cannot be shown. In a run of spaces each one sits between quotes of its own, so
  // collapsing finds no two side by side. The quotes are closed inside "token", which the shell
  // joins again while the message never shows "token=". In the printf form % and backslash are
  // doubled, and a quote or "!" is written in octal. A command substitution strips line feeds at
  // the end, hence no word for "/x/a\n".
  const Case cases[] = {
      {"plain path", "/home/me/.config/dravon", "/home/me/.config/dravon"},
      {"a space", "/x/my dir", "'/x/my dir'"},
      {"a single quote", "/x/it's", "'/x/it'\\''s'"},
      {"a run of spaces, each kept apart", "/x/my   dir", "'/x/my '\" \"\" \"'dir'"},
      {"a secret's name", "/x/a token=b", "'/x/a toke'n'=b'"},
      {"a plain word that reads as a secret's scheme", "bearer", "'bearer'"},
      {"a control byte", "/x/\x01'%\\!", "\"$(printf '/x/\\001\\047%%\\\\\\041')\""},
      {"a no-break space and a run of spaces", "/x/a\u00a0 b  c",
       "\"$(printf '/x/a\\302\\240 b \\040c')\""},
      {"empty", "", "''"},
      {"a line feed at the end", "/x/a\n", std::nullopt},
      {"a NUL", std::string("/x/a\0b", 6), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_forms::command_word(c.text), c.word);
  }
  // A folder is named the same with a "/" after it, which keeps the line feed.
  EXPECT_EQ(text_forms::folder_word("/x/a\n"), "\"$(printf '/x/a\\012/')\"");
  // A folder whose name does not end in a line feed gets no slash.
  EXPECT_EQ(text_forms::folder_word("/x/a b"), "'/x/a b'");
}

// What a message shows of a name is one line of valid UTF-8 that still tells the bytes apart, holds
// nothing that hides or reorders the text around it, and keeps every space through white-space
// collapsing.
TEST(TextForms, ShownTextEscapesWhatCannotBeReadAsItIs) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // Bytes are escaped one by one with two hex digits: U+3000 becomes \xe3\x80\x80, and a carriage
  // return before "d" gives \x0dd, where the last d is text. Doubling the backslash keeps a name
  // that spells out \xff apart from the byte itself. The first space of a run stays and the next
  // becomes \x20, as does a space at either end.
  const Case cases[] = {
      {"/x/my dir;y", "/x/my dir;y"},
      {"/x/a\nb\tc\rd", "/x/a\\nb\\tc\\x0dd"},
      {"/x/\xff\xE4\xB8\xAD", "/x/\\xff\xE4\xB8\xAD"},
      {"/x/back\\slash", "/x/back\\\\slash"},
      {"/x/\x7f\xC2\x85", "/x/\\x7f\\xc2\\x85"},
      {"/x/my  projects ", "/x/my \\x20projects\\x20"},
      {" a", "\\x20a"},
      {"/x/\u3000\u00a0\u2028", "/x/\\xe3\\x80\\x80\\xc2\\xa0\\xe2\\x80\\xa8"},
      {"/x/\u202e/dwssap/cte\u2066\u2069",
       "/x/\\xe2\\x80\\xae/dwssap/cte\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
      {"/x/\u200e\u200f\u061c\ufeff", "/x/\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c\\xef\\xbb\\xbf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(text_forms::shown_text(c.text), c.shown);
  }
  // The hostile texts have no expected form here; they are held to the two properties that a
  // message relies on.
  for (const HostileText& t : hostile_texts()) {
    SCOPED_TRACE(t.name);
    const std::string shown = text_forms::shown_text(t.text);
    EXPECT_TRUE(survives_collapsing(shown)) << shown;
    EXPECT_TRUE(shows_as_it_is(shown)) << shown;
  }
}

}  // namespace
}  // namespace dravon
