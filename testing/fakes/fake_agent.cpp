// A stand-in for every coding agent. Tests copy it under an agent's name ("codex", "claude", ...)
// into a private directory; it reads its scenario from "<own path>.scenario" (version probes run
// it with a cleared environment, so nothing reaches it through variables).
//
// The scenario is a JSON object. "runs" is a list of {"args": [...], "steps": [...]}: the first
// run whose args equal the command-line arguments is played; otherwise the top-level "steps".
// Every start appends one line to "<own path>.starts". Steps, in order:
//   {"stdout": "text"} / {"stderr": "text"}        write the text as it is
//   {"stdout_filler": N} / {"stderr_filler": N}    write N bytes of 'x'
//   {"stdout_file": "path"} / {"stderr_file": "path"}  write the file's bytes as they are
//   {"read_line": true}          read one stdin line, log it to "<own path>.stdin"
//   {"log_stdin": true}          read and log stdin lines until it ends, then log "EOF"
//   {"answer": <result>}         read one stdin line (logged) and answer its id with the result
//   {"request": <message>}       write the JSON-RPC request, then read (and log) stdin lines
//                                until one carries its id
//   {"answer_initialize": <result>}  read one stdin line (logged); answer its id with the
//                                result when its params carry "clientInfo", else refuse it with
//                                error -32600 as the Codex app-server does
//   {"dump": true}               write argv, the environment and the working directory's device
//                                and inode ("cwd") to "<own path>.dump" as JSON
//   {"sleep_ms": N}              sleep
//   {"wait_for_file": "path"}    poll until the file exists (at most 120 s)
//   {"exit": N}                  exit at once with the code
//   {"kill_self": "TERM"|"KILL"} send itself the signal
//   {"ignore_term": true}        ignore SIGTERM from now on
//   {"grandchild": N}            fork a child that keeps stdout and stderr open for N ms
//   {"background": {"stdout"|"stderr": "text", "after_ms": N, "every_ms": M, "bytes": B,
//                   "marker": "path"}}
//                                fork a child that, after N ms, writes the text again and again
//                                (M ms apart) until B bytes are written (without "bytes": for at
//                                most 120 s) or a write fails, then creates the marker file
//   {"write_file_after": "flag"} write "written" into the path that follows the flag in argv
//   {"close_stdout": true}       close standard output and go on running
//   {"stream": "text", "bytes_per_second": N, "seconds": S}
//                                write the text again and again at about N bytes a second
//                                (with "steady": true it never writes ahead to make up for time
//                                lost while its output was blocked)
//   {"numbered": {"text": "line {n}\n", "count": N, "bytes_per_second": R, "every": K,
//                 "every_text": "other line {n}\n"}}
//                                write N lines at about R bytes a second, each the text with "{n}"
//                                become its number (from 1), every K-th one the other text
//   {"timed_lines": {"text": "line\n", "bytes": B, "report": "path"}}
//                                write the text, one write each time, until B bytes are written,
//                                and append the seconds all those writes took to the report file
//   {"stream_json_prompt": true} read one stdin line (logged), a stream-JSON user message, and
//                                write its first text block back as one stream text delta
//   {"append_after": {"flag": "f", "text": "t"}}   append the text to the path that follows the
//                                flag in argv
//   {"stat_after": "flag"}       log the size of the file at the path that follows the flag in
//                                argv, or "missing", to "<own path>.stat"
//   {"save_stdin": true}         read stdin to its end and write its bytes, as they came, to
//                                "<own path>.stdin_bytes"
//   {"permission_prompt": {"flag": "f", "arguments": <value>}}  connect to the permission bridge
//                                that the MCP configuration (or its file) following the flag in
//                                argv names,
//                                send the arguments with its token and append the answer line
//                                (or "closed") to "<own path>.bridge"
//   {"broker_request": {"path": "p", "body": <value>, "from": "origin"}}
//                                POST the body (a JSON text; a string value is sent as it is) to
//                                the model egress broker that the environment names
//                                (DRAVON_WORKSPACE_MODEL_BROKER_BASE_URL and _API_KEY): to the base
//                                URL + path, or with "from": "origin" to the base URL's
//                                "http://host:port" + path; each "${NAME}" in the path becomes the
//                                variable's value. Appends {"target", "status", "body"} of the
//                                exchange as one JSON line to "<own path>.broker"
//   {"write_file": {"path": "p", "text": "t"}}  write the text to the path (relative to the
//                                working directory)
//   {"stat_file": "p"}           log the size of the file at the path, or "missing", to
//                                "<own path>.stat"
//   {"read_link": "p"}           log the target text of the link at the path, or "not a link",
//                                to "<own path>.stat"
// After the last step the program exits 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;

std::string self_path;

void append_to(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void write_fd(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::_Exit(70);
    done += static_cast<std::size_t>(n);
  }
}

bool read_stdin_line(std::string& line) {
  line.clear();
  char c = 0;
  while (true) {
    const ssize_t n = ::read(0, &c, 1);
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    line += c;
  }
}

std::string read_logged_line() {
  std::string line;
  if (!read_stdin_line(line)) {
    append_to(self_path + ".stdin", "EOF");
    std::_Exit(0);
  }
  append_to(self_path + ".stdin", line);
  return line;
}

// One prompt through the bridge at "127.0.0.1:PORT": the answer line, or "closed".
std::string ask_permission_bridge(const std::string& address, const std::string& token,
                                  const json& arguments) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return "closed";
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr) != 1) return "closed";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "closed";
  std::string answer = "closed";
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
    write_fd(fd, json{{"token", token}, {"arguments", arguments}}.dump() + "\n");
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    if (!line.empty()) answer = line;
  }
  ::close(fd);
  return answer;
}

std::string environment_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string() : std::string(value);
}

// Each "${NAME}" replaced by the variable's value.
std::string expanded(std::string text) {
  for (std::size_t open = text.find("${"); open != std::string::npos;
       open = text.find("${", open)) {
    const std::size_t close = text.find('}', open);
    if (close == std::string::npos) break;
    const std::string value = environment_value(text.substr(open + 2, close - open - 2));
    text.replace(open, close + 1 - open, value);
    open += value.size();
  }
  return text;
}

// One request to the broker over a fresh connection; the answer's status and body, or status 0.
json broker_exchange(const json& request) {
  const std::string base = environment_value("DRAVON_WORKSPACE_MODEL_BROKER_BASE_URL");
  const std::string scheme = "http://";
  const std::size_t slash = base.find('/', scheme.size());
  const std::string host = base.substr(scheme.size(), slash - scheme.size());
  const std::string path = expanded(request.value("path", ""));
  const std::string target =
      request.value("from", "") == "origin"
          ? path
          : (slash == std::string::npos ? std::string() : base.substr(slash)) + path;
  const json& body_value = request.contains("body") ? request["body"] : json::object();
  const std::string body =
      body_value.is_string() ? body_value.get<std::string>() : body_value.dump();
  json record = {{"target", target}, {"status", 0}, {"body", ""}};
  const std::size_t colon = host.rfind(':');
  if (!base.starts_with(scheme) || colon == std::string::npos) return record;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(std::stoi(host.substr(colon + 1))));
  if (::inet_pton(AF_INET, host.substr(0, colon).c_str(), &peer.sin_addr) != 1) return record;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return record;
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
    write_fd(fd, "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " +
                     environment_value("DRAVON_WORKSPACE_MODEL_BROKER_API_KEY") +
                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 && head_end != std::string::npos) {
    record["status"] = std::stoi(answer.substr(9, 3));
    std::string rest = answer.substr(head_end + 4);
    // A chunked answer is joined into its bytes.
    if (answer.substr(0, head_end).find("chunked") != std::string::npos) {
      std::string joined;
      std::size_t at = 0;
      while (at < rest.size()) {
        const std::size_t line_end = rest.find("\r\n", at);
        if (line_end == std::string::npos) break;
        const std::size_t size = std::stoul(rest.substr(at, line_end - at), nullptr, 16);
        if (size == 0) break;
        joined += rest.substr(line_end + 2, size);
        at = line_end + 2 + size + 2;
      }
      rest = joined;
    }
    record["body"] = rest;
  }
  return record;
}

void play(const json& step, int argc, char** argv) {
  if (step.contains("stdout")) write_fd(1, step["stdout"].get<std::string>());
  if (step.contains("stderr")) write_fd(2, step["stderr"].get<std::string>());
  if (step.contains("stdout_filler"))
    write_fd(1, std::string(step["stdout_filler"].get<std::size_t>(), 'x'));
  if (step.contains("stderr_filler"))
    write_fd(2, std::string(step["stderr_filler"].get<std::size_t>(), 'x'));
  for (const char* stream : {"stdout_file", "stderr_file"}) {
    if (!step.contains(stream)) continue;
    std::ifstream file(step[stream].get<std::string>(), std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    write_fd(stream[3] == 'o' ? 1 : 2, bytes.str());
  }
  if (step.contains("read_line")) (void)read_logged_line();
  if (step.contains("log_stdin")) {
    std::string line;
    while (read_stdin_line(line)) append_to(self_path + ".stdin", line);
    append_to(self_path + ".stdin", "EOF");
  }
  if (step.contains("answer")) {
    const json request = json::parse(read_logged_line(), nullptr, false);
    const json id = request.is_object() && request.contains("id") ? request["id"] : json(nullptr);
    write_fd(1, json{{"jsonrpc", "2.0"}, {"id", id}, {"result", step["answer"]}}.dump() + "\n");
  }
  if (step.contains("answer_initialize")) {
    const json request = json::parse(read_logged_line(), nullptr, false);
    const json id = request.is_object() && request.contains("id") ? request["id"] : json(nullptr);
    const bool named = request.is_object() && request.contains("params") &&
                       request["params"].is_object() && request["params"].contains("clientInfo");
    const json answer =
        named
            ? json{{"id", id}, {"result", step["answer_initialize"]}}
            : json{
                  {"id", id},
                  {"error",
                   {{"code", -32600}, {"message", "Invalid request: missing field `clientInfo`"}}}};
    write_fd(1, answer.dump() + "\n");
  }
  if (step.contains("request")) {
    const json& message = step["request"];
    write_fd(1, message.dump() + "\n");
    while (true) {
      const json answer = json::parse(read_logged_line(), nullptr, false);
      if (answer.is_object() && answer.contains("id") && answer["id"] == message["id"]) break;
    }
  }
  if (step.contains("dump")) {
    json args = json::array();
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    json env = json::array();
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    struct stat here {};
    ::stat(".", &here);
    const json cwd = {{"device", static_cast<std::uint64_t>(here.st_dev)},
                      {"inode", static_cast<std::uint64_t>(here.st_ino)}};
    std::ofstream(self_path + ".dump") << json{{"argv", args}, {"env", env}, {"cwd", cwd}}.dump();
  }
  if (step.contains("sleep_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
  }
  if (step.contains("wait_for_file")) {
    const std::string path = step["wait_for_file"].get<std::string>();
    struct stat st {};
    // As long as a test waits for what must happen (testing/patience.hpp): on a busy machine the
    // file may come late.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::stat(path.c_str(), &st) != 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (step.contains("ignore_term")) ::signal(SIGTERM, SIG_IGN);
  if (step.contains("grandchild")) {
    const int ms = step["grandchild"].get<int>();
    if (::fork() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::_Exit(0);
    }
  }
  if (step.contains("background") && ::fork() == 0) {
    const json& loop = step["background"];
    const int fd = loop.contains("stderr") ? 2 : 1;
    const std::string text = loop.value(fd == 2 ? "stderr" : "stdout", std::string("\n"));
    // A closed pipe ends the loop like a full count: the marker then says so.
    ::signal(SIGPIPE, SIG_IGN);
    std::this_thread::sleep_for(std::chrono::milliseconds(loop.value("after_ms", 0)));
    const auto every = std::chrono::milliseconds(loop.value("every_ms", 0));
    const std::size_t wanted = loop.value("bytes", std::size_t{0});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::size_t written = 0;
    while (wanted > 0 ? written < wanted : std::chrono::steady_clock::now() < give_up) {
      const std::size_t size = wanted > 0 ? std::min(text.size(), wanted - written) : text.size();
      const ssize_t n = ::write(fd, text.data(), size);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
      if (every.count() > 0) std::this_thread::sleep_for(every);
    }
    if (loop.contains("marker")) std::ofstream(loop["marker"].get<std::string>()) << written;
    std::_Exit(0);
  }
  if (step.contains("write_file_after")) {
    const std::string flag = step["write_file_after"].get<std::string>();
    for (int i = 1; i + 1 < argc; ++i) {
      if (flag == argv[i]) std::ofstream(argv[i + 1]) << "written";
    }
  }
  if (step.contains("close_stdout")) ::close(1);
  if (step.contains("stream")) {
    const std::string text = step["stream"].get<std::string>();
    const double rate = step.value("bytes_per_second", 1e6);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(step.value("seconds", 1.0));
    const bool steady = step.value("steady", false);
    double written = 0;
    for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
      if (steady) {
        write_fd(1, text);
        std::this_thread::sleep_for(
            std::chrono::duration<double>(static_cast<double>(text.size()) / rate));
        continue;
      }
      const double due = std::chrono::duration<double>(now - start).count() * rate;
      if (written >= due) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      write_fd(1, text);
      written += static_cast<double>(text.size());
    }
  }
  if (step.contains("numbered")) {
    const json& lines = step["numbered"];
    const std::string text = lines.value("text", std::string("{n}\n"));
    const std::string every_text = lines.value("every_text", text);
    const std::size_t count = lines.value("count", std::size_t{0});
    const std::size_t every = lines.value("every", std::size_t{0});
    const double rate = lines.value("bytes_per_second", 1e6);
    const auto start = std::chrono::steady_clock::now();
    double written = 0;
    for (std::size_t n = 1; n <= count; ++n) {
      std::string line = every > 0 && n % every == 0 ? every_text : text;
      for (std::size_t at = line.find("{n}"); at != std::string::npos; at = line.find("{n}", at)) {
        line.replace(at, 3, std::to_string(n));
      }
      const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
      if (written > spent.count() * rate) {
        std::this_thread::sleep_for(std::chrono::duration<double>(written / rate) - spent);
      }
      write_fd(1, line);
      written += static_cast<double>(line.size());
    }
  }
  if (step.contains("timed_lines")) {
    const json& lines = step["timed_lines"];
    const std::string text = lines.value("text", std::string("\n"));
    const std::size_t wanted = lines.value("bytes", std::size_t{0});
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t written = 0; written < wanted; written += text.size()) write_fd(1, text);
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    append_to(lines.value("report", self_path + ".timing"), std::to_string(spent.count()));
  }
  if (step.contains("stream_json_prompt")) {
    const json message = json::parse(read_logged_line(), nullptr, false);
    const json::json_pointer at("/message/content/0/text");
    const json text = message.is_object() && message.contains(at) ? message[at] : json("");
    const json delta = {{"type", "stream_event"},
                        {"event",
                         {{"type", "content_block_delta"},
                          {"index", 0},
                          {"delta", {{"type", "text_delta"}, {"text", text}}}}}};
    write_fd(1, delta.dump() + "\n");
  }
  if (step.contains("append_after")) {
    const std::string flag = step["append_after"]["flag"].get<std::string>();
    const std::string text = step["append_after"]["text"].get<std::string>();
    for (int i = 1; i + 1 < argc; ++i) {
      if (flag == argv[i]) std::ofstream(argv[i + 1], std::ios::app | std::ios::binary) << text;
    }
  }
  if (step.contains("stat_after")) {
    const std::string flag = step["stat_after"].get<std::string>();
    for (int i = 1; i + 1 < argc; ++i) {
      if (flag != argv[i]) continue;
      struct stat st {};
      append_to(self_path + ".stat",
                ::stat(argv[i + 1], &st) == 0 ? std::to_string(st.st_size) : "missing");
    }
  }
  if (step.contains("save_stdin")) {
    std::string bytes;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(0, buffer, sizeof buffer)) > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    std::ofstream(self_path + ".stdin_bytes", std::ios::binary) << bytes;
  }
  if (step.contains("permission_prompt")) {
    const json& prompt = step["permission_prompt"];
    for (int i = 1; i + 1 < argc; ++i) {
      if (prompt["flag"] != argv[i]) continue;
      // The configuration comes as its text or as the path of a file that holds it.
      json config = json::parse(argv[i + 1], nullptr, false);
      if (!config.is_object()) {
        std::ifstream file(argv[i + 1]);
        std::stringstream text;
        text << file.rdbuf();
        config = json::parse(text.str(), nullptr, false);
      }
      const json::json_pointer at("/mcpServers/dravon_permission");
      if (!config.is_object() || !config.contains(at)) continue;
      const json& server = config[at];
      const json args = server.value("args", json::array());
      if (args.size() < 2) continue;
      // The token is the third argument, or the one variable of the server's environment.
      std::string token;
      if (args.size() > 2) {
        token = args[2].get<std::string>();
      } else if (server.contains("env") && server["env"].is_object() && !server["env"].empty()) {
        token = server["env"].begin()->get<std::string>();
      }
      append_to(self_path + ".bridge", ask_permission_bridge(args[1], token, prompt["arguments"]));
    }
  }
  if (step.contains("broker_request")) {
    append_to(self_path + ".broker", broker_exchange(step["broker_request"]).dump());
  }
  if (step.contains("write_file")) {
    std::ofstream(step["write_file"]["path"].get<std::string>(), std::ios::binary)
        << step["write_file"]["text"].get<std::string>();
  }
  if (step.contains("stat_file")) {
    struct stat st {};
    append_to(self_path + ".stat", ::stat(step["stat_file"].get<std::string>().c_str(), &st) == 0
                                       ? std::to_string(st.st_size)
                                       : "missing");
  }
  if (step.contains("read_link")) {
    std::array<char, PATH_MAX> target{};
    const ssize_t length =
        ::readlink(step["read_link"].get<std::string>().c_str(), target.data(), target.size());
    append_to(
        self_path + ".stat",
        length > 0 ? std::string(target.data(), static_cast<std::size_t>(length)) : "not a link");
  }
  if (step.contains("kill_self")) {
    ::kill(::getpid(), step["kill_self"] == "KILL" ? SIGKILL : SIGTERM);
  }
  if (step.contains("exit")) std::_Exit(step["exit"].get<int>());
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_DFL);
  char resolved[PATH_MAX];
  // Started through PATH, argv[0] is a bare name; the running file is then the one to trust.
  const std::string start_name = argv[0];
  const char* own = start_name.find('/') != std::string::npos ? argv[0] : "/proc/self/exe";
  if (::realpath(own, resolved) == nullptr) return 66;
  self_path = resolved;
  append_to(self_path + ".starts", std::to_string(::getpid()));
  json scenario = json::object();
  {
    std::ifstream file(self_path + ".scenario");
    if (file) {
      std::stringstream text;
      text << file.rdbuf();
      scenario = json::parse(text.str(), nullptr, false);
      if (scenario.is_discarded()) return 65;
    }
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  json steps = scenario.value("steps", json::array());
  for (const json& run : scenario.value("runs", json::array())) {
    if (run.value("args", json::array()) == json(args)) {
      steps = run.value("steps", json::array());
      break;
    }
  }
  for (const json& step : steps) play(step, argc, argv);
  return 0;
}
