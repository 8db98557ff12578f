// The record of settled leases on disk, and the worker's memory of settled attempts that reads and
// writes it.
#include "execution/settled_attempts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/text_forms.hpp"
#include "execution/diagnostic_lines.hpp"
#include "execution/running_attempts.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::execution_loop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

std::int64_t seconds_of(TimePoint at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

class SettledAttempts : public dravon::test::ScratchDirTest {
 protected:
  fs::path record() const { return root_ / kSettledAttemptsFile; }
};

// Whatever an attempt id holds, its line gives it back; the file is the owner's alone whatever the
// umask, and a rewrite holds exactly what it was given and leaves no temporary file.
TEST_F(SettledAttempts, LeasesReadBackAsWritten) {
  const testing::ScopedUmask open_umask(002);
  const std::vector<SettledLease> leases = {
      {"0190a5b0-0000-7000-8000-0000000000a1", 7, 1700000000},
      {"with space", 1, 1700000001},
      {"line\nbreak\tand\r", 2, 1700000002},
      {"100%done;", 3, 1700000003},
      {"名字", 4, 1700000004},
      {"0190a5b0-0000-7000-8000-0000000000a1", 18446744073709551615u, 1700000005},
  };
  for (const SettledLease& lease : leases) ASSERT_TRUE(append_settled(root_, lease));
  EXPECT_EQ(testing::permission_bits(record()), 0600);
  auto read = read_settled(root_, 0);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->leases, leases);
  EXPECT_EQ(read->damaged, 0u);
  // Every line is one line of printable ASCII.
  for (const char c : testing::read_file(record())) {
    EXPECT_TRUE(c == '\n' || (c >= ' ' && c <= '~')) << static_cast<int>(c);
  }

  ::chmod(record().c_str(), 0644);
  const std::vector<SettledLease> kept(leases.begin() + 3, leases.end());
  ASSERT_TRUE(replace_settled(root_, kept));
  EXPECT_EQ(testing::permission_bits(record()), 0600);
  read = read_settled(root_, 0);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->leases, kept);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{std::string(kSettledAttemptsFile)});
}

// A line that cannot be read is skipped and counted, the rest kept; the last line cut as it was
// written means nothing; lines older than asked for are left out uncounted.
TEST_F(SettledAttempts, ReadsWhatItCanOfADamagedRecord) {
  testing::write_file(record(),
                      "1700000000 7 a-1;\n"
                      "garbage\n"
                      "1700000000 x a-2;\n"
                      "-5 7 a-3;\n"
                      "1700000000 7 bad%zzid;\n"
                      "1700000000 7 ;\n" +
                          std::string(5000, '1') +
                          " 7 long;\n"
                          "1600000000 7 old;\n"
                          "1700000000 7 no-end\n"
                          "\n"
                          "1700000001 8 a-4;\n"
                          "1700000002 9 cu",
                      fs::perms(0600));
  const auto read = read_settled(root_, 1650000000);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->leases,
            (std::vector<SettledLease>{{"a-1", 7, 1700000000}, {"a-4", 8, 1700000001}}));
  EXPECT_EQ(read->damaged, 8u);

  // A line added after a write that failed begins on a line of its own.
  ASSERT_TRUE(append_settled(root_, {"a-5", 1, 1700000003}, true));
  const auto after = read_settled(root_, 1650000000);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->leases.back(), (SettledLease{"a-5", 1, 1700000003}));
  EXPECT_EQ(after->damaged, 9u);
}

// Nothing there is nothing settled. A link, a FIFO or a folder in the record's place is neither
// read (nor waited on) nor written through, and what a link leads to stays as it was.
TEST_F(SettledAttempts, NeverFollowsALinkNorWaitsOnWhatIsNoFile) {
  const fs::path missing_root = root_ / "not there";
  const auto nothing = read_settled(missing_root, 0);
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_TRUE(nothing->leases.empty());

  const fs::path elsewhere = root_ / "elsewhere";
  const fs::path workspaces = root_ / "workspaces";
  testing::make_folders(workspaces, fs::perms(0700));
  const fs::path in_place = workspaces / kSettledAttemptsFile;
  const std::string target_text = "1700000000 7 a-1;\n";
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"link",
       [&] {
         testing::write_file(elsewhere, target_text, fs::perms(0600));
         fs::create_symlink(elsewhere, in_place);
       }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(in_place.c_str(), 0600), 0); }},
      {"folder", [&] { fs::create_directory(in_place); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(in_place);
    c.make();
    const auto read = read_settled(workspaces, 0);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(text_forms::shown_text(in_place.string())), std::string::npos)
        << read.error();
    const auto appended = append_settled(workspaces, {"a-2", 1, 1700000000});
    ASSERT_FALSE(appended);
    EXPECT_NE(appended.error().find(text_forms::shown_text(in_place.string())), std::string::npos)
        << appended.error();
  }
  EXPECT_EQ(testing::read_file(elsewhere), target_text);
}

// A clock the test moves.
struct TestClock {
  TimePoint now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  AttemptMemory::Clock clock() {
    return [this] { return now; };
  }
};

std::optional<AttemptHeld> held(std::string_view attempt, std::uint64_t fence,
                                AttemptMemory& memory) {
  auto place = RunningAttempt::enter(attempt, fence, &memory);
  if (place) return std::nullopt;  // entered, and settled as it goes
  return place.error();
}

// Every attempt settled is kept for its whole life, however many a busy worker settles, and
// forgotten once that has passed.
TEST(AttemptMemory, KeepsEverySettledAttemptForItsLifeWhateverTheirNumber) {
  TestClock time;
  AttemptMemory memory(time.clock());
  constexpr int kAttempts = 5000;
  for (int i = 0; i < kAttempts; ++i) {
    ASSERT_FALSE(held("x-" + std::to_string(i), 5, memory));
  }
  time.now += AttemptMemory::kSettledLife - 1s;
  for (int i = 0; i < kAttempts; i += 499) {
    SCOPED_TRACE(i);
    for (const std::uint64_t fence : {5, 4}) {
      const auto why = held("x-" + std::to_string(i), fence, memory);
      ASSERT_TRUE(why);
      EXPECT_EQ(why->why, AttemptHeld::Why::kSettled);
      EXPECT_EQ(why->fence, 5u);
    }
  }
  time.now += 1s;
  EXPECT_FALSE(held("x-0", 5, memory));
  EXPECT_FALSE(held("x-4999", 4, memory));
}

class AttemptMemoryOnDisk : public dravon::test::ScratchDirTest {
 protected:
  fs::path record() const { return root_ / kSettledAttemptsFile; }

  TestClock time_;
  Lines lines_;
};

// A later worker of the installation reads what earlier ones settled: the same fence and an
// earlier one are held, a later one enters. What was settled longer ago than the memory's life
// is forgotten and leaves the record as a worker starts.
TEST_F(AttemptMemoryOnDisk, ALaterWorkerKnowsWhatEarlierOnesSettled) {
  {
    AttemptMemory first(time_.clock());
    first.keep_on_disk(root_, lines_.sink());
    ASSERT_FALSE(held("a-2", 3, first));
    time_.now += 1h;
    ASSERT_FALSE(held("a-1", 7, first));
  }
  AttemptMemory next(time_.clock());
  next.keep_on_disk(root_, lines_.sink());
  for (const std::uint64_t fence : {7, 6}) {
    SCOPED_TRACE(fence);
    const auto why = held("a-1", fence, next);
    ASSERT_TRUE(why);
    EXPECT_EQ(why->why, AttemptHeld::Why::kSettled);
    EXPECT_EQ(why->fence, 7u);
  }
  ASSERT_TRUE(held("a-2", 3, next));
  EXPECT_FALSE(held("a-1", 8, next));

  time_.now += AttemptMemory::kSettledLife - 30min;
  AttemptMemory later(time_.clock());
  later.keep_on_disk(root_, lines_.sink());
  EXPECT_FALSE(held("a-2", 3, later));
  ASSERT_TRUE(held("a-1", 8, later));
  EXPECT_TRUE(lines_.copy().empty()) << ::testing::PrintToString(lines_.copy());
  // a-1 under 8 was settled an hour after the first worker started, a-2 under 3 again just now.
  const TimePoint start = time_.now - AttemptMemory::kSettledLife + 30min - 1h;
  EXPECT_EQ(testing::read_file(record()), std::to_string(seconds_of(start + 1h)) + " 8 a-1;\n" +
                                              std::to_string(seconds_of(time_.now)) + " 3 a-2;\n");
}

// A new installation's worker starts before its workspaces root is made: it has nothing to read and
// nothing to say, and its first settle once the root is there starts the record.
TEST_F(AttemptMemoryOnDisk, NoRecordYetIsNothingToSay) {
  const fs::path root = root_ / "workspaces";
  AttemptMemory memory(time_.clock());
  memory.keep_on_disk(root, lines_.sink());
  EXPECT_FALSE(fs::exists(root));
  fs::create_directory(root);
  fs::permissions(root, fs::perms::owner_all);
  ASSERT_FALSE(held("a-1", 7, memory));
  EXPECT_TRUE(lines_.copy().empty()) << ::testing::PrintToString(lines_.copy());
  EXPECT_EQ(testing::read_file(root / kSettledAttemptsFile),
            std::to_string(seconds_of(time_.now)) + " 7 a-1;\n");
}

// A record with lines that cannot be read costs one line and keeps the rest, and is written anew
// without the damage; one that is no file costs a line as the worker starts and one for each
// settle it could not keep, while the worker's memory holds them all the same.
TEST_F(AttemptMemoryOnDisk, ADamagedRecordStopsNothing) {
  const std::string now = std::to_string(seconds_of(time_.now));
  testing::write_file(record(), now + " 7 a-1;\nnot a lease\n" + now + " 9 cu", fs::perms(0600));
  {
    AttemptMemory memory(time_.clock());
    memory.keep_on_disk(root_, lines_.sink());
    EXPECT_EQ(lines_.copy(), std::vector<std::string>{"已结束执行的记录 " +
                                                      text_forms::shown_text(record().string()) +
                                                      " 有 1 行无法读取，已略过；其余照旧有效"});
    EXPECT_TRUE(held("a-1", 7, memory));
    EXPECT_FALSE(held("cu", 9, memory));
    EXPECT_EQ(testing::read_file(record()), now + " 7 a-1;\n" + now + " 9 cu;\n");
  }

  fs::remove(record());
  fs::create_directory(record());
  lines_.lines.clear();
  AttemptMemory memory(time_.clock());
  memory.keep_on_disk(root_, lines_.sink());
  ASSERT_EQ(lines_.copy().size(), 1u) << ::testing::PrintToString(lines_.copy());
  EXPECT_EQ(lines_.copy()[0],
            "已结束执行的记录 " + text_forms::shown_text(record().string()) +
                " 不是本账户的普通文件，未读取也未写入；本次只记得此后结束的执行");
  EXPECT_FALSE(held("a-2", 1, memory));
  EXPECT_EQ(lines_.copy().size(), 2u);
  EXPECT_TRUE(held("a-2", 1, memory));
}

}  // namespace
}  // namespace dravon::execution_loop
