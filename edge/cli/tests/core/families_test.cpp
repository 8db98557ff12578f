/*
 * Pins the table of command families and the help texts that present it. Lookup takes the exact
 * name, without folding case or trimming, and gives null for an unknown one. The usage text must
 * list the families in table order with aligned descriptions, while the help of one family gives
 * its description and operations, or a validation error when the name is unknown.
 */
#include "core/families.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace dravon::commands {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Families, LookupIsExact) {
  ASSERT_EQ(families().size(), 23u);
  ASSERT_NE(family("auth"), nullptr);
  EXPECT_EQ(family("Auth"), nullptr);
  EXPECT_EQ(family("auth "), nullptr);
  EXPECT_EQ(family(""), nullptr);
  EXPECT_FALSE(family("setup")->accepts("self_host"));
  EXPECT_TRUE(family("setup")->accepts("self-host"));
  EXPECT_EQ(family("agent")->actions.size(), 19u);
  EXPECT_EQ(family("daemon")->actions.back(), "foreground");
}

TEST(Help, UsageText) {
  const std::string text = help();
  // getline yields no extra line for a final newline, so lines_of could not reveal one.
  ASSERT_FALSE(text.ends_with("\n"));
  const auto lines = lines_of(text);
  // 4 heading lines and the 23 families.
  ASSERT_EQ(lines.size(), 27u);
  EXPECT_EQ(lines[0], "Dravon CLI");
  EXPECT_EQ(lines[1], "用法：dravon [全局选项] <命令族> <操作> [参数]");
  EXPECT_EQ(lines[2],
            "全局选项：--output human|json  --profile <名称>  --tenant|--workspace <ID>  "
            "--non-interactive  --yes");
  EXPECT_EQ(lines[3], "命令族：");
  EXPECT_EQ(lines[4], "  auth         认证与无头登录");
  EXPECT_EQ(lines[26], "  version      显示版本与兼容信息");
  for (std::size_t i = 4; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // lines[4] shows family 0. auth gets 12 - 4 = 8 spaces and one more, so 2 + 12 + 1 = 15
    // characters stand before the description; a name over 12 characters would wrap the unsigned
    // difference.
    const auto& entry = families()[i - 4];
    // Every description starts at the 16th character.
    EXPECT_EQ(utf8::truncate_chars(lines[i], 15),
              "  " + std::string(entry.name) + std::string(12 - entry.name.size(), ' ') + " ");
    EXPECT_TRUE(lines[i].ends_with(entry.description));
  }
}

TEST(Help, FamilyHelp) {
  EXPECT_EQ(family_help("comment").value(),
            "comment：评论与表情\n操作：list, create, update, delete, react");
  EXPECT_TRUE(family_help("version").value().ends_with("\n操作：show"));
  const auto unknown = family_help("nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), cli::CliError::validation("CLI_COMMAND_UNKNOWN", "命令族不存在"));
}

}  // namespace
}  // namespace dravon::commands
