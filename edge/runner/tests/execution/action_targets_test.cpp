/*
 * Exercises the text and JSON scanners that find file operations, paths, network targets, nearby
 * terms, string fields and JSON object candidates. The collectors fill a set or list supplied by
 * the caller, so each check starts with a fresh one. Most tests are tables of input and expected
 * result, with lengths picked to fall on either side of a limit. The last test repeats several
 * scanners on deep nesting, invalid bytes and megabytes of text.
 */
#include "execution/action_targets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dravon::execution_loop {
namespace {

using Ops = std::vector<std::string>;

TEST(InferredFileOperations, NamesInputsAndJsonMembers) {
  struct Case {
    std::string name;
    std::string input;
    Ops expected;
  };
  // The name and the input both contribute: new_file with "rm x" gives create and delete. A
  // command has to open the text, after optional blanks, and be followed by more: "cat a.txt"
  // reads, while "catalog" and a lone "cat" give nothing. A redirect counts only with spaces
  // around it. JSON keys match without regard to case or underscores, so op_eration works, and
  // text that is not JSON is still searched for quoted members.
  const std::vector<Case> cases = {
      {"delete_file", "anything", {"delete"}},
      {"Write", "mv a b", {"modify"}},
      {"bash", "  rm -rf build", {"delete"}},
      {"bash", "rmdir x", {"delete"}},
      {"bash", "echo hi > out.txt", {"modify"}},
      {"bash", "echo hi>out.txt", {}},
      {"run", "cat a.txt", {"read"}},
      {"run", "catalog", {}},
      {"run", "cat", {}},
      {"run", "sed -n 1p f", {"read"}},
      {"run", "\t touch a", {"create"}},
      {"tool", R"({"type":"Created"})", {"create"}},
      {"tool", R"({"x":[{"Operation":"REMOVE"}]})", {"delete"}},
      {"tool", R"({"a":{"kind":"edit"},"b":{"op_eration":"read"}})", {"modify", "read"}},
      {"tool", R"({"type":" create"})", {}},  // values are not trimmed
      {"tool", R"(not json "kind": "delete" here)", {"delete"}},
      {"tool", R"({"type": "create", "kind":"update"})", {"create", "modify"}},
      {"read_write", "", {"modify", "read"}},
      {"new_file", "rm x", {"create", "delete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.input);
    EXPECT_EQ(inferred_file_operations(c.name, c.input), c.expected);
  }
}

TEST(CollectJsonPaths, KeysNormaliseAndContentIsSkipped) {
  // Case, underscores and hyphens in keys do not matter. The list under items is descended into,
  // but the objects under new_text and file are not, so "d" and "g" are absent. An empty string
  // and a number are no paths, and " e " keeps its blanks.
  const auto value = json::parse(
      R"({"items":[{"file_path":"a"},{"filePath":"b"}],"content":"path: c",)"
      R"("new_text":{"path":"d"},"Target-Path":" e ","FILENAME":"f","file":{"path":"g"},)"
      R"("empty":{"path":""},"number":{"path":7}})");
  ASSERT_TRUE(value);
  TextSet paths;
  collect_json_paths(*value, paths);
  EXPECT_EQ(paths, (TextSet{" e ", "a", "b", "f"}));

  TextSet long_paths;
  // The limit is inclusive: 4097 bytes are dropped and 4096 kept. The different letters show which
  // of the two survived.
  collect_json_paths(json::Json{{"path", std::string(4097, 'p')}}, long_paths);
  collect_json_paths(json::Json{{"path", std::string(4096, 'q')}}, long_paths);
  EXPECT_EQ(long_paths, (TextSet{std::string(4096, 'q')}));
}

TEST(CollectTextNetworkTargets, CandidatesAndCutOffs) {
  struct Case {
    std::string text;
    TextSet expected;
  };
  const std::string long_host(4090, 'h');
  const std::vector<Case> cases = {
      {"see https://alpha/x?y=1, and http://beta:8080#top", {"http://beta:8080", "https://alpha"}},
      {R"(url "https://quoted.example/a" end)", {"https://quoted.example"}},
      {"https:// alone", {"https://"}},
      {"HTTPS://upper", {}},
      {"http://u:p@Host.Example:1?q", {"http://u:p@Host.Example:1"}},
      {"(https://a.b) [https://c.d] `https://e.f` 'https://g.h';",
       {"https://a.b", "https://c.d", "https://e.f", "https://g.h"}},
      {"https://wide\u3000https://next", {"https://next", "https://wide"}},
      {"https://" + long_host + " https://short", {"https://short"}},
      {"https://" + std::string(4088, 'k'), {"https://" + std::string(4088, 'k')}},
      {"https://" + std::string(4089, 'k'), {}},
      {"https://https://x", {"https://https:", "https://x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    TextSet targets;
    collect_text_network_targets(c.text, targets);
    EXPECT_EQ(targets, c.expected);
  }
}

TEST(CollectJsonNetworkTargets, ScansStringsNotKeys) {
  const auto value = json::parse(
      R"({"https://key.example":1,"a":["http://one/x",{"b":"go https://two?x"}],"n":5})");
  ASSERT_TRUE(value);
  TextSet targets;
  collect_json_network_targets(*value, targets);
  EXPECT_EQ(targets, (TextSet{"http://one", "https://two"}));
}

TEST(ContainsTermNearAfter, WindowOfFortyEightCharactersFromTheAnchor) {
  const std::vector<std::string_view> anchors = {"send", "附件"};
  const std::vector<std::string_view> targets = {"ok"};
  struct Case {
    std::string text;
    bool expected;
  };
  // Counted in bytes, the 附件 case would end at 52 and fail; in characters it ends at 48. A target
  // before the anchor does not count, and a later anchor opens a window of its own, which is how
  // the second "send" finds "ok".
  const std::vector<Case> cases = {
      {"send " + std::string(41, '.') + "ok", true},   // ends at character 48
      {"send " + std::string(42, '.') + "ok", false},  // starts at 47, two long
      {"附件" + std::string(44, '.') + "ok", true},    // characters, not bytes
      {"ok send", false},
      {"send far " + std::string(60, '.') + " send ok", true},
      {"nothing here", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(contains_term_near_after(c.text, anchors, targets), c.expected);
  }
}

TEST(JsonStringField, FirstNonBlankStringClipped) {
  const std::vector<std::string_view> keys = {"question", "title", "body"};
  // Keys are tried in the order given, and a blank or non-string value passes the turn to the next
  // key.
  EXPECT_EQ(json_string_field(json::Json{{"question", " \t"}, {"title", "  Hi  "}}, keys, 10),
            "Hi");
  // The ellipsis comes on top of the limit: a limit of 3 returns four characters.
  EXPECT_EQ(json_string_field(json::Json{{"question", 3}, {"body", "abcdef"}}, keys, 3),
            "abc\u2026");
  EXPECT_EQ(json_string_field(json::Json{{"other", "x"}}, keys, 3), std::nullopt);
  EXPECT_EQ(json_string_field(json::Json::array(), keys, 3), std::nullopt);
}

TEST(JsonObjectCandidates, FirstSeenOrderWithoutDuplicates) {
  TextSet seen;
  std::vector<std::string> candidates;
  // Candidates are judged by their outer braces after trimming, not by parsing: {a} is not valid
  // JSON but is kept. The padded {a} trims to one already seen.
  for (const std::string_view text : {"{a}", "{b}", "{a}", "  {a} \n", "[1]", "{", ""}) {
    add_json_object_candidate(seen, candidates, text);
  }
  EXPECT_EQ(candidates, (std::vector<std::string>{"{a}", "{b}"}));
}

TEST(ActionTargetsBadInput, HostileInputsDoNotEscape) {
  using namespace std::string_literals;
  std::string nested(10000, '[');
  nested += std::string(10000, ']');
  std::string urls;
  // 1.6 MB without a break, so each of the 200000 schemes starts a candidate that runs to the end
  // of the text.
  for (int i = 0; i < 200000; ++i) urls += "https://";
  const std::string bad_utf8 = "https://a\xff\xfe\0b/c rm x"s;
  std::string big(10 * 1024 * 1024, 'a');
  // Replaces nine bytes with nine, so the length stays at 10 MiB.
  big.replace(100, 9, "https://z");

  // Nesting past the reader's depth is not JSON and falls to the text rules.
  EXPECT_EQ(inferred_file_operations("tool", nested), Ops{});
  EXPECT_EQ(inferred_file_operations("tool", " rm " + nested), Ops{"delete"});
  EXPECT_FALSE(contains_term_near_after(urls, std::vector<std::string_view>{"https"},
                                        std::vector<std::string_view>{"zz"}));

  // Only the occurrences within the last 4096 bytes make candidates short enough.
  TextSet targets;
  collect_text_network_targets(urls, targets);
  EXPECT_EQ(targets, (TextSet{"https://", "https://https:"}));
  TextSet bad;
  collect_text_network_targets(bad_utf8, bad);
  EXPECT_EQ(bad, (TextSet{"https://a\xff\xfe\0b"s}));
  // The " rm x" stands in the middle of the text, so it is not taken as a command.
  EXPECT_EQ(inferred_file_operations("tool", bad_utf8), Ops{});
  TextSet in_big;
  collect_text_network_targets(big, in_big);
  EXPECT_EQ(in_big, TextSet{});  // the candidate runs to the end: far past 4096 bytes
}

}  // namespace
}  // namespace dravon::execution_loop
