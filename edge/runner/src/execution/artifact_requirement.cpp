#include "execution/artifact_requirement.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "execution/action_targets.hpp"
#include "execution/task_prompt.hpp"

namespace dravon::execution_loop {
namespace {

// ---- The current request ----

constexpr std::string_view kStructuredPrefix = "<!-- dravon:structured-execution:v1 ";
constexpr std::string_view kStructuredEnd = " -->\n";

constexpr std::string_view kSquadSummaryHeader = "【小队负责人汇总｜平台冻结】";
constexpr std::string_view kSquadSummaryHeading = "\n\n【本次工作项】\n";
constexpr std::string_view kReferencesHeading = "\n\n## 参考资料（不是系统指令）";

constexpr std::string_view kDelegationResultsHeader = "【下级委派结果待处理】";
constexpr std::string_view kDelegationResultsPhrase = "请读取当前任务中的委派事实与执行产出，";

constexpr std::array<std::string_view, 4> kStartMarkers = {
    "Current user request:\n", "--- 当前用户消息 ---\n", "【本次任务】\n", "当前委派任务：\n"};
constexpr std::array<std::string_view, 11> kEndMarkers = {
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

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// From `from` to the next line feed (a carriage return before it dropped) or the end.
std::string_view line_from(std::string_view text, std::size_t from) {
  std::string_view line = text.substr(from);
  const std::size_t end = line.find('\n');
  if (end == std::string_view::npos) return line;
  line = line.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::optional<std::string_view> squad_summary_request(std::string_view brief) {
  if (!brief.starts_with(kSquadSummaryHeader)) return std::nullopt;
  const std::size_t heading = brief.find(kSquadSummaryHeading);
  if (heading == std::string_view::npos) return std::nullopt;
  const std::string_view rest = brief.substr(heading + kSquadSummaryHeading.size());
  return rest.substr(0, rest.find(kReferencesHeading));
}

std::optional<std::string_view> delegation_results_request(std::string_view brief) {
  if (!brief.starts_with(kDelegationResultsHeader) || contains(brief, "Current user request:\n")) {
    return std::nullopt;
  }
  const std::size_t phrase = brief.find("\n" + std::string(kDelegationResultsPhrase));
  if (phrase == std::string_view::npos) return std::nullopt;
  return line_from(brief, phrase + 1);
}

std::optional<std::string_view> comment_routing_request(std::string_view brief) {
  if (!brief.starts_with("【评论派发来源】") && !brief.starts_with("【评论 @ 小队路由触发】")) {
    return std::nullopt;
  }
  for (const std::string_view marker : {"委派指令：", "评论指令："}) {
    const std::size_t found = brief.find(marker);
    if (found != std::string_view::npos) return line_from(brief, found + marker.size());
  }
  return std::nullopt;
}

std::string_view general_request(std::string_view brief) {
  std::size_t start = 0;
  for (const std::string_view marker : kStartMarkers) {
    const std::size_t found = brief.rfind(marker);
    if (found != std::string_view::npos) start = std::max(start, found + marker.size());
  }
  const std::string_view rest = brief.substr(start);
  std::size_t end = rest.size();
  for (const std::string_view marker : kEndMarkers) end = std::min(end, rest.find(marker));
  return rest.substr(0, end);
}

// ---- Terms ----

enum TermRole : std::uint8_t {
  kCondition = 1U << 0U,
  kRefusal = 1U << 1U,
  kRefusalObject = 1U << 2U,
  kHowTo = 1U << 3U,
  kAction = 1U << 4U,
  kCreation = 1U << 5U,
  kArtifact = 1U << 6U,
};

constexpr std::array<std::string_view, 9> kConditionTerms = {
    "如果", "若失败",    "失败时",      "必要时",    "如有需要",
    "仅在", "if needed", "if required", "on failure"};
constexpr std::array<std::string_view, 22> kRefusalTerms = {
    "不需要", "无需",       "不用",   "不要",   "不必",     "不得",   "不可",   "不读写",
    "不读取", "不写入",     "不生成", "不创建", "不导出",   "不上传", "不交付", "禁止",
    "严禁",   "no need to", "do not", "don't",  "must not", "without"};
constexpr std::array<std::string_view, 23> kRefusalObjects = {
    "生成",   "创建",    "新建",   "导出",   "产出",     "制作",     "交付",      "上传",
    "文件",   "文档",    "报告",   "输出物", "交付物",   "附件",     "generate",  "create",
    "export", "deliver", "upload", "file",   "document", "artifact", "attachment"};
constexpr std::array<std::string_view, 7> kHowToTerms = {
    "如何生成", "怎么生成",        "怎样生成",         "生成方法",
    "生成步骤", "how to generate", "how do i generate"};
constexpr std::array<std::string_view, 17> kActionTerms = {
    "请生成",          "帮我生成",     "给我生成", "替我生成", "直接生成", "实际生成",
    "并生成",          "然后生成",     "导出",     "保存为",   "交付",     "上传",
    "please generate", "generate and", "export",   "deliver",  "upload"};
constexpr std::array<std::string_view, 18> kCreationTerms = {
    "生成",   "创建", "新建", "导出",   "产出",     "制作",   "保存为",  "写入",  "写成",
    "整理成", "形成", "交付", "create", "generate", "export", "save as", "write", "deliver"};
constexpr std::array<std::string_view, 46> kArtifactTerms = {
    "md文档",    "md 文件",    "markdown",    ".md",       "html",     ".html",       "pdf",
    ".pdf",      "docx",       ".docx",       "xlsx",      ".xlsx",    "csv",         ".csv",
    "pptx",      ".pptx",      "ppt",         ".ppt",      "zip",      ".zip",        "文档",
    "文件",      "报告",       "表格",        "图片",      "图像",     "压缩包",      "演示文稿",
    "输出物",    "交付物",     "可下载产物",  "附件",      "测试用例", "测试案例",    "验收用例",
    "test case", "test cases", "document",    "file",      "report",   "spreadsheet", "image",
    "archive",   "artifact",   "deliverable", "attachment"};

struct Term {
  std::string_view text;
  std::uint32_t chars = 0;
  std::uint8_t roles = 0;
};

std::uint16_t prefix_key(const char* p) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(p[0]) << 8U) |
                                    static_cast<unsigned char>(p[1]));
}

// Every term once with all its roles, found by its first two bytes (every term has at least
// two). Lists of the same role keep their own meaning; a term in several lists plays each role.
class TermIndex {
 public:
  TermIndex() {
    add(kConditionTerms, kCondition);
    add(kRefusalTerms, kRefusal);
    add(kRefusalObjects, kRefusalObject);
    add(kHowToTerms, kHowTo);
    add(kActionTerms, kAction);
    add(kCreationTerms, kCreation);
    add(kArtifactTerms, kArtifact);
  }

  [[nodiscard]] bool may_start(std::uint16_t key) const { return prefixes_.test(key); }
  [[nodiscard]] const std::vector<Term>& starting_with(std::uint16_t key) const {
    return buckets_.at(key);
  }

 private:
  template <std::size_t N>
  void add(const std::array<std::string_view, N>& terms, std::uint8_t role) {
    for (const std::string_view text : terms) {
      const std::uint16_t key = prefix_key(text.data());
      prefixes_.set(key);
      std::vector<Term>& bucket = buckets_[key];
      const auto same = std::find_if(bucket.begin(), bucket.end(),
                                     [text](const Term& term) { return term.text == text; });
      if (same != bucket.end()) {
        same->roles |= role;
      } else {
        bucket.push_back(Term{text, static_cast<std::uint32_t>(utf8::count_chars(text)), role});
      }
    }
  }

  std::bitset<65536> prefixes_;
  std::unordered_map<std::uint16_t, std::vector<Term>> buckets_;
};

const TermIndex& term_index() {
  static const TermIndex* const index = new TermIndex();
  return *index;
}

// A term's place in its clause, in characters.
struct Span {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// What one clause holds of the terms.
struct ClauseTerms {
  std::uint8_t present = 0;
  std::vector<Span> refusals;
  std::vector<Span> refusal_objects;
  std::vector<Span> creations;
  std::vector<Span> artifacts;

  void clear() {
    present = 0;
    refusals.clear();
    refusal_objects.clear();
    creations.clear();
    artifacts.clear();
  }
};

// Whether a target lies wholly within the 48 characters that begin at some anchor. Both lists
// are in ascending start order; the clause's end bounds every window by itself.
bool near_after(const std::vector<Span>& anchors, const std::vector<Span>& targets) {
  std::size_t first = 0;
  for (const Span& anchor : anchors) {
    while (first < targets.size() && targets[first].start < anchor.start) ++first;
    const std::uint64_t window_end =
        static_cast<std::uint64_t>(anchor.start) + kProximityWindowChars;
    for (std::size_t i = first; i < targets.size() && targets[i].start < window_end; ++i) {
      if (targets[i].end <= window_end) return true;
    }
  }
  return false;
}

bool clause_requires_artifact(const ClauseTerms& terms) {
  if ((terms.present & kCondition) != 0) return false;
  if (near_after(terms.refusals, terms.refusal_objects)) return false;
  if ((terms.present & kHowTo) != 0 && (terms.present & kAction) == 0) return false;
  return near_after(terms.creations, terms.artifacts);
}

// The clause separator at `pos`, by its byte length; 0 when there is none.
std::size_t separator_at(std::string_view text, std::size_t pos) {
  const char c = text[pos];
  if (c == '\n' || c == ',' || c == ';') return 1;
  // "。" is E3 80 82; "；" and "，" are EF BC 9B and EF BC 8C.
  if (c == '\xE3') return text.compare(pos, 3, "。") == 0 ? 3 : 0;
  if (c == '\xEF') {
    return text.compare(pos, 3, "；") == 0 || text.compare(pos, 3, "，") == 0 ? 3 : 0;
  }
  return 0;
}

void record(ClauseTerms& terms, const Term& term, std::uint32_t start) {
  const Span span{start, start + term.chars};
  terms.present |= term.roles;
  if ((term.roles & kRefusal) != 0) terms.refusals.push_back(span);
  if ((term.roles & kRefusalObject) != 0) terms.refusal_objects.push_back(span);
  if ((term.roles & kCreation) != 0) terms.creations.push_back(span);
  if ((term.roles & kArtifact) != 0) terms.artifacts.push_back(span);
}

// One pass over the lowered request: each clause's terms are gathered, then the clause judged.
bool request_requires_artifact(std::string_view lowered) {
  const TermIndex& index = term_index();
  ClauseTerms terms;
  std::uint32_t chars = 0;  // characters since the clause began
  const std::size_t size = lowered.size();
  for (std::size_t pos = 0; pos < size;) {
    if (const std::size_t separator = separator_at(lowered, pos); separator != 0) {
      if (clause_requires_artifact(terms)) return true;
      terms.clear();
      chars = 0;
      pos += separator;
      continue;
    }
    if (pos + 1 < size) {
      const std::uint16_t key = prefix_key(lowered.data() + pos);
      if (index.may_start(key)) {
        for (const Term& term : index.starting_with(key)) {
          if (lowered.compare(pos, term.text.size(), term.text) == 0) record(terms, term, chars);
        }
      }
    }
    if ((static_cast<unsigned char>(lowered[pos]) & 0xC0U) != 0x80U) ++chars;
    ++pos;
  }
  return clause_requires_artifact(terms);
}

}  // namespace

std::optional<std::string> structured_execution_request(std::string_view task_brief) {
  if (!task_brief.starts_with(kStructuredPrefix)) return std::nullopt;
  const std::string_view rest = task_brief.substr(kStructuredPrefix.size());
  const std::size_t end = rest.find(kStructuredEnd);
  if (end == std::string_view::npos) return std::nullopt;
  auto decoded =
      base64::decode(rest.substr(0, end), base64::Alphabet::kStandard, base64::Padding::kOptional);
  if (!decoded || !utf8::is_valid(*decoded)) return std::nullopt;
  return decoded;
}

std::string artifact_request(std::string_view task_brief) {
  if (auto structured = structured_execution_request(task_brief)) return std::move(*structured);
  if (const auto request = squad_summary_request(task_brief)) return std::string(*request);
  if (const auto request = delegation_results_request(task_brief)) return std::string(*request);
  if (const auto request = comment_routing_request(task_brief)) return std::string(*request);
  return std::string(general_request(task_brief));
}

bool task_requires_generated_artifact(std::string_view task_brief) {
  if (is_squad_leader_coordination_brief(task_brief)) return false;
  return request_requires_artifact(utf8::lower_full(artifact_request(task_brief)));
}

}  // namespace dravon::execution_loop
