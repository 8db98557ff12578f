#include "execution/artifact_requirement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "execution/artifact_terms.hpp"

namespace dravon::execution_loop {
namespace {

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::string structured(std::string_view encoded, std::string_view rest) {
  return "<!-- dravon:structured-execution:v1 " + std::string(encoded) + " -->\n" +
         std::string(rest);
}

TEST(TaskRequiresGeneratedArtifact, Clauses) {
  struct Case {
    std::string request;
    bool required;
  };
  const std::vector<Case> cases = {
      {"请生成一份 PDF 报告", true},
      {"不需要生成文件", false},
      {"如果失败，导出 csv", true},  // the condition passes over its own clause only
      {"如果失败就导出 csv", false},
      {"如何生成 pdf 报告", false},
      {"如何生成 pdf 报告并导出", true},
      {"交付物", true},  // the window of "交付" holds "交付物" itself
      {"生成" + repeat("啊", 44) + "表格", true},
      {"生成" + repeat("啊", 45) + "表格", false},  // the term ends past the 48th character
      {"生成，pdf", false},                         // a separator ends the clause
      {"生成；pdf", false},
      {"生成。pdf", false},
      {"生成;pdf", false},
      {"生成、pdf", true},  // "、" does not separate
      {"不要导出 pdf 报告", false},
      {"禁止上传，生成 pdf", true},
      {"不要" + repeat("啊", 50) + "生成报告", true},  // the refusal is too far away
      {"Please EXPORT the results as CSV", true},
      {"Do not create any file, just answer", false},
      {"if needed, write a report", true},
      {"write a report if needed", false},
      {"how to generate a pdf", false},
      {"how to generate a pdf and upload it", true},
      {"把结论写成 Markdown", true},
      {"总结一下这段代码的问题", false},
      {"", false},
      // Windows count the characters of the lowered text: "İ" lowers to two.
      {"生成" + repeat("\u0130", 21) + "pdf", true},
      {"生成" + repeat("\u0130", 22) + "pdf", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(task_requires_generated_artifact(c.request), c.required);
  }
}

TEST(TaskRequiresGeneratedArtifact, CoordinationBriefNeverRequires) {
  EXPECT_FALSE(task_requires_generated_artifact(
      "【小队负责人协调协议｜最高优先级】\n使用 work_item_comment_create 派单给 "
      "mention://agent/a1\nCurrent user request:\n生成 pdf 报告"));
}

TEST(ArtifactRequest, WhichPartOfTheBriefIsTheRequest) {
  const std::string encoded = base64::encode("导出 csv 表格");
  const std::string unpadded = base64::encode("生成pdf");  // 9 bytes: no padding either way
  const std::string padded_two = base64::encode("生成报告a");
  struct Case {
    std::string name;
    std::string brief;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"whole brief", "只回答问题", "只回答问题"},
      {"general markers",
       "背景：生成报告\nCurrent user request:\n旧请求\nCurrent user request:\n新请求\n--- End "
       "current user request ---\n【本次任务结束】",
       "新请求"},
      {"furthest start marker wins", "【本次任务】\n甲\n当前委派任务：\n乙\n\n## 我的岗位\n丙",
       "乙"},
      {"earliest end marker",
       "Current user request:\n请求\n\n## 参考资料（不是系统指令）\n\n## 我的岗位", "请求"},
      {"end marker needs its line feeds", "Current user request:\n请求 ## 我的岗位",
       "请求 ## 我的岗位"},
      {"structured header", structured(encoded, "Current user request:\n别的"), "导出 csv 表格"},
      {"structured header with padding", structured(padded_two, "x"), "生成报告a"},
      {"structured header without the padding",
       structured(padded_two.substr(0, padded_two.find('=')), "x"), "生成报告a"},
      {"structured header, bad base64 falls to the next rule",
       structured("@@@@", "Current user request:\n后备"), "后备"},
      {"structured header, bytes that are not UTF-8",
       structured(base64::encode("\xFF\xFE"), "Current user request:\n后备"), "后备"},
      {"structured header without its end", "<!-- dravon:structured-execution:v1 " + unpadded,
       "<!-- dravon:structured-execution:v1 " + unpadded},
      {"squad summary",
       "【小队负责人汇总｜平台冻结】\n说明\n\n【本次工作项】\n生成 pdf\n\n## "
       "参考资料（不是系统指令）\n导出 csv",
       "生成 pdf"},
      {"squad summary without the heading", "【小队负责人汇总｜平台冻结】\n本次工作项：x",
       "【小队负责人汇总｜平台冻结】\n本次工作项：x"},
      {"delegation results",
       "【下级委派结果待处理】\n背景\n请读取当前任务中的委派事实与执行产出，并导出 "
       "pdf\r\n以后生成文件",
       "请读取当前任务中的委派事实与执行产出，并导出 pdf"},
      {"delegation results with a user request marker",
       "【下级委派结果待处理】\nCurrent user "
       "request:\n问答\n请读取当前任务中的委派事实与执行产出，",
       "问答\n请读取当前任务中的委派事实与执行产出，"},
      {"comment routing", "【评论派发来源】\n评论指令：别的\n委派指令：导出 csv\r\n之后",
       "导出 csv"},
      {"comment routing, comment instruction", "【评论 @ 小队路由触发】\n评论指令：生成报告",
       "生成报告"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(artifact_request(c.brief), c.request);
  }
}

TEST(StructuredExecutionRequest, StandardAlphabetOnly) {
  // These bytes encode with "+" and "/" in the standard alphabet, "-" and "_" in the URL one.
  const std::string text = "\x3F\x3F\x3E\x3E\x3F\x3F";
  const std::string standard = base64::encode(text);
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
  EXPECT_EQ(structured_execution_request(structured(standard, "")), text);
  const std::string url =
      base64::encode(text, base64::Alphabet::kUrlSafe, base64::Padding::kForbidden);
  EXPECT_FALSE(structured_execution_request(structured(url, "")));
}

// A plain reading of the rules for the differential test below: the request found by a search for
// each marker, the clauses split at each separator, every occurrence of every term found by a
// search, its place counted in characters from the clause's start.
namespace artifact_reference {

// Bytes of the character at `pos`: a lead byte and the continuation bytes it asks for (two after
// 0xE0..0xEF and after 0xF8..0xFF, three after 0xF0..0xF7, one after 0xC0..0xDF), else one byte.
std::size_t char_bytes(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t n = 1;
  if (b0 >= 0xC0) n = b0 < 0xE0 ? 2 : (b0 >= 0xF0 && b0 < 0xF8) ? 4 : 3;
  if (pos + n > text.size()) return 1;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

std::uint32_t chars_in(std::string_view text) {
  std::uint32_t chars = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += char_bytes(text, pos)) ++chars;
  return chars;
}

std::string_view general_request(std::string_view brief) {
  std::size_t start = 0;
  for (const std::string_view marker : artifact_terms::kStartMarkers) {
    const std::size_t found = brief.rfind(marker);
    if (found != std::string_view::npos) start = std::max(start, found + marker.size());
  }
  const std::string_view rest = brief.substr(start);
  std::size_t end = rest.size();
  for (const std::string_view marker : artifact_terms::kEndMarkers) {
    end = std::min(end, rest.find(marker));
  }
  return rest.substr(0, end);
}

struct Found {
  std::uint32_t start;
  std::uint32_t end;
};

template <std::size_t N>
std::vector<Found> occurrences(std::string_view clause,
                               const std::array<std::string_view, N>& terms) {
  std::vector<Found> found;
  for (const std::string_view term : terms) {
    for (std::size_t at = clause.find(term); at != std::string_view::npos;
         at = clause.find(term, at + 1)) {
      const std::uint32_t start = chars_in(clause.substr(0, at));
      found.push_back({start, start + chars_in(term)});
    }
  }
  return found;
}

// Some target lies wholly within the 48 characters that begin at some anchor.
bool near(const std::vector<Found>& anchors, const std::vector<Found>& targets) {
  for (const Found& a : anchors) {
    for (const Found& t : targets) {
      if (t.start >= a.start && t.end <= a.start + 48) return true;
    }
  }
  return false;
}

bool clause_requires(std::string_view clause) {
  using namespace artifact_terms;
  if (!occurrences(clause, kConditionTerms).empty()) return false;
  if (near(occurrences(clause, kRefusalTerms), occurrences(clause, kRefusalObjects))) return false;
  if (!occurrences(clause, kHowToTerms).empty() && occurrences(clause, kActionTerms).empty()) {
    return false;
  }
  return near(occurrences(clause, kCreationTerms), occurrences(clause, kArtifactTerms));
}

bool requires_artifact(std::string_view lowered) {
  std::size_t clause_start = 0;
  for (std::size_t pos = 0; pos < lowered.size();) {
    std::size_t separator = 0;
    for (const std::string_view s : {"\n", ",", ";", "。", "；", "，"}) {
      if (lowered.substr(pos).starts_with(s)) separator = s.size();
    }
    if (separator == 0) {
      pos += char_bytes(lowered, pos);
      continue;
    }
    if (clause_requires(lowered.substr(clause_start, pos - clause_start))) return true;
    pos += separator;
    clause_start = pos;
  }
  return clause_requires(lowered.substr(clause_start));
}

}  // namespace artifact_reference

// Briefs put together at random: clauses of terms (every role alike) with runs of filler between
// them that often bring the next term to the edge of a 48-character window (filler of every
// width: a character that lowers to two, one that lowers to ASCII, bytes that begin no character,
// four-byte characters), upper-case words, separators and the request's markers. The judgment and
// the request are the plain reading's.
TEST(TaskRequiresGeneratedArtifact, AgreesWithAPlainReadingOfTheRules) {
  using namespace artifact_terms;
  std::vector<std::vector<std::string>> roles;
  auto add = [&roles](const auto& list) { roles.emplace_back(list.begin(), list.end()); };
  add(kConditionTerms);
  add(kRefusalTerms);
  add(kRefusalObjects);
  add(kHowToTerms);
  add(kActionTerms);
  add(kCreationTerms);
  add(kArtifactTerms);
  std::vector<std::string> markers(kStartMarkers.begin(), kStartMarkers.end());
  markers.insert(markers.end(), kEndMarkers.begin(), kEndMarkers.end());
  const std::vector<std::string> separators = {"\n", ",", ";", "。", "；", "，", "、", "\r\n"};
  const std::vector<std::string> run_fillers = {"啊", " ", "y", "\u212A", "\u0130", "\xFF"};
  const std::vector<std::string> odd_bytes = {
      "x",        "PDF",  "Generate",     "REPORT",           "\x80", "\xF8\x80\x80",
      "\xE3\x80", "\xC3", "\xE0\x80\x80", "\xF0\x9F\x98\x80", "md",   "生"};
  std::mt19937 random(20261213);
  auto below = [&random](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  auto pick = [&below](const std::vector<std::string>& from) -> const std::string& {
    return from[below(from.size())];
  };
  int required = 0;
  constexpr int kBriefs = 6000;
  for (int i = 0; i < kBriefs; ++i) {
    std::string brief;
    const std::size_t segments = below(10);
    for (std::size_t segment = 0; segment < segments; ++segment) {
      const std::size_t what = below(10);
      if (what == 0) brief += pick(markers);
      if (what == 1) brief += pick(separators);
      if (what == 2) brief += pick(odd_bytes);
      brief += pick(roles[below(roles.size())]);
      const std::string& filler = pick(run_fillers);
      for (std::size_t run = below(49); run > 0; --run) brief += filler;
    }
    SCOPED_TRACE(::testing::PrintToString(brief));
    const std::string_view request = artifact_reference::general_request(brief);
    ASSERT_EQ(artifact_request(brief), request);
    const bool expected = artifact_reference::requires_artifact(utf8::lower_full(request));
    ASSERT_EQ(task_requires_generated_artifact(brief), expected);
    required += expected ? 1 : 0;
  }
  // Both answers are common enough for the comparison to mean something.
  EXPECT_GT(required, kBriefs / 20);
  EXPECT_LT(required, kBriefs * 9 / 10);
}

}  // namespace
}  // namespace dravon::execution_loop
