// The digests of agent executables are read once and reused only while the file is unchanged.
#include "providers/tool_digests.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include "base/unique_fd.hpp"
#include "providers/trust.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::providers::adapter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far enough ahead that every file of the test counts as settled.
std::chrono::system_clock::time_point settled_now() {
  return std::chrono::system_clock::now() + 1h;
}

void write_tool_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), 0755);
}

// Makes a change that the file's change time shows: a clock that counts in ticks can leave it
// as it was when the change comes within the same tick, so the change is made again until it
// shows.
void change_tool_file(const fs::path& path, const std::function<void()>& change) {
  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (true) {
    change();
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    if (!existed || after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
        after.st_ctim.tv_nsec != before.st_ctim.tv_nsec || after.st_ino != before.st_ino) {
      return;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::sleep_for(1ms);
  }
}

struct DigestRead {
  std::string digest;
  bool reused = false;
  std::string fresh;  // stream_digest of the same file, read now
};

DigestRead read_tool_digest(const fs::path& path, std::chrono::system_clock::time_point now) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  const auto got = tool_digest(fd.get(), now);
  EXPECT_TRUE(got.has_value());
  const UniqueFd again(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const auto fresh = stream_digest(again.get());
  EXPECT_TRUE(fresh.has_value());
  if (!got || !fresh) return {};
  return {got->digest, got->reused, *fresh};
}

class ToolDigestsTest : public dravon::test::ScratchDirTest {};

TEST_F(ToolDigestsTest, AnUnchangedFileIsReadOnceAndAnyChangeIsReadAgain) {
  const fs::path tool = root_ / "claude";
  const auto put_times_back = [&](const struct stat& before) {
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, tool.c_str(), times, 0), 0);
  };
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"same size, times put back",
       [&] {
         struct stat before {};
         ASSERT_EQ(::stat(tool.c_str(), &before), 0);
         std::fstream file(tool, std::ios::binary | std::ios::in | std::ios::out);
         file.seekp(12);
         file.put('X');
         file.close();
         put_times_back(before);
       }},
      {"appended", [&] { std::ofstream(tool, std::ios::binary | std::ios::app) << "more"; }},
      {"replaced by another file",
       [&] {
         write_tool_bytes(root_ / "next", "#!/bin/sh\necho next\n");
         fs::rename(root_ / "next", tool);
       }},
      {"mode changed", [&] { ::chmod(tool.c_str(), 0700); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    change_tool_file(tool, [&] { write_tool_bytes(tool, "#!/bin/sh\necho one\n"); });
    const DigestRead first = read_tool_digest(tool, settled_now());
    EXPECT_FALSE(first.reused);
    EXPECT_EQ(first.digest, first.fresh);
    const DigestRead second = read_tool_digest(tool, settled_now());
    EXPECT_TRUE(second.reused);
    EXPECT_EQ(second.digest, first.digest);

    change_tool_file(tool, c.change);
    const DigestRead changed = read_tool_digest(tool, settled_now());
    EXPECT_FALSE(changed.reused);
    EXPECT_EQ(changed.digest, changed.fresh);
  }
}

// A file changed within the last two seconds could change again without its times moving on a
// coarse clock: its digest is read on every claim until it has settled.
TEST_F(ToolDigestsTest, AFileChangedJustNowIsReadEveryTime) {
  const fs::path tool = root_ / "codex";
  write_tool_bytes(tool, "#!/bin/sh\necho young\n");
  const auto now = std::chrono::system_clock::now();
  EXPECT_FALSE(read_tool_digest(tool, now).reused);
  EXPECT_FALSE(read_tool_digest(tool, now).reused);
  EXPECT_FALSE(read_tool_digest(tool, settled_now()).reused);
  EXPECT_TRUE(read_tool_digest(tool, settled_now()).reused);
}

// A file whose bytes change while its device, inode, size and times stay as they were: written
// through a shared mapping whose page is dirty already. The run's re-read finds the mismatch and
// refuses the start; the next claim must then read the file again, not offer the stale digest.
TEST_F(ToolDigestsTest, AMismatchFoundBeforeAStartIsReadAgainNextTime) {
  ::chmod(root_.c_str(), 0755);
  const fs::path bin = fs::canonical(root_) / "bin";
  fs::create_directory(bin);
  ::chmod(bin.c_str(), 0755);
  const fs::path tool = bin / "claude";
  const std::string bytes = "#!/bin/sh\necho one\n";
  write_tool_bytes(tool, bytes);
  const UniqueFd writable(::open(tool.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writable.valid());
  void* mapped =
      ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, writable.get(), 0);
  ASSERT_NE(mapped, MAP_FAILED);
  char* const text = static_cast<char*>(mapped);
  const auto identity = [&] {
    struct stat info {};
    EXPECT_EQ(::stat(tool.c_str(), &info), 0);
    return std::tuple{info.st_dev,         info.st_ino,          info.st_size,
                      info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_ctim.tv_sec,
                      info.st_ctim.tv_nsec};
  };
  // The system may clean the page (and note the next write) between the two writes: then the
  // times move and the round proves nothing, so it is made again.
  DigestRead kept;
  bool unnoticed = false;
  for (int round = 0; round < 50 && !unnoticed; ++round) {
    text[12] = 'A';  // the page's first write may move the times
    kept = read_tool_digest(tool, settled_now());
    const auto before = identity();
    text[12] = 'B';  // the page is dirty already
    unnoticed = identity() == before;
  }
  ASSERT_TRUE(unnoticed) << "every write moved the file's times";
  const DigestRead stale = read_tool_digest(tool, settled_now());
  ASSERT_TRUE(stale.reused);
  ASSERT_EQ(stale.digest, kept.digest);
  ASSERT_NE(stale.digest, stale.fresh);

  const auto verified = verify_executable_snapshot(tool, bin, bin, stale.digest);
  ASSERT_FALSE(verified.has_value());
  EXPECT_NE(verified.error().text().find("提供商可执行文件在检测后发生变化"), std::string::npos)
      << verified.error().text();
  const DigestRead next = read_tool_digest(tool, settled_now());
  EXPECT_FALSE(next.reused);
  EXPECT_EQ(next.digest, next.fresh);
  ::munmap(mapped, bytes.size());
}

}  // namespace
}  // namespace dravon::providers::adapter
