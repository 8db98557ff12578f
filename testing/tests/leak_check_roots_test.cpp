// The leak check of a test process takes its roots from the test support's registration: a block
// that nothing points at is still a leak, and one that a variable of the program holds is not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dravon::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// Zero-initialised, so it lies outside the data the registration leaves out.
void* volatile g_leak_check_held_block = nullptr;

[[gnu::noinline]] void allocate_block(bool keep) {
  void* block = std::malloc(4096);
  std::memset(block, 1, 4096);
  if (keep) g_leak_check_held_block = block;
}

// Overwrites the stack below the caller, so that no stale copy of the pointer is left there.
[[gnu::noinline]] void clear_stack() {
  volatile char scratch[16384];
  for (std::size_t i = 0; i < sizeof scratch; ++i) scratch[i] = 0;
}

// The wait status of a child process that allocates a block, keeps or drops it, and exits.
int exit_status_of_child(bool keep) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // The report of the dropped block is expected; the status tells.
    const int null_device = ::open("/dev/null", O_WRONLY);
    if (null_device >= 0) ::dup2(null_device, STDERR_FILENO);
    allocate_block(keep);
    clear_stack();
    std::exit(0);
  }
  int status = -1;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return status;
}

TEST(LeakCheckRoots, ADroppedBlockIsReportedAndAHeldOneIsNot) {
  const int held = exit_status_of_child(true);
  ASSERT_TRUE(WIFEXITED(held));
  EXPECT_EQ(WEXITSTATUS(held), 0);
  const int dropped = exit_status_of_child(false);
  ASSERT_TRUE(WIFEXITED(dropped));
  EXPECT_NE(WEXITSTATUS(dropped), 0) << "the leak check found nothing";
}
#endif

}  // namespace
}  // namespace dravon::testing
