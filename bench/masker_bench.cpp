// masker_bench: the stream masker's cost for the same text given in 1-byte pieces and in 64 KiB
// pieces, side by side, for mixed agent text and for long credentials (target: the 1-byte pieces
// cost at most 3 times the 64 KiB pieces, i.e. each piece costs in proportion to its length and
// not to the text held). Exits 1 when a case misses the target.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "providers/redact.hpp"
#include "testing/bench_timing.hpp"

namespace {

namespace adapter = dravon::providers::adapter;
using dravon::testing::best_seconds;

const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Prose as agents write it, in two languages, with a credential now and then and the words
// that begin one without being one.
std::string mixed_text(std::size_t bytes) {
  const std::vector<std::string> lines = {
      "正在分析仓库结构，读取 src/main.rs 与 Cargo.toml 以确认依赖关系。\n",
      "The tests pass; the tokens: 42 figure is the count, and secret santa is a word.\n",
      "export API_KEY=sk-live-0123456789abcdef && curl -H \"Authorization: Bearer "
      "eyJhbGciOi.e30.c2lnbmF0dXJl\" https://example.test/v1\n",
      "{\"token\":\"a1b2c3d4e5\",\"password\": \"correct horse battery staple\",\"n\":1}\n",
      "the runner used dvtt_" + kHex64 + " for the task and then stopped.\n",
      "Authorization: Basic dXNlcjpwYXNzd29yZA== token=abc password=xyz\n",
      "检查 access_token 与 x-api-key 的读取位置，确认没有写入日志。\n",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) text += lines[(i * 7 + i / 3) % lines.size()];
  return text;
}

// Values of the shape: many named values just short of the limit, one after another.
std::string long_values(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "api_key=" + std::string(7900, 'k') + " ";
  return text;
}

// One quoted value with blanks in it, a bearer value and a value past the limit.
std::string long_credentials() {
  std::string words;
  while (words.size() < 7000) words += "word ";
  return "say password: \"" + words + "\" ok\nheader Bearer " + std::string(7000, 'b') +
         " then token=" + std::string(30000, 'v') + " done\n";
}

std::string masked_in_pieces(std::string_view text, std::size_t piece) {
  adapter::StreamMasker stream;
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); at += piece)
    stream.append(text.substr(at, piece), out);
  stream.finish(out);
  return out;
}

int compare(const char* what, const std::string& text) {
  constexpr double kTarget = 3.0;
  std::size_t sink = 0;
  const double large = best_seconds(5, [&] { sink += masked_in_pieces(text, 64U << 10U).size(); });
  const double small = best_seconds(5, [&] { sink += masked_in_pieces(text, 1).size(); });
  const double ratio = small / large;
  const bool same = sink > 0 && masked_in_pieces(text, 64U << 10U) == masked_in_pieces(text, 1);
  std::printf(
      "%-28s %8zu bytes: 64 KiB pieces %.4f s, 1-byte pieces %.4f s, ratio %.2f (target <= "
      "%.1f)%s\n",
      what, text.size(), large, small, ratio, kTarget, same ? "" : ", MASKED TEXTS DIFFER");
  return ratio <= kTarget && same ? 0 : 1;
}

}  // namespace

int main() {
  int status = 0;
  status |= compare("mixed text", mixed_text(1U << 20U));
  status |= compare("mixed text", mixed_text(4U << 20U));
  status |= compare("values of 7,900 characters", long_values(64U << 10U));
  status |= compare("long credentials", long_credentials());
  return status;
}
