/*
 * Runs the program's peer check as a separate process against real Unix socket connections and
 * compares its exit code, stdout and stderr with fixed texts. The fixture listens on a socket in a
 * temporary directory, forks a child that connects and then executes a chosen program, and hands
 * the accepted end to the check as its standard input. The child must have finished its exec
 * before the check starts, because the verdict depends on the program it runs by then. Further
 * tests cover the reading of the process id and the error value, without a peer.
 */
#include "bridges/runtime_handoff_peer_bridge.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "base/unique_fd.hpp"
#include "bridges/bridge_process.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::runtime_handoff_peer_bridge {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMode = "__dravon_runtime_handoff_peer";
const std::string kToken(64, 'a');

// The process at the far end of a hand-off connection: a forked child that connects to the
// test's socket and then runs a program of the test's choosing.
struct Peer {
  pid_t pid = -1;
  // This end is what run_bridge receives as stdin; it has to stay open for as long as checks are
  // made against the peer.
  UniqueFd connection;  // the accepted end
  UniqueFd held_stdin;  // keeps a waiting dravon waiting

  // The peer is meant to wait and would not end by itself, so it is killed and then reaped to
  // leave no zombie behind. The descriptors close after this body, when the child is already gone.
  ~Peer() {
    // A Peer without a child holds -1, and kill with -1 would signal every process the test may
    // signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

class PeerBridgeE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/dvpXXXXXX";  // short: a socket path has little room
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    socket_path_ = dir_ / "s";
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zero-filled, and the copy below stops one byte short of the array, so the path stays
    // terminated.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // mkdtemp makes the directory for its owner alone. A peer that has become another user needs
    // search permission here and write permission on the socket to connect.
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(socket_path_.c_str(), 0777), 0);
    // The backlog lets the child's connect complete before the parent has reached accept4.
    ASSERT_EQ(::listen(listener_.get(), 4), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // `program` is run with `args`; with `as_nobody` the child takes uid and gid 65534 first.
  // Returns once the program has replaced the child.
  void start_peer(Peer& peer, const std::string& program, std::vector<std::string> args,
                  bool as_nobody = false) {
    int exec_seen[2];
    int held[2];
    ASSERT_EQ(::pipe2(exec_seen, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
    UniqueFd exec_read(exec_seen[0]);
    UniqueFd exec_write(exec_seen[1]);
    UniqueFd held_read(held[0]);
    peer.held_stdin.reset(held[1]);
    // The program path goes in front as argv[0] before any pointer is taken, since inserting
    // afterwards could move the strings the pointers refer to.
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);

    peer.pid = ::fork();
    ASSERT_GE(peer.pid, 0);
    if (peer.pid == 0) {
      // The group has to change first: once the uid is no longer root, setgid would be refused.
      if (as_nobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
      // Opened without close-on-exec, unlike the other descriptors, so that the connection
      // outlives exec and belongs to the new program.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      // The kernel records a peer's pid and uid at connect, so the user switch comes before it.
      // Exec keeps the pid, and the record still names this child afterwards.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(125);
      ::dup2(held_read.get(), 0);
      // dup2 leaves its targets without close-on-exec, so descriptors 0 to 2 reach the program
      // while the original pipe ends close at exec.
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // The parent's own write end has to be closed first, or the read below would never see end of
    // file.
    exec_write.reset();
    held_read.reset();
    peer.connection.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer.connection.valid());
    char byte;
    // End of file once exec closed the child's copy of the write end.
    ASSERT_EQ(::read(exec_read.get(), &byte, 1), 0);
  }

  // The token goes into the test's own environment because execv passes that on to the child. The
  // path is a parameter so that a case can start the same program through a link or from a copy.
  void start_dravon_peer(Peer& peer,
                         const std::string& program = dravon::testing::dravon_program_path()) {
    // The permission MCP mode waits on its input: a long-lived peer of this program.
    ::setenv("DRAVON_PERMISSION_BRIDGE_TOKEN", std::string(kToken).c_str(), 1);
    start_peer(peer, program, {"__dravon_permission_mcp", "127.0.0.1:9"});
  }

  fs::path dir_;
  fs::path socket_path_;
  UniqueFd listener_;
};

// The check answers at once, but the sanitizer build of the program takes many seconds to start
// on a machine whose cores are all busy: the run is given the harness's patience, and a run that
// outlasts even that ends the test rather than wait as long again for each case left.
testing::ProcessResult run_bridge(const std::string& pid_text, int stdin_fd) {
  testing::ProcessResult result = bridges_test::run_dravon({{kMode, pid_text}, stdin_fd, false});
  // Only recorded here, as a fatal assertion needs a void function; callers look at timed_out and
  // return.
  EXPECT_FALSE(result.timed_out) << "the check of " << pid_text << " did not end";
  return result;
}

TEST_F(PeerBridgeE2e, ConfirmsThisProgramRunByTheSameUser) {
  Peer peer;
  start_dravon_peer(peer);
  const std::string pid = std::to_string(peer.pid);
  // With pid 1234 the texts are 1234, +1234 and 001234, and each must print 1234. All three runs
  // share one connection, so a check must leave it usable.
  for (const std::string& text : {pid, "+" + pid, "00" + pid}) {
    SCOPED_TRACE(text);
    const testing::ProcessResult result = run_bridge(text, peer.connection.get());
    if (result.timed_out) return;
    EXPECT_EQ(result.stdout_text, R"({"schemaVersion":1,"platform":"linux","peerPid":)" + pid +
                                      R"(,"sameUser":true,"sameExecutable":true})"
                                      "\n");
    EXPECT_EQ(result.stderr_text, "");
    EXPECT_EQ(result.exit_code, 0);
  }
}

TEST_F(PeerBridgeE2e, RefusesEachPeerThatIsNotThisProgramOfThisUser) {
  const fs::path link = dir_ / "link";
  fs::create_symlink(dravon::testing::dravon_program_path(), link);
  // Same bytes in a different file: it must be refused, while the link, which leads to the very
  // same file, is accepted.
  const fs::path copy = dir_ / "copy";
  fs::copy_file(dravon::testing::dravon_program_path(), copy);
  fs::permissions(copy, fs::perms(0755));

  struct Case {
    const char* name;
    std::function<void(Peer&)> start;
    // Added to the real pid in the argument only: with 1, a connection from 1234 is checked
    // against 1235.
    int pid_offset;
    const char* code;  // empty: accepted
  };
  // The peer of another user also runs another program, yet the user mismatch is the expected
  // code, so that finding takes precedence over the executable.
  const Case cases[] = {
      {"through a symbolic link", [&](Peer& p) { start_dravon_peer(p, link); }, 0, ""},
      {"another copy", [&](Peer& p) { start_dravon_peer(p, copy); }, 0,
       "NATIVE_RUNTIME_HANDOFF_PEER_EXECUTABLE_MISMATCH"},
      {"another program", [&](Peer& p) { start_peer(p, "/bin/sleep", {"30"}); }, 0,
       "NATIVE_RUNTIME_HANDOFF_PEER_EXECUTABLE_MISMATCH"},
      {"another user", [&](Peer& p) { start_peer(p, "/bin/sleep", {"30"}, true); }, 0,
       "NATIVE_RUNTIME_HANDOFF_PEER_USER_MISMATCH"},
      {"another process id", [&](Peer& p) { start_dravon_peer(p); }, 1,
       "NATIVE_RUNTIME_HANDOFF_PEER_PID_MISMATCH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root the child could not change user and would exit before connecting, leaving
    // accept4 with nothing to accept.
    if (std::string(c.name) == "another user" && ::geteuid() != 0) continue;
    Peer peer;
    c.start(peer);
    // A fatal assertion inside start_peer returns only from that function, so the loop has to stop
    // by itself.
    if (HasFatalFailure()) return;
    const testing::ProcessResult result =
        run_bridge(std::to_string(peer.pid + c.pid_offset), peer.connection.get());
    if (result.timed_out) return;
    if (std::string(c.code).empty()) {
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(result.stderr_text, "");
      continue;
    }
    EXPECT_EQ(result.stderr_text, std::string(c.code) + "\n");
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.exit_code, 3);
  }
}

TEST(PeerBridgeArguments, ReadsOnlyADecimalProcessIdAndNeedsASocket) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  const UniqueFd file(::open(dravon::testing::dravon_program_path(), O_RDONLY | O_CLOEXEC));
  struct Case {
    const char* pid;
    int stdin_fd;
    const char* code;
  };
  // The mismatch rows hold numbers that are read successfully and then fail because stdin is a
  // pipe or a regular file, not a socket. The invalid rows fail at the number itself. The upper
  // limit lies between 4294967295, which is 2^32 - 1, and 4294967296; signs are limited to one
  // plus, and blanks are not trimmed.
  const Case cases[] = {
      {"+42", read_end.get(), "NATIVE_RUNTIME_HANDOFF_PEER_PID_MISMATCH"},
      {"007", read_end.get(), "NATIVE_RUNTIME_HANDOFF_PEER_PID_MISMATCH"},
      {"42", file.get(), "NATIVE_RUNTIME_HANDOFF_PEER_PID_MISMATCH"},
      {"4294967295", read_end.get(), "NATIVE_RUNTIME_HANDOFF_PEER_PID_MISMATCH"},
      {"0", read_end.get(), "CLI_RUNTIME_HANDOFF_PEER_PID_INVALID"},
      {"-5", read_end.get(), "CLI_RUNTIME_HANDOFF_PEER_PID_INVALID"},
      {"4294967296", read_end.get(), "CLI_RUNTIME_HANDOFF_PEER_PID_INVALID"},
      {"", read_end.get(), "CLI_RUNTIME_HANDOFF_PEER_PID_INVALID"},
      {"+", read_end.get(), "CLI_RUNTIME_HANDOFF_PEER_PID_INVALID"},
      {"++42", read_end.get(), "CLI_RUNTIME_HANDOFF_PEER_PID_INVALID"},
      {" 42", read_end.get(), "CLI_RUNTIME_HANDOFF_PEER_PID_INVALID"},
      {"42 ", read_end.get(), "CLI_RUNTIME_HANDOFF_PEER_PID_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    const testing::ProcessResult result = run_bridge(c.pid, c.stdin_fd);
    if (result.timed_out) return;
    EXPECT_EQ(result.stderr_text, std::string(c.code) + "\n");
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.exit_code, 3);
  }
}

TEST(PeerBridge, FailuresCarryTheirFixedMessageAndExitCode) {
  // The code is passed through, while the message and the 3 come from failure itself; 3 is also
  // the exit code of the refused runs above.
  EXPECT_EQ(failure("X"), (cli::CliError{"X", "Desktop Runtime handoff 对端校验失败", 3}));
}

}  // namespace
}  // namespace dravon::runtime_handoff_peer_bridge
