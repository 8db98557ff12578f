/*
 * Checks the text rules for attachments from tables of inputs: file names, media types, Markdown
 * labels and whether a path lies under a root. The functions are called directly, without running
 * the program or a server.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/attachment_paths.hpp"
#include "commands/attachments.hpp"

namespace dravon::http {
namespace {

TEST(AttachmentRules, Names) {
  std::string chars_255;
  // The limit counts characters, not bytes: 255 of these take 765 bytes and pass, and one more
  // character fails.
  for (int i = 0; i < 255; ++i) chars_255 += "名";
  const std::pair<std::string, bool> cases[] = {
      {" report .pdf ", true}, {chars_255, true},      {chars_255 + "x", false}, {"", false},
      {" \u3000\t", false},    {"a/b", false},         {"a\\b", false},          {"a\x7f", false},
      {"a\u0085b", false},     {"line\nbreak", false}, {"\xff.bin", false},
  };
  for (const auto& [name, valid] : cases) {
    SCOPED_TRACE(name);
    const auto result = attachment_name(name);
    if (valid) {
      EXPECT_EQ(result, name) << "used unchanged, blanks included";
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "CLI_ATTACHMENT_NAME_INVALID");
    }
  }
}

TEST(AttachmentRules, MediaTypes) {
  // The last extension decides, in any letter case: a.b.yml is judged by yml, and archive.tar.gz
  // by gz, which falls back to the general type, as do names without a usable extension.
  const std::pair<const char*, const char*> by_name[] = {
      {"REPORT.PDF", "application/pdf"},
      {"notes", "application/octet-stream"},
      {".env", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"deck.Pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"a.b.yml", "application/yaml"},
      {"logo.svg", "image/svg+xml"},
  };
  for (const auto& [name, type] : by_name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(media_type_for(name), type);
  }

  // The longest accepted type has 255 bytes: "a/" and 253 more pass, 254 more make 256 and fail.
  // Both sides of the first slash must be non-empty, and a later slash may be part of the second
  // side.
  const std::pair<std::string, bool> shapes[] = {
      {"application/x-my+thing", true},
      {"a/b", true},
      {"text/plain; charset=x", false},
      {"plain", false},
      {"/plain", false},
      {"text/", false},
      {"text//", true},
      {"té/x", false},
      {"a/" + std::string(253, 'b'), true},
      {"a/" + std::string(254, 'b'), false},
  };
  for (const auto& [type, valid] : shapes) {
    SCOPED_TRACE(type);
    EXPECT_EQ(valid_media_type(type), valid);
  }

  for (const char* inline_type :
       {"image/png", "image/gif", "image/bmp", "image/jpeg", "image/webp", "image/avif"}) {
    EXPECT_TRUE(inline_image_media_type(inline_type)) << inline_type;
  }
  // The match is exact, so upper case or a trailing blank fails, and SVG is left out although it
  // is an image type.
  for (const char* other : {"image/svg+xml", "IMAGE/PNG", "image/png ", "application/pdf"}) {
    EXPECT_FALSE(inline_image_media_type(other)) << other;
  }
}

TEST(AttachmentRules, MarkdownLabelEscapesBackslashFirst) {
  // The existing backslash is doubled first, giving a\\[b]c, and then the brackets get theirs. In
  // the other order the backslashes added for the brackets would be doubled too.
  EXPECT_EQ(markdown_label(R"(a\[b]c)"), R"(a\\\[b\]c)");
  EXPECT_EQ(markdown_label("图 (1)"), "图 (1)");
}

TEST(AttachmentRules, ContainmentByWholeComponents) {
  // /x/root2 begins with the text /x/root but is a different component, so a plain prefix
  // comparison would wrongly accept it. The root lies within itself, and its trailing slash makes
  // no difference.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/x/root/a/b", "/x/root", true}, {"/x/root", "/x/root", true},
      {"/x/root2/a", "/x/root", false}, {"/x", "/x/root", false},
      {"/x/root/a", "/x/root/", true},  {"/y/root/a", "/x/root", false},
  };
  for (const auto& [path, root, inside] : cases) {
    SCOPED_TRACE(std::string(path) + " in " + root);
    EXPECT_EQ(lies_within(path, root), inside);
  }
}

}  // namespace
}  // namespace dravon::http
