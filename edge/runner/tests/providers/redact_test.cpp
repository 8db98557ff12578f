#include "providers/redact.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "providers/printers.hpp"
#include "providers/redact_reference.hpp"

namespace dravon::providers::adapter {
namespace {

const std::string kHex64 = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";

TEST(Redact, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"JSON member keeps its quotes", R"({"token":"abc123","n":1})",
       R"({"token":"[已脱敏]","n":1})"},
      {"escaped quote inside a quoted value", R"({"token":"ab\"cd"})", R"({"token":"[已脱敏]"})"},
      {"escaped backslash ends the value", R"({"token":"ab\\","x":"y"})",
       R"({"token":"[已脱敏]","x":"y"})"},
      {"unterminated quoted value runs to the end", R"({"password":"abc)",
       R"({"password":"[已脱敏])"},
      {"count written as tokens", "tokens: 42", "tokens: 42"},
      {"name inside a longer word", "my_secret=hunter2&x=1", "my_secret=[已脱敏]&x=1"},
      {"any case", "PASSWORD = hunter2 next", "PASSWORD = [已脱敏] next"},
      {"empty value is masked too", "token=,x", "token=[已脱敏],x"},
      {"blanks after the separator are skipped", "token= rest", "token= [已脱敏]"},
      {"authorization header line", "Authorization: Basic dXNlcjpwdw==\nnext",
       "Authorization: [已脱敏]\nnext"},
      {"authorization runs to the next listed name", "Authorization: Basic x token=y",
       "Authorization: [已脱敏]token=[已脱敏]"},
      {"authorization stops at a comma", "authorization=abc def,rest",
       "authorization=[已脱敏],rest"},
      {"authorization stops at its line's end before a later name",
       "Authorization: Basic abc\nThe next step reads the api_key from env.",
       "Authorization: [已脱敏]\nThe next step reads the api_key from env."},
      {"authorization stops at a brace before a later name", "{authorization: x} token=y",
       "{authorization: [已脱敏]} token=[已脱敏]"},
      {"bearer keeps its word", "header Bearer abc.def-ghi rest", "header Bearer [已脱敏] rest"},
      {"bearer stops at a quote", R"(x "bearer abc" y)", R"(x "bearer [已脱敏]" y)"},
      {"api key forms", "x-api-key: k1 api_key=k2", "x-api-key: [已脱敏] api_key=[已脱敏]"},
      {"access token", "access_token=abc&b=2", "access_token=[已脱敏]&b=2"},
      {"task token", "use dvtt_" + kHex64 + "tail", "use [已脱敏]tail"},
      {"broker key upper-case prefix", "DVBK_" + kHex64, "[已脱敏]"},
      {"63 digits then a letter", "dvtt_" + kHex64.substr(0, 63) + "g",
       "dvtt_" + kHex64.substr(0, 63) + "g"},
      {"nothing to hide", "普通输出 with no secrets", "普通输出 with no secrets"},
      {"name without separator", "secret santa", "secret santa"},
      {"quote then spaces before the separator", "\"secret\" :\t \"v\"",
       "\"secret\" :\t \"[已脱敏]\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact(c.text), c.expected);
  }
}

TEST(Redact, DenseInputStaysLinearAndMasksEveryValue) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "token=abcdef ";
  const std::string masked = redact(text);
  std::string expected;
  for (int i = 0; i < 20000; ++i) expected += "token=[已脱敏] ";
  EXPECT_EQ(masked, expected);
  // Many authorization values and no later name to end them at.
  std::string headers;
  for (int i = 0; i < 20000; ++i) headers += "authorization: a b\n";
  EXPECT_EQ(redact(headers).find(" a b"), std::string::npos);
}

// Names, prefixes, separators, quotes, escapes, blanks and digits that random texts are made of.
std::vector<std::string> redaction_pieces() {
  const std::string hex = kHex64;
  return {"authorization",
          "Authorization",
          "x-api-key",
          "X_API_KEY",
          "api-key",
          "api_key",
          "access-token",
          "access_token",
          "ACCESS-KEY",
          "access_key",
          "password",
          "Secret",
          "token",
          "TOKEN",
          "bearer ",
          "Bearer ",
          "dvtt_",
          "DVBK_",
          "dvbk_",
          hex,
          hex.substr(0, 63),
          hex.substr(0, 32),
          ":",
          "=",
          "\"",
          "\\",
          " ",
          "  ",
          "\t",
          "\n",
          "\r",
          "\f",
          "&",
          ",",
          "}",
          "{",
          "x",
          "abc",
          "s",
          "已",
          "\xE3\x80\x80",
          "\xC2\xA0",
          "0",
          "f",
          "'",
          "Authorization: token=\"abc\" x-api-key: SECRET }",
          "authorization=token=\"\" x-api-key:}",
          "\\n",
          "\\t",
          "*",
          "`",
          "|",
          "-",
          "://",
          "@",
          "：",
          "DRAVON_RESULT:",
          "<!-- DRAVON_FINAL_RESPONSE_BEGIN -->",
          "<!--",
          "-----BEGIN RSA PRIVATE KEY-----",
          "-----END RSA PRIVATE KEY-----"};
}

// Authorization lines holding quoted values (with '"' and '\'', escaped quotes and backslashes,
// names after them), each ending every credential it holds.
std::vector<std::string> authorization_lines_with_quoted_values() {
  return {
      "Authorization: token=\"abc\" x-api-key: SECRET }",
      "authorization=token=\"\" x-api-key:}",
      "Authorization: token='abc' x-api-key: SECRET }",
      R"(Authorization: token="a\"b" x-api-key: SECRET })",
      R"(Authorization: Basic password="a\\" secret='b c' api_key=d)"
      "\n",
      R"({"authorization": "token=\"abc\" password=\"x\"", "n": 1})",
      "Authorization: token=\"abc\" password=\"d e\" x_api_key='f' done\n",
      "authorization: secret=\"x, y}\" token=\"z\",",
      "Authorization: Bearer token=\"a b\" access_token: 'c'\r\n",
      "authorization: token=\"abc\"\n",
  };
}

// Up to `most` pieces, each picked at random.
std::string random_text(std::mt19937_64& random, const std::vector<std::string>& pieces, int most) {
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  const int count = std::uniform_int_distribution<int>(0, most)(random);
  std::string text;
  for (int i = 0; i < count; ++i) text += pieces[pick(random)];
  return text;
}

// Interleavings the one-pass reading must settle as the passes do: a later pass's name inside an
// earlier one's value, values that run over earlier masks, masks among a token's digits.
TEST(Redact, AgreesWithThePassByPassReading) {
  const std::vector<std::string> pieces = redaction_pieces();
  std::mt19937_64 random(20240611);
  for (int round = 0; round < 30000; ++round) {
    const std::string text = random_text(random, pieces, 40);
    ASSERT_EQ(redact(text), reference_redact(text)) << "text: " << text;
  }
}

TEST(Redact, AgreesWithThePassByPassReadingOnChosenCases) {
  const std::string cases[] = {
      "token=xauthorization:\"y\" z",
      "token= bearer x",
      "password=token=secret",
      "token=\"a\" api_key=\"b\" secret: c bearer d dvtt_" + kHex64,
      "secret=dvtt_" + kHex64 + " dvtt_" + kHex64,
      "authorization: Bearer abc token=1 password=2",
      "x_api_key=\"\"token=\"\"",
      "token:\"\\",
      "bearer bearer bearer ",
      "authorization:\"a\" authorization: b secret=c",
      "dvtt_dvtt_" + kHex64,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(redact(text), reference_redact(text));
  }
}

// Long texts are scanned in stretches side by side: names, tokens and values across the seams
// are found as one scan finds them.
TEST(Redact, LongTextsAgreeWithThePassByPassReadingAcrossTheirSeams) {
  const std::string hex = kHex64;
  const std::vector<std::string> credentials = {"password=hunter2 ", "Authorization: Bearer abc ",
                                                "dvtt_" + hex + " ", "x_api_key=\"v\" ",
                                                "token:t "};
  for (const std::size_t length : {520U, 1024U, 1031U, 4099U}) {
    for (const std::string& credential : credentials) {
      // Placed at every offset around each eighth of the text.
      for (std::size_t eighth = 1; eighth < 8; ++eighth) {
        const std::size_t seam = length / 8 * eighth;
        for (std::size_t back = 0; back <= std::min(seam, credential.size() + 14); ++back) {
          std::string text(length, 'q');
          text.replace(seam - back, credential.size(), credential);
          ASSERT_EQ(redact(text), reference_redact(text))
              << "length " << length << ", at " << seam - back << ": " << credential;
        }
      }
    }
  }
  std::mt19937_64 random(20261213);
  std::uniform_int_distribution<std::size_t> pick(0, credentials.size() - 1);
  std::uniform_int_distribution<std::size_t> filler(0, 300);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    while (text.size() < 3000) text += std::string(filler(random), 'e') + credentials[pick(random)];
    ASSERT_EQ(redact(text), reference_redact(text)) << "text: " << text;
  }
}

// The two sides of a text cut where credential_safe_cut says, masked apart, read as the whole
// masked: with the rest of the text known, and with the cut made at the end of what has come so
// far and the rest arriving later.
std::string masked_apart(std::string_view text, std::size_t cut) {
  return redact(text.substr(0, cut)) + redact(text.substr(cut));
}

// Each character boundary of the text, its start and end included.
std::vector<std::size_t> boundaries(std::string_view text) {
  std::vector<std::size_t> out = {0};
  for (std::size_t pos = 0; pos < text.size();) {
    if (!utf8::decode_at(text, pos)) ++pos;
    out.push_back(pos);
  }
  return out;
}

void expect_cuts_mask_as_the_whole(std::string_view text, bool rest_known = true) {
  const std::string whole = redact(text);
  for (const std::size_t at : boundaries(text)) {
    const std::size_t known = rest_known ? text.size() : at;
    const std::size_t cut = credential_safe_cut(text.substr(0, known), at);
    ASSERT_LE(cut, at);
    ASSERT_EQ(masked_apart(text, cut), whole)
        << "text: " << text << "\nat " << at << ", cut at " << cut;
  }
}

TEST(CredentialSafeCut, EveryFormCutAtEveryPositionMasksAsTheWhole) {
  const std::string cases[] = {
      "task dvtt_" + kHex64 + " done",
      "broker DVBK_" + kHex64 + "tail",
      "dvtt_" + kHex64.substr(0, 40) + " not a token",
      "Authorization: Bearer abc.def-ghi\nnext line",
      "header Bearer eyJhbGciOi.e30.sig, then",
      "use api_key=sk-live-0123456789 here",
      "x-api-key : k-1234567890&rest",
      "{\"password\": \"correct horse battery\"} ok",
      "password= \"quoted pass\" end",
      "access_token=abc&b=2 and secret: 短密钥值 end",
      "Authorization: Basic x token=y z",
      "authorization=abc def,rest",
      R"({"token":"ab\"cd","n":1})",
      "mytoken=abc tokens: 42 secret santa",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    expect_cuts_mask_as_the_whole(text, true);
    expect_cuts_mask_as_the_whole(text, false);
  }
}

TEST(CredentialSafeCut, HoldsBackOnlyWhatCouldStillBecomeACredential) {
  struct Case {
    std::string text;
    std::string held;  // the end from the cut on
  };
  const Case cases[] = {
      {"nothing here.", ""},
      {"a word at the end: to", "to"},
      {"ends in the name API_K", "API_K"},
      {"a prefix dvtt_0123", "dvtt_0123"},
      {"a whole token dvtt_" + kHex64, ""},
      {"not a token dvtt_012g", ""},
      {"Authorization: Bearer abc", "Authorization: Bearer abc"},
      {"Authorization: Bearer abc\n", ""},
      {"then Bearer ", "Bearer "},
      {"then Bearer abc", "Bearer abc"},
      {"then Bearer abc def", ""},
      {"api_key=", "api_key="},
      {"api_key = \"v a", "api_key = \"v a"},
      {"api_key = \"v a\" ", ""},
      {"password\n", "password\n"},
      {"password:\n", "password:\n"},
      {"password:\n DRAVON_RES", "password:\n DRAVON_RES"},
      {"password:\n DRAVON_RESULT: BLOCKED\n", ""},
      {"token: <!-- DRAVON_FINAL_RESPONSE_BEGIN -->", ""},
      {"see https://user:pa", "://user:pa"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE", "-----BEGIN RSA PRIVATE KEY-----\nMIIE"},
      {"password: ", "password: "},
      {"password said.", ""},
      {"token=abc and token", "token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text.substr(credential_safe_cut(c.text, c.text.size())), c.held);
  }
  // The limit bounds the cut; a credential over the limit moves it to the credential's start.
  EXPECT_EQ(credential_safe_cut("abc token=xyz def", 3), 3U);
  EXPECT_EQ(credential_safe_cut("abc token=xyz def", 5), 4U);
  EXPECT_EQ(credential_safe_cut("abc token=xyz def", 12), 4U);
  EXPECT_EQ(credential_safe_cut("abc token=xyz def", 13), 13U);
}

// A quoted value inside an authorization value ends at its closing quote, though the
// authorization value ends before it: nothing of such a line is held once it has ended, and a
// quote left open holds the text from the line's start.
TEST(CredentialSafeCut, AQuotedValueInsideAnAuthorizationValueEndsAtItsQuote) {
  for (const std::string& line : authorization_lines_with_quoted_values()) {
    SCOPED_TRACE(line);
    const std::string text = line + "  ok.";
    EXPECT_EQ(credential_safe_cut(text, text.size()), text.size());
    EXPECT_EQ(credential_safe_cut(line + std::string(10, ' '), line.size() + 10), line.size() + 10);
    expect_cuts_mask_as_the_whole(text, true);
    expect_cuts_mask_as_the_whole(text, false);
  }
  const std::string open_quote = "Authorization: token=\"abc x-api-key: SECRET }\nok.";
  EXPECT_EQ(credential_safe_cut(open_quote, open_quote.size()), 0U);
  expect_cuts_mask_as_the_whole(open_quote, false);
}

TEST(CredentialSafeCut, RandomTextsCutAnywhereMaskAsTheWhole) {
  // Authorization values hold quotes and blanks, and a later value read over their mask ends
  // later than read alone: the cut keeps clear of that too.
  const std::vector<std::string> pieces = redaction_pieces();
  std::mt19937_64 random(20261213);
  for (int round = 0; round < 1500; ++round) {
    const std::string text = random_text(random, pieces, 16);
    expect_cuts_mask_as_the_whole(text, true);
    expect_cuts_mask_as_the_whole(text, false);
  }
}

// The text cut into pieces of random lengths, each given to the stream as it comes.
std::string streamed(std::string_view text, std::mt19937_64& random, std::size_t most) {
  StreamMasker stream;
  std::string out;
  std::uniform_int_distribution<std::size_t> length(1, most);
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = begin;
    for (std::size_t n = length(random); n > 0 && end < text.size(); --n) {
      if (!utf8::decode_at(text, end)) ++end;
    }
    stream.append(text.substr(begin, end - begin), out);
    begin = end;
  }
  stream.finish(out);
  return out;
}

std::string streamed_in_bytes(std::string_view text, std::mt19937_64& random, std::size_t most) {
  StreamMasker stream;
  std::string out;
  std::uniform_int_distribution<std::size_t> length(1, most);
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t n = std::min(length(random), text.size() - begin);
    stream.append(text.substr(begin, n), out);
    begin += n;
  }
  stream.finish(out);
  return out;
}

// A name ends an authorization value only where it stands as a name, and a value whose name
// another value took in is still masked: no character of a bearer value or of such a value is
// left, whole or streamed.
TEST(Redact, NoValueIsLeftWhereANameStandsInsideAnother) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"bearer value beginning with a name", "Authorization: Bearer tokenAbc123XYZ",
       "Authorization: [已脱敏]"},
      {"quoted header in a command line", R"(curl -H "Authorization: Bearer secret-7Fq2Lm9Xz" x)",
       R"(curl -H "Authorization: [已脱敏])"},
      {"a name with its separator as the bearer value", "Authorization: Bearer token=abc\nnext",
       "Authorization: [已脱敏]\nnext"},
      {"a word that only begins with a name", "Authorization: Basic abc tokens: 42",
       "Authorization: [已脱敏]"},
      {"a name standing after the bearer value still ends it",
       "Authorization: Bearer secret_4f9a2c token=1", "Authorization: [已脱敏]token=[已脱敏]"},
      {"a later name inside a plain value", R"(api_key=S1access_token = "S2")",
       R"(api_key=[已脱敏] = "[已脱敏]")"},
      {"a later name inside a quoted value", R"(api_key="S1 access_token="S2")",
       R"(api_key="[已脱敏]"[已脱敏]")"},
      {"the same name inside its own value", R"(token=abctoken = "S2" end)",
       R"(token=[已脱敏] = "[已脱敏]" end)"},
      {"a quoted value running past an authorization value",
       R"(authorization: x access_key="a,b" end)", R"(authorization: [已脱敏]" end)"},
      {"a bearer word inside a value", "token=xbearer abc", "token=[已脱敏] [已脱敏]"},
  };
  std::mt19937_64 random(65);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact(c.text), c.expected);
    EXPECT_EQ(reference_redact(c.text), c.expected);
    for (const std::size_t most : {1U, 3U, 1000U})
      EXPECT_EQ(streamed(c.text, random, most), c.expected);
  }
}

// A name that ends a text after an authorization value takes no separator any more: the value
// ends at its line's end, which stays, whole and streamed.
TEST(Redact, ANameAtTheEndOfTheTextLeavesTheAuthorizationLinesEnd) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"authorization: abc token\n", "authorization: [已脱敏]\n"},
      {"Authorization: Basic x api_key \r\n", "Authorization: [已脱敏]\r\n"},
      {"password  Authorizationauthorization:&{api-key token\n",
       "password  Authorizationauthorization:[已脱敏]\n"},
      {"token=xauthorization: abc password\n", "token=[已脱敏] [已脱敏]\n"},
      {"authorization: abc token", "authorization: [已脱敏]"},
  };
  std::mt19937_64 random(24);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redact(c.text), c.expected);
    EXPECT_EQ(reference_redact(c.text), c.expected);
    for (const std::size_t most : {1U, 3U, 1000U}) {
      EXPECT_EQ(streamed_in_bytes(c.text, random, most), c.expected);
    }
  }
}

TEST(Redact, NoValueIsLeftWhereANameStandsInsideAnotherWhateverSurroundsIt) {
  const std::string secret = "Zq9Xw";
  const std::string shapes[] = {
      "Authorization: Bearer token" + secret,
      "Authorization: Bearer secret-" + secret,
      "api_key=S1access_token = \"" + secret + "\"",
      "api_key=\"S1 access_token=\"" + secret + "\"",
      "token=abctoken = \"" + secret + "\"",
      "authorization: x access_key=\"a," + secret + "\"",
      "token=xbearer " + secret,
  };
  const std::vector<std::string> pieces = redaction_pieces();
  std::mt19937_64 random(6502);
  for (int round = 0; round < 3000; ++round) {
    const std::string& shape = shapes[static_cast<std::size_t>(round) % std::size(shapes)];
    const std::string text =
        random_text(random, pieces, 6) + shape + random_text(random, pieces, 6);
    const std::string masked = redact(text);
    ASSERT_EQ(masked.find(secret), std::string::npos) << "text: " << text << "\nmasked: " << masked;
    ASSERT_EQ(streamed(text, random, 1 + round % 7), masked) << "text: " << text;
  }
}

TEST(StreamMasker, RandomTextsInRandomPiecesMaskAsTheWhole) {
  const std::vector<std::string> pieces = redaction_pieces();
  std::mt19937_64 random(20261214);
  std::uniform_int_distribution<int> percent(0, 99);
  for (int round = 0; round < 100; ++round) {
    std::string text;
    const int count = std::uniform_int_distribution<int>(1, 50)(random);
    for (int i = 0; i < count; ++i) {
      // Now and then a run longer than the stream holds.
      text +=
          percent(random) < 2
              ? std::string(8000 + percent(random) * 10, 'q')
              : pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
    }
    const std::string whole = redact(text);
    ASSERT_EQ(streamed(text, random, 1 + round % 40), whole) << "text: " << text;
    // Cut inside characters too, most pieces a single byte.
    ASSERT_EQ(streamed_in_bytes(text, random, 1 + round % 3), whole) << "text: " << text;
  }
}

TEST(StreamMasker, ACredentialLongerThanTheLimitIsMaskedWhole) {
  struct Case {
    std::string text;
    std::string masked;
  };
  const Case cases[] = {
      {"token=" + std::string(20000, 'v') + " done", "token=[已脱敏] done"},
      {"say password: \"" + std::string(9000, 'w') + "\n" + std::string(9000, 'w') + "\" ok",
       "say password: \"[已脱敏]\" ok"},
      {"Authorization: Basic " + std::string(12000, 'a') + "\nnext line",
       "Authorization: [已脱敏]\nnext line"},
      {"then Bearer " + std::string(16001, 'b') + ", and", "then Bearer [已脱敏], and"},
      // Past the limit a key's END marker and a block's last line end are masked with it.
      {"password:\n\n   " + std::string(9000, 'v') + " ok", "password:\n\n   [已脱敏] ok"},
      {"https://u:" + std::string(9000, 'p') + "@host/x ok", "https://u:[已脱敏]@host/x ok"},
      {"-----BEGIN RSA PRIVATE KEY-----\n" + std::string(9000, 'K') +
           "\n-----END RSA PRIVATE KEY-----\ndone",
       "-----BEGIN RSA PRIVATE KEY-----[已脱敏] RSA PRIVATE KEY-----\ndone"},
      {"password: |\n  " + std::string(9000, 'x') + "\n  y\nnext: 1", "password: [已脱敏]next: 1"},
  };
  std::mt19937_64 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.masked);
    EXPECT_EQ(redact(c.text), c.masked);
    for (const std::size_t most : {1U, 700U, 30000U})
      EXPECT_EQ(streamed(c.text, random, most), c.masked);
  }
}

// The text given to the stream in pieces of random byte lengths, so that pieces end inside
// multi-byte characters too.
std::string streamed_in(const std::vector<std::string>& pieces) {
  StreamMasker stream;
  std::string out;
  for (const std::string& piece : pieces) stream.append(piece, out);
  stream.finish(out);
  return out;
}

// Where the held text reaches the limit and the long scan takes over, the stream and the whole
// text agree, however the text is cut: a platform token just before a long value, a name whose
// separator is still awaited after a blank run past the limit, digits that are no token, and
// pieces that end inside a multi-byte blank.
TEST(StreamMasker, AtTheLimitPiecesMaskAsTheWhole) {
  const std::string hex63 = kHex64.substr(0, 63);
  const std::string blanks(8000, ' ');
  const std::string nbsp = "\xC2\xA0";
  const std::string ideographic = "\xE3\x80\x80";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"a token just before a long authorization value",
       {"dvtt_" + kHex64, "authorization: " + std::string(8000, 'x')}},
      {"a token after a name awaiting its separator",
       {"token" + blanks + "dvbk_" + kHex64 + " end"}},
      {"digits that are no token", {"token" + blanks + "dvtt_0123456789 end"}},
      {"a prefix inside a prefix", {"token" + blanks + "dvtt_dvtt_" + hex63 + "~"}},
      {"multi-byte blanks ending long values",
       {"token=" + std::string(9000, 'v') + nbsp + "after" + ideographic + "Bearer " +
        std::string(8100, 'b') + ideographic + "done"}},
      {"a separator after a blank run past the limit", {"password" + blanks + "= hunter2 ok"}},
  };
  std::mt19937_64 random(8000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const std::string& piece : c.pieces) text += piece;
    const std::string whole = redact(text);
    EXPECT_EQ(streamed_in(c.pieces), whole);
    for (const std::size_t most : {1U, 2U, 5U, 4000U, 9000U}) {
      EXPECT_EQ(streamed_in_bytes(text, random, most), whole) << "pieces of at most " << most;
    }
  }
  // The token before the long value is masked as a token; the value from its name on.
  EXPECT_EQ(redact("dvtt_" + kHex64 + "authorization: " + std::string(8000, 'x')),
            "[已脱敏]authorization: [已脱敏]");
  // A blank ends the long value, also when it arrives in two pieces.
  EXPECT_EQ(streamed_in({"token=" + std::string(9000, 'v') + "\xC2",
                         "\xA0"
                         "after"}),
            "token=[已脱敏]" + nbsp + "after");
}

// Text settled while a name at the held text's end still waits for its separator is masked as
// the whole masks it: a line end after an authorization value stays, however the text is cut.
TEST(StreamMasker, TextSettledBeforeANameAwaitingItsSeparatorMasksAsTheWhole) {
  struct Case {
    std::string text;
    std::string masked;
  };
  const Case cases[] = {
      {"Authorization:a token\na", "Authorization:[已脱敏]\na"},
      {"Authorization:ey api_key\na", "Authorization:[已脱敏]\na"},
      {"Authorization: x-api-key  TOKEN\rt", "Authorization: [已脱敏]\rt"},
      {"authorization: Basic abc password\n{\"token\": \"s\"}",
       "authorization: [已脱敏]\n{\"token\": \"[已脱敏]\"}"},
  };
  std::mt19937_64 random(22);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redact(c.text), c.masked);
    for (std::size_t size = 1; size <= 6; ++size) {
      std::vector<std::string> pieces;
      for (std::size_t at = 0; at < c.text.size(); at += size)
        pieces.push_back(c.text.substr(at, size));
      EXPECT_EQ(streamed_in(pieces), c.masked) << "pieces of " << size;
    }
    EXPECT_EQ(streamed_in_bytes(c.text, random, 4), c.masked);
  }
}

// Random texts with long credentials, platform tokens beside them, blank runs past the limit and
// multi-byte blanks, cut into pieces of random byte lengths: the stream masks them as the whole.
TEST(StreamMasker, RandomLongTextsCutAnywhereMaskAsTheWhole) {
  std::vector<std::string> pieces = redaction_pieces();
  const std::string ideographic = "\xE3\x80\x80";
  std::mt19937_64 random(20261214);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  const auto long_piece = [&] {
    const std::size_t around = 7900 + static_cast<std::size_t>(percent(random)) * 2;
    switch (percent(random) % 6) {
      case 0:
        return "api_key=" + std::string(around, 'k');
      case 1:
        return "Authorization: Bearer " + std::string(around, 'a');
      case 2:
        return std::string(around, ' ');
      case 3: {
        std::string run;
        for (std::size_t i = 0; i < around / 2; ++i) run += i % 2 == 0 ? ideographic : "\xC2\xA0";
        return run;
      }
      case 4:
        return "password: \"" + std::string(around, 'w') + "\"";
      default:
        return "dvtt_" + kHex64 + "token=" + std::string(around, 't');
    }
  };
  for (int round = 0; round < 60; ++round) {
    std::string text;
    const int count = std::uniform_int_distribution<int>(1, 24)(random);
    for (int i = 0; i < count; ++i)
      text += percent(random) < 15 ? long_piece() : pieces[pick(random)];
    const std::string whole = redact(text);
    const std::size_t most = std::array<std::size_t, 4>{1, 7, 300, 9000}[round % 4];
    ASSERT_EQ(streamed_in_bytes(text, random, most), whole) << "text: " << text;
  }
}

// After an authorization line that holds quoted values, each further line goes out with the
// piece that brings it, in whole pieces and a byte at a time.
TEST(StreamMasker, TextAfterAnAuthorizationLineWithQuotedValuesGoesOutWithItsPiece) {
  for (const std::string& line : authorization_lines_with_quoted_values()) {
    SCOPED_TRACE(line);
    for (const bool bytewise : {false, true}) {
      StreamMasker stream;
      std::string text;
      std::string out;
      const auto give = [&](const std::string& piece) {
        text += piece;
        if (!bytewise) {
          stream.append(piece, out);
          return;
        }
        for (const char byte : piece) stream.append(std::string_view(&byte, 1), out);
      };
      give(line + "\n");
      for (int i = 0; i < 100; ++i) {
        give("line of ordinary text\n");
        ASSERT_EQ(out, redact(text)) << (bytewise ? "bytewise, " : "") << "after line " << i;
      }
    }
  }
}

// Such a line followed by blanks is masked alike at any length, whole and streamed: the blanks
// reaching past the held limit do not turn the line into one long credential.
TEST(Redact, AnAuthorizationLineWithQuotedValuesMasksAlikeAtAnyLength) {
  EXPECT_EQ(redact("authorization=token=\"\" x-api-key:}" + std::string(7970, ' ')),
            "authorization=[已脱敏]x-api-key:[已脱敏]}" + std::string(7970, ' '));
  std::mt19937_64 random(7970);
  for (const std::string& line : authorization_lines_with_quoted_values()) {
    SCOPED_TRACE(line);
    const std::string short_masked = redact(line);
    for (const std::size_t blanks : {10U, 7960U, 7970U, 7999U, 8000U, 8001U, 9000U, 20000U}) {
      const std::string text = line + std::string(blanks, ' ');
      const std::string expected = short_masked + std::string(blanks, ' ');
      EXPECT_EQ(reference_redact(text), expected) << blanks << " blanks";
      EXPECT_EQ(redact(text), expected) << blanks << " blanks";
      for (const std::size_t most : {1U, 700U, 30000U}) {
        EXPECT_EQ(streamed_in_bytes(text, random, most), expected)
            << blanks << " blanks, pieces of at most " << most;
      }
    }
  }
}

// Authorization lines made at random of quoted values ('"' or '\'' quotes, escaped quotes and
// backslashes, blanks, commas, braces, names inside), names after them and blank runs around the
// held limit: the stream and the whole mask alike, as the pass-by-pass reading does, the cuts
// keep every credential whole, and what follows a line goes out with it.
TEST(StreamMasker, RandomAuthorizationLinesWithQuotedValuesMaskAlikeAndFlow) {
  const std::vector<std::string> heads = {"Authorization: ",        "authorization=",
                                          "AUTHORIZATION : ",       "Authorization: Basic ",
                                          "Authorization: Bearer ", "{\"authorization\": "};
  const std::vector<std::string> names = {"token",     "password",     "secret",    "api_key",
                                          "x-api-key", "access_token", "access-key"};
  const std::vector<std::string> separators = {"=", ": ", ":", " = "};
  const std::vector<std::string> contents = {"a", "b c", "\\\"", "\\\\",         ",",
                                             "}", " ",   "已",   "x-api-key: k", "token=v"};
  const std::vector<std::string> ends = {"\n", "}", ",", "\r\n", " }\n"};
  std::mt19937_64 random(76);
  const auto pick = [&](const std::vector<std::string>& from) -> const std::string& {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  const auto up_to = [&](int most) { return std::uniform_int_distribution<int>(0, most)(random); };
  for (int round = 0; round < 400; ++round) {
    std::string line = pick(heads);
    for (int item = 0, items = 1 + up_to(3); item < items; ++item) {
      if (item > 0) line += " ";
      const std::string quote = up_to(2) == 0 ? "'" : "\"";
      line += pick(names) + pick(separators) + quote;
      for (int unit = 0, units = up_to(4); unit < units; ++unit) line += pick(contents);
      line += quote;
    }
    line += pick(ends);
    SCOPED_TRACE(line);
    expect_cuts_mask_as_the_whole(line + "ok.", true);
    expect_cuts_mask_as_the_whole(line + "ok.", false);

    const std::size_t blanks = round % 4 == 0 ? 7950 + static_cast<std::size_t>(up_to(100))
                                              : static_cast<std::size_t>(up_to(20));
    const std::string text = line + std::string(blanks, ' ') + "ok.\n";
    const std::string whole = redact(text);
    ASSERT_EQ(whole, reference_redact(text));
    ASSERT_EQ(streamed_in_bytes(text, random, 1 + static_cast<std::size_t>(round % 9)), whole);

    StreamMasker stream;
    std::string so_far = line + "\n";
    std::string out;
    stream.append(so_far, out);
    for (const std::string more : {"then a line\n", "and another\n"}) {
      so_far += more;
      stream.append(more, out);
      ASSERT_EQ(out, redact(so_far));
    }
  }
}

// The text masked whole, by the pass-by-pass reading, streamed in pieces (a byte at a time too)
// and cut in two at each line end (on either side of it), all alike.
void expect_masked_alike(const std::string& text, const std::string& expected) {
  std::mt19937_64 random(text.size());
  EXPECT_EQ(redact(text), expected);
  EXPECT_EQ(reference_redact(text), expected);
  for (const std::size_t most : {1U, 3U, 1000U}) {
    EXPECT_EQ(streamed_in_bytes(text, random, most), expected) << "pieces of at most " << most;
  }
  for (std::size_t at = text.find_first_of("\n\r"); at != std::string::npos;
       at = text.find_first_of("\n\r", at + 1)) {
    EXPECT_EQ(streamed_in({text.substr(0, at), text.substr(at)}), expected) << "cut at " << at;
    EXPECT_EQ(streamed_in({text.substr(0, at + 1), text.substr(at + 1)}), expected)
        << "cut at " << at + 1;
  }
}

// A value may start past its name's line, after line ends, blank lines and blanks before or after
// the separator; but never at a line of the completion protocol, which stays whole (a name whose
// value would start there masks nothing), and a boundary marker after a value stays at its line's
// end.
TEST(Redact, AValueMayStartPastItsNamesLineButNeverAtTheProtocolsLines) {
  struct Case {
    std::string text;
    std::string masked;  // empty: the text unchanged
  };
  const Case cases[] = {
      {"password:\n    Zq7vKp2mWx9Lr4Tn", "password:\n    [已脱敏]"},
      {"token:\n    Zq7vKp2mWx9Lr4Tn\nnext: 1", "token:\n    [已脱敏]\nnext: 1"},
      {"password:\r\n  Zq7vKp2mWx9Lr4Tn", "password:\r\n  [已脱敏]"},
      {"password:\n\n  Zq7vKp2mWx9Lr4Tn", "password:\n\n  [已脱敏]"},
      {"password:   \n  Zq7vKp2mWx9Lr4Tn", "password:   \n  [已脱敏]"},
      {"export TOKEN=\nZq7vKp2mWx9Lr4Tn", "export TOKEN=\n[已脱敏]"},
      {"client_secret =\n\tZq7vKp2mWx9Lr4Tn", "client_secret =\n\t[已脱敏]"},
      {"password\n: Zq7vKp2mWx9Lr4Tn", "password\n: [已脱敏]"},
      {"password:\rZq7vKp2mWx9Lr4Tn", "password:\r[已脱敏]"},
      {"{\n \"password\":\n    \"Zq7vKp2mWx9Lr4Tn\"}", "{\n \"password\":\n    \"[已脱敏]\"}"},
      {"Authorization:\n  Basic Zq7vKp2mWx9Lr4Tn\nnext", "Authorization:\n  [已脱敏]\nnext"},
      {"export TOKEN=abc123\nnext", "export TOKEN=[已脱敏]\nnext"},
      {"password: \"two\nlines\" ok", "password: \"[已脱敏]\" ok"},
      {"token=,x\n", "token=[已脱敏],x\n"},
      {"token=", "token=[已脱敏]"},
      // The completion protocol's lines.
      {"请回复数据库的 password:\nDRAVON_RESULT: BLOCKED", ""},
      {"需要你的 GitHub token:\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n请提供 GitHub token "
       "后我再继续",
       ""},
      {"export TOKEN=\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n完成", ""},
      {"password:\n\n  DRAVON_RESULT: SUCCEEDED", ""},
      {"the password\nDRAVON_RESULT: FAILED", ""},
      {"需要 token: <!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n答复", ""},
      {"token=abc<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n答复",
       "token=[已脱敏]<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n答复"},
      {"Authorization: Basic abc <!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n答复",
       "Authorization: [已脱敏]<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n答复"},
      {"token: x\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\nDRAVON_RESULT: SUCCEEDED",
       "token: [已脱敏]\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\nDRAVON_RESULT: SUCCEEDED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string expected = c.masked.empty() ? c.text : c.masked;
    expect_masked_alike(c.text, expected);
    EXPECT_FALSE(redact(c.text).contains("Zq7vKp2mWx9Lr4Tn"));
  }
}

// Credentials written in the other forms agents print: compact JSON's escaped line ends and tabs,
// private key blocks, a URL's password, the full-width colon, Markdown emphasis around a name and
// YAML block scalars. Each value is masked, whole and streamed; the text around it stays.
TEST(Redact, MasksCredentialsInTheirOtherForms) {
  struct Case {
    std::string text;
    std::string masked;
  };
  const std::string key_lines = "MIIEowIBAAKCAQEAzq7Xs3cr\nZq9Xw+/Hm3Xc8RtYp5Nq2Wd==\n";
  const Case cases[] = {
      {R"({"command":"cat config.yml","env":"password:\n  Hm3Xc8RtYp5Nq2Wd"})",
       R"({"command":"cat config.yml","env":"password:\n  [已脱敏]"})"},
      {R"({"env":"export TOKEN=\r\n\tHm3Xc8RtYp5Nq2Wd\nnext"})",
       R"({"env":"export TOKEN=\r\n\t[已脱敏]"})"},
      {"-----BEGIN RSA PRIVATE KEY-----\n" + key_lines + "-----END RSA PRIVATE KEY-----\ndone",
       "-----BEGIN RSA PRIVATE KEY-----\n[已脱敏]\n-----END RSA PRIVATE KEY-----\ndone"},
      {"$ cat id\n-----BEGIN OPENSSH PRIVATE KEY-----\r\n" + key_lines +
           "-----END OPENSSH PRIVATE KEY-----",
       "$ cat id\n-----BEGIN OPENSSH PRIVATE KEY-----\r\n[已脱敏]\n-----END OPENSSH PRIVATE "
       "KEY-----"},
      {"-----BEGIN EC PRIVATE KEY-----\n" + key_lines + "-----END EC PRIVATE KEY-----",
       "-----BEGIN EC PRIVATE KEY-----\n[已脱敏]\n-----END EC PRIVATE KEY-----"},
      {"-----BEGIN PRIVATE KEY-----\n" + key_lines + "-----END PRIVATE KEY-----",
       "-----BEGIN PRIVATE KEY-----\n[已脱敏]\n-----END PRIVATE KEY-----"},
      {R"({"key":"-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAzq7Xs3cr\nHm3Xc8RtYp5Nq2Wd\n-----END RSA PRIVATE KEY-----\n"})",
       R"({"key":"-----BEGIN RSA PRIVATE KEY-----\n[已脱敏]\n-----END RSA PRIVATE KEY-----\n"})"},
      {"-----BEGIN RSA PRIVATE KEY-----\n" + key_lines + "DRAVON_RESULT: FAILED",
       "-----BEGIN RSA PRIVATE KEY-----\n[已脱敏]\nDRAVON_RESULT: FAILED"},
      {"-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----"},
      {"git clone https://deploy:Hm3Xc8RtYp5Nq2Wd@git.example.test/x now",
       "git clone https://deploy:[已脱敏]@git.example.test/x now"},
      {"origin\thttps://x-access-token:ghp_Hm3Xc8RtYp5Nq2Wd@github.com/o/r.git (fetch)",
       "origin\thttps://x-access-token:[已脱敏]@github.com/o/r.git (fetch)"},
      {"see https://host.test:8443/path and mail@example.test",
       "see https://host.test:8443/path and mail@example.test"},
      {"请使用 token：Hm3Xc8RtYp5Nq2Wd 登录", "请使用 token：[已脱敏] 登录"},
      {"**Password:** Hm3Xc8RtYp5Nq2Wd ok", "**Password:** [已脱敏] ok"},
      {"- `api_key`: Hm3Xc8RtYp5Nq2Wd\n", "- `api_key`: [已脱敏]\n"},
      {"**token**: `Hm3Xc8RtYp5Nq2Wd`", "**token**: [已脱敏]"},
      {"password: |\n  Hm3Xc8RtYp5Nq2Wd\n  second line\nuser: bob",
       "password: [已脱敏]\nuser: bob"},
      {"db:\n  password: >-\n    Hm3Xc8RtYp5Nq2Wd\n\n    folded\n\n  user: bob\n",
       "db:\n  password: [已脱敏]\n\n  user: bob\n"},
      {"secret: |2+\r\n   Hm3Xc8RtYp5Nq2Wd\r\nDRAVON_RESULT: SUCCEEDED",
       "secret: [已脱敏]\r\nDRAVON_RESULT: SUCCEEDED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_masked_alike(c.text, c.masked);
    for (const std::string secret : {"Hm3Xc8RtYp5Nq2Wd", "zq7Xs3cr", "second line", "folded"}) {
      EXPECT_FALSE(redact(c.text).contains(secret));
    }
  }
}

// The text given to the stream whole, or a byte a piece.
void feed(StreamMasker& stream, std::string_view text, bool bytewise, std::string& out) {
  if (!bytewise) {
    stream.append(text, out);
    return;
  }
  for (const char byte : text) stream.append(std::string_view(&byte, 1), out);
}

// Where a stream's text goes out while it goes on (a batch is formed), the words it holds only
// because they may begin a name or prefix, or hold a name awaiting its separator, go whole; a
// value open there stays held. The masker reads on as if they were still held: a name cut there
// still masks its value.
TEST(StreamMasker, GivesItsHeldWordsAndReadsOn) {
  struct Case {
    const char* name;
    std::string before;
    std::string given;  // what the give adds
    std::string after;
    std::string rest;  // what the text after gives, to its end
  };
  const Case cases[] = {
      {"a", "check data", "a", " ok", " ok"},
      {"b", "check tab", "b", " ok", " ok"},
      {"d", "check dird", "d", " ok", " ok"},
      {"p", "check map", "ap", " ok", " ok"},
      {"s", "check files", "s", " ok", " ok"},
      {"t", "check test", "t", " ok", " ok"},
      {"x", "check box", "x", " ok", " ok"},
      {"api", "check api", "api", " ok", " ok"},
      {"tok", "check tok", "tok", "en ok", "en ok"},
      {"a whole name", "read the token", "token", ".", "."},
      {"a name and blanks", "read the password \t", "password \t", "\nnext", "\nnext"},
      {"a name cut", "the pass", "pass", "word=hunter2 ok", "word=[已脱敏] ok"},
      {"a name awaiting its separator", "the token ", "token ", "= abc ok", "= [已脱敏] ok"},
      {"a value open", "use api_key=sk-12", "", "34 ok", "api_key=[已脱敏] ok"},
      {"after the separator", "export TOKEN=", "", "abc ok", "TOKEN=[已脱敏] ok"},
      {"a bearer value open", "Bearer ab", "", "c ok", "Bearer [已脱敏] ok"},
      {"an authorization value open", "Authorization: Basic x", "", " y\nok",
       "Authorization: [已脱敏]\nok"},
      {"a token's prefix cut", "see dvt", "dvt", "t_" + kHex64 + " ok", "[已脱敏] ok"},
      {"a token's digits open", "see dvtt_0123", "", kHex64.substr(4) + " ok", "[已脱敏] ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool bytewise : {false, true}) {
      StreamMasker stream;
      std::string out;
      const auto give = [&](const std::string& text) { feed(stream, text, bytewise, out); };
      give(c.before);
      const std::string settled = out;
      EXPECT_TRUE(c.before.starts_with(settled));
      EXPECT_EQ(stream.holds_token_start(), c.given.ends_with("d") || c.given == "dvt");
      stream.give_held_words(out);
      EXPECT_EQ(out.substr(settled.size()), c.given);
      EXPECT_FALSE(stream.holds_token_start());
      stream.give_held_words(out);  // nothing more to give
      EXPECT_EQ(out.substr(settled.size()), c.given);
      const std::string given = out;
      give(c.after);
      stream.finish(out);
      const std::string rest = out.substr(given.size());
      EXPECT_TRUE(rest.ends_with(c.rest)) << rest;
      if (c.given.empty()) {
        EXPECT_EQ(given + c.rest, redact(c.before + c.after));
      }
    }
  }
}

// Random texts given in random pieces, the held words given between some of them: what the
// stream writes reads as the whole masked, platform tokens aside (one whose prefix a give cuts is
// masked from the cut); and no value of a credential goes out.
TEST(StreamMasker, GivingHeldWordsMasksAsTheWhole) {
  std::vector<std::string> pieces;
  for (const std::string& piece : redaction_pieces()) {
    if (piece.find("dv") == std::string::npos && piece.find("DV") == std::string::npos)
      pieces.push_back(piece);
  }
  pieces.insert(pieces.end(), {"pass", "word", "tok", "en", "api_", "key", "Bear", "er "});
  std::mt19937_64 random(20261215);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  for (int round = 0; round < 3000; ++round) {
    StreamMasker stream;
    std::string text;
    std::string out;
    const int count = std::uniform_int_distribution<int>(1, 30)(random);
    for (int i = 0; i < count; ++i) {
      const std::string& piece = pieces[pick(random)];
      text += piece;
      stream.append(piece, out);
      if (percent(random) < 30) stream.give_held_words(out);
    }
    stream.finish(out);
    ASSERT_EQ(out, redact(text)) << "text: " << text;
  }
}

// Where a stream's text ends before something else (a tool call), it goes out masked as a text
// that ends there: a value open there masked up to it, a platform token whose digits began with
// its prefix, and no mask for a value that never came (a separator, an opening quote or "bearer "
// at the end). The text after it is masked afresh: nothing of the text before reaches into it.
TEST(StreamMasker, EndingTheTextMasksItAsEndedAndStartsAfresh) {
  struct Case {
    std::string before;
    std::string ended;  // empty: the text as it stands
  };
  const Case cases[] = {
      {"Let me check where the token:", ""},
      {"Now I'll read the password: ", ""},
      {"First I need the access_token :\t", ""},
      {"a quote opened: \"token\": \"", ""},
      {"send it as Bearer ", ""},
      {"see dvt", ""},
      {"see dvtt_", ""},
      {"the pass", ""},
      {"check data", ""},
      {"export API_KEY=$MY_KEY", "export API_KEY=[已脱敏]"},
      {"Setting password = \"$DB_PASS", "Setting password = \"[已脱敏]"},
      {"Authorization: Basic dXNl", "Authorization: [已脱敏]"},
      {"an empty value token=, then api_key=", "an empty value token=[已脱敏], then api_key="},
      {"see DVBK_0123", "see [已脱敏]"},
      {"see dvtt_" + kHex64, "see [已脱敏]"},
      {"token=dvtt_0123", "token=[已脱敏]"},
  };
  const std::string after = "word=hunter2 ok\" <!-- DRAVON_FINAL_RESPONSE_BEGIN -->";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    for (const bool bytewise : {false, true}) {
      for (const bool given_first : {false, true}) {
        StreamMasker stream;
        std::string out;
        const auto give = [&](const std::string& text) { feed(stream, text, bytewise, out); };
        give(c.before);
        if (given_first) stream.give_held_words(out);
        stream.end_text(out);
        EXPECT_EQ(out, c.ended.empty() ? c.before : c.ended);
        const std::size_t ended = out.size();
        give(after);
        stream.end_text(out);
        EXPECT_EQ(out.substr(ended), after);
      }
    }
  }

  // Random texts, cut in random pieces with held words given between some, each followed by a
  // second: the first reads as masked whole, but for a mask of a value that never came and a
  // platform token cut at its end; the second, finished, as masked alone.
  const std::vector<std::string> pieces = redaction_pieces();
  const std::string mask(kRedactionMask);
  std::mt19937_64 random(20261217);
  std::uniform_int_distribution<int> percent(0, 99);
  for (int round = 0; round < 2000; ++round) {
    const std::string first = random_text(random, pieces, 12);
    const std::string second = random_text(random, pieces, 6);
    StreamMasker stream;
    std::string out;
    for (const std::string* text : {&first, &second}) {
      for (std::size_t at = 0; at < text->size();) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 9)(random);
        stream.append(std::string_view(*text).substr(at, n), out);
        at += n;
        // As the messages give them: not where they may begin a platform token.
        if (percent(random) < 20 && !stream.holds_token_start()) stream.give_held_words(out);
      }
      if (text == &first) {
        std::string whole = redact(first);
        std::size_t digits = 0;
        while (digits < first.size() && digits < 64 &&
               std::isxdigit(static_cast<unsigned char>(first[first.size() - 1 - digits])) != 0) {
          ++digits;
        }
        const std::string lowered = utf8::ascii_lower(first);
        const std::size_t prefix = first.size() - std::min(first.size(), digits + 5);
        const std::string cut = first.substr(prefix);
        if (digits > 0 && digits < 64 && first.size() >= digits + 5 &&
            (lowered.substr(prefix, 5) == "dvtt_" || lowered.substr(prefix, 5) == "dvbk_") &&
            whole.ends_with(cut)) {
          whole = whole.substr(0, whole.size() - cut.size()) + mask;
        }
        std::string ended;
        stream.end_text(ended);
        out += ended;
        if (out + mask == whole) {
          // The mask left out stood where a value would start.
          ASSERT_EQ(redact(first + "Zq9"), whole) << "text: " << first;
        } else {
          ASSERT_EQ(out, whole) << "text: " << first;
        }
        out.clear();
      }
    }
    stream.finish(out);
    ASSERT_EQ(out, redact(second)) << "first: " << first << "\nsecond: " << second;
  }
}

}  // namespace
}  // namespace dravon::providers::adapter
