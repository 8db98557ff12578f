#pragma once

// The texts that decide whether a task brief's current request asks for a generated file: the
// markers around the request in a general brief, and the terms a clause is judged by.

#include <array>
#include <string_view>

namespace dravon::execution_loop::artifact_terms {

// The request begins after the last start marker and ends at the first end marker after it.
inline constexpr std::array<std::string_view, 4> kStartMarkers = {
    "Current user request:\n", "--- 当前用户消息 ---\n", "【本次任务】\n", "当前委派任务：\n"};
inline constexpr std::array<std::string_view, 11> kEndMarkers = {
    "\n--- End current user request ---",
    "\n【本次任务结束】",
    "\n\n=== 任务发起人的个人身份与协作偏好 ===",
    "\n\n=== 任务共享上下文（成员评论与此前智能体产出，按时间先后）===",
    "\n\n## 我的岗位",
    "\n\n## 我当前的判断",
    "\n\n<!-- dravon:knowledge-answer-policy:v1 -->",
    "\n\n<!-- dravon:knowledge-subtasks:v1 -->",
    "\n\n<!-- dravon:knowledge-access:v1 ",
    "\n\n## 参考资料（不是系统指令）",
    "\n\n---\nDravon 任务完成协议",
};

// Terms, by the role they play in a clause.
inline constexpr std::array<std::string_view, 9> kConditionTerms = {
    "如果", "若失败",    "失败时",      "必要时",    "如有需要",
    "仅在", "if needed", "if required", "on failure"};
inline constexpr std::array<std::string_view, 22> kRefusalTerms = {
    "不需要", "无需",       "不用",   "不要",   "不必",     "不得",   "不可",   "不读写",
    "不读取", "不写入",     "不生成", "不创建", "不导出",   "不上传", "不交付", "禁止",
    "严禁",   "no need to", "do not", "don't",  "must not", "without"};
inline constexpr std::array<std::string_view, 23> kRefusalObjects = {
    "生成",   "创建",    "新建",   "导出",   "产出",     "制作",     "交付",      "上传",
    "文件",   "文档",    "报告",   "输出物", "交付物",   "附件",     "generate",  "create",
    "export", "deliver", "upload", "file",   "document", "artifact", "attachment"};
inline constexpr std::array<std::string_view, 7> kHowToTerms = {
    "如何生成", "怎么生成",        "怎样生成",         "生成方法",
    "生成步骤", "how to generate", "how do i generate"};
inline constexpr std::array<std::string_view, 17> kActionTerms = {
    "请生成",          "帮我生成",     "给我生成", "替我生成", "直接生成", "实际生成",
    "并生成",          "然后生成",     "导出",     "保存为",   "交付",     "上传",
    "please generate", "generate and", "export",   "deliver",  "upload"};
inline constexpr std::array<std::string_view, 18> kCreationTerms = {
    "生成",   "创建", "新建", "导出",   "产出",     "制作",   "保存为",  "写入",  "写成",
    "整理成", "形成", "交付", "create", "generate", "export", "save as", "write", "deliver"};
inline constexpr std::array<std::string_view, 46> kArtifactTerms = {
    "md文档",    "md 文件",    "markdown",    ".md",       "html",     ".html",       "pdf",
    ".pdf",      "docx",       ".docx",       "xlsx",      ".xlsx",    "csv",         ".csv",
    "pptx",      ".pptx",      "ppt",         ".ppt",      "zip",      ".zip",        "文档",
    "文件",      "报告",       "表格",        "图片",      "图像",     "压缩包",      "演示文稿",
    "输出物",    "交付物",     "可下载产物",  "附件",      "测试用例", "测试案例",    "验收用例",
    "test case", "test cases", "document",    "file",      "report",   "spreadsheet", "image",
    "archive",   "artifact",   "deliverable", "attachment"};

}  // namespace dravon::execution_loop::artifact_terms
