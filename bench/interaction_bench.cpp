// The execution loop's text readers of human requests and artifact delivery, each against a
// baseline measured in the same run:
//   interaction_bench human-form    structured_human_request_payload over 10 MiB inputs (a bare
//                                   form, and a form fenced inside prose) against json::parse of
//                                   the same bytes (target: at most 3 times)
//   interaction_bench requirement   task_requires_generated_artifact over a 1 MiB brief that asks
//                                   for no file (every clause is read) against lower-casing the
//                                   brief, the two alternating run by run (target: at most 4
//                                   times the median)
// Each reports its figures and exits 1 when the target is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "execution/artifact_requirement.hpp"
#include "execution/human_request_content.hpp"
#include "testing/bench_timing.hpp"

namespace {

namespace loop = dravon::execution_loop;
using dravon::testing::best_seconds;

constexpr std::size_t kMebibyte = 1024 * 1024;

int verdict(const char* what, double ratio, double target) {
  std::printf("%s ratio %.3f (target <= %.2f)\n", what, ratio, target);
  return ratio <= target ? 0 : 1;
}

// Three questions, each with many described options, about 10 MiB in all (the first twelve
// options of each question make the form).
std::string large_form() {
  const std::string filler(100, 'd');
  std::string text = R"({"questions":[)";
  for (int q = 0; q < 3; ++q) {
    if (q > 0) text += ',';
    text += R"({"id":"q)" + std::to_string(q) + R"(","question":"请选择第 )" + std::to_string(q) +
            R"( 项的处理方式（含 \"引号\" 与 {花括号}）","options":[)";
    for (int o = 0; text.size() < (q + 1) * (10 * kMebibyte / 3); ++o) {
      if (o > 0) text += ',';
      text += R"({"label":"选项 )" + std::to_string(o) + R"(","value":"v)" + std::to_string(o) +
              R"(","description":")" + filler + R"("})";
    }
    text += "]}";
  }
  text += "]}";
  return text;
}

int human_form() {
  const std::string form = large_form();
  const std::string fenced = "需要确认以下问题：\n```json\n" + form + "\n```\n请回复。";
  int status = 0;
  for (const auto& [name, text] : {std::pair<const char*, const std::string&>{"bare", form},
                                   std::pair<const char*, const std::string&>{"fenced", fenced}}) {
    std::size_t payload = 0;
    const double parse = best_seconds(5, [&] {
      if (!dravon::json::parse(form)) std::abort();
    });
    const double read = best_seconds(5, [&] {
      const auto content = loop::structured_human_request_payload(text, "");
      if (!content) std::abort();
      payload = content->payload.size();
    });
    std::printf("human-form %s: %zu bytes, payload %zu bytes, parse %.1f ms, read %.1f ms\n", name,
                text.size(), payload, parse * 1e3, read * 1e3);
    status |= verdict(name, read / parse, 3.0);
  }
  return status;
}

// Prose in both languages naming files, reports, generation and refusals, but never a creation
// term near an artifact term in one clause: every clause has to be read.
std::string large_brief() {
  const std::string sentences[] = {
      "请分析这个模块的性能问题并说明原因，重点关注输入文件的解析路径。",
      "Explain how the Parser handles the INPUT FILE and why the REPORT step fails; ",
      "不要生成任何新的东西，只需要口头说明。\n",
      "Describe the ARCHIVE layout of the current release, then compare it with the old one.\n",
      "如果需要，可以引用已有的文档和表格中的数据；",
      "The generator code path should be reviewed line by line without changes, ",
      "整理思路时保持简洁，避免冗长的背景介绍。",
  };
  std::string brief = "Current user request:\n";
  for (std::size_t i = 0; brief.size() < kMebibyte; ++i) brief += sentences[i % 7];
  return brief;
}

double elapsed_seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median_of(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// The two sides alternate run by run, so a change of load falls on both; the ratio is of the
// medians, the spread the lowest and highest ratio of one run's pair.
int requirement() {
  const std::string brief = large_brief();
  constexpr int kRuns = 21;
  bool required = false;
  std::vector<double> lower_times;
  std::vector<double> judged_times;
  std::vector<double> ratios;
  for (int run = 0; run < kRuns; ++run) {
    const double lower = elapsed_seconds([&] {
      if (dravon::utf8::lower_full(brief).empty()) std::abort();
    });
    const double judged = elapsed_seconds(
        [&] { required = required || loop::task_requires_generated_artifact(brief); });
    lower_times.push_back(lower);
    judged_times.push_back(judged);
    ratios.push_back(judged / lower);
  }
  std::printf("requirement: %zu bytes, required %d, lower-casing %.2f ms, judged %.2f ms\n",
              brief.size(), required ? 1 : 0, median_of(lower_times) * 1e3,
              median_of(judged_times) * 1e3);
  std::printf("requirement: runs %d interleaved, spread %.3f..%.3f\n", kRuns,
              *std::ranges::min_element(ratios), *std::ranges::max_element(ratios));
  if (required) return 1;
  return verdict("requirement", median_of(judged_times) / median_of(lower_times), 4.0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "human-form") return human_form();
  if (mode == "requirement") return requirement();
  std::fprintf(stderr, "usage: interaction_bench human-form|requirement\n");
  return 2;
}
