/*
 * Runs the command pipeline in-process against port doubles, then checks the pieces it is built
 * from: the operation keys, the tenant and mutation tables, the environment readers and the
 * question on a descriptor. An invocation goes through endpoint, tenant, confirmation and
 * credential checks before the API port is called, and the doubles record how far it came.
 * Mutating commands also leave a record in the operation store, which decides whether a repeat is
 * run, replayed or refused. The later tests work on real environment variables, pipes and a
 * pseudo-terminal, so they change or depend on process state.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>

#include "base/unique_fd.hpp"
#include "pipeline/runtime.hpp"

namespace dravon::runtime {
namespace {

using cli::ApiResponse;
using cli::CliError;
using cli::Invocation;

// Port doubles that record what the pipeline asked of them.
struct FakeConfig : ConfigPort {
  // `tenant` has two kinds of nothing: no value means that none was chosen, while an empty string
  // is a chosen tenant and passes the tenant check.
  std::string endpoint = "https://api.example.com";
  std::optional<std::string> tenant;
  std::vector<std::string> asked;
  std::expected<ProfileConfig, CliError> load_profile(std::string_view name) override {
    asked.emplace_back(name);
    return ProfileConfig{std::string(name), endpoint, tenant};
  }
};

// `result` can stand for three outcomes: a credential, no credential (an empty optional inside a
// successful result), or a credential that was found but is invalid (the error).
struct FakeCredentials : CredentialPort {
  std::expected<std::optional<std::string>, CliError> result = std::optional<std::string>("secret");
  int calls = 0;
  std::expected<std::optional<std::string>, CliError> load() override {
    ++calls;
    return result;
  }
};

// `requests` and `credentials` grow together, so the same index in both belongs to one call. A
// failure is a bare code string here, not a CliError; the pipeline has to work out the exit and
// message from it.
struct FakeApi : ApiPort {
  std::expected<ApiResponse, std::string> result = ApiResponse{{"响应"}, {{"{}"}}, "请求成功"};
  std::vector<ApiRequest> requests;
  std::vector<std::optional<std::string>> credentials;
  std::optional<std::string> refused;  // the code with which it refuses every pair
  std::optional<std::string> refusal(std::string_view, std::string_view) const override {
    return refused;
  }
  std::expected<ApiResponse, std::string> execute(
      const ApiRequest& request, const std::optional<std::string>& credential) override {
    requests.push_back(request);
    credentials.push_back(credential);
    return result;
  }
};

// The prompt is recorded before the answer is given, so `prompts` shows that the question was
// asked even when `answer` is an error.
struct FakeConfirmation : ConfirmationPort {
  std::expected<bool, CliError> answer = true;
  std::vector<std::string> prompts;
  std::expected<bool, CliError> confirm(std::string_view prompt) override {
    prompts.emplace_back(prompt);
    return answer;
  }
};

// Loading succeeds and finds nothing, so the pipeline takes the command for a new one and goes on
// to the save, which is the step that fails.
struct FailingStore : OperationStore {
  std::expected<std::optional<OperationRecord>, CliError> load(std::string_view) override {
    return std::optional<OperationRecord>();
  }
  std::expected<void, CliError> save(std::string_view, const OperationRecord&) override {
    return std::unexpected(CliError{"STORE_BROKEN", "存储失败", 1});
  }
};

Invocation invocation(std::string family, std::string action, std::vector<std::string> args = {},
                      std::map<std::string, std::string> options = {}) {
  Invocation inv;
  inv.family = std::move(family);
  inv.action = std::move(action);
  inv.args = std::move(args);
  inv.options = std::move(options);
  return inv;
}

// The ports outlive a run while the CliRuntime is made anew each time. What one run stores in
// `operations` is therefore seen by the next, which the replay test relies on.
struct Pipeline {
  FakeConfig config;
  FakeCredentials credentials;
  FakeApi api;
  FakeConfirmation confirmation;
  MemoryOperations operations;
  cli::CommandOutput run(const Invocation& inv) {
    return CliRuntime(config, credentials, api, confirmation, operations).run(inv);
  }
};

// The code in a human error line "错误 [CODE] message".
std::string error_code(const cli::CommandOutput& out) {
  // Successful output has no brackets and gives "", the value a passing row carries as its
  // expected code.
  const auto open = out.stderr_text.find('[');
  const auto close = out.stderr_text.find(']');
  if (open == std::string::npos || close == std::string::npos) return "";
  return out.stderr_text.substr(open + 1, close - open - 1);
}

// Rows often break more than one rule at once; the code that comes back shows which check ran
// first. `asked` and `called` then show that nothing after the failing check took place.
TEST(Pipeline, ChecksRunInOrderAndStopAtTheFirstFailure) {
  struct Case {
    const char* name;
    Invocation inv;
    std::string endpoint = "https://api.example.com";
    std::optional<std::string> profile_tenant;
    std::expected<std::optional<std::string>, CliError> credential =
        std::optional<std::string>("secret");
    std::expected<bool, CliError> answer = true;
    std::string code;
    int exit;
    bool asked;
    bool called;
    // Last and defaulted, so that rows may leave it out; only the row whose operation the port
    // refuses sets it.
    std::optional<std::string> refused = std::nullopt;
  };
  // Takes the invocation by value and returns the edited copy, so the global flags can be set
  // inside a row's initialiser.
  const auto with_global = [](Invocation inv, auto edit) {
    edit(inv.global);
    return inv;
  };
  const std::optional<std::string> secret = "secret";
  // A credential given as {} holds an empty optional, so it means "not logged in". The two rows
  // that stop at the question use it: they end with the confirmation's code and not
  // CLI_AUTH_REQUIRED, so the question comes before the credential check. The first row has no
  // tenant either, and its endpoint differs from the accepted ones by the path /x. The key of 129
  // characters is one over the limit of 128.
  std::vector<Case> cases = {
      {"endpoint denied before the tenant",
       invocation("comment", "list"),
       "https://a.example/x",
       {},
       secret,
       true,
       "CLI_ENDPOINT_DENIED",
       2,
       false,
       false},
      {"tenant required before confirmation",
       invocation("comment", "delete", {"c"}),
       "https://a.example",
       {},
       secret,
       true,
       "CLI_TENANT_REQUIRED",
       2,
       false,
       false},
      {"non-interactive dangerous action",
       with_global(invocation("workspace", "delete", {"w"}),
                   [](auto& g) { g.non_interactive = true; }),
       "https://a.example",
       {},
       secret,
       true,
       "CLI_CONFIRMATION_REQUIRED",
       2,
       false,
       false},
      {"a pair the port does not serve is refused before the question",
       invocation("workspace", "delete", {"w"}),
       "https://a.example",
       {},
       std::optional<std::string>(),
       true,
       "CLI_OPERATION_UNAVAILABLE",
       6,
       false,
       false,
       "CLI_OPERATION_UNAVAILABLE"},
      {"refused at the question",
       invocation("workspace", "delete", {"w"}),
       "https://a.example",
       {},
       {},
       false,
       "CLI_CANCELLED",
       2,
       true,
       false},
      {"question fails",
       invocation("workspace", "delete", {"w"}),
       "https://a.example",
       {},
       {},
       std::unexpected(CliError::validation("CLI_CONFIRMATION_FAILED", "无法读取确认")),
       "CLI_CONFIRMATION_FAILED",
       2,
       true,
       false},
      {"logout asks, then needs a credential",
       invocation("auth", "logout", {"s"}),
       "https://a.example",
       {},
       std::optional<std::string>(),
       true,
       "CLI_AUTH_REQUIRED",
       3,
       true,
       false},
      {"blank credential",
       invocation("user", "show"),
       "https://a.example",
       {},
       std::unexpected(CliError::validation("CLI_CREDENTIAL_INVALID", "凭据不能为空")),
       true,
       "CLI_CREDENTIAL_INVALID",
       2,
       false,
       false},
      {"--yes skips the question even non-interactive",
       with_global(invocation("workspace", "delete", {"w"}),
                   [](auto& g) {
                     // With --yes the question is already answered, so --non-interactive no longer
                     // makes the command fail.
                     g.yes = true;
                     g.non_interactive = true;
                   }),
       "https://a.example",
       {},
       secret,
       true,
       "",
       0,
       false,
       true},
      {"profile tenant satisfies the family", invocation("comment", "list"), "https://a.example",
       "t1", secret, true, "", 0, false, true},
      {"auth login needs no credential",
       invocation("auth", "login"),
       "https://a.example",
       {},
       std::optional<std::string>(),
       true,
       "",
       0,
       false,
       true},
      {"invalid idempotency key", invocation("comment", "create", {}, {{"idempotency-key", "a/b"}}),
       "https://a.example", "t", secret, true, "CLI_IDEMPOTENCY_KEY_INVALID", 2, false, false},
      {"129-character key",
       invocation("comment", "create", {}, {{"idempotency-key", std::string(129, 'k')}}),
       "https://a.example", "t", secret, true, "CLI_IDEMPOTENCY_KEY_INVALID", 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set of ports for each row: otherwise recorded prompts and requests, or a stored
    // operation, would carry over into the next one.
    Pipeline p;
    p.config.endpoint = c.endpoint;
    p.config.tenant = c.profile_tenant;
    p.credentials.result = c.credential;
    p.confirmation.answer = c.answer;
    p.api.refused = c.refused;
    const auto out = p.run(c.inv);
    EXPECT_EQ(out.exit, c.exit);
    EXPECT_EQ(error_code(out), c.code) << out.stderr_text;
    EXPECT_EQ(!p.confirmation.prompts.empty(), c.asked);
    EXPECT_EQ(!p.api.requests.empty(), c.called);
    if (c.exit != 0) {
      EXPECT_EQ(out.stdout_text, "");
    }
    if (c.asked) {
      // The port gets the bare question; the "[y/N]" is added by StdinConfirmation.
      EXPECT_EQ(p.confirmation.prompts[0], "此操作可能不可逆，是否继续？");
    }
  }
}

TEST(Pipeline, RequestCarriesTenantOptionsAndKeyOnlyWhenMutating) {
  Pipeline p;
  p.config.tenant = "";  // an empty tenant is still a tenant
  auto inv = invocation("comment", "create", {"w1"}, {{"body", "hi"}});
  inv.global.profile = "work";
  const auto out = p.run(inv);
  ASSERT_EQ(out.exit, 0) << out.stderr_text;
  // The profile named on the command line is the one asked for.
  EXPECT_EQ(p.config.asked, std::vector<std::string>{"work"});
  ASSERT_EQ(p.api.requests.size(), 1u);
  const ApiRequest& request = p.api.requests[0];
  EXPECT_EQ(request.tenant, "");
  EXPECT_EQ(request.options, (std::map<std::string, std::string>{{"body", "hi"}}));
  // With no key option the request carries the derived `operation_key`, not the scoped form under
  // which the store files the record.
  EXPECT_EQ(request.idempotency_key, operation_key(inv, std::string("")));
  EXPECT_EQ(p.api.credentials[0], "secret");

  // `knowledge test` only reads, so it gets no key. Its --tenant value t9 also wins over the empty
  // tenant of the profile.
  auto listing = invocation("knowledge", "test", {}, {{"query", "q"}});
  listing.global.tenant = "t9";
  ASSERT_EQ(p.run(listing).exit, 0);
  // When no profile is named, the pipeline asks for "environment".
  EXPECT_EQ(p.config.asked.back(), "environment");
  EXPECT_EQ(p.api.requests[1].tenant, "t9");
  EXPECT_FALSE(p.api.requests[1].idempotency_key.has_value());

  auto keyed = invocation("comment", "create", {}, {{"idempotency-key", "my-key.1:x_y"}});
  ASSERT_EQ(p.run(keyed).exit, 0);
  // A key given by the user is sent unchanged, and it also stays among the options.
  EXPECT_EQ(p.api.requests[2].idempotency_key, "my-key.1:x_y");
  EXPECT_EQ(p.api.requests[2].options.at("idempotency-key"), "my-key.1:x_y");
}

TEST(Pipeline, OperationRecordsReplayBlockAndRetry) {
  Pipeline p;
  p.config.tenant = "t1";
  const auto create = invocation("comment", "create", {}, {{"body", "hi"}});
  // The key under which the pipeline files this command's record, built here from the same two
  // functions so that the test can look into the store.
  const std::string scoped =
      scoped_operation_key(operation_key(create, std::string("t1")), create, std::string("t1"));

  // Failed: the code is kept and the command may run again.
  p.api.result = std::unexpected(std::string("COMMENT_CONFLICT"));
  auto out = p.run(create);
  EXPECT_EQ(out.exit, 5);
  EXPECT_EQ(error_code(out), "COMMENT_CONFLICT");
  auto stored = p.operations.load(scoped);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(std::get<OperationRecord::Failed>((*stored)->state).code, "COMMENT_CONFLICT");

  // An unreadable code is kept as CLI_REMOTE_FAILURE.
  p.api.result = std::unexpected(std::string("not found here"));
  // The text has spaces and small letters, so it cannot pass for a code. That this run gets a new
  // answer also shows that the failed record did not block it.
  out = p.run(create);
  EXPECT_EQ(error_code(out), "CLI_REMOTE_FAILURE");
  EXPECT_EQ(out.exit, 1);
  EXPECT_EQ(std::get<OperationRecord::Failed>((*p.operations.load(scoped))->state).code,
            "CLI_REMOTE_FAILURE");

  // Completed: replayed without calling the platform again.
  p.api.result = ApiResponse{{"响应"}, {{"first"}}, "请求成功"};
  const auto first = p.run(create);
  ASSERT_EQ(first.exit, 0);
  p.api.result = ApiResponse{{"响应"}, {{"second"}}, "请求成功"};
  const auto replay = p.run(create);
  // The port would now answer "second"; getting the first output again proves that it came from
  // the record.
  EXPECT_EQ(replay, first);
  // The conflict, the unreadable code and the first success make three calls; the replay adds
  // none.
  EXPECT_EQ(p.api.requests.size(), 3u);

  // Pending: the same command is refused while it runs.
  const auto other = invocation("comment", "create", {}, {{"body", "other"}});
  const std::string other_scoped =
      scoped_operation_key(operation_key(other, std::string("t1")), other, std::string("t1"));
  // Puts the record in place by hand, as if another run of the same command had saved it and not
  // yet finished.
  ASSERT_TRUE(
      p.operations.save(other_scoped, OperationRecord{OperationRecord::Pending{}}).has_value());
  out = p.run(other);
  EXPECT_EQ(error_code(out), "CLI_OPERATION_PENDING");
  EXPECT_EQ(out.exit, 5);
  EXPECT_EQ(p.api.requests.size(), 3u);
}

// A mutating command saves its record before it calls the platform. If that save fails the call
// must not happen, since a repeat could not be recognised afterwards; the empty request list
// checks this.
TEST(Pipeline, StoreFailureBecomesTheResult) {
  FakeConfig config;
  config.tenant = "t";
  FakeCredentials credentials;
  FakeApi api;
  FakeConfirmation confirmation;
  FailingStore store;
  const auto out = CliRuntime(config, credentials, api, confirmation, store)
                       .run(invocation("comment", "create"));
  EXPECT_EQ(error_code(out), "STORE_BROKEN");
  EXPECT_TRUE(api.requests.empty());
}

// The JSON text has no line feed at the end here, while the built program's output does have one.
// `user show` does not mutate, so the second run reaches the port again instead of replaying the
// first answer.
TEST(Pipeline, ResultIsRenderedInTheChosenForm) {
  Pipeline p;
  auto inv = invocation("user", "show");
  inv.global.json = true;
  auto out = p.run(inv);
  EXPECT_EQ(
      out.stdout_text,
      R"({"schema":"dravon.cli.v1","ok":true,"data":{"columns":["响应"],"rows":[["{}"]],"message":"请求成功"}})");
  EXPECT_EQ(out.stderr_text, "");
  p.api.result = std::unexpected(std::string("CLI_OPERATION_UNAVAILABLE"));
  out = p.run(inv);
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_EQ(
      out.stderr_text,
      R"({"schema":"dravon.cli.v1","ok":false,"error":{"code":"CLI_OPERATION_UNAVAILABLE","message":"请求未完成，请根据稳定错误码处理","exit":6}})");
  EXPECT_EQ(out.exit, 6);
}

// Literal values, not recomputed ones: if the derivation changed, the same command would get
// another key and no longer match a record stored under the old one.
TEST(OperationKey, KnownValues) {
  const auto logout = invocation("auth", "logout");
  EXPECT_EQ(operation_key(logout, std::nullopt), "a8872ee361616e36");
  EXPECT_EQ(scoped_operation_key("a8872ee361616e36", logout, std::nullopt),
            "cli-op:b6e63b5f02b5e09d");
  EXPECT_EQ(operation_key(invocation("comment", "create", {}, {{"body", "hi"}}), std::string("t1")),
            "e0874249741dd27c");
}

TEST(OperationKey, MapEscaping) {
  // 64-bit FNV-1a: each byte is XORed in before the multiplication, which wraps in unsigned
  // arithmetic. The hash is printed as 16 hex digits with leading zeros, hence the buffer of 17.
  const auto fnv = [](std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
      // Where char is signed, the byte 0xCC would widen to 0xFFFFFFFFFFFFFFCC and disturb the
      // upper bits of the hash; the cast keeps it 0xCC.
      hash ^= static_cast<unsigned char>(c);
      hash *= 0x100000001b3ULL;
    }
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(buffer);
  };
  // Quote, backslash, tab, LF, CR, a combining accent, a zero-width space (format), a no-break
  // space (space separator, not printable), then a plain space and CJK, which stand for themselves.
  const std::string body = "a\"b\\c\td\ne\rfe\xCC\x81\xE2\x80\x8B\xC2\xA0 \xE4\xBD\xA0";
  const std::string hashed =
      "comment:create:global:x|y:{\"a\": \"1\", \"body\": "
      "\"a\\\"b\\\\c\\td\\ne\\rfe\\u{301}\\u{200b}\\u{a0} \xE4\xBD\xA0\"}";
  EXPECT_EQ(operation_key(invocation("comment", "create", {"x", "y"}, {{"body", body}, {"a", "1"}}),
                          std::nullopt),
            fnv(hashed));
}

TEST(Pipeline, TenantAndMutationTables) {
  for (const char* family :
       {"auth", "user", "setup", "config", "daemon", "update", "profile", "version", "workspace"}) {
    EXPECT_FALSE(requires_tenant(family)) << family;
  }
  for (const char* family : {"comment", "knowledge", "attachment", "work", "agent"}) {
    EXPECT_TRUE(requires_tenant(family)) << family;
  }
  for (const char* action : {"get", "list", "show", "logs", "check", "probe", "status", "doctor"}) {
    EXPECT_FALSE(mutating("comment", action)) << action;
  }
  // `test` and `preview` count as reading for the knowledge family; the same action word in
  // `skill` mutates, so the action alone does not decide.
  EXPECT_FALSE(mutating("knowledge", "test"));
  EXPECT_FALSE(mutating("knowledge", "preview"));
  EXPECT_TRUE(mutating("skill", "test"));
  EXPECT_TRUE(mutating("comment", "create"));
  EXPECT_TRUE(mutating("auth", "logout"));
}

// Environment variables belong to the whole process. They are cleared before each test so that
// neither the caller's shell nor an earlier test can supply a value.
class Environment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"DRAVON_ENDPOINT", "DRAVON_TENANT", "DRAVON_TOKEN"}) ::unsetenv(name);
  }
};

TEST_F(Environment, ConfigurationAndCredentials) {
  // Empty, blank and not valid UTF-8 (the byte FF) are all treated like a variable that is not
  // set.
  for (const char* value : {"", "  \t", "\xff"}) {
    ::setenv("DRAVON_ENDPOINT", value, 1);
    auto config = EnvironmentConfig::load();
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().code, "CLI_ENDPOINT_REQUIRED");
    EXPECT_EQ(config.error().exit, 2);
  }
  ::setenv("DRAVON_ENDPOINT", " https://api.example.com ", 1);
  ::setenv("DRAVON_TENANT", "", 1);
  auto config = EnvironmentConfig::load();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->endpoint(), " https://api.example.com ") << "used untrimmed";
  // Any profile name is accepted and handed back; the endpoint and tenant are those of the
  // environment. The empty DRAVON_TENANT stays a set, empty tenant.
  auto profile = config->load_profile("anything");
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->name, "anything");
  EXPECT_EQ(profile->tenant, "");

  EnvironmentCredentials credentials;
  // An unset token is no error, because some commands need none. A blank one is an error, and a
  // usable one keeps its surrounding spaces.
  EXPECT_EQ(*credentials.load(), std::nullopt);
  ::setenv("DRAVON_TOKEN", "   ", 1);
  EXPECT_EQ(credentials.load().error().code, "CLI_CREDENTIAL_INVALID");
  ::setenv("DRAVON_TOKEN", " tok ", 1);
  EXPECT_EQ(*credentials.load(), " tok ");
}

// What a confirmation read from `input` answered and wrote as its question.
struct Asked {
  std::expected<bool, CliError> answer;
  std::string prompt;
};

// Collects the question through a pipe. The text is short enough for the pipe's buffer, so
// `confirm` can finish writing before anyone reads. A function that returns a value cannot use
// ASSERT, hence the EXPECT.
Asked ask(int input) {
  int prompt[2];
  EXPECT_EQ(::pipe(prompt), 0);
  UniqueFd prompt_read(prompt[0]);
  UniqueFd prompt_write(prompt[1]);
  Asked asked{StdinConfirmation(input, prompt_write.get()).confirm("继续？"), ""};
  // The read loop ends only at end of file, which comes once the last write end is closed; with
  // this descriptor open it would block.
  prompt_write.reset();
  char buffer[256];
  for (ssize_t got; (got = ::read(prompt_read.get(), buffer, sizeof buffer)) > 0;) {
    asked.prompt.append(buffer, static_cast<std::size_t>(got));
  }
  return asked;
}

TEST(StdinConfirmationTest, AnswersFromAPipe) {
  struct Case {
    std::string name;
    std::string input;
    bool yes;
  };
  // Surrounding spaces and letter case are ignored, but the whole line must be the answer. The
  // limit is 4096 bytes without the line feed: "y" and 4095 spaces is 4096 and a yes, while one
  // more space makes 4097 and a no, although trimming would leave the same "y".
  const Case cases[] = {
      {"y", "y\n", true},
      {"Y", "Y\n", true},
      {"spaced YeS", "  YeS \n", true},
      {"是", "是\n", true},
      {"是 without a line feed", "是", true},
      {"n", "n\n", false},
      {"empty line", "\n", false},
      {"end of input", "", false},
      {"yes please", "yes please\n", false},
      {"only the first line", "y\nrest", true},
      {"line of 4096 bytes", "y" + std::string(4095, ' ') + "\n", true},
      {"line of 4097 bytes", "y" + std::string(4096, ' ') + "\n", false},
      {"line of 5000 bytes", std::string(4999, 'y') + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    UniqueFd in_read(in[0]);
    {
      // The scope closes the write end before the question is asked. The rows without a line feed
      // need that end of file, or the reader would wait for more. The longest input, 5000 bytes,
      // fits a Linux pipe's default buffer, so the write does not block.
      UniqueFd in_write(in[1]);
      ASSERT_EQ(::write(in_write.get(), c.input.data(), c.input.size()),
                static_cast<ssize_t>(c.input.size()));
    }
    const Asked asked = ask(in_read.get());
    ASSERT_TRUE(asked.answer.has_value());
    EXPECT_EQ(*asked.answer, c.yes);
    // Not a terminal: the question's line is ended once the answer is read.
    EXPECT_EQ(asked.prompt, "继续？ [y/N] \n");
  }
}

// /dev/zero gives neither a line feed nor an end of file, so only the length limit can end the
// read.
TEST(StdinConfirmationTest, EndlessInputIsNoAtOnce) {
  UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(zero.valid());
  const Asked asked = ask(zero.get());
  ASSERT_TRUE(asked.answer.has_value());
  EXPECT_FALSE(*asked.answer);
  EXPECT_EQ(asked.prompt, "继续？ [y/N] \n");
}

// The question still goes to a pipe and only the input is a terminal, so it is the input
// descriptor that decides whether a line feed is added. A terminal echoes the one the user types,
// and a second would leave a blank line.
TEST(StdinConfirmationTest, OnATerminalTheTypedLineFeedEndsTheLine) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.valid());
  // The terminal side can be opened only after grantpt and unlockpt. O_NOCTTY keeps it from
  // becoming the controlling terminal of the test process.
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  UniqueFd terminal(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal.valid());
  ASSERT_EQ(::write(master.get(), "y\n", 2), 2);
  const Asked asked = ask(terminal.get());
  ASSERT_TRUE(asked.answer.has_value());
  EXPECT_TRUE(*asked.answer);
  EXPECT_EQ(asked.prompt, "继续？ [y/N] ");
}

TEST(StdinConfirmationTest, UnreadableInputOrPromptFails) {
  int prompt[2];
  ASSERT_EQ(::pipe(prompt), 0);
  UniqueFd prompt_read(prompt[0]), prompt_write(prompt[1]);
  // Reading from a descriptor opened only for writing fails outright, which must be told apart
  // from end of input: the latter is a "no", not an error.
  UniqueFd write_only(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  auto unreadable = StdinConfirmation(write_only.get(), prompt_write.get()).confirm("继续？");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().code, "CLI_CONFIRMATION_FAILED");
  EXPECT_EQ(unreadable.error().exit, 2);

  // Reading /dev/null would simply give end of input and so a "no". The error therefore comes from
  // writing the question to a read-only descriptor: a question nobody could see must not count as
  // answered.
  UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto unwritable = StdinConfirmation(read_only.get(), read_only.get()).confirm("继续？");
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().code, "CLI_CONFIRMATION_FAILED");
}

}  // namespace
}  // namespace dravon::runtime
