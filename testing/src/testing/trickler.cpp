/*
 * Starts the fake as a child process with pipes on its stdin and stdout, which serve as its
 * controls. A line on stdout tells ready() that the fake is up, and closing stdin tells it to
 * stop. A failed spawn is not reported by the constructor; it shows up as ready() returning false.
 */
#include "testing/trickler.hpp"

#include <poll.h>
#include <unistd.h>

#include "testing/fake_programs.hpp"
#include "testing/patience.hpp"

namespace dravon::testing {

namespace {

constexpr uid_t kOtherAccount = 65534;

}  // namespace

Trickler::Trickler(std::uint16_t port, unsigned connections, std::chrono::milliseconds interval,
                   const std::string& text) {
  ChildCommand command;
  std::vector<std::string> arguments = {fake_program_path("loopback_trickler"),
                                        std::to_string(port), std::to_string(connections),
                                        std::to_string(interval.count()), text};
  if (::geteuid() == 0) {
    command.program = "setpriv";
    command.arguments = {"--reuid=" + std::to_string(kOtherAccount),
                         "--regid=" + std::to_string(kOtherAccount), "--clear-groups"};
    // setpriv runs what follows its own options, so the fake's path goes along with its arguments
    // here.
    command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  } else {
    command.program = arguments.front();
    command.arguments.assign(arguments.begin() + 1, arguments.end());
  }
  command.stdin_mode = Stdio::kPipe;
  command.stdout_mode = Stdio::kPipe;
  if (auto spawned = ChildProcess::spawn(command)) {
    child_ = std::move(*spawned);
    input_ = child_.take_stdin();
    output_ = child_.take_stdout();
  }
}

Trickler::~Trickler() {
  // Must come before the wait: with the pipe still open the fake would keep running and wait()
  // would block.
  input_.reset();  // the fake ends with its input
  if (child_.valid()) (void)child_.wait();
}

bool Trickler::ready() {
  if (!output_) return false;
  std::string seen;
  // One deadline covers the whole loop, so output arriving in small pieces cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (seen.find("ready\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{output_.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[64];
    const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
    if (n <= 0) return false;
    // Pieces are gathered because a read may split the line, e.g. "rea" then "dy\n".
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace dravon::testing
