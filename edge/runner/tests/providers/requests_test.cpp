/*
 * Checks what the request types accept before an agent is launched, and how the launch arguments
 * are put together. A model and an endpoint go through ProviderConfig::create; its result goes
 * with an identifier and a Detection into StartRequest or ResumeRequest, whose factories return
 * either a value or an AdapterError. The with_ methods consume the object and return the changed
 * one, hence the std::move calls. The last tests run the argument helpers on a scratch directory
 * and look at both the argument list and the log file on disk.
 */
#include "providers/requests.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/utf8.hpp"
#include "providers/printers.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::providers::adapter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A detection that the request factories accept. Tests copy it and spoil one field, so a refusal
// can come from that field alone.
Detection detected() {
  Detection detection;
  detection.executable = "codex";
  detection.path = "/opt/agents/codex";
  detection.version = "1.2.3";
  detection.available = true;
  detection.kind = ProviderKind::kCodex;
  return detection;
}

// Counts repetitions, not bytes: 43 times a three-byte UTF-8 character gives 129 bytes, one over
// the model limit although it is only 43 characters.
std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Dereferences without a check, which holds because "gpt" with no endpoint is accepted. Each call
// builds a new object, so a test may consume the result.
ProviderConfig config() { return *ProviderConfig::create("gpt", std::nullopt); }

TEST(ProviderConfig, ModelAndEndpointBoundaries) {
  struct Case {
    const char* name;
    std::string model;
    std::optional<std::string> endpoint;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"model 128 bytes", std::string(128, 'm'), std::nullopt, nullptr},
      {"model 129 bytes", std::string(129, 'm'), std::nullopt, "模型名称无效"},
      {"43 Chinese characters are 129 bytes", repeat("模", 43), std::nullopt, "模型名称无效"},
      {"empty model", "", std::nullopt, "模型名称无效"},
      {"white-space model", " \t\u3000", std::nullopt, "模型名称无效"},
      {"tab inside", "gpt\t5", std::nullopt, "模型名称无效"},
      {"C1 control inside", "gpt\xC2\x85x", std::nullopt, "模型名称无效"},
      {"https endpoint with port and path", "m", "https://api.example:8443/v1", nullptr},
      {"http endpoint", "m", " http://127.0.0.1:9/x ", nullptr},
      {"upper-case scheme", "m", "HTTPS://api.example", "自定义端点必须使用无凭据 HTTP(S)"},
      {"other scheme", "m", "ftp://api.example", "自定义端点必须使用无凭据 HTTP(S)"},
      {"credentials", "m", "https://user:pw@api.example", "自定义端点必须使用无凭据 HTTP(S)"},
      {"@ in path", "m", "https://api.example/@x", "自定义端点必须使用无凭据 HTTP(S)"},
      {"2048 bytes", "m", "https://" + std::string(2040, 'a'), nullptr},
      {"2049 bytes", "m", "https://" + std::string(2041, 'a'), "自定义端点必须使用无凭据 HTTP(S)"},
      {"white-space endpoint", "m", "   ", "自定义端点必须使用无凭据 HTTP(S)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The factory takes an optional view, so the stored string is wrapped by hand. The view
    // borrows from the case, which outlives the call.
    const auto made = ProviderConfig::create(
        c.model, c.endpoint ? std::optional<std::string_view>(*c.endpoint) : std::nullopt);
    if (c.error == nullptr) {
      ASSERT_TRUE(made) << made.error().text();
      EXPECT_EQ(made->model, std::string(utf8::trim(c.model)));
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), AdapterError::invalid_config(c.error));
    }
  }
}

TEST(ProviderConfig, TrimsAndStepLimit) {
  auto made = ProviderConfig::create("  gpt-5 ", std::string_view(" https://x.example "));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->model, "gpt-5");
  EXPECT_EQ(made->endpoint, "https://x.example");
  EXPECT_EQ(made->agent_max_steps, 0u);
  // The limit is inclusive: 1,000,000 passes here and 1,000,001 is refused below. A new
  // configuration starts at 0.
  auto stepped = std::move(*made).with_agent_max_steps(1'000'000);
  ASSERT_TRUE(stepped);
  EXPECT_EQ(stepped->agent_max_steps, 1'000'000u);
  EXPECT_EQ(config().with_agent_max_steps(1'000'001).error(),
            AdapterError::invalid_config("智能体最大步数无效"));
}

TEST(Requests, IdentifierRule) {
  struct Case {
    const char* name;
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"160 characters", std::string(160, 'a'), true},
      {"all allowed", "Ab-9._z", true},
      {"161 characters", std::string(161, 'a'), false},
      {"empty", "", false},
      {"slash", "a/b", false},
      {"space", "a b", false},
      {"non-ASCII letter", "é", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // validate_id and the factory must agree on each identifier, so that neither can be loosened
    // alone.
    EXPECT_EQ(validate_id(c.id).has_value(), c.ok);
    const auto request = StartRequest::create(c.id, "do it", config(), detected(), {});
    EXPECT_EQ(request.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(request.error(), AdapterError::invalid_request("标识符无效"));
    }
  }
}

TEST(Requests, PromptBoundaries) {
#ifdef __linux__
  // The largest prompt one argument can carry on Linux.
  const std::size_t most = 131071;
#else
  // One byte more than on Linux, where the kernel's limit of 131072 bytes for one argument string
  // (with 4 KiB pages) includes the closing NUL.
  const std::size_t most = 131072;
#endif
  EXPECT_TRUE(StartRequest::create("e1", std::string(most, 'p'), config(), detected(), {}));
  const auto over =
      StartRequest::create("e1", std::string(most + 1, 'p'), config(), detected(), {});
  ASSERT_FALSE(over);
  // The message names the actual size first and the limit second; on Linux these are 131072 and
  // 131071.
  EXPECT_EQ(over.error(), AdapterError::invalid_request("启动提示词超过字节上限（实际 " +
                                                        std::to_string(most + 1) + " 字节，上限 " +
                                                        std::to_string(most) + " 字节）"));
  EXPECT_EQ(StartRequest::create("e1", " \n\t", config(), detected(), {}).error(),
            AdapterError::invalid_request("启动提示词不能为空"));
  // The prompt is kept untrimmed.
  EXPECT_EQ(StartRequest::create("e1", " go ", config(), detected(), {})->prompt, " go ");
}

TEST(Requests, DetectionMustCarryPathAndVersion) {
  // One error covers three defects: no path, an empty version and a detection marked unavailable.
  // Start and resume must both give it.
  const auto missing = AdapterError::invalid_config("提供商未检测到可执行文件或版本");
  Detection no_path = detected();
  no_path.path.reset();
  Detection empty_version = detected();
  empty_version.version = "";
  Detection unavailable = detected();
  unavailable.available = false;
  for (const Detection& d : {no_path, empty_version, unavailable}) {
    EXPECT_EQ(StartRequest::create("e1", "go", config(), d, {}).error(), missing);
    EXPECT_EQ(ResumeRequest::create("e1", "s1", config(), d, {}).error(), missing);
  }
  EXPECT_EQ(ResumeRequest::create("e1", "s/1", config(), detected(), {}).error(),
            AdapterError::invalid_request("标识符无效"));
}

TEST(Requests, TimeoutsAreClamped) {
  auto start = *StartRequest::create("e1", "go", config(), detected(), {});
  EXPECT_EQ(start.timeout, std::chrono::seconds(1800));
  // Values outside the range move to its nearer end: 0 becomes 50 ms, and 48 hours (172800 s)
  // become 86400 s. 51 ms lies just inside and stays.
  EXPECT_EQ(std::move(start).with_timeout(0ns).timeout, 50ms);
  auto resume = *ResumeRequest::create("e1", "s1", config(), detected(), {});
  EXPECT_EQ(std::move(resume).with_timeout(std::chrono::hours(48)).timeout,
            std::chrono::seconds(86400));
  auto kept = *StartRequest::create("e1", "go", config(), detected(), {});
  EXPECT_EQ(std::move(kept).with_timeout(51ms).timeout, 51ms);
}

TEST(Requests, ResumePrompt) {
  EXPECT_EQ(kDefaultResumePrompt.size(), 270u);
  auto resume = *ResumeRequest::create("e1", "s1", config(), detected(), {});
  EXPECT_EQ(resume.prompt_text(), kDefaultResumePrompt);
  resume = std::move(resume).with_resume_prompt("继续");
  // A blank prompt does not clear the one set before it, so the text from the previous call
  // remains.
  resume = std::move(resume).with_resume_prompt(" \n ");
  EXPECT_EQ(resume.prompt_text(), "继续");
}

class SessionLogTest : public test::ScratchDirTest {};

TEST_F(SessionLogTest, ArgumentOrdersOfPiAntigravityAndDvLikeRecords) {
  struct Case {
    const char* name;
    ProviderKind kind;
    std::optional<std::string_view> prompt_flag;
    std::optional<std::string_view> log_flag;
    std::vector<std::string> expected;  // "$FILE" stands for the session file
  };
  // An empty prompt flag and an absent one differ: with "" the prompt is added as a bare last
  // argument, with nullopt it is left out of the arguments.
  const Case cases[] = {
      {"Pi-like", ProviderKind::kPi, "", "--session", {"base", "--session", "$FILE", "the prompt"}},
      {"Antigravity-like",
       ProviderKind::kAntigravity,
       "-p",
       "--log-file",
       {"base", "--log-file", "$FILE", "-p", "the prompt"}},
      {"DV-like", ProviderKind::kDvAgent, std::nullopt, std::nullopt, {"base", "--max-steps", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"base"};
    // The order of these three calls gives the order on the command line: step limit, log file,
    // then the prompt at the end.
    inject_agent_max_steps(c.kind, arguments, 0);
    const auto files = inject_session_log_argument(c.log_flag, arguments, root_, "exec-1");
    ASSERT_TRUE(files);
    inject_prompt_argument(c.prompt_flag, arguments, "the prompt");
    std::vector<std::string> expected = c.expected;
    const fs::path file = root_ / ".dravon-session-exec-1.json";
    for (auto& e : expected) {
      if (e == "$FILE") e = file.string();
    }
    EXPECT_EQ(arguments, expected);
    EXPECT_EQ(files->size(), c.log_flag ? 1u : 0u);
    if (c.log_flag) {
      EXPECT_EQ(files->front(), file);
      EXPECT_EQ(fs::file_size(file), 0u);
    }
  }
}

TEST_F(SessionLogTest, StaleFileOrLinkIsReplacedByAnEmptyFile) {
  // With this mask an ordinarily created file would get 0644, so the 0600 below can only come from
  // the function itself.
  const dravon::testing::ScopedUmask umask(022);
  const fs::path file = root_ / ".dravon-session-e1.json";
  std::ofstream(file) << "old session";
  fs::permissions(file, fs::perms(0644));
  std::vector<std::string> arguments;
  ASSERT_TRUE(inject_session_log_argument("--log-file", arguments, root_, "e1"));
  EXPECT_EQ(fs::file_size(file), 0u);
  // The transcript is the account's own, also where an earlier file was open to others.
  EXPECT_EQ(dravon::testing::permission_bits(file), 0600u);

  const fs::path target = root_ / "elsewhere.txt";
  std::ofstream(target) << "keep me";
  fs::remove(file);
  // The link must be replaced, not followed. Writing through it would empty the target, which is
  // read back at the end.
  fs::create_symlink(target, file);
  ASSERT_TRUE(inject_session_log_argument("--log-file", arguments, root_, "e1"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(file)));
  EXPECT_EQ(fs::file_size(file), 0u);
  std::ifstream kept(target);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");
}

TEST_F(SessionLogTest, UncreatableFileIsAnExecutionError) {
  std::vector<std::string> arguments;
  const auto made = inject_session_log_argument("--log-file", arguments, root_ / "missing", "e1");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, AdapterErrorKind::kExecution);
  EXPECT_TRUE(made.error().message.starts_with("创建提供商会话日志失败："));
  // On failure the argument list stays as it was: no flag that names a file which does not exist.
  EXPECT_TRUE(arguments.empty());
}

}  // namespace
}  // namespace dravon::providers::adapter
