/*
 * Checks three things: the exact text of each kind of AdapterError built here, how io_execution
 * turns a context and an errno value into an execution error, and the table of names per provider
 * kind. Expected strings are spelled out by hand, so a change in punctuation, field order or
 * escaping fails a comparison. The tests share no state and can run in any order.
 */
#include "providers/adapter_error.hpp"

#include <gtest/gtest.h>

#include <set>

#include "providers/printers.hpp"
#include "providers/provider_kind.hpp"

namespace dravon::providers::adapter {
namespace {

TEST(AdapterError, TextFormOfEveryVariant) {
  // Quote, backslash, NUL, tab, a combining acute accent, a zero-width space and Chinese.
  const std::string hostile = std::string("a\"b\\c") + '\0' + "\td\xCC\x81 e\xE2\x80\x8B 中文";
  const std::string escaped = R"("a\"b\\c\0\td\u{301} e\u{200b} 中文")";
  struct Case {
    AdapterError error;
    std::string text;
  };
  // A lone message prints in parentheses, named fields print in braces, and a variant without data
  // is its bare name. The line limit row observes one byte more than 10 MiB (10 * 1024 * 1024 =
  // 10485760).
  const Case cases[] = {
      {AdapterError::invalid_config(hostile), "InvalidConfig(" + escaped + ")"},
      {AdapterError::invalid_request(hostile), "InvalidRequest(" + escaped + ")"},
      {AdapterError::workspace_provenance(hostile), "WorkspaceProvenance(" + escaped + ")"},
      {AdapterError::invalid_output(hostile), "InvalidOutput(" + escaped + ")"},
      {AdapterError::output_limit(), "OutputLimit"},
      {AdapterError::output_line_limit(10485761, 10485760),
       "OutputLineLimit { observed_bytes: 10485761, limit_bytes: 10485760 }"},
      {AdapterError::event_limit(), "EventLimit"},
      {AdapterError::terminal_output(), "TerminalOutput"},
      {AdapterError::already_cancelled(), "AlreadyCancelled"},
      {AdapterError::local_capability_boundary("LOCAL_CAPABILITY_DENIED", hostile),
       "LocalCapabilityBoundary { code: \"LOCAL_CAPABILITY_DENIED\", message: " + escaped + " }"},
      {AdapterError::execution("a\r\nb"), R"(Execution("a\r\nb"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

TEST(AdapterError, IoExecutionJoinsContextAndSystemText) {
  // The joint is a full-width colon, and the second half is the C library's wording for ENOENT.
  EXPECT_EQ(io_execution("清理旧会话日志失败", ENOENT).message,
            "清理旧会话日志失败：No such file or directory");
  EXPECT_EQ(io_execution("x", ENOENT).kind, AdapterErrorKind::kExecution);
}

TEST(ProviderKind, TableHoldsThreeIndependentNames) {
  // The names cannot be derived from one another: the upper name has a GITHUB prefix that neither
  // the text nor the executable carries.
  EXPECT_EQ(provider_kind_names(ProviderKind::kCopilotCli).text, "CopilotCli");
  EXPECT_EQ(provider_kind_names(ProviderKind::kCopilotCli).upper_name, "GITHUB_COPILOT_CLI");
  EXPECT_EQ(provider_kind_names(ProviderKind::kCopilotCli).executable, "copilot");
  EXPECT_EQ(provider_kind_names(ProviderKind::kDvAgent).executable, "dravon");
  EXPECT_EQ(provider_kind_names(ProviderKind::kAntigravity).executable, "agy");
  EXPECT_EQ(static_cast<int>(ProviderKind::kAntigravity), 13);
  std::set<std::string_view> texts, uppers;
  for (const auto& names : kProviderKinds) {
    texts.insert(names.text);
    uppers.insert(names.upper_name);
  }
  // A set drops duplicates, so two rows sharing a text would leave fewer than 14 entries.
  EXPECT_EQ(texts.size(), 14u);
  EXPECT_EQ(uppers.size(), 14u);
  int rpc = 0;
  for (const auto& names : kProviderKinds) rpc += is_json_rpc_kind(names.kind) ? 1 : 0;
  EXPECT_EQ(rpc, 6);
}

}  // namespace
}  // namespace dravon::providers::adapter
