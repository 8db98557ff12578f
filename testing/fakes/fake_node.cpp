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
// "<script>.log", and "EOF" once stdin ends (the program then exits 0).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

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
  append_log(log_path, "EOF");
  return 0;
}
