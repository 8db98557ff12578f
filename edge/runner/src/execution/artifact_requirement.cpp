#include "execution/artifact_requirement.hpp"

#include <string.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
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

// The first occurrence of `needle` in a long text. The library's find tries the needle at every
// place where its first byte occurs, which in Chinese text is nearly everywhere; memmem does not.
std::size_t find_bytes(std::string_view text, std::string_view needle) {
  const void* found = memmem(text.data(), text.size(), needle.data(), needle.size());
  return found == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
}

// The last occurrence, found forwards for the same reason.
std::size_t rfind_bytes(std::string_view text, std::string_view needle) {
  std::size_t last = std::string_view::npos;
  for (std::size_t from = 0; from <= text.size();) {
    const std::size_t found = find_bytes(text.substr(from), needle);
    if (found == std::string_view::npos) break;
    last = from + found;
    from = last + 1;
  }
  return last;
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
    const std::size_t found = rfind_bytes(brief, marker);
    if (found != std::string_view::npos) start = std::max(start, found + marker.size());
  }
  const std::string_view rest = brief.substr(start);
  std::size_t end = rest.size();
  for (const std::string_view marker : kEndMarkers) {
    // Only an occurrence before the earliest end so far can move the end.
    const std::string_view before = rest.substr(0, std::min(rest.size(), end + marker.size()));
    end = std::min(end, find_bytes(before, marker));
  }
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

// Terms are looked up by how they begin: a term that begins with an ASCII character by its first
// two bytes, any other term (all of them begin with a three-byte character) by that character.
// The two kinds of key never meet: a code point of three bytes is at least 0x800 and is stored
// above 0xFFFF.
constexpr std::uint32_t kWideKeyBase = 0x10000;

std::uint32_t ascii_key(const char* p) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) << 8U) |
         static_cast<unsigned char>(p[1]);
}

// The code point of a well-formed three-byte sequence at `p` (three bytes must be readable), or 0.
std::uint32_t wide_code_point(const char* p) {
  const auto b0 = static_cast<unsigned char>(p[0]);
  const auto b1 = static_cast<unsigned char>(p[1]);
  const auto b2 = static_cast<unsigned char>(p[2]);
  if ((b0 & 0xF0U) != 0xE0U || (b1 & 0xC0U) != 0x80U || (b2 & 0xC0U) != 0x80U) return 0;
  return ((b0 & 0x0FU) << 12U) | ((b1 & 0x3FU) << 6U) | (b2 & 0x3FU);
}

// Every term once with all its roles. A term in several lists plays each role.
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

  // The terms that may begin at `p`, `left` bytes before the end; none when no term does.
  [[nodiscard]] const std::vector<Term>* starting_at(const char* p, std::size_t left) const {
    const auto b0 = static_cast<unsigned char>(p[0]);
    std::uint32_t key = 0;
    if (b0 < 0x80U) {
      if (left < 2) return nullptr;
      key = ascii_key(p);
      if (!ascii_starts_.test(key)) return nullptr;
    } else {
      if (left < 3) return nullptr;
      const std::uint32_t code_point = wide_code_point(p);
      if (code_point == 0 || !wide_starts_.test(code_point)) return nullptr;
      key = kWideKeyBase + code_point;
    }
    return &buckets_[slots_[key]];
  }

 private:
  template <std::size_t N>
  void add(const std::array<std::string_view, N>& terms, std::uint8_t role) {
    for (const std::string_view text : terms) {
      std::uint32_t key = 0;
      if (static_cast<unsigned char>(text[0]) < 0x80U) {
        key = ascii_key(text.data());
        ascii_starts_.set(key);
      } else {
        const std::uint32_t code_point = wide_code_point(text.data());
        wide_starts_.set(code_point);
        key = kWideKeyBase + code_point;
      }
      if (slots_[key] == 0) {
        slots_[key] = static_cast<std::uint16_t>(buckets_.size());
        buckets_.emplace_back();
      }
      std::vector<Term>& bucket = buckets_[slots_[key]];
      const auto same = std::find_if(bucket.begin(), bucket.end(),
                                     [text](const Term& term) { return term.text == text; });
      if (same != bucket.end()) {
        same->roles |= role;
      } else {
        bucket.push_back(Term{text, static_cast<std::uint32_t>(utf8::count_chars(text)), role});
      }
    }
  }

  std::bitset<65536> ascii_starts_;
  std::bitset<65536> wide_starts_;
  // The bucket of each key; bucket 0 stays empty for the keys no term begins with.
  std::vector<std::uint16_t> slots_ = std::vector<std::uint16_t>(2 * kWideKeyBase, 0);
  std::vector<std::vector<Term>> buckets_ = std::vector<std::vector<Term>>(1);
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

// A byte loop: the terms are a few bytes long, shorter than a library call is worth.
bool begins_with(std::string_view text, std::string_view term) {
  if (text.size() < term.size()) return false;
  for (std::size_t i = 0; i < term.size(); ++i) {
    if (text[i] != term[i]) return false;
  }
  return true;
}

// The bytes of the character that begins at `pos`: one for ASCII and for a byte that begins no
// well-formed character (each such byte counts as one character).
std::size_t character_bytes(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t length = 1;
  if (b0 >= 0xF0U && b0 < 0xF8U) {
    length = 4;
  } else if (b0 >= 0xE0U) {
    length = 3;
  } else if (b0 >= 0xC0U) {
    length = 2;
  }
  if (length == 1 || pos + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0U) != 0x80U) return 1;
  }
  return length;
}

// One pass over the lowered request, a character at a time: each clause's terms are gathered,
// then the clause judged.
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
    if (const std::vector<Term>* candidates = index.starting_at(lowered.data() + pos, size - pos)) {
      for (const Term& term : *candidates) {
        if (begins_with(lowered.substr(pos), term.text)) record(terms, term, chars);
      }
    }
    ++chars;
    pos += character_bytes(lowered, pos);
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
