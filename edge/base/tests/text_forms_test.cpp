#include "base/text_forms.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/child_process.hpp"
#include "testing/patience.hpp"

namespace dravon {
namespace {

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
  EXPECT_EQ(text_forms::parse_digits<std::uint32_t>("+1"), std::nullopt);
  EXPECT_EQ(text_forms::parse_digits<std::uint32_t>("12"), 12u);
}

TEST(TextForms, LoopbackHosts) {
  for (const char* host : {"localhost", "127.0.0.1", "::1", "[::1]"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(text_forms::is_loopback_host(host));
  }
  for (const char* host : {"LOCALHOST", "127.0.0.2", "localhost.localdomain", "0:0:0:0:0:0:0:1",
                           "[::1", "", "example.com"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(text_forms::is_loopback_host(host));
  }
}

TEST(TextForms, RelativeComponents) {
  using Components = std::vector<std::string>;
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

// A word a person copies from a message reaches the command whole, whatever the name holds: run
// through the shell, it gives back exactly the text (bash reads the $'...' form, sh the rest).
TEST(TextForms, ShellWordsReachTheCommandWhole) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string text;
    std::string word;
  };
  const Case cases[] = {
      {"plain path", "/home/me/.config/dravon", "/home/me/.config/dravon"},
      {"a space", "/x/my dir", "'/x/my dir'"},
      {"a command after a semicolon", "/x/y;touch PWNED;", "'/x/y;touch PWNED;'"},
      {"a single quote", "/x/it's", "'/x/it'\\''s'"},
      {"expansions", "/x/$HOME/`id`/*", "'/x/$HOME/`id`/*'"},
      {"an equals sign", "=x", "'=x'"},
      {"a newline", "/x/a\nb", "$'/x/a\\x0ab'"},
      {"a byte that is not UTF-8", "/x/\xff'\\", "$'/x/\\xff\\'\\\\'"},
      {"printable non-ASCII", "/x/\xE4\xB8\xAD", "'/x/\xE4\xB8\xAD'"},
      {"empty", "", "''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string word = text_forms::shell_word(c.text);
    EXPECT_EQ(word, c.word);
    ChildCommand command;
    command.program = "/bin/bash";
    command.arguments = {"-c", "printf %s " + word};
    const auto run = run_and_capture(std::move(command), testing::kPatience);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->stdout_text, c.text);
  }
}

// What a message shows of a name is one line of valid UTF-8 that still tells the bytes apart.
TEST(TextForms, ShownTextEscapesWhatCannotBeReadAsItIs) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"/x/my dir;y", "/x/my dir;y"},
      {"/x/a\nb\tc\rd", "/x/a\\nb\\tc\\x0dd"},
      {"/x/\xff\xE4\xB8\xAD", "/x/\\xff\xE4\xB8\xAD"},
      {"/x/back\\slash", "/x/back\\\\slash"},
      {"/x/\x7f\xC2\x85", "/x/\\x7f\\xc2\\x85"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(text_forms::shown_text(c.text), c.shown);
  }
}

}  // namespace
}  // namespace dravon
