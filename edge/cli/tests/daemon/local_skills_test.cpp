/*
 * Builds skill directories under a temporary home and checks how they are found, counted, bundled
 * and reported. A family name selects two roots, the agent's own and a shared one; listing walks
 * both and merges them by key, while importing resolves one key and encodes its files. Both end in
 * local_skill_result, which turns success or failure into the JSON that is sent back. The tests
 * without a fixture cover the text rules underneath: front matter, media types, relative paths and
 * ignored names. The expected lists are exact, so they fix the order of the entries as well as
 * their content.
 */
#include "daemon/local_skills.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "daemon_fixture.hpp"
#include "testing/expected_matchers.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;
using ::dravon::testing::HasError;
using ::dravon::testing::HasValue;
using dravon_contracts_client::RuntimeLocalSkillResult;
using dravon_contracts_client::RuntimeLocalSkillWorkItem;
using ::testing::ElementsAre;

// The largest size accepted for one file and for SKILL.md; one byte more is refused. Eight files
// of this size fill a bundle.
constexpr std::size_t kMiB = 1'048'576;

std::string skill_md(std::string_view name, std::string_view description) {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) +
         "\n---\nBody\n";
}

// Gives each test the two skill roots inside the home of the base fixture, with helpers to fill
// them. The roots are only paths here: a directory comes into being when a test writes into it.
class LocalSkillsTest : public test::DaemonDirTest {
 protected:
  void SetUp() override {
    // Comes first because the paths below are built from home_. CODEX_HOME is then cleared, since
    // a value inherited from the shell would move the CODEX root away from ~/.codex/skills.
    DaemonDirTest::SetUp();
    ::unsetenv("CODEX_HOME");
    claude_ = home_ / ".claude" / "skills";
    universal_ = home_ / ".agents" / "skills";
  }

  // A skill directory holding its SKILL.md.
  fs::path skill(const fs::path& root, const std::string& key, std::string_view text = "") {
    const fs::path dir = root / key;
    // An empty text stands for the default front matter, so this helper cannot make an empty
    // SKILL.md. The name is the last part of the key: "team/lint" gets the name "lint".
    write(dir / "SKILL.md", text.empty() ? skill_md(dir.filename().string(), "d") : text);
    return dir;
  }

  // Returns void because ASSERT_EQ may only be used in such a function. A FIFO without a writer
  // blocks a plain open for reading, so code that opened one carelessly would hang the test.
  static void fifo(const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  }

  // Writes each skill as "key@root" and keeps the order of the listing, so one comparison covers
  // the order and which of two copies won. It uses EXPECT and an `if`, as ASSERT cannot be used in
  // a function that returns a value.
  std::vector<std::string> listed_keys(std::string_view family) {
    std::vector<std::string> keys;
    const auto skills = list_local_skills(family);
    EXPECT_THAT(skills, HasValue());
    if (skills) {
      for (const auto& s : *skills) keys.push_back(s.key + "@" + s.root);
    }
    return keys;
  }

  // The agent's own root for CLAUDE_CODE and for CODEBUDDY alike.
  fs::path claude_;
  fs::path universal_;
};

TEST_F(LocalSkillsTest, RootsPerFamily) {
  struct Case {
    const char* family;
    // Without a value the variable is removed for the case, not left as it was.
    std::optional<std::string> codex_home;
    // Holds the provider name and the path of the first root, or the error text when the family
    // has no roots.
    std::expected<std::pair<std::string, fs::path>, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"CLAUDE_CODE", std::nullopt, std::pair{std::string("claude"), home_ / ".claude/skills"}},
      {"CODEBUDDY", std::nullopt, std::pair{std::string("codebuddy"), home_ / ".claude/skills"}},
      {"CODEX", std::nullopt, std::pair{std::string("codex"), home_ / ".codex/skills"}},
      {"CODEX", "/opt/codex", std::pair{std::string("codex"), fs::path("/opt/codex/skills")}},
      {"OPENCODE", std::nullopt,
       std::pair{std::string("opencode"), home_ / ".config/opencode/skills"}},
      {"ANTIGRAVITY", std::nullopt,
       std::pair{std::string("antigravity"), home_ / ".gemini/antigravity-cli/skills"}},
      {"DV_AGENT", std::nullopt, std::unexpected(std::string(skill_text::kNoRoots))},
      {"claude_code", std::nullopt, std::unexpected(std::string(skill_text::kNoRoots))},
  };
  // CODEX_HOME is set or removed for every case, so that "/opt/codex" does not carry over into the
  // ones after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    if (c.codex_home) {
      ::setenv("CODEX_HOME", c.codex_home->c_str(), 1);
    } else {
      ::unsetenv("CODEX_HOME");
    }
    const auto roots = local_skill_roots(c.family);
    if (!c.expected) {
      EXPECT_THAT(roots, HasError(c.expected.error()));
      continue;
    }
    ASSERT_THAT(roots, HasValue());
    EXPECT_EQ(roots->provider, c.expected->first);
    // The order is part of the result: the agent's own root comes before the shared one, and in a
    // listing its copy hides the shared copy of the same key.
    ASSERT_EQ(roots->roots.size(), 2U);
    EXPECT_EQ(roots->roots[0].path, c.expected->second);
    EXPECT_EQ(roots->roots[0].label, "provider");
    EXPECT_EQ(roots->roots[1].path, universal_);
    EXPECT_EQ(roots->roots[1].label, "universal");
  }
}

TEST_F(LocalSkillsTest, HomeDirectory) {
  ::unsetenv("HOME");
  // The home is checked before the family: DV_AGENT has no roots, yet the error here is about the
  // missing home.
  EXPECT_THAT(local_skill_roots("DV_AGENT"), HasError(std::string(skill_text::kNoHome)));
  ::setenv("USERPROFILE", home_.c_str(), 1);
  // With HOME gone, USERPROFILE supplies the home directory.
  const auto roots = local_skill_roots("PI");
  ASSERT_THAT(roots, HasValue());
  EXPECT_EQ(roots->roots[0].path, home_ / ".pi/agent/skills");
}

TEST_F(LocalSkillsTest, ListingBothRoots) {
  // Covers the clean-up of values: quotes of either kind and the space after them go, and the
  // indented "name:" line does not replace the first one.
  const fs::path review = skill(claude_, "review",
                                "---\nname: 'Code Review' \ndescription: \"Checks diffs\"\n"
                                "  name: indented\n---\n");
  write(review / "scripts" / "run.sh", "echo hi\n");
  write(review / "LICENSE.TXT", "licence");
  write(review / ".git" / "config", "x");
  // Left out of the count although it lies in a subdirectory and differs in case. With LICENSE.TXT
  // and .git left out too, scripts/run.sh alone makes the fileCount of 1 checked below.
  write(review / "sub" / "Skill.MD", "counted as SKILL.md");
  skill(universal_, "review");  // hidden by the agent's own copy
  skill(universal_, "shared", "no front matter");
  skill(claude_, "team/lint");
  // Five levels below the root is the deepest place where a skill is found; the next one lies six
  // levels down and is missing from the list.
  skill(claude_, "d1/d2/d3/d4/five");
  skill(claude_, "e1/e2/e3/e4/e5/six");
  skill(claude_, ".hidden");
  // The agent's copy is too large: it hides the shared copy and is left out itself.
  skill(claude_, "big", std::string(kMiB + 1, 'x'));
  skill(universal_, "big");
  // 129 files: left out.
  const fs::path crowded = skill(claude_, "crowded");
  // Counting leaves SKILL.md out, so 129 further files are needed to pass the limit of 128. One
  // skill that cannot be counted is dropped without failing the listing.
  for (int i = 0; i < 129; ++i) write(crowded / ("f" + std::to_string(i)), "x");
  // Neither a link nor a FIFO named SKILL.md makes a skill, and links are not followed.
  fs::create_directories(claude_ / "linked-md");
  fs::create_symlink(review / "SKILL.md", claude_ / "linked-md" / "SKILL.md");
  fifo(claude_ / "fifo-md" / "SKILL.md");
  fs::create_directory_symlink(review, claude_ / "linked-dir");
  // Points back at its own root, so a walk that followed links would meet the same skills again
  // under longer keys.
  fs::create_directory_symlink(claude_, claude_ / "loop");

  // The two roots are merged and sorted by key: "shared" from the universal root stands between
  // "review" and "team/lint" from the provider root.
  EXPECT_THAT(listed_keys("CLAUDE_CODE"),
              ElementsAre("d1/d2/d3/d4/five@provider", "review@provider", "shared@universal",
                          "team/lint@provider"));

  // CODEBUDDY reads the same directories as CLAUDE_CODE, so the same four skills come back and
  // only the provider name differs.
  const auto skills = list_local_skills("CODEBUDDY");
  ASSERT_THAT(skills, HasValue());
  ASSERT_EQ(skills->size(), 4U);
  // Index 1, as "d1/d2/d3/d4/five" sorts before "review".
  const auto& first = (*skills)[1];
  EXPECT_EQ(first.key, "review");
  EXPECT_EQ(first.name, "Code Review");
  EXPECT_EQ(first.description, "Checks diffs");
  EXPECT_EQ(first.sourcePath, "~/.claude/skills/review");
  EXPECT_EQ(first.provider, "codebuddy");
  EXPECT_EQ(first.fileCount, 1);  // scripts/run.sh
  const auto& shared = (*skills)[2];
  // Without front matter the name falls back to that of the directory and the description stays
  // empty.
  EXPECT_EQ(shared.name, "shared");
  EXPECT_EQ(shared.description, "");
  EXPECT_EQ(shared.sourcePath, "~/.agents/skills/shared");
}

TEST_F(LocalSkillsTest, ListingStopsEnteringDirectoriesAt512) {
  // Makes 900 skills in three groups of 300. One group gives 300 and two give 600, so 512 falls
  // inside the second; the third adds nothing, and reaching the limit is not an error.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 300; ++j) {
      skill(claude_, "g" + std::to_string(i) + "/s" + std::to_string(j));
    }
  }
  const auto skills = list_local_skills("CLAUDE_CODE");
  ASSERT_THAT(skills, HasValue());
  // The directory being read when the limit is reached is finished: 600.
  EXPECT_EQ(skills->size(), 600U);
}

// Runs the same directories through both modes of collect_skill_files. Both allow 128 files, but a
// bundle includes SKILL.md: 128 files beside it pass when counted and fail as a bundle, where they
// make 129.
TEST_F(LocalSkillsTest, FileLimits) {
  using Files = std::vector<std::pair<std::string, std::size_t>>;  // path, size
  struct Case {
    const char* name;
    Files files;
    // Counting leaves SKILL.md out; a bundle carries it (4 bytes here) like any other file.
    std::optional<std::string> counting_error;
    std::optional<std::string> bundle_error;
  };
  Files many;
  for (int i = 0; i < 127; ++i) many.emplace_back("f" + std::to_string(i), 1);
  Files one_more = many;
  one_more.emplace_back("g", 1);
  Files two_more = one_more;
  two_more.emplace_back("h", 1);
  Files heavy;
  for (int i = 0; i < 8; ++i) heavy.emplace_back("h" + std::to_string(i), kMiB);
  Files heavy_but_skill_md = heavy;
  // Leaves room for the 4 bytes of SKILL.md: 8,388,604 + 4 = 8,388,608 bytes, exactly 8 MiB.
  // Without this the bundle would be 4 bytes too heavy. Counting has no such total limit, as the
  // heavy case shows.
  heavy_but_skill_md.back().second -= 4;
  const std::string too_many(skill_text::kTooManyFiles);
  const std::string too_heavy(skill_text::kBundleTooLarge);
  const std::vector<Case> cases = {
      {"127 files and SKILL.md", many, std::nullopt, std::nullopt},
      {"128 files and SKILL.md", one_more, std::nullopt, too_many},
      {"129 files and SKILL.md", two_more, too_many, too_many},
      {"a file of 1 MiB", {{"a", kMiB}}, std::nullopt, std::nullopt},
      {"a file of 1 MiB and a byte",
       {{"a", kMiB + 1}},
       std::string(skill_text::kFileTooLarge),
       std::string(skill_text::kFileTooLarge)},
      {"8 MiB with SKILL.md", heavy_but_skill_md, std::nullopt, std::nullopt},
      {"8 MiB besides SKILL.md", heavy, std::nullopt, too_heavy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a directory of its own, so files of an earlier case cannot add to its count.
    const fs::path dir = root_ / "limits" / c.name;
    write(dir / "SKILL.md", "---\n");
    for (const auto& [path, size] : c.files) write(dir / path, std::string(size, 'z'));
    for (const bool with_contents : {false, true}) {
      SCOPED_TRACE(with_contents ? "bundle" : "counting");
      const auto files = collect_skill_files(dir, with_contents);
      // Picks the error expected for this mode; an empty optional is false and leads to the branch
      // that expects files.
      if (const auto& error = with_contents ? c.bundle_error : c.counting_error) {
        EXPECT_THAT(files, HasError(*error));
      } else {
        ASSERT_THAT(files, HasValue());
        EXPECT_EQ(files->size(), c.files.size() + (with_contents ? 1 : 0));
      }
    }
  }
}

TEST_F(LocalSkillsTest, ReadLimited) {
  const fs::path dir = root_ / "read";
  write(dir / "exact.md", std::string(kMiB, 'x'));
  write(dir / "over.md", std::string(kMiB + 1, 'x'));
  // The target is within the limit, so the error for the link shows that the link itself is
  // examined and not the file behind it.
  fs::create_symlink(dir / "exact.md", dir / "link.md");
  fifo(dir / "fifo.md");
  struct Case {
    const char* name;
    std::optional<std::string> error;
  };
  // A missing file gives the same error as a link or a FIFO, so a caller cannot tell these apart
  // by the text.
  for (const Case& c :
       {Case{"exact.md", std::nullopt}, Case{"over.md", std::string(skill_text::kSkillMdTooLarge)},
        Case{"link.md", std::string(skill_text::kSkillMdNotRegular)},
        Case{"fifo.md", std::string(skill_text::kSkillMdNotRegular)},
        Case{"missing.md", std::string(skill_text::kSkillMdNotRegular)}}) {
    SCOPED_TRACE(c.name);
    const auto text = read_limited(dir / c.name);
    if (c.error) {
      EXPECT_THAT(text, HasError(*c.error));
    } else {
      ASSERT_THAT(text, HasValue());
      EXPECT_EQ(text->size(), kMiB);
    }
  }
}

// Fills one skill with entries that must not be collected, beside one plain file. The last links
// lead out of the skill or back into it, so following them would show up as extra paths.
TEST_F(LocalSkillsTest, SkippedEntries) {
  const fs::path dir = skill(root_ / "skills", "odd");
  write(dir / "a.md", "a");
  write(dir / "License", "l");
  write(dir / "LICENSE.md", "l");
  write(dir / ".env", "secret");
  write(dir / ".cache" / "x", "x");
  // The two modes differ here: a nested SKILL.md in any case is left out of the count but belongs
  // to the bundle.
  write(dir / "deep" / "SKILL.MD", "nested");
  fifo(dir / "pipe");
  fs::create_symlink("/etc/passwd", dir / "passwd");
  fs::create_directory_symlink("/etc", dir / "etc");
  fs::create_directory_symlink(dir, dir / "loop");
  {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed so that the copied path is followed by a NUL; the check below keeps the path shorter
    // than sun_path, which leaves room for it.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir / "sock").string();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    // Binding creates the socket file, and it stays in the directory after the descriptor is
    // closed.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(s);
  }
  const auto counted = collect_skill_files(dir, false);
  ASSERT_THAT(counted, HasValue());
  std::vector<std::string> paths;
  // The content is joined to the path to show that counting returns it empty: "a.md:" and not
  // "a.md:" with text after it.
  for (const auto& f : *counted) paths.push_back(f.path + ":" + f.content);
  EXPECT_THAT(paths, ElementsAre("a.md:"));
  const auto bundled = collect_skill_files(dir, true);
  ASSERT_THAT(bundled, HasValue());
  paths.clear();
  for (const auto& f : *bundled) paths.push_back(f.path);
  // Paths are in byte order, where upper case comes first: "SKILL.md" stands before "a.md".
  EXPECT_THAT(paths, ElementsAre("SKILL.md", "a.md", "deep/SKILL.MD"));
}

TEST_F(LocalSkillsTest, ImportBundleGolden) {
  const fs::path review =
      skill(claude_, "team/review", "---\nname: Review\ndescription: Checks\n---\n");
  write(review / "scripts" / "check.sh", "#!/bin/sh\necho ok\n");
  write(review / "LICENSE.txt", "licence");
  // The length is given because a C string would end at the leading NUL. The two bytes 00 FF
  // become "AP8=" in base64, so content that is not text survives the bundle.
  write(review / "notes", std::string("\x00\xff", 2));
  // The key is written with a backslash, which is read as a separator: "team\\review" finds
  // team/review, and the sourcePath uses the slash.
  RuntimeLocalSkillResult result =
      local_skill_result(RuntimeLocalSkillWorkItem{"id", "IMPORT", "CLAUDE_CODE", "team\\review"});
  EXPECT_EQ(
      result.to_json(),
      R"({"skills":[],"models":[],"bundle":{"name":"Review","description":"Checks",)"
      R"("sourcePath":"~/.claude/skills/team/review","provider":"claude","files":[)"
      R"({"path":"SKILL.md","content":"LS0tCm5hbWU6IFJldmlldwpkZXNjcmlwdGlvbjogQ2hlY2tzCi0tLQo=",)"
      R"("mediaType":"text/markdown"},)"
      R"({"path":"notes","content":"AP8=","mediaType":"application/octet-stream"},)"
      R"({"path":"scripts/check.sh","content":"IyEvYmluL3NoCmVjaG8gb2sK",)"
      R"("mediaType":"text/x-shellscript"}]}})");
}

TEST_F(LocalSkillsTest, ImportFailures) {
  skill(claude_, "review");
  skill(universal_, "shared", "");
  // A complete skill outside both roots, reached through a link within the root. The key "evil" is
  // well formed, so the refusal has to come from where the directory really lies.
  const fs::path outside = skill(root_ / "elsewhere", "evil");
  fs::create_directory_symlink(outside, claude_ / "evil");
  fs::create_directories(claude_ / "fifo");
  fifo(claude_ / "fifo" / "SKILL.md");
  struct Case {
    std::optional<std::string> key;
    const char* family;
    std::string expected;  // an error text, or "bundle:<name>"
  };
  // White space around a key is removed before it is checked: " review " is imported, while "  "
  // becomes empty and is invalid. The limit is 240 characters, so 241 fail. "shared" is found for
  // CODEX in the universal root, after the provider root has no such key.
  const std::vector<Case> cases = {
      {std::nullopt, "CLAUDE_CODE", std::string(skill_text::kMissingKey)},
      {"a/../review", "CLAUDE_CODE", std::string(skill_text::kInvalidKey)},
      {"a//review", "CLAUDE_CODE", std::string(skill_text::kInvalidKey)},
      {"/review", "CLAUDE_CODE", std::string(skill_text::kInvalidKey)},
      {"  ", "CLAUDE_CODE", std::string(skill_text::kInvalidKey)},
      {std::string(241, 'k'), "CLAUDE_CODE", std::string(skill_text::kInvalidKey)},
      {"missing", "CLAUDE_CODE", std::string(skill_text::kNotFound)},
      {"fifo", "CLAUDE_CODE", std::string(skill_text::kNotFound)},
      {"evil", "CLAUDE_CODE", std::string(skill_text::kOutsideRoot)},
      {"review", "DV_AGENT", std::string(skill_text::kNoRoots)},
      {" review ", "CLAUDE_CODE", "bundle:review"},
      {"shared", "CODEX", "bundle:shared"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.value_or("<none>"));
    const auto bundle = import_local_skill(c.family, c.key);
    if (c.expected.starts_with("bundle:")) {
      ASSERT_THAT(bundle, HasValue());
      EXPECT_EQ("bundle:" + bundle->name, c.expected);
    } else {
      EXPECT_THAT(bundle, HasError(c.expected));
    }
  }
}

// Failures do not escape local_skill_result: they become an ordinary result with empty lists and
// an errorMessage. Kinds match by exact case, so "list" is refused.
TEST_F(LocalSkillsTest, ResultsPerKind) {
  skill(claude_, "review");
  struct Case {
    const char* kind;
    const char* family;
    std::string expected;
  };
  for (const Case& c : {
           Case{"LIST", "CLAUDE_CODE",
                R"({"skills":[{"key":"review","name":"review","description":"d",)"
                R"("sourcePath":"~/.claude/skills/review","provider":"claude","root":"provider",)"
                R"("fileCount":0}],"models":[]})"},
           Case{"list", "CLAUDE_CODE",
                R"({"skills":[],"models":[],"errorMessage":"不支持的本地技能请求类型"})"},
           Case{"LIST", "DV_AGENT",
                R"({"skills":[],"models":[],"errorMessage":"这个运行时不支持本地技能扫描"})"},
           Case{"IMPORT", "CLAUDE_CODE",
                R"({"skills":[],"models":[],"errorMessage":"导入请求缺少技能键"})"},
       }) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.family);
    EXPECT_EQ(local_skill_result(RuntimeLocalSkillWorkItem{"id", c.kind, c.family, std::nullopt})
                  .to_json(),
              c.expected);
  }
  // An error text is cut to 2000 characters, so the last of the 2001 is dropped.
  EXPECT_EQ(local_skill_error(std::string(2001, 'e')).errorMessage, std::string(2000, 'e'));
  std::string accented;
  for (int i = 0; i < 2001; ++i) accented += "\u00e9";
  // The cut counts characters and not bytes: each one here takes two bytes in UTF-8, so 2000 of
  // them fill 4000 bytes and none is split.
  EXPECT_EQ(local_skill_error(accented).errorMessage, accented.substr(0, 4000));
}

TEST(SkillText, Frontmatter) {
  struct Case {
    const char* text;
    const char* name;
    const char* description;
  };
  // Both layers of quotes come off "'x'", while quotes inside a value stay. Of two names in the
  // block the last wins, and names after the closing line are ignored. A block that is never
  // closed still counts, "--- " with a trailing space closes one, and a first line of "----" opens
  // one.
  for (const Case& c : {
           Case{"---\nname: \"'x'\"\ndescription:  'a \"b\" c'  \n---\nname: later\n", "x",
                "a \"b\" c"},
           Case{"---\r\nname: first\r\nname: second\r\n", "second", ""},
           Case{"---\n  name: indented\nNAME: upper\nname\n--- \nname: after\n", "", ""},
           Case{"intro\n---\nname: x\n", "", ""},
           Case{"----\nname: x\n", "x", ""},
           Case{"---", "", ""},
           Case{"---\nname: \"\"\ndescription: ''", "", ""},
       }) {
    SCOPED_TRACE(c.text);
    const auto front = skill_frontmatter(c.text);
    EXPECT_EQ(front.name, c.name);
    EXPECT_EQ(front.description, c.description);
  }
}

TEST(SkillText, MediaTypes) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The type follows from the text after the last dot of the whole path, or from the whole path if
  // it has no dot. So "sh" is a shell script, while "lib.d/md" gives "d/md", which matches no
  // type. Case does not matter.
  for (const Case& c : {
           Case{"README.MD", "text/markdown"},
           Case{"a.markdown", "text/markdown"},
           Case{"a.txt", "text/plain"},
           Case{"a.json", "application/json"},
           Case{"a.YML", "application/yaml"},
           Case{"a.yaml", "application/yaml"},
           Case{"a.toml", "application/toml"},
           Case{"a.cjs", "text/javascript"},
           Case{"a.mjs", "text/javascript"},
           Case{"a.ts", "text/typescript"},
           Case{"a.py", "text/x-python"},
           Case{"sh", "text/x-shellscript"},
           Case{"a.sh", "text/x-shellscript"},
           Case{"a.", "application/octet-stream"},
           Case{"Makefile", "application/octet-stream"},
           Case{"v1.json/schema", "application/octet-stream"},
           Case{"lib.d/md", "application/octet-stream"},
           Case{"x.d/run.sh", "text/x-shellscript"},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(skill_media_type(c.path), c.type);
  }
}

TEST(SkillText, SafeRelativeAndIgnoredEntries) {
  // Dots are refused only when they make up a whole segment: "..a" and "a..b/c" pass, ".." and
  // "a/../b" do not.
  for (const char* ok : {"a", "a/b", "a..b/c", "..a"}) {
    EXPECT_TRUE(safe_relative(ok)) << ok;
  }
  for (const char* bad : {"", "/a", "a/", "a//b", "./a", "a/.", "a/../b", ".."}) {
    EXPECT_FALSE(safe_relative(bad)) << bad;
  }
  EXPECT_TRUE(safe_relative(std::string(240, 'a')));
  EXPECT_FALSE(safe_relative(std::string(241, 'a')));
  // An empty name and names with a leading dot are skipped, as is LICENSE in any case, bare or
  // ending in .md or .txt. Other endings such as .rst are kept.
  for (const char* skipped : {"", ".git", "LICENSE", "license.MD", "License.txt", ".DS_Store"}) {
    EXPECT_TRUE(ignored_skill_entry(skipped)) << skipped;
  }
  for (const char* kept : {"license.rst", "LICENSES", "a.md"}) {
    EXPECT_FALSE(ignored_skill_entry(kept)) << kept;
  }
}

TEST_F(LocalSkillsTest, HomeRelative) {
  EXPECT_EQ(home_relative(home_), "~/");
  EXPECT_EQ(home_relative(home_ / "a" / "b"), "~/a/b");
  // A sibling whose name merely begins like the home must stay absolute, so the match has to end
  // at a separator.
  EXPECT_EQ(home_relative(fs::path(home_.string() + "x") / "a"), home_.string() + "x/a");
  // Backslashes become slashes, and the byte FF, which is not valid UTF-8, is replaced by U+FFFD,
  // so the result can go into JSON.
  EXPECT_EQ(home_relative("/o\\p\xff"), "/o/p\xEF\xBF\xBD");
}

}  // namespace
}  // namespace dravon::self_host
