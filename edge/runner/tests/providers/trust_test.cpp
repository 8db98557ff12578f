#include "providers/trust.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/digest.hpp"
#include "base/private_dir.hpp"
#include "base/unique_fd.hpp"
#include "providers/printers.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::providers::adapter {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
const char* const kOwnerRule = "必须归当前用户所有且不可由组或其他用户写入";

void write_file(const fs::path& path, const std::string& bytes, mode_t mode = 0755) {
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

std::string digest_of(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto digest = stream_digest(fd.get());
  return digest ? *digest : digest.error().text();
}

// A trusted root (0755) holding bin/tool, as discovery would find it.
class TrustTest : public test::ScratchDirTest {
 protected:
  void SetUp() override {
    test::ScratchDirTest::SetUp();
    ::chmod(root_.c_str(), 0755);
    fs::create_directory(root_ / "bin");
    ::chmod((root_ / "bin").c_str(), 0755);
    tool_ = root_ / "bin" / "tool";
    write_file(tool_, "#!/bin/sh\necho 1.0\n");
    digest_ = digest_of(tool_);
  }
  std::expected<void, AdapterError> verify() const {
    return verify_executable_snapshot(tool_, root_, root_, digest_);
  }
  // Ownership by someone else only shows when the tests run as root (as CI does).
  static bool can_chown() { return ::geteuid() == 0; }

  fs::path tool_;
  std::string digest_;
};

TEST_F(TrustTest, OwnerAndModeRule) {
  EXPECT_TRUE(require_current_owner_and_safe_mode(tool_, "x"));
  ::chmod(tool_.c_str(), 0775);
  EXPECT_EQ(require_current_owner_and_safe_mode(tool_, "提供商可执行文件").error(),
            AdapterError::invalid_config(std::string("提供商可执行文件") + kOwnerRule));
  ::chmod(tool_.c_str(), 0757);
  EXPECT_FALSE(require_current_owner_and_safe_mode(tool_, "x"));
  // A link passes on its owner alone, whatever its mode bits say.
  fs::create_symlink(tool_, root_ / "link");
  EXPECT_TRUE(require_current_owner_and_safe_mode(root_ / "link", "x"));
  const auto missing = require_current_owner_and_safe_mode(root_ / "missing", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            AdapterError::execution("检查可执行路径权限失败：No such file or directory"));
  if (!can_chown()) GTEST_SKIP() << "needs root to hand files to another user";
  ::chmod(tool_.c_str(), 0755);
  ASSERT_EQ(::lchown(tool_.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(require_current_owner_and_safe_mode(tool_, "x").error(),
            AdapterError::invalid_config(std::string("x") + kOwnerRule));
  ASSERT_EQ(::lchown((root_ / "link").c_str(), kNobody, kNobody), 0);
  EXPECT_FALSE(require_current_owner_and_safe_mode(root_ / "link", "x"));
}

TEST_F(TrustTest, TrustedRoot) {
  EXPECT_EQ(trusted_executable_root(root_ / "bin" / ".." / "bin"), root_ / "bin");
  fs::create_directory_symlink(root_ / "bin", root_ / "binlink");
  EXPECT_EQ(trusted_executable_root(root_ / "binlink").error(),
            AdapterError::invalid_config("受信可执行目录必须是真实目录"));
  EXPECT_EQ(trusted_executable_root(tool_).error(),
            AdapterError::invalid_config("受信可执行目录必须是真实目录"));
  EXPECT_EQ(trusted_executable_root(root_ / "nope").error(),
            AdapterError::execution("读取受信可执行目录失败：No such file or directory"));
  ::chmod((root_ / "bin").c_str(), 0775);
  EXPECT_EQ(trusted_executable_root(root_ / "bin").error(),
            AdapterError::invalid_config(std::string("受信可执行目录") + kOwnerRule));
}

TEST_F(TrustTest, DirectoryChain) {
  EXPECT_TRUE(require_safe_directory_chain(root_, tool_));
  // Directly in the root: no directory to check, even with an unsafe root.
  write_file(root_ / "direct", "x");
  ::chmod(root_.c_str(), 0777);
  EXPECT_TRUE(require_safe_directory_chain(root_, root_ / "direct"));
  ::chmod(root_.c_str(), 0755);
  ::chmod((root_ / "bin").c_str(), 0775);
  EXPECT_EQ(require_safe_directory_chain(root_, tool_).error(),
            AdapterError::invalid_config(std::string("可执行目标目录链") + kOwnerRule));
  ::chmod((root_ / "bin").c_str(), 0755);
  EXPECT_EQ(require_safe_directory_chain(root_ / "bin", root_ / "direct").error(),
            AdapterError::invalid_config("可执行目标越出批准根"));
  EXPECT_EQ(require_safe_directory_chain(root_ / "bi", tool_).error(),
            AdapterError::invalid_config("可执行目标越出批准根"));
  fs::create_directory_symlink(root_ / "bin", root_ / "via");
  EXPECT_EQ(require_safe_directory_chain(root_, root_ / "via" / "tool").error(),
            AdapterError::invalid_config("可执行目标目录链不安全"));
  if (!can_chown()) GTEST_SKIP() << "needs root to hand files to another user";
  ASSERT_EQ(::chown((root_ / "bin").c_str(), kNobody, kNobody), 0);
  EXPECT_FALSE(require_safe_directory_chain(root_, tool_));
}

// What fails the owner rule is named once with its owner and mode, and the command that fixes all
// of it: a path the shell would split or run is one quoted word, and shown escaped on one line; a
// folder shared on purpose is named without a command that would close it or take it over.
TEST_F(TrustTest, TheFixNamesEachPathAtFaultAndTheCommand) {
  const std::string own = private_dir::account_label(::geteuid());
  const fs::path bin = root_ / "bin";
  const fs::path spaced = root_ / "my bin; touch PWNED";
  const fs::path broken = root_ / "line\nbreak";
  fs::create_directory(spaced);
  fs::create_directory(broken);
  ::chmod(spaced.c_str(), 0777);
  ::chmod(broken.c_str(), 0777);
  ::chmod(bin.c_str(), 0775);
  EXPECT_EQ(owner_rule_faults(std::vector<fs::path>{root_, tool_}), std::nullopt);
  const std::string shown_broken = root_.string() + "/line\\nbreak";
  EXPECT_EQ(
      owner_rule_faults(std::vector<fs::path>{bin, tool_, bin, spaced, broken}).value().text(),
      bin.string() + " 属于账户 " + own + "，权限 0775；" + spaced.string() + " 属于账户 " + own +
          "，权限 0777；" + shown_broken + " 属于账户 " + own + "，权限 0777；修复：chmod go-w " +
          bin.string() + " '" + spaced.string() + "' \"$(printf '" + root_.string() +
          "/line\\012break')\"");
  // A file whose name ends in a line feed has no word a pasted command keeps it in: it is named,
  // with how to find it, and no command is offered for it.
  const fs::path trailing = root_ / "tool\n";
  write_file(trailing, "");
  ::chmod(trailing.c_str(), 0777);
  struct stat info {};
  ASSERT_EQ(::lstat(trailing.c_str(), &info), 0);
  const std::string inode = std::to_string(info.st_ino);
  EXPECT_EQ(owner_rule_faults(std::vector<fs::path>{trailing}).value().text(),
            root_.string() + "/tool\\n 属于账户 " + own +
                "，权限 0777，它的名称无法写进一行命令，请先为它改名（inode 号 " + inode +
                "，可运行 find " + root_.string() + " -maxdepth 1 -inum " + inode + " 找到它）");
  const fs::path shared = root_ / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  EXPECT_EQ(owner_rule_faults(std::vector<fs::path>{shared}).value().text(),
            shared.string() + " 属于账户 " + own + "，权限 1777；" + shared.string() +
                " 设有粘滞位，是多个账户共用的目录：请把提供商装到该账户自己的目录");
  if (!can_chown()) GTEST_SKIP() << "needs root to hand files to another user";
  ASSERT_EQ(::chown(spaced.c_str(), kNobody, kNobody), 0);
  ::chmod(spaced.c_str(), 0755);
  const fs::path link = root_ / "theirs";
  fs::create_directory_symlink(bin, link);
  ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(owner_rule_faults(std::vector<fs::path>{spaced, bin, link}).value().text(),
            spaced.string() + " 属于账户 " + private_dir::account_label(kNobody) + "，权限 0755；" +
                bin.string() + " 属于账户 " + own + "，权限 0775；" + link.string() + " 属于账户 " +
                private_dir::account_label(kNobody) + "，权限 0777；修复：chown root '" +
                spaced.string() + "' && chown -h root " + link.string() + " && chmod go-w " +
                bin.string());
}

TEST_F(TrustTest, StreamDigest) {
  write_file(root_ / "empty", "");
  EXPECT_EQ(digest_of(root_ / "empty"), digest::sha256_hex(std::string(8, '\0')));
  // Two full pieces and a short one: the hex digests of the pieces, then the length.
  const std::string a(65536, 'a'), b(65536, 'b'), c(3, 'c');
  write_file(root_ / "three", a + b + c);
  const std::string length("\0\0\0\0\0\x02\0\x03", 8);
  EXPECT_EQ(digest_of(root_ / "three"),
            digest::sha256_hex(digest::sha256_hex(a) + digest::sha256_hex(b) +
                               digest::sha256_hex(c) + length));
}

TEST_F(TrustTest, StreamDigestSizeLimit) {
  const fs::path big = root_ / "big";
  write_file(big, "");
  fs::resize_file(big, kMaxExecutableBytes);  // sparse
  EXPECT_EQ(digest_of(big).size(), 64u);
  fs::resize_file(big, kMaxExecutableBytes + 1);
  EXPECT_EQ(digest_of(big), AdapterError::invalid_config("提供商可执行文件超过大小上限").text());
  // The snapshot check refuses it by its size before reading it.
  fs::rename(big, tool_);
  EXPECT_EQ(verify().error(), AdapterError::invalid_config("提供商可执行文件超过大小上限"));
}

TEST_F(TrustTest, SnapshotVerification) {
  EXPECT_TRUE(verify());
  // The same size, other bytes.
  write_file(tool_, "#!/bin/sh\necho 2.0\n");
  EXPECT_EQ(verify().error(), AdapterError::invalid_config("提供商可执行文件在检测后发生变化"));
  write_file(tool_, "#!/bin/sh\necho 1.0\n");
  EXPECT_TRUE(verify());

  fs::create_directory_symlink(root_, root_.parent_path() / (root_.filename().string() + "-link"));
  const fs::path linked = root_.parent_path() / (root_.filename().string() + "-link");
  EXPECT_EQ(verify_executable_snapshot(tool_, linked, root_, digest_).error(),
            AdapterError::invalid_config("提供商搜索目录不再受信"));
  EXPECT_EQ(verify_executable_snapshot(tool_, root_, linked, digest_).error(),
            AdapterError::invalid_config("提供商受信目录不再受信"));
  fs::remove(linked);

  ::chmod((root_ / "bin").c_str(), 0775);
  EXPECT_EQ(verify().error(),
            AdapterError::invalid_config(std::string("可执行目标目录链") + kOwnerRule));
  ::chmod((root_ / "bin").c_str(), 0755);
  ::chmod(tool_.c_str(), 0644);
  EXPECT_EQ(verify().error(), AdapterError::invalid_config("提供商可执行文件不再受信"));
  ::chmod(tool_.c_str(), 0755);
  EXPECT_EQ(verify_executable_snapshot(tool_, root_, root_ / "bin" / "..", digest_).error(),
            AdapterError::invalid_config("提供商受信目录不再受信"));
}

// A file gone since its detection, or gone with its folder, is told apart from one that is no
// longer trusted: the work item gives its lease back, naming the file.
TEST_F(TrustTest, AnExecutableGoneSinceItsDetectionIsNamed) {
  Detection detection;
  detection.path = tool_;
  EXPECT_EQ(executable_gone_since_detection(detection), std::nullopt);
  EXPECT_EQ(executable_gone_since_detection(Detection{}), std::nullopt);
  const AdapterError gone =
      AdapterError::invalid_config("提供商可执行文件在检测后已被移除：" + tool_.string());
  EXPECT_TRUE(executable_changed_since_detection(gone));

  fs::remove(tool_);
  EXPECT_EQ(executable_gone_since_detection(detection), gone);
  EXPECT_EQ(verify().error(), gone);
  // With its folder, which is the search directory: still gone, not an untrusted folder.
  fs::remove(root_ / "bin");
  EXPECT_EQ(verify_executable_snapshot(tool_, root_ / "bin", root_ / "bin", digest_).error(), gone);
  EXPECT_EQ(executable_gone_since_detection(detection), gone);
  // A file where a folder on its way was: as gone.
  write_file(root_ / "bin", "");
  EXPECT_EQ(executable_gone_since_detection(detection), gone);
}

TEST_F(TrustTest, DetectionChecks) {
  Detection detection;
  detection.executable = "tool";
  detection.kind = ProviderKind::kCodex;
  detection.path = tool_;
  detection.search_directory = root_;
  detection.trusted_root = root_;
  detection.snapshot_digest = digest_;
  detection.version = "1.0";
  detection.available = true;
  EXPECT_TRUE(verify_detection(ProviderKind::kCodex, "tool", detection));
  EXPECT_EQ(verify_detection(ProviderKind::kGemini, "tool", detection).error(),
            AdapterError::invalid_config("提供商检测身份不匹配"));
  EXPECT_EQ(verify_detection(ProviderKind::kCodex, "codex", detection).error(),
            AdapterError::invalid_config("提供商检测身份不匹配"));
  struct Case {
    void (*clear)(Detection&);
    const char* message;
  };
  const Case cases[] = {
      {[](Detection& d) { d.version.reset(); }, "提供商未检测到可执行文件或版本"},
      {[](Detection& d) { d.search_directory.reset(); }, "提供商搜索目录缺失"},
      {[](Detection& d) { d.trusted_root.reset(); }, "提供商受信目录缺失"},
      {[](Detection& d) { d.snapshot_digest.reset(); }, "提供商摘要缺失"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Detection copy = detection;
    c.clear(copy);
    EXPECT_EQ(verify_detection(ProviderKind::kCodex, "tool", copy).error(),
              AdapterError::invalid_config(c.message));
  }
}

TEST(CurrentUser, ComesFromTheSystemNotFromAFilePlantedInTheTemporaryDirectory) {
  // A planted "owner probe" file of this process's name, owned by nobody and unreadable, must not
  // change who the current user is.
  const fs::path planted =
      fs::temp_directory_path() / ("dravon-owner-" + std::to_string(::getpid()));
  std::ofstream(planted) << "planted";
  ::chmod(planted.c_str(), 0);
  if (::geteuid() == 0) (void)::chown(planted.c_str(), kNobody, kNobody);
  EXPECT_EQ(current_user_id(), ::geteuid());
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_TRUE(trusted_executable_root(dir.path()));
  fs::remove(planted);
}

// An ACL entry that lets another account or group write into a trusted folder breaks the rule
// as its mode's bits would; one its mask takes out of effect does not.
TEST_F(TrustTest, AclEntriesThatLetOthersWriteBreakTheRule) {
  const std::string another = std::to_string(kNobody);
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    bool holds;
  };
  const Case cases[] = {
      {"another account may write", {"u:" + another + ":rwx"}, false},
      {"another group may write", {"g:" + another + ":rwx"}, false},
      {"the mask takes their write away", {"u:" + another + ":rwx", "m::r-x"}, true},
      {"another account may read", {"u:" + another + ":r-x"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / ("acl-" + std::to_string(&c - cases));
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    for (const std::string& entry : c.entries) {
      if (const std::string why = testing::set_acl({"-m", entry, folder.string()}); !why.empty()) {
        GTEST_SKIP() << why;
      }
    }
    EXPECT_EQ(trusted_executable_root(folder).has_value(), c.holds);
    EXPECT_EQ(require_current_owner_and_safe_mode(folder, "x").has_value(), c.holds);
  }
}

}  // namespace
}  // namespace dravon::providers::adapter
