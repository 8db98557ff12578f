#include "daemon/daemon_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/fd_io.hpp"
#include "base/json.hpp"
#include "base/log_time.hpp"
#include "base/utf8.hpp"
#include "core/redaction.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;

// Rotation and append are one step for the threads of this process: two threads rotating at
// once would otherwise delete the generation the other has just made.
std::mutex& log_mutex() {
  static auto* mutex = new std::mutex;  // never destroyed: detached threads may still log
  return *mutex;
}

// Bytes at the end that start a UTF-8 sequence still missing its continuation bytes.
std::size_t incomplete_tail(std::string_view bytes) {
  const std::size_t limit = std::min<std::size_t>(3, bytes.size());
  for (std::size_t back = 1; back <= limit; ++back) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = 0;
    if ((b & 0xE0) == 0xC0) {
      need = 2;
    } else if ((b & 0xF0) == 0xE0) {
      need = 3;
    } else if ((b & 0xF8) == 0xF0) {
      need = 4;
    }
    return need > back ? back : 0;
  }
  return 0;
}

CliError read_failed() {
  return CliError::validation("CLI_DAEMON_LOG_READ_FAILED", "无法读取守护进程日志");
}

}  // namespace

std::string log_line(std::string_view component, std::string_view message,
                     std::string_view timestamp) {
  json::Json line = json::Json::object();
  line["component"] = std::string(component);
  line["level"] = "INFO";
  line["message"] = cli::redact(message);
  line["timestamp"] = std::string(timestamp);
  return json::dump_compact(line) + "\n";
}

void runtime_log_event(std::string_view file_name, std::string_view component,
                       std::string_view message) {
  if (const auto dir = config_dir()) {
    const fs::path path = *dir / file_name;
    const std::string line = log_line(component, message, log_time::beijing_timestamp());
    const std::lock_guard lock(log_mutex());
    (void)rotate_log(path);
    if (auto fd = secure_file(path, true)) (void)write_all(fd->get(), line);
  }
  if (::isatty(STDERR_FILENO) == 1) {
    (void)write_all(STDERR_FILENO, cli::redact(message) + "\n");
  }
}

void log_event(std::string_view message) {
  runtime_log_event(kDaemonLog, "dravon-daemon", message);
}

void desktop_runtime_log_event(std::string_view message) {
  runtime_log_event(kDesktopRuntimeLog, "dravon-desktop-runtime", message);
}

fs::path rotated_log_path(const fs::path& path) {
  fs::path rotated = path;
  rotated.replace_extension("log.1");
  return rotated;
}

Result<void> rotate_log(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  if (static_cast<std::uint64_t>(info.st_size) <= kLogRotationLimit) return {};
  const fs::path rotated = rotated_log_path(path);
  ::unlink(rotated.c_str());
  if (::rename(path.c_str(), rotated.c_str()) != 0) {
    return std::unexpected(CliError::validation("CLI_DAEMON_LOG_FAILED", "无法轮转守护进程日志"));
  }
  return {};
}

CliError follow_log(const fs::path& path, int out_fd) {
  std::uint64_t offset = 0;
  if (struct stat info{}; ::stat(path.c_str(), &info) == 0) {
    offset = static_cast<std::uint64_t>(info.st_size);
  }
  for (;;) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return CliError::validation("CLI_DAEMON_LOG_MISSING", "守护进程日志暂时不可用");
    std::uint64_t size = 0;
    if (struct stat info{}; ::fstat(fd.get(), &info) == 0) {
      size = static_cast<std::uint64_t>(info.st_size);
    }
    if (size < offset) offset = 0;  // rotated or truncated: the new file from its start
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return read_failed();
    std::optional<std::string> read = read_to_end(fd.get());
    if (!read) return read_failed();
    std::string bytes = std::move(*read);
    // A character cut by the writer is printed whole on a later round, not as U+FFFD now.
    bytes.resize(bytes.size() - incomplete_tail(bytes));
    if (!bytes.empty()) {
      if (!write_all(out_fd, lossy_utf8(bytes))) {
        return CliError::validation("CLI_DAEMON_LOG_WRITE_FAILED", "无法输出守护进程日志");
      }
      offset += bytes.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

std::string timezone() {
  auto value = environment("TZ");
  if (!value || !utf8::is_valid(*value) || utf8::trim(*value).empty()) return "UTC";
  return std::move(*value);
}

}  // namespace dravon::self_host
