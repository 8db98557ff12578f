#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// What a person at a terminal sees while `setup self-host` waits for the browser's approval.
namespace dravon::self_host {

// The code as it is to be read: what a terminal would not show as a character (controls, format
// characters, invalid UTF-8) becomes U+FFFD, so that the platform's text cannot move the cursor.
[[nodiscard]] std::string readable_code(std::string_view code);

// "等待浏览器中的授权：已等待 0:12，最长 5:00，按 Ctrl-C 中止"; the wait shown never passes the
// longest.
[[nodiscard]] std::string wait_line_text(std::chrono::seconds waited, std::chrono::seconds longest);

// Shown only when `shown`: writes the code's line, then keeps one line on standard error that
// says how long the wait has lasted, redrawn in place each second by a thread of its own while the
// caller polls; the line is cleared when the object ends, before anything else is written.
class AuthorizationWaitLine {
 public:
  AuthorizationWaitLine(bool shown, std::string_view user_code, std::chrono::seconds longest);
  ~AuthorizationWaitLine();
  AuthorizationWaitLine(const AuthorizationWaitLine&) = delete;
  AuthorizationWaitLine& operator=(const AuthorizationWaitLine&) = delete;

 private:
  void redraw_each_second(std::chrono::steady_clock::time_point start);

  std::chrono::seconds longest_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;  // not joinable when nothing is shown
};

}  // namespace dravon::self_host
