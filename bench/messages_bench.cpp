// messages_bench: the cost of an agent's text through the messages layer (`on_output`, the
// turn's end, the batches taken) for 1 MiB of prose and of CJK text, as running text and as a
// public plan (the turn opened with "计划如下"), given in 64 KiB deltas, in 1-character deltas
// with the queue taken every 2,000 deltas, and in 1-character deltas with the queue never taken
// (the platform away); and words parted by long blank runs. Target: every row in 1-character deltas
// costs at most twice prose text in 1-character deltas in the same column, i.e. a delta costs the
// same whatever the turn holds: a long plan, or a long last message waiting. Each cutting must also
// queue the same text. Exits 1 when a row misses the target.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "execution/message_batches.hpp"
#include "execution/messages.hpp"
#include "testing/bench_timing.hpp"

namespace {

namespace execution_loop = dravon::execution_loop;
namespace utf8 = dravon::utf8;
using dravon::testing::best_seconds;

constexpr std::size_t kTextBytes = std::size_t{1} << 20;
constexpr std::size_t kTakenEvery = 2000;

// Lines as agents write them, with a credential now and then; the last word visible, as blanks
// that end a turn are not sent.
std::string text_of(const std::vector<std::string_view>& lines) {
  std::string text;
  for (std::size_t i = 0; text.size() < kTextBytes; ++i)
    text += lines[(i * 5 + i / 4) % lines.size()];
  return text + "done";
}

std::string prose() {
  return text_of({
      "I read the repository's layout first: the sources sit under src/, the tests beside them.\n",
      "The failing test compares two timestamps that differ by a second; the clock is mocked.\n",
      "Next I will change the parser so that an empty line ends the header block, then rerun.\n",
      "The build passes now. The export line was `API_KEY=sk-test-0123456789` in the old script.\n",
      "- step one: read the config\n- step two: fix the path\n- step three: run the suite\n",
  });
}

std::string cjk() {
  return text_of({
      "我先阅读了仓库的结构：源代码位于 src 目录，测试文件放在旁边，依赖由构建脚本统一管理。\n",
      "失败的测试比较了两个相差一秒的时间戳，时钟已经被替换为固定值，因此问题出在解析上。\n",
      "接下来我会修改解析器，使空行结束头部区域，然后重新运行全部测试并检查输出是否一致。\n",
      "构建已经通过。旧脚本里的导出行是 token=abc123def456，需要从日志中移除这一行。\n",
      "第一步：读取配置文件\n第二步：修正路径拼写\n第三步：运行完整的测试套件并记录结果\n",
  });
}

// Words parted by blank runs longer than a message, of ideographic and ASCII spaces: white space
// held at the end of what the turn has queued.
std::string blank_runs() {
  std::string text;
  while (text.size() < kTextBytes) {
    text += "字";
    for (int i = 0; i < 10000; ++i) text += "\u3000";
    text += std::string(10000, ' ');
  }
  return text + "done";
}

// The text without its white space: of a blank run longer than a message, only so much is sent.
std::string visible(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::string_view c = utf8::truncate_chars(text, 1);
    if (c != " " && c != "\u3000") out += c;
    text.remove_prefix(std::max<std::size_t>(c.size(), 1));
  }
  return out;
}

// How the text is given and how often the queue is taken: 0 for never.
struct Cutting {
  const char* name;
  std::size_t delta_chars;
  std::size_t taken_every;
};

const Cutting kCuttings[] = {
    {"64 KiB deltas", 0, 1},
    {"1-char, taken every 2,000", 1, kTakenEvery},
    {"1-char, never taken", 1, 0},
};

// The text in deltas of `delta_chars` characters, or of 64 KiB cut before the character that
// mark falls in.
std::vector<std::string_view> deltas_of(std::string_view text, std::size_t delta_chars) {
  std::vector<std::string_view> deltas;
  while (!text.empty()) {
    std::size_t cut = std::min<std::size_t>(text.size(), 64U << 10U);
    if (delta_chars > 0) {
      cut = utf8::truncate_chars(text, delta_chars).size();
    } else {
      while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    }
    deltas.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return deltas;
}

// The contents of the turn's messages as the platform would get them, joined in order: the same
// text however it was cut.
std::string run_turn(const std::vector<std::string_view>& deltas, std::size_t taken_every) {
  execution_loop::MessageBatch queued;
  execution_loop::TurnText turn;
  std::string sent;
  const auto take = [&] {
    while (!queued.empty()) {
      for (const auto& message : execution_loop::take_next_batch(queued)) sent += message.content;
    }
  };
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    execution_loop::on_output(queued, turn, deltas[i]);
    if (taken_every > 0 && (i + 1) % taken_every == 0) take();
  }
  execution_loop::end_turn_text(queued, turn);
  take();
  return sent;
}

struct Row {
  const char* name;
  std::string text;
  bool blank_runs = false;
};

}  // namespace

int main() {
  constexpr double kTarget = 2.0;
  const std::string plan_opening = "计划如下\n";
  const std::vector<Row> rows = {
      {"prose, text", prose()},
      {"prose, plan", plan_opening + prose()},
      {"CJK, text", cjk()},
      {"CJK, plan", plan_opening + cjk()},
      {"blank runs, text", blank_runs(), true},
      {"blank runs, plan", plan_opening + blank_runs(), true},
  };

  std::printf("%-16s", "1 MiB");
  for (const Cutting& cutting : kCuttings) std::printf(" | %-27s", cutting.name);
  std::printf("\n");
  std::vector<std::vector<double>> seconds(rows.size());
  bool same = true;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string first;
    for (const Cutting& cutting : kCuttings) {
      const std::vector<std::string_view> deltas = deltas_of(rows[r].text, cutting.delta_chars);
      std::string sent;
      seconds[r].push_back(best_seconds(3, [&] { sent = run_turn(deltas, cutting.taken_every); }));
      if (rows[r].blank_runs) sent = visible(sent);
      if (first.empty()) first = sent;
      same = same && sent == first && !sent.empty();
    }
  }
  // The baseline of each column: prose text in 1-character deltas, measured in this run.
  int status = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::printf("%-16s", rows[r].name);
    for (std::size_t c = 0; c < std::size(kCuttings); ++c) {
      if (kCuttings[c].delta_chars == 0) {
        std::printf(" | %8.4f s                  ", seconds[r][c]);
        continue;
      }
      const double ratio = seconds[r][c] / seconds[0][c];
      std::printf(" | %8.4f s, %5.2fx prose  ", seconds[r][c], ratio);
      if (ratio > kTarget) status = 1;
    }
    std::printf("\n");
  }
  std::printf("target: each 1-character row at most %.1fx prose text in the same column%s\n",
              kTarget, same ? "" : "; QUEUED TEXTS DIFFER between cuttings");
  return same ? status : 1;
}
