#include "execution/artifact_requirement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"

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

}  // namespace
}  // namespace dravon::execution_loop
