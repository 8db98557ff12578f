#include <gtest/gtest.h>

#include <cstdio>

#include "testing/process_checks.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::cli {
namespace {

// The built program itself stands beside a tree as its watchdog: once the runner that spawned
// the tree is killed, the hidden mode ends the group and exits 0.
TEST(ProcessWatchdogMode, EndsTheGroupOfADeadRunner) {
  const auto death = dravon::testing::kill_runner_and_await_group(
      dravon::testing::dravon_program_path(), "sleep 30 & sleep 30 & wait", 3);
  ASSERT_EQ(death.failure, "");
  EXPECT_TRUE(death.group_gone);
  std::printf("[ measured ] group gone %lld ms after the runner was killed\n",
              static_cast<long long>(death.elapsed.count()));
  EXPECT_EQ(death.watchdog_exit, 0);
}

}  // namespace
}  // namespace dravon::cli
