/*
 * Checks how a list of words becomes an Invocation, a CliError or a HelpRequest. The first two
 * tests go through read_line, which takes no action table, so an option without a value simply
 * reads as "true". Later tests give parse a small table, which adds the checks on an action's
 * options, choices and argument count. The help cases hand the raw words to help_request, so help
 * is found even on lines that would be refused. Errors are compared whole, so a changed message
 * text fails here as much as a changed code.
 */
#include "core/grammar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dravon::cli {
namespace {

using Args = std::vector<std::string>;
using Options = std::map<std::string, std::string>;

// No action table is passed, so these cases see the line before any row limits it. That is why
// user show --tenant=t1 is accepted here as an option named tenant, while parse refuses the same
// form further down.
std::expected<Invocation, CliError> parse_args(const Args& args) { return read_line(args); }

TEST(Grammar, AcceptedLines) {
  struct Case {
    const char* name;
    Args args;
    std::string family;
    std::string action;
    Args positional;
    Options options;
    // Filled by position: profile, tenant, JSON output, non-interactive, yes. The last three are
    // all bools, so a swapped pair would compile and test the wrong thing.
    GlobalOptions global;
  };
  // After the action, an option looks one word ahead for its value. In --body hi x the next word
  // has no leading dash, so body holds hi and x stays positional; in --note -x the dash stops it,
  // so note holds "true" and -x becomes an argument. A value with a leading dash therefore needs
  // the equals form: --note=-x=y is cut at the first equals sign and keeps -x=y.
  const Case cases[] = {
      {"default action", {"comment"}, "comment", "list", {}, {}, {}},
      {"knowledge alone", {"knowledge"}, "knowledge", "test", {}, {}, {}},
      {"version alone", {"version"}, "version", "show", {}, {}, {}},
      {"globals before and after",
       {"--output", "json", "user", "show", "--non-interactive", "-y"},
       "user",
       "show",
       {},
       {},
       {std::nullopt, std::nullopt, true, true, true}},
      {"output equals form",
       {"user", "--output=json", "show"},
       "user",
       "show",
       {},
       {},
       {std::nullopt, std::nullopt, true, false, false}},
      {"human resets json",
       {"--output", "json", "user", "--output=human"},
       "user",
       "show",
       {},
       {},
       {}},
      {"same tenant twice",
       {"--workspace", "w1", "--tenant", "w1", "user", "show"},
       "user",
       "show",
       {},
       {},
       {std::nullopt, "w1", false, false, false}},
      {"last profile wins",
       {"--profile", "a", "--profile", "b", "user"},
       "user",
       "show",
       {},
       {},
       {"b", std::nullopt, false, false, false}},
      {"flag option before a global",
       {"comment", "create", "--body", "--yes"},
       "comment",
       "create",
       {},
       {{"body", "true"}},
       {std::nullopt, std::nullopt, false, false, true}},
      {"look-ahead value",
       {"comment", "create", "--body", "hi", "x"},
       "comment",
       "create",
       {"x"},
       {{"body", "hi"}},
       {}},
      {"value starting with dash stays positional",
       {"comment", "create", "--note", "-x"},
       "comment",
       "create",
       {"-x"},
       {{"note", "true"}},
       {}},
      {"equals form keeps dash and more equals",
       {"comment", "create", "--note=-x=y"},
       "comment",
       "create",
       {},
       {{"note", "-x=y"}},
       {}},
      {"idempotency key with dash",
       {"comment", "create", "--idempotency-key", "k1"},
       "comment",
       "create",
       {},
       {{"idempotency-key", "k1"}},
       {}},
      {"body may hold line breaks",
       {"comment", "create", "--body", "a\nb\tc\r"},
       "comment",
       "create",
       {},
       {{"body", "a\nb\tc\r"}},
       {}},
      {"attachment download own output",
       {"attachment", "download", "ID", "--output", "file.bin"},
       "attachment",
       "download",
       {"ID"},
       {{"output", "file.bin"}},
       {}},
      {"attachment download own output equals",
       {"attachment", "download", "--output=json"},
       "attachment",
       "download",
       {},
       {{"output", "json"}},
       {}},
      {"output before attachment download is global",
       {"--output", "json", "attachment", "download", "ID"},
       "attachment",
       "download",
       {"ID"},
       {},
       {std::nullopt, std::nullopt, true, false, false}},
      {"tenant equals after action is an option",
       {"user", "show", "--tenant=t1"},
       "user",
       "show",
       {},
       {{"tenant", "t1"}},
       {}},
      {"single dash words are ordinary",
       {"comment", "list", "-", "-v"},
       "comment",
       "list",
       {"-", "-v"},
       {},
       {}},
      {"help word after action is an option",
       {"comment", "create", "--help"},
       "comment",
       "create",
       {},
       {{"help", "true"}},
       {}},
      {"options keyed in byte order",
       {"work", "list", "--b", "1", "--a", "2", "--B", "3"},
       "work",
       "list",
       {},
       {{"B", "3"}, {"a", "2"}, {"b", "1"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto inv = parse_args(c.args);
    // ASSERT leaves the test on a refused line, because the reads below would otherwise
    // dereference a result that holds no value.
    ASSERT_TRUE(inv.has_value()) << inv.error().display();
    EXPECT_EQ(inv->family, c.family);
    EXPECT_EQ(inv->action, c.action);
    EXPECT_EQ(inv->args, c.positional);
    EXPECT_EQ(inv->options, c.options);
    // This is what tells the two meanings of --output apart: before attachment download it sets
    // JSON output, after it --output=json is the action's own option and the global flag must stay
    // false.
    EXPECT_EQ(inv->global, c.global);
  }
}

// The exact code also fixes which fault is reported when a line has several. In the last case the
// family nope is unknown, yet the answer is CLI_ARGUMENT_INVALID, because the tab in the third
// word is reported ahead of it.
TEST(Grammar, RefusedLines) {
  // Applies to positionals, global option values and options other than the body of comment
  // create; a line break counts as a control character here. So does U+0085, the bytes C2 85,
  // which a test for bytes below 0x20 would miss.
  const std::string control_message = "参数不能为空或包含控制字符";
  // The body of comment create may hold tabs, line feeds and carriage returns, hence the different
  // wording. An empty body or a bell (0x07) is still refused, and comment update --body falls
  // under the stricter rule above.
  const std::string body_message = "参数不能为空或包含不支持的控制字符";
  // The offending name follows after a full-width colon. A name that itself holds a control
  // character is left off, so the message does not carry the raw byte.
  const std::string option_message = "选项名称无效或重复";
  struct Case {
    const char* name;
    Args args;
    std::string code;
    std::string message;
  };
  // Apart from --output, a global option's equals form is not recognised as one: --tenant=t1 in
  // first place is taken for the family and fails as unknown, with a hint showing the two-word
  // form. --tenant and --workspace set one value, so equal values pass and a against b is a
  // conflict. A repeated option is refused even when its two forms are mixed, as in --body hi
  // --body=there.
  const Case cases[] = {
      {"nothing", {}, "CLI_COMMAND_REQUIRED", "请选择命令族"},
      {"globals only", {"--yes"}, "CLI_COMMAND_REQUIRED", "请选择命令族"},
      {"unknown family", {"nope"}, "CLI_COMMAND_UNKNOWN", "命令族不存在"},
      {"family is case-sensitive", {"Auth"}, "CLI_COMMAND_UNKNOWN", "命令族不存在"},
      {"tenant equals first is the family",
       {"--tenant=t1", "user", "show"},
       "CLI_COMMAND_UNKNOWN",
       "命令族不存在；全局选项请写作 --tenant t1"},
      {"unknown action", {"setup", "self_host"}, "CLI_ACTION_UNKNOWN", "命令操作不存在"},
      {"profile equals in the action's place",
       {"user", "--profile=a=b"},
       "CLI_ACTION_UNKNOWN",
       "命令操作不存在；全局选项请写作 --profile a=b"},
      {"output without value",
       {"user", "--output"},
       "CLI_OPTION_VALUE_REQUIRED",
       "--output 缺少值"},
      {"tenant without value",
       {"user", "--tenant"},
       "CLI_OPTION_VALUE_REQUIRED",
       "--tenant 缺少值"},
      {"profile without value", {"--profile"}, "CLI_OPTION_VALUE_REQUIRED", "--profile 缺少值"},
      {"workspace without value",
       {"--workspace"},
       "CLI_OPTION_VALUE_REQUIRED",
       "--workspace 缺少值"},
      {"bad output",
       {"--output", "JSON", "user"},
       "CLI_OUTPUT_INVALID",
       "--output 只支持 human 或 json"},
      {"bad output equals",
       {"--output=", "user"},
       "CLI_OUTPUT_INVALID",
       "--output 只支持 human 或 json"},
      {"tenant conflict",
       {"--tenant", "a", "--workspace", "b", "user"},
       "CLI_TENANT_CONFLICT",
       "--tenant 与 --workspace 必须指向同一上下文"},
      {"empty tenant", {"--tenant", "", "user"}, "CLI_ARGUMENT_INVALID", control_message},
      {"control in profile",
       {"--profile", "a\x01", "user"},
       "CLI_ARGUMENT_INVALID",
       control_message},
      {"empty body", {"comment", "create", "--body="}, "CLI_ARGUMENT_INVALID", body_message},
      {"empty body by look-ahead",
       {"comment", "create", "--body", ""},
       "CLI_ARGUMENT_INVALID",
       body_message},
      {"body with bell",
       {"comment", "create", "--body", "a\x07"},
       "CLI_ARGUMENT_INVALID",
       body_message},
      {"body elsewhere is ordinary",
       {"comment", "update", "--body", "a\nb"},
       "CLI_ARGUMENT_INVALID",
       control_message},
      {"option with C1 control",
       {"work", "list", "--x=a\xC2\x85"},
       "CLI_ARGUMENT_INVALID",
       control_message},
      {"positional with line feed",
       {"comment", "create", "a\nb"},
       "CLI_ARGUMENT_INVALID",
       control_message},
      {"empty positional", {"comment", "create", ""}, "CLI_ARGUMENT_INVALID", control_message},
      {"underscore key",
       {"comment", "create", "--idempotency_key", "x"},
       "CLI_OPTION_INVALID",
       option_message + "：--idempotency_key"},
      {"duplicate key",
       {"comment", "create", "--a=1", "--a=2"},
       "CLI_OPTION_INVALID",
       option_message + "：--a"},
      {"duplicate in both forms",
       {"comment", "create", "--body", "hi", "--body=there"},
       "CLI_OPTION_INVALID",
       option_message + "：--body"},
      {"key with a control character",
       {"comment", "create", "--a\x01=1"},
       "CLI_OPTION_INVALID",
       option_message},
      {"empty key", {"comment", "create", "--=1"}, "CLI_OPTION_INVALID", option_message + "：--"},
      {"bare double dash",
       {"comment", "create", "--"},
       "CLI_OPTION_INVALID",
       option_message + "：--"},
      {"first failure wins", {"nope", "x", "a\tb"}, "CLI_ARGUMENT_INVALID", control_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto inv = parse_args(c.args);
    ASSERT_FALSE(inv.has_value());
    EXPECT_EQ(inv.error(), CliError::validation(c.code, c.message));
  }
}

// Shares the family column of the cases below, so its text must not equal a family name.
constexpr const char* kGrammarTestUsage = "(usage)";

// The place of the help word decides the answer: after the action it asks for the action's help,
// before the family or in the action's place for the family's, and beside global options alone for
// the usage.
TEST(Grammar, HelpRequests) {
  struct Case {
    const char* name;
    Args args;
    const char* family;            // nullptr: not a help request; kGrammarTestUsage: the usage
    const char* action = nullptr;  // the action whose help it asks for; nullptr: the family's
  };
  // The same word can be help or a value. Before the action, --profile --help daemon stop makes
  // --help the profile and asks for nothing; after it, user show --profile --help is a request.
  // --help=yes and --body=--help are not. daemon, auth and setup without an action show their
  // family's help with no help word at all, while comment and update do not. An unknown family or
  // action gives kNone, even with a help word.
  const Case cases[] = {
      {"right after the action", {"daemon", "disconnect", "--help"}, "daemon", "disconnect"},
      {"short form", {"daemon", "stop", "-h"}, "daemon", "stop"},
      {"after options",
       {"comment", "create", "--body", "hi", "--yes", "--help"},
       "comment",
       "create"},
      {"after an option that takes no value",
       {"comment", "create", "--body", "--help"},
       "comment",
       "create"},
      {"before a positional argument", {"work", "show", "-h", "W-1"}, "work", "show"},
      {"after a positional argument", {"work", "show", "W-1", "--help"}, "work", "show"},
      {"globals before the family",
       {"--output", "json", "--profile", "p", "-y", "daemon", "restart", "--help"},
       "daemon",
       "restart"},
      {"globals between family and action",
       {"setup", "--tenant", "t", "self-host", "-h"},
       "setup",
       "self-host"},
      {"where a global option wants its value",
       {"user", "show", "--profile", "--help"},
       "user",
       "show"},
      {"attachment download's own output option",
       {"attachment", "download", "A", "--output", "-h"},
       "attachment",
       "download"},
      {"despite a later fault",
       {"comment", "create", "--a=1", "--a=2", "--help"},
       "comment",
       "create"},
      {"no help word", {"daemon", "stop", "--helpful"}, nullptr},
      {"a value that is literally --help", {"comment", "create", "--body=--help"}, nullptr},
      {"a help option with a value", {"daemon", "stop", "--help=yes"}, nullptr},
      {"help word as a global option's value before the action",
       {"--profile", "--help", "daemon", "stop"},
       nullptr},
      {"help word in the action's place", {"daemon", "--help", "stop"}, "daemon"},
      {"help word after globals", {"--output", "json", "workspace", "--help"}, "workspace"},
      {"short help word after a global flag", {"--yes", "daemon", "-h"}, "daemon"},
      {"help word after a global option's value",
       {"workspace", "--tenant", "t", "--help"},
       "workspace"},
      {"globals on both sides", {"-y", "workspace", "--help", "--tenant", "t"}, "workspace"},
      {"family with a global flag and help", {"daemon", "-y", "--help"}, "daemon"},
      {"daemon alone would install", {"daemon"}, "daemon"},
      {"auth alone would open an authorisation", {"--yes", "auth"}, "auth"},
      {"setup alone would register", {"setup", "--non-interactive"}, "setup"},
      {"a family alone that only reads", {"comment"}, nullptr},
      {"update alone checks", {"update", "--output", "json"}, nullptr},
      {"daemon with an action", {"daemon", "status"}, nullptr},
      {"unknown action", {"daemon", "bogus", "--help"}, nullptr},
      {"unknown family", {"nope", "list", "--help"}, nullptr},
      {"help word before the family", {"--help", "comment"}, "comment"},
      {"short help word before globals and family",
       {"-h", "--output", "json", "daemon", "stop"},
       "daemon"},
      {"help word before an unknown family", {"--help", "nope"}, nullptr},
      {"help word alone", {"--help"}, kGrammarTestUsage},
      {"help word after a global option", {"--output", "json", "--help"}, kGrammarTestUsage},
      {"help word before a global option", {"--help", "--output", "json"}, kGrammarTestUsage},
      {"help word after a global flag", {"--yes", "--help"}, kGrammarTestUsage},
      {"short help word before a global flag", {"-h", "-y"}, kGrammarTestUsage},
      {"help word after the tenant", {"--tenant", "x", "-h"}, kGrammarTestUsage},
      {"help word among several globals",
       {"--non-interactive", "--help", "--output=json", "--workspace", "w"},
       kGrammarTestUsage},
      {"two help words", {"--help", "-h"}, kGrammarTestUsage},
      {"help word as the tenant's value", {"--tenant", "--help"}, nullptr},
      {"globals alone", {"--output", "json", "--yes"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on the raw words: the repeated --a in one case would make read_line refuse the line,
    // and help must still be shown.
    const HelpRequest asked = help_request(c.args);
    // The null test has to come first, since building a string_view from a null pointer is
    // undefined. The usage test compares text, not addresses.
    if (c.family == nullptr) {
      EXPECT_EQ(asked.kind, HelpRequest::Kind::kNone);
    } else if (std::string_view(c.family) == kGrammarTestUsage) {
      EXPECT_EQ(asked.kind, HelpRequest::Kind::kUsage);
    } else {
      ASSERT_EQ(asked.kind,
                c.action == nullptr ? HelpRequest::Kind::kFamily : HelpRequest::Kind::kAction);
      ASSERT_NE(asked.family, nullptr);
      EXPECT_EQ(asked.family->name, c.family);
      // For a family's help the action must be empty even if the line names one: -h --output json
      // daemon stop asks about daemon, and stop is dropped.
      EXPECT_EQ(asked.action, c.action == nullptr ? "" : c.action);
    }
  }
}

// Rows of the shapes the program has: value options, a choice of the grammar's and one of the
// action's own code, a flag and a short word, actions that take nothing, one or at most one
// argument, an attachment download's own --output, an action that checks its options itself and
// one the platform port does not serve.
constexpr OptionRule kTestVersion{"--version", OptionForm::kValue, "<version>"};
// In --lines -f the second word is itself a row here, so the message only says that --lines lacks
// a value. --version -1 differs: -1 is no option of its action, so the message also offers
// --version=-1.
constexpr OptionRule kTestLogOptions[] = {{"--lines", OptionForm::kValue, "<n>"},
                                          {"--follow", OptionForm::kFlag, ""},
                                          {"-f", OptionForm::kFlag, ""}};
// The same word as the global --output. After attachment download this row wins, so the value f is
// taken as it is and not held to human or json.
constexpr OptionRule kTestOutput{"--output", OptionForm::kValue, "<path>"};
// The alternatives are separated by bars and matched with case kept: device passes, HEADLESS is
// refused. The refusal lists the same alternatives, as headless 或 device.
constexpr OptionRule kTestLoginMode{"--mode", OptionForm::kChoice, "headless|device"};
// The false and the code on --mode leave a wrong choice to the action, so --mode=hybrid passes the
// grammar although the list holds capitals.
constexpr OptionRule kTestRetrievalOptions[] = {
    {"--query", OptionForm::kValue, "<text>"},
    {"--mode", OptionForm::kChoice, "HYBRID|SEMANTIC|KEYWORD", false,
     "CLI_KNOWLEDGE_MODE_INVALID"}};
// Used with OptionCheck::kAction, under which unknown options such as --anything pass. The rows
// still matter to the grammar: --cwd without a value is refused.
constexpr OptionRule kTestAgentOptions[] = {{"--cwd", OptionForm::kValue, "<dir>"},
                                            {"--dry-run", OptionForm::kFlag, ""}};
constexpr OptionRule kTestKey{"--idempotency-key", OptionForm::kValue, "<key>"};

// Copies an option array into a vector. N is deduced from the array reference, so a rule can be
// added to an array without a count to keep in step.
template <std::size_t N>
std::vector<OptionRule> grammar_test_rules(const OptionRule (&rules)[N]) {
  return {std::begin(rules), std::end(rules)};
}

// The columns are family, action, argument text, option rules, who checks the options, and whether
// the action is served. The false on work delete lifts its limits: W X passes although the text
// allows no argument. daemon status has no row, and its --bogus is refused all the same, so a
// missing row does not switch the option check off.
std::vector<ActionEntry> grammar_test_table() {
  return {
      {"comment", "delete", "<comment>", {kTestVersion}, OptionCheck::kGrammar, true},
      {"daemon", "logs", "", grammar_test_rules(kTestLogOptions), OptionCheck::kGrammar, true},
      {"workspace", "list", "", {}, OptionCheck::kGrammar, true},
      {"user", "show", "[<user>]", {}, OptionCheck::kGrammar, true},
      {"auth", "login", "", {kTestLoginMode}, OptionCheck::kGrammar, true},
      {"knowledge", "test", "<workspace> <agent>", grammar_test_rules(kTestRetrievalOptions),
       OptionCheck::kGrammar, true},
      {"attachment", "download", "<file>", {kTestOutput}, OptionCheck::kGrammar, true},
      {"agent", "run", "<task>...", grammar_test_rules(kTestAgentOptions), OptionCheck::kAction,
       true},
      {"work", "delete", "", {kTestKey}, OptionCheck::kGrammar, false},
  };
}

// The groups of cases follow the possible answers: accepted, option not taken, value missing or
// wrong, and too many arguments.
TEST(Grammar, LinesHeldToTheActionsRows) {
  const std::vector<ActionEntry> table = grammar_test_table();
  struct Case {
    const char* name;
    Args args;
    const char* code;  // nullptr: accepted
    std::string message;
  };
  // Missing arguments are not refused here: comment delete --version 1 passes without its
  // <comment>. Of too many, the first extra one is named, so user show U extra words reports
  // extra. A short option does not count as an argument, but a lone dash does and fills the one
  // place user show has.
  const Case cases[] = {
      {"its own option", {"comment", "delete", "C", "--version", "1", "-y"}, nullptr, ""},
      {"flag, value and short word",
       {"daemon", "logs", "--lines", "5", "--follow", "-f"},
       nullptr,
       ""},
      {"a flag given a value", {"daemon", "logs", "--follow", "false"}, nullptr, ""},
      {"a lone dash stays an argument", {"user", "show", "-"}, nullptr, ""},
      {"global options anywhere",
       {"workspace", "--tenant", "t", "list", "--output", "json", "--workspace", "t"},
       nullptr,
       ""},
      {"attachment download's --output",
       {"attachment", "download", "F", "--output", "f"},
       nullptr,
       ""},
      {"a choice", {"auth", "login", "--mode=device"}, nullptr, ""},
      {"an action that checks its own",
       {"agent", "run", "a", "b", "--anything", "-x", "--dry-run"},
       nullptr,
       ""},
      {"fewer arguments than the row shows", {"comment", "delete", "--version", "1"}, nullptr, ""},
      {"the optional argument", {"user", "show", "U"}, nullptr, ""},
      {"a short option is no argument", {"daemon", "logs", "-f"}, nullptr, ""},
      {"an action the port does not serve", {"work", "delete", "W", "X"}, nullptr, ""},
      {"outside a choice the action answers with its own code",
       {"knowledge", "test", "W", "A", "--query", "q", "--mode=hybrid"},
       nullptr,
       ""},

      {"an option it does not take",
       {"--yes", "comment", "delete", "C", "--version", "1", "--dry-run"},
       "CLI_OPTION_INVALID",
       "comment delete 不支持选项 --dry-run"},
      {"equals form",
       {"comment", "delete", "C", "--version=1", "--force=yes"},
       "CLI_OPTION_INVALID",
       "comment delete 不支持选项 --force"},
      {"an action that takes nothing",
       {"workspace", "list", "--bogus"},
       "CLI_OPTION_INVALID",
       "workspace list 不支持选项 --bogus"},
      {"a short word",
       {"workspace", "list", "-x"},
       "CLI_OPTION_INVALID",
       "workspace list 不支持选项 -x"},
      {"a value after an unknown option",
       {"daemon", "status", "--bogus", "1"},
       "CLI_OPTION_INVALID",
       "daemon status 不支持选项 --bogus"},
      {"an option of another action",
       {"daemon", "logs", "--version", "1"},
       "CLI_OPTION_INVALID",
       "daemon logs 不支持选项 --version"},
      {"a global option's equals form",
       {"user", "show", "--profile=p"},
       "CLI_OPTION_INVALID",
       "user show 不支持 --profile=p 的写法；全局选项请写作 --profile p"},
      {"the tenant alias's equals form",
       {"workspace", "list", "--workspace=w1"},
       "CLI_OPTION_INVALID",
       "workspace list 不支持 --workspace=w1 的写法；全局选项请写作 --workspace w1"},

      {"a value option last",
       {"comment", "delete", "C", "--version"},
       "CLI_OPTION_VALUE_REQUIRED",
       "--version 缺少值"},
      {"a value option before a global one",
       {"comment", "delete", "C", "--version", "--yes"},
       "CLI_OPTION_VALUE_REQUIRED",
       "--version 缺少值"},
      {"a value that starts with a dash",
       {"comment", "delete", "C", "--version", "-1"},
       "CLI_OPTION_VALUE_REQUIRED",
       "--version 缺少值；以 - 开头的值请写作 --version=-1"},
      {"a value option before the action's short word",
       {"daemon", "logs", "--lines", "-f"},
       "CLI_OPTION_VALUE_REQUIRED",
       "--lines 缺少值"},
      {"a choice without its value",
       {"auth", "login", "--mode"},
       "CLI_OPTION_VALUE_REQUIRED",
       "--mode 缺少值"},
      {"an action that checks its own options",
       {"agent", "run", "task", "--cwd"},
       "CLI_OPTION_VALUE_REQUIRED",
       "--cwd 缺少值"},
      {"outside the choice",
       {"auth", "login", "--mode", "HEADLESS"},
       "CLI_OPTION_VALUE_INVALID",
       "--mode 只支持 headless 或 device"},

      {"one argument too many",
       {"comment", "delete", "C1", "C2", "--version", "3"},
       "CLI_ARGUMENT_INVALID",
       "comment delete 多余的参数：C2"},
      {"past the optional one",
       {"user", "show", "U", "extra", "words"},
       "CLI_ARGUMENT_INVALID",
       "user show 多余的参数：extra"},
      {"an action that takes none",
       {"workspace", "list", "extra"},
       "CLI_ARGUMENT_INVALID",
       "workspace list 多余的参数：extra"},
      {"beside a short option",
       {"daemon", "logs", "-f", "extra"},
       "CLI_ARGUMENT_INVALID",
       "daemon logs 多余的参数：extra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto inv = parse(c.args, table);
    if (c.code == nullptr) {
      EXPECT_TRUE(inv.has_value()) << inv.error().display();
      continue;
    }
    ASSERT_FALSE(inv.has_value());
    EXPECT_EQ(inv.error(), CliError::validation(c.code, c.message));
  }
}

// A flag given a value means what the value says, or the line stops naming the flag and the two
// values it takes; an action that checks its own options answers for its flags itself.
TEST(Grammar, AFlagGivenAValueMeansWhatItSays) {
  const std::vector<ActionEntry> table = grammar_test_table();
  struct Flag {
    Args line;  // the action, its arguments and the flag's word
    std::string key;
    // Mirrors the OptionCheck column of grammar_test_table, true for kGrammar. The two must change
    // together, or the test expects a refusal from the wrong side.
    bool grammar_checks;
  };
  const Flag flags[] = {
      {{"daemon", "logs", "--follow"}, "follow", true},
      {{"agent", "run", "task", "--dry-run"}, "dry-run", false},
  };
  struct Given {
    const char* name;
    Args words;  // appended to the flag's word: "=value" joined to it, or the next word
    bool joined;
    const char* kept;  // the value the flag holds; nullptr: refused where the grammar checks
  };
  // A flag takes exactly true and false, in small letters; 1, 0, yes, no, off, TRUE and False are
  // not mapped to either. A separate word works like the joined form because look-ahead takes it:
  // --follow false stores "false" under follow.
  const Given values[] = {
      {"alone", {}, false, "true"},          {"=true", {"=true"}, true, "true"},
      {"=false", {"=false"}, true, "false"}, {"next word false", {"false"}, false, "false"},
      {"=yes", {"=yes"}, true, nullptr},     {"=1", {"=1"}, true, nullptr},
      {"=0", {"=0"}, true, nullptr},         {"=no", {"=no"}, true, nullptr},
      {"=off", {"=off"}, true, nullptr},     {"=TRUE", {"=TRUE"}, true, nullptr},
      {"=False", {"=False"}, true, nullptr}, {"next word yes", {"yes"}, false, nullptr},
  };
  for (const Flag& flag : flags) {
    for (const Given& given : values) {
      SCOPED_TRACE(flag.key + " " + given.name);
      Args line = flag.line;
      for (const std::string& word : given.words) {
        // Joined text extends the last word, turning --follow into --follow=true; otherwise the
        // value becomes a word of its own. Both need the flag to stand last in its line.
        if (given.joined) {
          line.back() += word;
        } else {
          line.push_back(word);
        }
      }
      const auto inv = parse(line, table);
      // For agent run the same odd value must pass, and nothing is asserted about what is stored,
      // since judging it is left to the action.
      if (given.kept == nullptr && flag.grammar_checks) {
        ASSERT_FALSE(inv.has_value());
        EXPECT_EQ(inv.error(), CliError::validation("CLI_OPTION_VALUE_INVALID",
                                                    "--" + flag.key + " 只支持 true 或 false"));
        continue;
      }
      ASSERT_TRUE(inv.has_value()) << inv.error().display();
      if (given.kept != nullptr) {
        // at() throws if the flag was not stored, so a dropped option fails the test.
        EXPECT_EQ(inv->options.at(flag.key), given.kept);
      }
    }
  }
}

// A global option written with "=" is refused wherever it stands, each time with the form that
// works; an action that checks its own options never sees it.
TEST(Grammar, AGlobalOptionWithEqualsIsRefusedWithItsWorkingForm) {
  const std::vector<ActionEntry> table = grammar_test_table();
  // An ASSERT inside returns from the lambda alone, so one wrong line does not hide the lines
  // after it. The trace spells out the line because these calls have no case name.
  const auto expect_refused = [&](const Args& line, const std::string& code,
                                  const std::string& message) {
    std::string shown;
    for (const std::string& word : line) shown += word + " ";
    SCOPED_TRACE(shown);
    const auto inv = parse(line, table);
    ASSERT_FALSE(inv.has_value());
    EXPECT_EQ(inv.error(), CliError::validation(code, message));
  };

  // Three flags, three values and four places make 36 refused lines. The hint repeats the spelling
  // that was used, so -y=true is answered with -y and not with --yes.
  for (const std::string flag : {"--yes", "-y", "--non-interactive"}) {
    const std::string hint = "；全局选项请写作 " + flag + "，为 false 时不写";
    for (const std::string value : {"true", "false", "x"}) {
      const std::string word = flag + "=" + value;
      // The place of the word decides the code: here it stands where the family belongs, in the
      // next call where the action belongs, and after the action it is an option in a form not
      // supported.
      expect_refused({word, "comment", "delete", "C", "--version", "1"}, "CLI_COMMAND_UNKNOWN",
                     "命令族不存在" + hint);
      expect_refused({"comment", word, "C"}, "CLI_ACTION_UNKNOWN", "命令操作不存在" + hint);
      expect_refused({"comment", "delete", "C", "--version", "1", word}, "CLI_OPTION_INVALID",
                     "comment delete 不支持 " + word + " 的写法" + hint);
      // agent run lets unknown options through, so this form must be caught in spite of that;
      // otherwise --yes=true would reach the action as an option of its own.
      expect_refused({"agent", "run", "task", word}, "CLI_OPTION_INVALID",
                     "agent run 不支持 " + word + " 的写法" + hint);
    }
  }

  // A value that cannot be shown as typed is shown by what it stands for.
  const std::string empty_message = "参数不能为空或包含控制字符";
  expect_refused({"--tenant=", "user", "show"}, "CLI_COMMAND_UNKNOWN",
                 "命令族不存在；全局选项请写作 --tenant <ID>");
  // After the action an empty value is answered as an invalid argument rather than as an
  // unsupported form, while the empty --tenant= above, in first place, fails as an unknown family.
  expect_refused({"user", "show", "--profile="}, "CLI_ARGUMENT_INVALID",
                 empty_message + "；全局选项请写作 --profile <名称>");
  expect_refused({"user", "show", "--yes="}, "CLI_ARGUMENT_INVALID",
                 empty_message + "；全局选项请写作 --yes，为 false 时不写");
  // The value holds an escape character (0x1b), which starts terminal control sequences. Repeated
  // in the message it would act on the terminal instead of being read.
  expect_refused({"workspace", "list", "--tenant=a\x1b[2J"}, "CLI_ARGUMENT_INVALID",
                 empty_message + "；全局选项请写作 --tenant <ID>");
  // A space is no control character, so the code is CLI_OPTION_INVALID. The value is still not
  // repeated: a b typed after --workspace would be two words.
  expect_refused({"workspace", "list", "--workspace=a b"}, "CLI_OPTION_INVALID",
                 "workspace list 不支持 --workspace=<ID> 的写法；全局选项请写作 --workspace <ID>");
  expect_refused({"agent", "run", "task", "--tenant=t1"}, "CLI_OPTION_INVALID",
                 "agent run 不支持 --tenant=t1 的写法；全局选项请写作 --tenant t1");
  expect_refused({"--workspace=w", "--output", "json", "user"}, "CLI_COMMAND_UNKNOWN",
                 "命令族不存在；全局选项请写作 --workspace w");
  // A help word first stands where the family would; the form after it is before any family.
  expect_refused({"-h", "--profile=p"}, "CLI_COMMAND_UNKNOWN",
                 "命令族不存在；全局选项请写作 --profile p");
  expect_refused({"--help", "--tenant=t1", "user", "show"}, "CLI_COMMAND_UNKNOWN",
                 "命令族不存在；全局选项请写作 --tenant t1");
  // No word here has the equals form, so the message carries no hint.
  expect_refused({"--help", "nope"}, "CLI_COMMAND_UNKNOWN", "命令族不存在");

  // The forms that are the global options' own stay taken.
  const auto taken = parse(Args{"--output=json", "comment", "delete", "C", "--version", "1", "-y",
                                "--non-interactive", "--tenant", "t"},
                           table);
  // --output=json is taken although the other equals forms are refused, and globals count alike
  // before the family and after the arguments.
  ASSERT_TRUE(taken.has_value()) << taken.error().display();
  EXPECT_TRUE(taken->global.json);
  EXPECT_TRUE(taken->global.yes);
  EXPECT_TRUE(taken->global.non_interactive);
  EXPECT_EQ(taken->global.tenant, "t");
}

// The result is an upper limit: one for each placeholder, in brackets or not. Three dots lift the
// limit, shown as nullopt. That is not the same as 0, which refuses even the first argument, as in
// workspace list extra.
TEST(Grammar, ArgumentCountsOfTheRowsText) {
  EXPECT_EQ(most_arguments(""), 0U);
  EXPECT_EQ(most_arguments("[<user>]"), 1U);
  EXPECT_EQ(most_arguments("<workspace> <agent> <file>"), 3U);
  EXPECT_EQ(most_arguments("<task>..."), std::nullopt);
  EXPECT_EQ(most_arguments("[list|test|check|help] [<argument>...]"), std::nullopt);
}

}  // namespace
}  // namespace dravon::cli
