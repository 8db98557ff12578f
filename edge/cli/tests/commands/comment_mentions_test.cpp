/*
 * Checks how mention links are pulled out of a comment body, and that one bad link rejects the
 * whole body. Test bodies are mostly composed from a label, a kind and an id, then passed through
 * extract_comment_mentions. The first table compares the result as flat strings, so order and
 * dropped repeats count too; the second expects the same error code for each malformed body.
 */
#include "commands/comment_mentions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dravon::http {
namespace {

// kA and kAUpper are one id in two spellings; kB differs in its last digit, so it sorts after kA.
constexpr char kA[] = "0190a1b2-c3d4-7e5f-ab01-00000000000a";
constexpr char kAUpper[] = "0190A1B2-C3D4-7E5F-AB01-00000000000A";
constexpr char kB[] = "0190a1b2-c3d4-7e5f-ab01-00000000000b";

// Nothing is checked or escaped here, so the same helper can build broken links.
std::string mention(const std::string& label, const std::string& kind, const std::string& id) {
  return "[@" + label + "](mention://" + kind + "/" + id + ")";
}

// Each found mention as "TYPE id".
std::vector<std::string> found(std::string_view body) {
  auto mentions = extract_comment_mentions(body);
  // A refused body yields its error code as the single element, which then shows up in the
  // mismatch message.
  if (!mentions) return {mentions.error()};
  std::vector<std::string> out;
  for (const auto& m : *mentions) out.push_back(m.type + " " + m.targetId);
  return out;
}

TEST(CommentMentions, WellFormedBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> mentions;
  };
  const Case cases[] = {
      {"no mentions", "plain text [@x] (see)", {}},
      {"one repeated in two spellings",
       "hi " + mention("A", "Agent", kAUpper) + " " + mention("A", "agent", kA),
       {std::string("AGENT ") + kA}},
      {"ordered by type then id",
       mention("s", "squad", kA) + mention("b", "agent", kB) + mention("a", "AGENT", kA),
       {std::string("AGENT ") + kA, std::string("AGENT ") + kB, std::string("SQUAD ") + kA}},
      {"every kind",
       mention("o", "orchestration", kA) + mention("m", "Member", kA),
       {std::string("MEMBER ") + kA, std::string("ORCHESTRATION ") + kA}},
      {"label of 100 bytes",
       mention(std::string(100, 'l'), "agent", kA),
       {std::string("AGENT ") + kA}},
      {"nearest opening bracket wins",
       "[@outer [@in" + mention("ner", "agent", kA).substr(2),
       {std::string("AGENT ") + kA}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(c.body), c.mentions);
  }
}

TEST(CommentMentions, MalformedBodiesFailWhole) {
  const std::string good = mention("A", "agent", kA);
  // A valid link in front does not rescue a body. In the last one, the second "](" finds only the
  // bracket that the first link has already used.
  const std::pair<const char*, std::string> cases[] = {
      {"scheme outside a mention", good + " see mention://agent/" + kA},
      {"label of 101 bytes", mention(std::string(101, 'l'), "agent", kA)},
      {"empty label", mention("", "agent", kA)},
      {"label with a line break", mention("a\nb", "agent", kA)},
      {"label with a carriage return", mention("a\rb", "agent", kA)},
      {"target without a bracketed label", std::string("(mention://agent/") + kA + ")"},
      {"closing bracket without label", std::string("x](mention://agent/") + kA + ")"},
      {"kind team", mention("A", "team", kA)},
      {"empty kind", mention("A", "", kA)},
      {"no slash", "[@A](mention://agent)"},
      {"id with a slash", mention("A", "agent", std::string(kA) + "/x")},
      {"id not a UUIDv7", mention("A", "agent", "0190a1b2-c3d4-4e5f-ab01-00000000000a")},
      {"no closing parenthesis", std::string("[@A](mention://agent/") + kA},
      {"label spanning a previous mention", good + "](mention://agent/" + kA + ")"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    auto result = extract_comment_mentions(body);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "CLI_COMMENT_MENTION_INVALID");
  }
}

}  // namespace
}  // namespace dravon::http
