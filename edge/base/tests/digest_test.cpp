/*
 * Checks SHA-256 and HMAC-SHA-256 against published test vectors, and the streaming hash against
 * the one-shot one. The vectors anchor sha256_hex, which then serves as the reference for
 * StreamingSha256. The last test covers the results of constant_time_equals, not its timing.
 */
#include "base/digest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"

namespace dravon::digest {
namespace {

TEST(Sha256, Fips180Vectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  // The third input is 56 bytes: with the padding byte and the 8-byte length it exceeds one
  // 64-byte block, so a second block is needed.
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Shortened so that a failure does not print the million-byte input.
    SCOPED_TRACE(c.input.substr(0, 16));
    EXPECT_EQ(sha256_hex(c.input), c.hex);
  }
}

TEST(Sha256, StreamingMatchesOneShotAcrossChunkBoundaries) {
  const std::string text(10000, 'x');
  StreamingSha256 h;
  // 777 is not a multiple of the 64-byte block, so updates end inside blocks. The last piece is
  // shorter: 10000 - 12 * 777 = 676 bytes, clipped by substr.
  for (std::size_t i = 0; i < text.size(); i += 777)
    h.update(std::string_view(text).substr(i, 777));
  EXPECT_EQ(h.finish_hex(), sha256_hex(text));
  // Starts over after finishing.
  h.update("abc");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    const char* hex;
  };
  // Keys of 20, 4 and 25 bytes are used as they are; the 131-byte ones exceed the 64-byte block
  // and are hashed first.
  const Case cases[] = {
      {"1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", *hex::decode("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hmac_sha256_hex(c.key, c.data), c.hex);
  }
}

TEST(ConstantTimeEquals, ComparesLengthAndBytes) {
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  // A shared prefix is not enough: the lengths must match too.
  EXPECT_FALSE(constant_time_equals("abc", "abcd"));
}

}  // namespace
}  // namespace dravon::digest
