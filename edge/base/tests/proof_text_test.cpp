/*
 * Pins the exact bytes of the canonical text, a header line followed by "name=length:value" lines,
 * and checks that its SHA-256 and HMAC cover that whole text. The header constants are then held
 * to a form that can open such a text.
 */
#include "base/proof_text.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/digest.hpp"
#include "base/proof_headers.hpp"

namespace dravon::proof_text {
namespace {

TEST(ProofText, FieldLinesCarryByteLengths) {
  // Lengths count bytes: the two Chinese characters take 6. The last value holds a line feed, "="
  // and ":", and its length of 7 tells where it ends.
  CanonicalText text("kind.v1\n");
  text.field("empty", "").field("chinese", "你好").field("multi", "a\nb=c:d");
  EXPECT_EQ(text.text(), "kind.v1\nempty=0:\nchinese=6:你好\nmulti=7:a\nb=c:d\n");

  std::string raw = "h\n";
  push_field(raw, "n", "v");
  EXPECT_EQ(raw, "h\nn=1:v\n");
}

TEST(ProofText, DigestsAreOverTheWholeText) {
  CanonicalText text(proof_headers::kToolSnapshotDigest);
  text.field("mode", "FULL_ACCESS");
  EXPECT_EQ(text.sha256_hex(), digest::sha256_hex(text.text()));
  EXPECT_EQ(text.hmac_hex("key"), digest::hmac_sha256_hex("key", text.text()));
  // A key longer than one block is replaced by its digest.
  const std::string long_key(65, 'k');
  // SHA-256 works on blocks of 64 bytes, so 65 is the shortest key that gets hashed first.
  EXPECT_EQ(text.hmac_hex(long_key), text.hmac_hex(digest::sha256(long_key)));
}

TEST(ProofHeaders, AreDistinctAsciiLines) {
  const std::string_view headers[] = {
      proof_headers::kDevelopmentInputDigest,
      proof_headers::kManagedExecutionProof,
      proof_headers::kToolSnapshotDigest,
      proof_headers::kMcpSnapshotDigest,
      proof_headers::kBrokerNonce,
      proof_headers::kBrokerKey,
      proof_headers::kBrokerProof,
      proof_headers::kDevelopmentContextProof,
  };
  std::set<std::string_view> seen;
  for (std::string_view header : headers) {
    SCOPED_TRACE(std::string(header));
    ASSERT_FALSE(header.empty());
    // The first line feed is also the last byte, so a header is exactly one line.
    EXPECT_EQ(header.find('\n'), header.size() - 1);
    for (char c : header.substr(0, header.size() - 1)) {
      EXPECT_TRUE(c > 0x20 && c < 0x7f);
    }
    EXPECT_TRUE(seen.insert(header).second);
  }
}

}  // namespace
}  // namespace dravon::proof_text
