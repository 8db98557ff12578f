/*
 * Follows a development input from JSON to an execution context that may carry a database
 * configuration. Parsing yields a typed value or a refusal, digest hashes a length-prefixed text
 * of its members, and context binds it to a work item, an attempt and a fencing token as JSON
 * text. attach_host_database_configuration then takes that text and adds the database of the one
 * grant whose binding matches. The fixture for that last step starts from a context built by the
 * earlier ones, so a change to the context format reaches the grant tests too. Refusals are
 * compared by their exact message.
 */
#include "lease/development_input.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/digest.hpp"
#include "base/proof_headers.hpp"
#include "base/proof_text.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::development_input {
namespace {

namespace fs = std::filesystem;
using json::Json;

const std::string kSha(64, 'a');
const std::string kCommit(40, 'b');
const std::string kFileId = "0190f3a4-7b2c-7def-8a01-23456789abce";
const std::string kWorkItem = "0190f3a4-7b2c-7def-8a01-000000000002";
const std::string kAttempt = "0190f3a4-7b2c-7def-8a01-000000000003";
const std::string kAuthorization(64, 'c');

// The baseline that the parse cases copy and then spoil in one place, so it has to stay valid in
// every member; otherwise a case could be refused for a reason other than the one it names.
Json input_json() {
  return Json{{"repositoryRef", "repo"},
              {"baseCommit", kCommit},
              {"inputFileId", kFileId},
              {"sha256", kSha},
              {"length", 1234}};
}

// Unwraps two layers: the outer one would hold a refusal, the inner optional is empty for a null
// input. Either call to value() throws if the baseline stops being accepted.
DevelopmentInput input() { return DevelopmentInput::parse(input_json()).value().value(); }

TEST(DevelopmentInputParse, AcceptsTheFrozenInput) {
  // JSON null means that there is no input. It is a success holding an empty optional, not a
  // refusal.
  EXPECT_EQ(DevelopmentInput::parse(Json(nullptr)).value(), std::nullopt);
  const DevelopmentInput parsed = input();
  EXPECT_EQ(parsed, (DevelopmentInput{"repo", kCommit, kFileId, kSha, 1234}));
  // The outer limits of what is accepted: a commit of 64 hex digits as well as 40, a length of
  // 2^53 - 1, and a file id whose version and variant digits are both 0, so the id is judged by
  // its shape and not by those digits.
  Json edges = input_json();
  edges["baseCommit"] = std::string(64, '0');
  edges["length"] = 9007199254740991ULL;
  edges["inputFileId"] = "ffffffff-ffff-0fff-0fff-ffffffffffff";
  EXPECT_TRUE(DevelopmentInput::parse(edges).has_value());
}

// The messages fall into groups: not an object, wrong member set, a text member of another type, a
// bad length, and bad content. A missing length is reported as a wrong member set and not as a bad
// length, which needs the member check to come before the length check.
TEST(DevelopmentInputParse, RefusalsInOrder) {
  struct Case {
    const char* name;
    Json value;
    const char* message;
  };
  // Starts from a fresh valid input on each call, so changes do not add up from case to case.
  auto with = [](const char* key, Json value) {
    Json j = input_json();
    j[key] = std::move(value);
    return j;
  };
  auto without = [](const char* key) {
    Json j = input_json();
    j.erase(key);
    return j;
  };
  // All five frozen members are present here, so the extra one alone causes the refusal.
  Json sixth = input_json();
  sixth["extra"] = 1;
  // Some values sit close to valid ones on purpose. The renamed member keeps the count at five, so
  // counting members is not enough. The length 9007199254740992 is 2^53, one above the limit, and
  // 5.0 is whole but not an integer in JSON. The file id without hyphens still has 36 characters,
  // 32 digits and four zeros, so a length check alone would accept it.
  const Case cases[] = {
      {"array", Json::array(), "开发输入不是对象"},
      {"string", "x", "开发输入不是对象"},
      {"empty", Json::object(), "开发输入包含未知字段或缺少冻结字段"},
      {"sixth member", sixth, "开发输入包含未知字段或缺少冻结字段"},
      {"length missing", without("length"), "开发输入包含未知字段或缺少冻结字段"},
      {"renamed member",
       Json{{"repositoryRef", "r"},
            {"baseCommit", kCommit},
            {"inputFileID", kFileId},
            {"sha256", kSha},
            {"length", 1}},
       "开发输入包含未知字段或缺少冻结字段"},
      {"commit number", with("baseCommit", 5), "开发输入缺少 baseCommit"},
      {"ref null", with("repositoryRef", nullptr), "开发输入缺少 repositoryRef"},
      {"sha number", with("sha256", 1), "开发输入缺少 sha256"},
      {"length zero", with("length", 0), "开发输入长度无效"},
      {"length too big", with("length", 9007199254740992ULL), "开发输入长度无效"},
      {"length negative", with("length", -1), "开发输入长度无效"},
      {"length float", with("length", 5.0), "开发输入长度无效"},
      {"length string", with("length", "5"), "开发输入长度无效"},
      {"commit 39", with("baseCommit", std::string(39, 'b')), "开发输入清单无效"},
      {"commit 41", with("baseCommit", std::string(41, 'b')), "开发输入清单无效"},
      {"commit upper", with("baseCommit", std::string(40, 'B')), "开发输入清单无效"},
      {"ref blank", with("repositoryRef", "   "), "开发输入清单无效"},
      {"ref line feed", with("repositoryRef", "a\nb"), "开发输入清单无效"},
      {"ref C1 control", with("repositoryRef", "a\u0085b"), "开发输入清单无效"},
      {"sha upper", with("sha256", std::string(64, 'A')), "开发输入清单无效"},
      {"file id upper", with("inputFileId", "0190F3A4-7B2C-7DEF-8A01-23456789ABCE"),
       "开发输入清单无效"},
      {"file id no hyphens", with("inputFileId", "0190f3a47b2c7def8a0123456789abce0000"),
       "开发输入清单无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = DevelopmentInput::parse(c.value);
    // Has to end the test on failure, because reading error() of a result that holds a value is
    // undefined.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
  }
}

TEST(DevelopmentInputDigest, IsTheCanonicalTextOfTheMembers) {
  const DevelopmentInput in = input();
  // Each member is written as name, byte count, colon, value and line feed, so "repo" becomes
  // 4:repo and the number 1234 becomes 4:1234. The counts keep the boundaries between values
  // unambiguous. Changing the order, the header or a separator changes the digest of every input.
  const std::string expected_text = std::string(proof_headers::kDevelopmentInputDigest) +
                                    "repositoryRef=4:repo\nbaseCommit=40:" + kCommit +
                                    "\ninputFileId=36:" + kFileId + "\nsha256=64:" + kSha +
                                    "\nlength=4:1234\n";
  EXPECT_EQ(in.digest(), digest::sha256_hex(expected_text));
}

TEST(DevelopmentContext, BindsTheInputToTheAttempt) {
  const DevelopmentInput in = input();
  auto context = in.context(kWorkItem, kAttempt, 9, kAuthorization, std::nullopt);
  ASSERT_TRUE(context.has_value()) << context.error();
  // Compared as exact text, which pins the sorted keys, the lack of spaces and the explicit null
  // for an attempt without a source. The repository reference appears in both the binding and the
  // input.
  EXPECT_EQ(*context,
            R"({"binding":{"attemptId":")" + kAttempt + R"(","authorizationDigest":")" +
                kAuthorization + R"(","fencingToken":9,"repositoryRef":"repo","workItemId":")" +
                kWorkItem + R"("},"input":{"baseCommit":")" + kCommit + R"(","inputFileId":")" +
                kFileId + R"(","length":1234,"repositoryRef":"repo","sha256":")" + kSha +
                R"("},"sourceFencingToken":null})");
  // A resumed attempt names the fencing token it continues from. 8 is accepted because it is above
  // zero and below the current token 9.
  auto resumed = in.context(kWorkItem, kAttempt, 9, kAuthorization, 8);
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(Json::parse(*resumed)["sourceFencingToken"], 8);

  struct Case {
    const char* name;
    std::string work_item;
    std::uint64_t fencing;
    std::string authorization;
    std::optional<std::uint64_t> source;
    const char* message;
  };
  // The fencing token has to lie between 1 and 2^53 - 1. A source has to be strictly older, so 9
  // against 9 is refused, and it has a message of its own, apart from the one for a bad binding.
  const Case cases[] = {
      {"empty work item", "", 9, kAuthorization, std::nullopt, "开发执行绑定无效"},
      {"short digest", kWorkItem, 9, std::string(63, 'c'), std::nullopt, "开发执行绑定无效"},
      {"fencing zero", kWorkItem, 0, kAuthorization, std::nullopt, "开发执行绑定无效"},
      {"fencing above 2^53", kWorkItem, 9007199254740992ULL, kAuthorization, std::nullopt,
       "开发执行绑定无效"},
      {"source equal", kWorkItem, 9, kAuthorization, 9, "开发恢复来源代次无效"},
      {"source zero", kWorkItem, 9, kAuthorization, 0, "开发恢复来源代次无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = in.context(c.work_item, kAttempt, c.fencing, c.authorization, c.source);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
  }
}

// Provides a scratch tree with host/ for configurations and workspaces/ as the isolation root,
// plus a valid context for the attempt with token 9. A configuration has to lie outside
// workspaces/ to be accepted.
class HostDatabaseTest : public test::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "host");
    fs::create_directories(root_ / "workspaces");
    context_ = input().context(kWorkItem, kAttempt, 9, kAuthorization, std::nullopt).value();
  }
  // The default path is the same on each call, so a later call replaces the earlier configuration.
  // The temporary stream closes at the end of its statement, so the bytes are in the file before
  // the path is returned.
  fs::path write_config(const std::string& text, const fs::path& relative = "host/db.json") {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
  }
  std::expected<std::string, Message> attach(const std::optional<fs::path>& path) {
    return attach_host_database_configuration(context_, path, root_ / "workspaces");
  }
  // Pastes both arguments in as raw JSON without quoting, which lets a case pass an array or a
  // binding of the wrong type.
  static std::string grant(const std::string& binding, const std::string& database) {
    return R"({"binding":)" + binding + R"(,"database":)" + database + "}";
  }
  // Read back out of the context instead of being spelled out, so it stays equal to what the grant
  // is matched against.
  std::string matching_binding() const { return Json::parse(context_)["binding"].dump(); }

  std::string context_;
};

TEST_F(HostDatabaseTest, AttachesTheOneMatchingGrant) {
  EXPECT_EQ(attach(std::nullopt).value(), context_);
  const std::string other_binding = R"({"repositoryRef":"other"})";
  // The unknown top-level member is tolerated, and the first grant, for another repository, has to
  // be passed over. Its host "no" would show up in the result if the first grant were simply
  // taken.
  const fs::path path = write_config(
      R"({"schemaVersion":1,"extra":true,"grants":[)" + grant(other_binding, R"({"host":"no"})") +
      "," + grant(matching_binding(), R"({"host":"db.local","port":5432})") + "]}");
  auto attached = attach(path);
  ASSERT_TRUE(attached.has_value()) << attached.error();
  Json expected = Json::parse(context_);
  expected["database"] = {{"host", "db.local"}, {"port", 5432}};
  EXPECT_EQ(*attached, expected.dump());

  // No match leaves the context as it was.
  write_config(R"({"schemaVersion":1,"grants":[)" + grant(other_binding, "{}") + "]}");
  EXPECT_EQ(attach(path).value(), context_);
}

TEST_F(HostDatabaseTest, Refusals) {
  // These two bindings differ from the matching one in the JSON type of the token alone: "9" and
  // 9.0 in place of 9.
  Json string_fence = Json::parse(matching_binding());
  string_fence["fencingToken"] = "9";
  Json float_fence = Json::parse(matching_binding());
  float_fence["fencingToken"] = 9.0;
  struct Case {
    const char* name;
    std::optional<std::string> config;  // file content at host/db.json
    std::optional<fs::path> path;       // explicit path instead
    const char* message;                // nullptr: the context comes back unchanged
  };
  // A grant that does not match is no error and leaves the context alone, but a matching grant
  // with an unusable database is refused. Two matches are refused even when their databases are
  // identical.
  const Case cases[] = {
      {"relative", std::nullopt, fs::path("db.json"), "开发数据库宿主配置必须使用绝对路径"},
      {"empty", std::nullopt, fs::path(""), "开发数据库宿主配置必须使用绝对路径"},
      {"missing", std::nullopt, root_ / "nope.json", "开发数据库宿主配置不可读"},
      {"directory", std::nullopt, root_ / "host", "开发数据库配置必须为仓库外普通文件"},
      {"not json", "{", std::nullopt, "开发数据库宿主配置格式无效"},
      {"schema string", R"({"schemaVersion":"1","grants":[]})", std::nullopt,
       "开发数据库配置版本不支持"},
      {"schema float", R"({"schemaVersion":1.0,"grants":[]})", std::nullopt,
       "开发数据库配置版本不支持"},
      {"no grants", R"({"schemaVersion":1})", std::nullopt, "开发数据库配置缺少显式授权"},
      {"two matches",
       R"({"schemaVersion":1,"grants":[)" + grant(matching_binding(), "{}") + "," +
           grant(matching_binding(), "{}") + "]}",
       std::nullopt, "开发数据库宿主授权重复"},
      {"database not object",
       R"({"schemaVersion":1,"grants":[)" + grant(matching_binding(), "[]") + "]}", std::nullopt,
       "开发数据库授权缺少连接配置"},
      {"string fencing token never matches",
       R"({"schemaVersion":1,"grants":[)" + grant(string_fence.dump(), "{}") + "]}", std::nullopt,
       nullptr},
      {"float fencing token never matches",
       R"({"schemaVersion":1,"grants":[)" + grant(float_fence.dump(), "{}") + "]}", std::nullopt,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case has to set either config or path; with neither, dereferencing the empty path would be
    // undefined.
    const fs::path path = c.config ? write_config(*c.config) : *c.path;
    auto result = attach(path);
    if (c.message == nullptr) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, context_);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.message);
    }
  }
}

TEST_F(HostDatabaseTest, RefusesLinksRepositoriesAndTheWorkspaceRoot) {
  // Valid, with no grants: from an allowed place it would leave the context unchanged, so the
  // refusals below come from the location or from the other arguments.
  const std::string content = R"({"schemaVersion":1,"grants":[]})";
  const fs::path real = write_config(content);
  fs::create_symlink(real, root_ / "host" / "link.json");
  EXPECT_EQ(attach(root_ / "host" / "link.json").error(), "开发数据库配置必须为仓库外普通文件");

  const fs::path in_root = write_config(content, "workspaces/a/db.json");
  EXPECT_EQ(attach(in_root).error(), "开发数据库配置不得位于源码仓库或执行工作区");

  // The .git entry is a plain file, as in a linked worktree, and sits two folders above the one
  // holding the configuration, so the search has to climb and accept either kind. It is written
  // second because write_config creates the repo folder.
  const fs::path in_repo = write_config(content, "repo/deep/er/db.json");
  std::ofstream(root_ / "repo" / ".git") << "gitdir: elsewhere\n";
  EXPECT_EQ(attach(in_repo).error(), "开发数据库配置不得位于源码仓库或执行工作区");

  EXPECT_EQ(attach_host_database_configuration(context_, real, root_ / "absent").error(),
            "执行隔离根不存在");
  EXPECT_EQ(attach_host_database_configuration("not json", real, root_ / "workspaces").error(),
            "开发执行上下文无效");
}

}  // namespace
}  // namespace dravon::development_input
