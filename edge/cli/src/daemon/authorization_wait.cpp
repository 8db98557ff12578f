#include "daemon/authorization_wait.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/fd_io.hpp"
#include "base/utf8.hpp"

namespace dravon::self_host {
namespace {

// "m:ss".
std::string minutes_and_seconds(std::chrono::seconds time) {
  const long long total = time.count() < 0 ? 0 : time.count();
  const long long seconds = total % 60;
  return std::to_string(total / 60) + ":" + (seconds < 10 ? "0" : "") + std::to_string(seconds);
}

// Back to the start of the line, and everything after the cursor removed.
constexpr std::string_view kClearLine = "\r\x1b[K";

}  // namespace

std::string readable_code(std::string_view code) {
  std::string out;
  std::size_t pos = 0;
  while (pos < code.size()) {
    const std::optional<char32_t> c = utf8::decode_at(code, pos);
    if (!c) ++pos;  // an invalid byte
    utf8::append(out, c && utf8::is_printable(*c) ? *c : U'\uFFFD');
  }
  return out;
}

std::string wait_line_text(std::chrono::seconds waited, std::chrono::seconds longest) {
  // The polls' own time makes the wait end a little after its longest: it is shown as reached.
  return "等待浏览器中的授权：已等待 " + minutes_and_seconds(std::min(waited, longest)) +
         "，最长 " + minutes_and_seconds(longest) + "，按 Ctrl-C 中止";
}

AuthorizationWaitLine::AuthorizationWaitLine(bool shown, std::string_view user_code,
                                             std::chrono::seconds longest)
    : longest_(longest) {
  if (!shown) return;
  (void)write_all(STDERR_FILENO, "授权码：" + readable_code(user_code) + "\n");
  const auto start = std::chrono::steady_clock::now();
  thread_ = std::thread([this, start] { redraw_each_second(start); });
}

AuthorizationWaitLine::~AuthorizationWaitLine() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  thread_.join();
  (void)write_all(STDERR_FILENO, kClearLine);
}

void AuthorizationWaitLine::redraw_each_second(std::chrono::steady_clock::time_point start) {
  using std::chrono::seconds;
  std::unique_lock lock(mutex_);
  seconds shown{-1};
  while (!done_) {
    const auto waited =
        std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - start);
    // A wake that came late skips a second rather than drawing the same one twice.
    if (waited != shown) {
      shown = waited;
      (void)write_all(STDERR_FILENO,
                      std::string("\r") + wait_line_text(waited, longest_) + "\x1b[K");
    }
    wake_.wait_until(lock, start + shown + seconds(1), [this] { return done_; });
  }
}

}  // namespace dravon::self_host
