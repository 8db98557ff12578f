// A command a log line offers reaches the reader byte for byte: the line's masking of credentials
// and its white-space collapsing leave every word of it as the program wrote it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/proof_headers.hpp"
#include "base/text_forms.hpp"
#include "core/redaction.hpp"
#include "daemon/daemon_log.hpp"

namespace dravon::self_host {
namespace {

// Names whose text, as prose, the maskers take for a credential: every name either masker looks
// for, standing as a name or a scheme, in each form a command word may take.
TEST(LogCommandWords, MaskingLeavesACommandsWordsAsWritten) {
  const std::string hex(64, 'a');
  const std::string names[] = {
      "/x/token=abc",
      "/x/a Password: b",
      "/x/a secret\" = b",
      "/x/Authorization: Bearer c d",
      "/x/X-API-KEY=e",
      "/x/x_api_key:f",
      "/x/a api-key=g",
      "/x/access-token=h",
      "/x/access_key=i",
      "/x/access-key=j",
      "/x/a credential=k",
      "/x/a bearer l",
      "/x/" + std::string(proof_headers::kTaskTokenPrefix) + hex,
      "/x/" + std::string(proof_headers::kBrokerKeyPrefix) + hex,
      "/x/a  b\xE3\x80\x80"
      "c",
  };
  for (const std::string& name : names) {
    for (const std::string& text : {name, name + "\x01"}) {
      SCOPED_TRACE(text_forms::shown_text(text));
      const std::optional<std::string> word = text_forms::command_word(text);
      ASSERT_TRUE(word.has_value());
      const std::string message = "可运行 chmod go-w " + *word + "（若它有意供多个账户共用）";
      EXPECT_EQ(redact_log_message(message), message);
      EXPECT_EQ(cli::redact(message), message);
      // The text itself is what the maskers change: the words above are what keep it.
      EXPECT_NE(redact_log_message(text), text);
    }
  }
}

}  // namespace
}  // namespace dravon::self_host
