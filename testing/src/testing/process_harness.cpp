/*
 * Runs a program in a forked child and collects its output, with pipes for the three standard
 * streams and a fourth that reports a failed exec. The parent first learns whether exec worked,
 * then serves all streams from one poll loop, so neither side can block the other on a full pipe.
 * On timeout it kills the child's process group, and last it reaps the child and records how it
 * ended. Closing unused pipe ends is what makes end of file arrive.
 */
#include "testing/process_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.hpp"

namespace dravon::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

bool make_pipe(Pipe& p) {
  int fds[2];
  // Close-on-exec keeps these ends out of the started program; the dup2 copies made in the child
  // do not inherit the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return true;
}

// The pointers refer to the strings' own storage, so `texts` must outlive the result and stay
// unchanged. The extra slot is for the null pointer that ends an exec array.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Runs between fork and exec and never returns. Failures leave through _exit, which skips the exit
// handlers and stdio buffers copied from the parent.
[[noreturn]] void exec_child(const ProcessRequest& request, char* const* argv, char* const* envp,
                             int in_fd, int out_fd, int err_fd, int status_fd) {
  ::setpgid(0, 0);
  // A blocked signal mask and an ignored SIGPIPE both survive exec, so they are reset for the
  // program to start with the defaults.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  if (::dup2(in_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
      ::dup2(err_fd, STDERR_FILENO) < 0) {
    ::_exit(127);
  }
  if (!request.working_directory.empty() && ::chdir(request.working_directory.c_str()) != 0) {
    ::_exit(127);
  }
  ::execve(request.executable.c_str(), argv, envp);
  // Saved at once, since the write below may change errno.
  const int error = errno;
  [[maybe_unused]] const ssize_t n = ::write(status_fd, &error, sizeof error);
  ::_exit(127);
}

void kill_group(pid_t pid) {
  // Negating 1 would address every process the caller may signal, and 0 its own group.
  if (pid > 1) ::kill(-pid, SIGKILL);
}

// Reads whatever is ready on `fd` into `sink`; false once the stream has ended.
bool drain(UniqueFd& fd, std::string& sink) {
  char buffer[65536];
  // One read per call: the descriptor is blocking, so callers poll before each call.
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n > 0) {
    sink.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  fd.reset();
  return false;
}

}  // namespace

ProcessResult run_process(const ProcessRequest& request) {
  ProcessResult result;
  Pipe in;
  Pipe out;
  Pipe err;
  Pipe exec_status;  // closed on exec; carries errno when exec fails
  if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err) || !make_pipe(exec_status)) {
    result.spawn_failed = true;
    return result;
  }

  std::vector<std::string> argv_texts;
  argv_texts.push_back(request.executable);
  argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_texts = request.env;
  // Both arrays are built before the fork, so the child needs no allocation before exec.
  const std::vector<char*> argv = c_strings(argv_texts);
  const std::vector<char*> envp = c_strings(env_texts);

  const pid_t pid = ::fork();
  if (pid < 0) {
    result.spawn_failed = true;
    return result;
  }
  if (pid == 0) {
    exec_child(request, argv.data(), envp.data(), in.read.get(), out.write.get(), err.write.get(),
               exec_status.write.get());
  }
  ::setpgid(pid, pid);  // also done by the child; whichever runs first wins the race
  // While the parent kept these write ends, its reads of the output and of the exec status would
  // never see end of file.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  exec_status.write.reset();
  int exec_errno = 0;
  ssize_t got = 0;
  // Blocks until the child execs, which closes the pipe and gives 0 bytes, or writes its errno,
  // which gives a positive count.
  while ((got = ::read(exec_status.read.get(), &exec_errno, sizeof exec_errno)) < 0 &&
         errno == EINTR) {
  }
  result.spawn_failed = got > 0;
  ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);

  std::size_t written = 0;
  // With nothing to send, the program sees end of input at once.
  if (request.stdin_text.empty()) in.write.reset();
  const auto deadline = Clock::now() + request.timeout;
  // Only the outputs keep the loop going; unsent input does not.
  while (out.read || err.read) {
    const auto now = Clock::now();
    if (now >= deadline) {
      if (!result.timed_out) {
        result.timed_out = true;
        kill_group(pid);  // not reaped yet, so the group id is still ours
      }
      break;
    }
    pollfd fds[3];
    nfds_t count = 0;
    UniqueFd* owners[3];
    // Closed streams are skipped, so `owners` records which stream each compact slot of `fds`
    // belongs to.
    for (UniqueFd* fd : {&out.read, &err.read, &in.write}) {
      if (!*fd) continue;
      fds[count] = {fd->get(), static_cast<short>(fd == &in.write ? POLLOUT : POLLIN), 0};
      owners[count++] = fd;
    }
    // The cast truncates: 0.4 ms left would become 0 and make poll spin, so one is added and it
    // waits 1 ms.
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    const int ready = ::poll(fds, count, static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (owners[i] == &in.write) {
        const ssize_t n = ::write(in.write.get(), request.stdin_text.data() + written,
                                  request.stdin_text.size() - written);
        // The pipe may take only part of the text; the next round continues from `written`.
        if (n > 0) written += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == request.stdin_text.size()) {
          in.write.reset();
        }
      } else {
        drain(*owners[i], owners[i] == &out.read ? result.stdout_text : result.stderr_text);
      }
    }
  }
  in.write.reset();

  // After a kill, take what is still buffered, briefly, without waiting on stray holders.
  if (result.timed_out) {
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    // A process that left the group survives the kill and can hold a pipe open, hence the limit
    // besides end of file.
    while ((out.read || err.read) && Clock::now() < until) {
      for (auto* pair : {&out, &err}) {
        if (!pair->read) continue;
        pollfd p{pair->read.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          drain(pair->read, pair == &out ? result.stdout_text : result.stderr_text);
        }
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace dravon::testing
