// The run's spill on real files below a workspaces root that other accounts may share: its folder
// must be the runner's alone, its file goes only through that folder, a failure stops it once,
// and what a dead runner of the installation left is swept.
#include "execution/message_spill.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/child_process.hpp"
#include "base/private_dir.hpp"
#include "execution/messages.hpp"
#include "process/process_tree.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::execution_loop::spill_tests {
namespace {

namespace fs = std::filesystem;

MessageBatch spill_texts(std::size_t count, std::size_t bytes) {
  MessageBatch batch;
  for (std::size_t i = 0; i < count; ++i) {
    push_message(batch, message_kind::kText, std::nullopt,
                 std::to_string(i) + ":" + std::string(bytes, 'a' + static_cast<char>(i % 26)));
  }
  return batch;
}

// What the spill said when it stopped.
struct StopNotes {
  std::vector<std::string> said;
  MessageSpill::StopNote note() {
    return [this](std::string_view why) { said.emplace_back(why); };
  }
};

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) {
    names.push_back(item.path().filename().string());
  }
  return names;
}

class SpillFolderTest : public dravon::test::ScratchDirTest {};

// In a root every account may write into (1777), a spill folder that is not the runner's alone,
// or a link in its place, is never written into: the spill stops at once, says so once, naming the
// folder and its owner, and what was there stays as it was.
TEST_F(SpillFolderTest, AFolderNotTheRunnersAloneIsNeverUsed) {
  constexpr uid_t kOtherAccount = 65534;
  const uid_t own = ::geteuid();
  const fs::path shared = root_ / "shared";
  const fs::path elsewhere = root_ / "elsewhere";
  const fs::path file = message_spill_path(shared, "att-1", 7);
  const fs::path folder = file.parent_path();
  struct Case {
    const char* name;
    bool link;
    fs::perms mode;
    uid_t owner;
    const char* said;
  };
  std::vector<Case> cases = {
      {"the runner's own, others may write", false, fs::perms::all, own, "其他账户可以写入"},
      {"a link to a folder of the runner's own", true, fs::perms::owner_all, own, "符号链接"},
  };
  if (own == 0) {
    cases.push_back({"another account's", false, fs::perms::all, kOtherAccount, "属于账户"});
    cases.push_back({"another account's link", true, fs::perms::all, kOtherAccount, "符号链接"});
  } else {
    std::printf("[ skipped  ] another account's spill folder: only root can give one away\n");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::fresh_shared_root(shared, elsewhere);
    const fs::path holds = c.link ? elsewhere : folder;
    if (c.link) {
      fs::create_directory_symlink(elsewhere, folder);
    } else {
      fs::create_directory(folder);
    }
    fs::permissions(holds, c.mode);
    ASSERT_EQ(::lchown(folder.c_str(), c.owner, testing::group_of(c.owner)), 0);
    // What its owner put there under the spill's name.
    testing::write_file(holds / file.filename(), "theirs", fs::perms(0666));
    struct stat before {};
    ASSERT_EQ(::stat(holds.c_str(), &before), 0);
    StopNotes notes;
    {
      MessageSpill spill(file, notes.note());
      EXPECT_FALSE(spill.append(spill_texts(3, 10)));
      EXPECT_TRUE(spill.stopped());
      EXPECT_FALSE(spill.append(spill_texts(3, 10)));
      EXPECT_TRUE(spill.empty());
    }
    ASSERT_EQ(notes.said.size(), 1u);
    EXPECT_TRUE(notes.said[0].starts_with(
        "消息暂存已停止，之后的待发消息留在内存中：消息暂存目录 " + folder.string() + " "))
        << notes.said[0];
    EXPECT_NE(notes.said[0].find(c.said), std::string::npos) << notes.said[0];
    EXPECT_NE(notes.said[0].find(std::to_string(c.owner)), std::string::npos) << notes.said[0];
    struct stat after {};
    ASSERT_EQ(::stat(holds.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(names_in(holds), std::vector<std::string>{file.filename().string()});
    EXPECT_EQ(testing::read_file(holds / file.filename()), "theirs");
  }
}

// The file is removed through its folder, and only while its name is still that file: a file put
// in its place is left.
TEST_F(SpillFolderTest, TheFileIsRemovedOnlyWhileItsNameIsStillIt) {
  const fs::path file = message_spill_path(root_, "att-1", 7);
  {
    MessageSpill spill(file);
    ASSERT_TRUE(spill.append(spill_texts(2, 10)));
    fs::rename(file, root_ / "moved");
    testing::write_file(file, "put in its place", fs::perms(0600));
  }
  EXPECT_EQ(testing::read_file(file), "put in its place");
  fs::remove(file);
  {
    MessageSpill spill(file);
    ASSERT_TRUE(spill.append(spill_texts(2, 10)));
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file));
}

// The size limit the process runs under, with SIGXFSZ ignored as the worker ignores it, for the
// life of a test.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    (void)::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    (void)::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  [[nodiscard]] bool set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
  sighandler_t previous_ = SIG_DFL;
};

// A write that meets the file-size limit stops the spill, saying so once; what it took before
// comes back whole and in order, and later messages are not written (they stay with the caller).
TEST_F(SpillFolderTest, AWriteFailingForSizeStopsTheSpillAndKeepsWhatItHolds) {
  const fs::path file = message_spill_path(root_, "att-1", 7);
  StopNotes notes;
  MessageSpill spill(file, notes.note());
  const MessageBatch batch = spill_texts(40, 10000);
  std::size_t taken = 0;
  {
    const FileSizeLimit limit(128 << 10);
    ASSERT_TRUE(limit.set());
    for (const auto& message : batch) {
      if (!spill.append(std::span(&message, 1))) break;
      ++taken;
    }
    EXPECT_FALSE(spill.append(std::span(batch).first(1)));
  }
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, batch.size());
  EXPECT_TRUE(spill.stopped());
  EXPECT_FALSE(spill.append(std::span(batch).first(1))) << "stopped for the rest of the run";
  ASSERT_EQ(notes.said.size(), 1u);
  EXPECT_NE(notes.said[0].find(file.string()), std::string::npos) << notes.said[0];
  EXPECT_NE(notes.said[0].find("文件大小上限"), std::string::npos) << notes.said[0];
  ASSERT_EQ(spill.count(), taken);
  for (std::size_t i = 0; i < taken; ++i) {
    const auto back = spill.take();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->content, batch[i].content);
  }
  EXPECT_FALSE(fs::exists(file)) << "removed once read back";
}

// A starting runner removes the spill files that a runner of its installation and pid namespace
// left when it died, and nothing else: not a live runner's (its own), not another installation's
// or namespace's, not one whose name carries no mark, not what is no plain file.
TEST_F(SpillFolderTest, ASweepRemovesOnlyWhatGoneRunnersOfThisInstallationLeft) {
  const fs::path state = root_ / "state";
  fs::create_directories(state);
  ASSERT_TRUE(process_tree::configure_keeper_installation(state.string()).has_value());
  ChildCommand sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.arguments = {"600"};
  auto gone = ChildProcess::spawn(sleeper);
  ASSERT_TRUE(gone.has_value());
  const std::string gone_mark = process_tree::keeper_mark(gone->pid());
  ASSERT_FALSE(gone_mark.empty());
  ASSERT_TRUE(gone->kill().has_value());
  ASSERT_TRUE(gone->wait().has_value());
  // The mark's five numbers with one of them changed.
  const auto changed = [&](std::size_t field) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t dot = gone_mark.find('.'); dot != std::string::npos;
         dot = gone_mark.find('.', start)) {
      parts.push_back(gone_mark.substr(start, dot - start));
      start = dot + 1;
    }
    parts.push_back(gone_mark.substr(start));
    parts.at(field) = std::to_string(std::stoull(parts.at(field)) + 1);
    std::string mark;
    for (const auto& part : parts) mark += (mark.empty() ? "" : ".") + part;
    return mark;
  };
  EXPECT_EQ(remove_spills_of_gone_runners(root_), std::size_t{0}) << "no folder yet";

  const fs::path folder = root_ / ".message-spill";
  ASSERT_TRUE(private_dir::create(folder));
  const auto spill_name = [](const std::string& mark) { return "att-1.7." + mark; };
  const std::vector<std::string> removed = {spill_name(gone_mark), "att-2.1." + gone_mark};
  const std::vector<std::string> kept = {
      spill_name(process_tree::own_process_mark()),  // a live runner's
      spill_name(changed(3)),                        // another installation's
      spill_name(changed(2)),                        // another pid namespace's
      "att-1.7",                                     // no mark
      "att-1.x." + gone_mark,                        // not a spill's name
  };
  for (const auto& name : removed) testing::write_file(folder / name, "spilled", fs::perms(0600));
  for (const auto& name : kept) testing::write_file(folder / name, "spilled", fs::perms(0600));
  fs::create_directory(folder / ("att-3.1." + gone_mark));
  fs::create_symlink(root_ / "elsewhere", folder / ("att-4.1." + gone_mark));

  const auto swept = remove_spills_of_gone_runners(root_);

  ASSERT_TRUE(swept.has_value()) << swept.error();
  EXPECT_EQ(*swept, removed.size());
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(folder / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_TRUE(fs::is_directory(folder / ("att-3.1." + gone_mark)));
  EXPECT_TRUE(fs::is_symlink(folder / ("att-4.1." + gone_mark)));

  // A folder others may write is not looked into.
  fs::permissions(folder, fs::perms::all);
  testing::write_file(folder / spill_name(gone_mark), "spilled", fs::perms(0600));
  const auto refused = remove_spills_of_gone_runners(root_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("其他账户可以写入"), std::string::npos) << refused.error();
  EXPECT_TRUE(fs::exists(folder / spill_name(gone_mark)));
}

// A workspaces root others could rename in, or of another account, holds no spill of the runner:
// the spill stops at once naming the root, a starting worker's sweep passes it by without a word,
// and what lies there stays.
TEST_F(SpillFolderTest, ARootNotTheRunnersOwnHoldsNoSpill) {
  const fs::path root = root_ / "workspaces";
  const fs::path file = message_spill_path(root, "att-1", 7);
  const fs::path left = file.parent_path() / "att-1.3.kept";
  for (const testing::FolderOwnership& c : testing::roots_others_could_rename_in()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    testing::write_file(left, "left", fs::perms(0600));
    fs::permissions(file.parent_path(), fs::perms::owner_all);
    ASSERT_TRUE(testing::give_ownership(root, c));
    StopNotes notes;
    {
      MessageSpill spill(file, notes.note());
      EXPECT_FALSE(spill.append(spill_texts(3, 10)));
      EXPECT_TRUE(spill.stopped());
    }
    const auto swept = remove_spills_of_gone_runners(root);

    ASSERT_EQ(notes.said.size(), 1u);
    EXPECT_TRUE(notes.said[0].starts_with(
        "消息暂存已停止，之后的待发消息留在内存中：工作区根目录 " + root.string() + " "))
        << notes.said[0];
    EXPECT_NE(notes.said[0].find(private_dir::account_label(c.owner)), std::string::npos)
        << notes.said[0];
    ASSERT_TRUE(swept.has_value()) << swept.error();
    EXPECT_EQ(*swept, std::size_t{0});
    EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{left.filename().string()});
  }
}

}  // namespace
}  // namespace dravon::execution_loop::spill_tests
