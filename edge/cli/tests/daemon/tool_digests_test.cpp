// The digests of agent executables are read once and reused only while the file is unchanged.
#include "daemon/tool_digests.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "base/unique_fd.hpp"
#include "daemon/claim_preparation.hpp"
#include "providers/trust.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::executor {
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
  const auto fresh = providers::adapter::stream_digest(again.get());
  EXPECT_TRUE(fresh.has_value());
  if (!got || !fresh) return {};
  return {got->digest, got->reused, *fresh};
}

class ToolDigestsTest : public test::ScratchDirTest {};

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

// A known digest spares the read, not the trust checks: a directory opened to the group after
// the digest was kept still takes the tool out of the claim.
TEST_F(ToolDigestsTest, TrustChecksStillRunWhenTheDigestIsKnown) {
  const fs::path bin = root_ / "bin";
  fs::create_directory(bin);
  ::chmod(root_.c_str(), 0755);
  ::chmod(bin.c_str(), 0755);
  write_tool_bytes(bin / "claude", "#!/bin/sh\n");
  (void)read_tool_digest(bin / "claude", settled_now());
  ASSERT_TRUE(read_tool_digest(bin / "claude", settled_now()).reused);
  const std::vector<DetectedTool> tools = {{"CLAUDE_CODE", (bin / "claude").string(), "1"}};
  ASSERT_TRUE(prepare_tools(tools, [](std::string_view) {}).has_value());

  ::chmod(bin.c_str(), 0775);
  const auto refused = prepare_tools(tools, [](std::string_view) {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("提供商发现失败：")) << refused.error();
}

}  // namespace
}  // namespace dravon::executor
