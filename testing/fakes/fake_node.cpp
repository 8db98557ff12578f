// A stand-in for the Node.js runtime that runs the development database host. Called as
// `fake_node <script>`: the script file (the "host script" the runner hands to node) is a JSON
// array of steps, one per request line read from stdin, in order:
//   {"reply": <value>}  write the value as one JSON line
//   {"raw": "<text>"}   write the text and a line feed as they are
//   {"echo": true}      answer {"ok":true,"result":<the request>}
//   {"hang": true}      stop answering and sleep
//   {"deaf": true}      answer {"ok":true}, then sleep without reading another byte
//   {"exit": <code>}    exit at once without answering
// Requests past the end of the script are echoed. Every request line is appended to
// "<script>.log", and "EOF" once stdin ends (the program then exits 0). A host is told to stop
// right after its input is closed, often before it has read the end: told to stop with its input
// ended and drained, it writes "EOF" too and exits 0; told to stop otherwise, it dies of the
// signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

// The log's path for the signal handler, which may only make system calls.
char g_log_path[4096];

void on_term(int) {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  // Hung up with nothing left to read: every request was taken, and the input has ended.
  if (::poll(&input, 1, 0) == 1 && (input.revents & POLLHUP) != 0 &&
      (input.revents & POLLIN) == 0) {
    const int fd = ::open(g_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, "EOF\n", 4);
      ::close(fd);
    }
    ::_exit(0);
  }
  ::signal(SIGTERM, SIG_DFL);
  ::raise(SIGTERM);
}

void append_log(const std::string& path, const std::string& line) {
  std::ofstream log(path, std::ios::app);
  log << line << '\n';
}

void answer(const std::string& line) {
  std::cout << line << '\n';
  std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  const std::string script_path = argv[1];
  const std::string log_path = script_path + ".log";
  if (log_path.size() >= sizeof g_log_path) return 64;
  std::memcpy(g_log_path, log_path.c_str(), log_path.size() + 1);
  struct sigaction term {};
  term.sa_handler = on_term;
  term.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &term, nullptr);
  nlohmann::json steps = nlohmann::json::array();
  {
    std::ifstream script(script_path);
    std::stringstream text;
    text << script.rdbuf();
    steps = nlohmann::json::parse(text.str(), nullptr, false);
    if (!steps.is_array()) return 65;
  }
  std::size_t next = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    append_log(log_path, line);
    nlohmann::json step = next < steps.size() ? steps[next] : nlohmann::json{{"echo", true}};
    ++next;
    if (step.contains("reply")) {
      answer(step["reply"].dump());
    } else if (step.contains("raw")) {
      answer(step["raw"].get<std::string>());
    } else if (step.contains("hang")) {
      for (;;) ::pause();
    } else if (step.contains("deaf")) {
      answer("{\"ok\":true}");
      for (;;) ::pause();
    } else if (step.contains("exit")) {
      std::_Exit(step["exit"].get<int>());
    } else {
      nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
      answer(nlohmann::json{{"ok", true}, {"result", request}}.dump());
    }
  }
  // The end is written once: from here a stop waits until the program has exited.
  sigset_t term_only;
  sigemptyset(&term_only);
  sigaddset(&term_only, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term_only, nullptr);
  append_log(log_path, "EOF");
  return 0;
}
