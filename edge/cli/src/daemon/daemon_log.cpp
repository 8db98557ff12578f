#include "daemon/daemon_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fd_io.hpp"
#include "base/log_time.hpp"
#include "base/private_dir.hpp"
#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "core/redaction.hpp"
#include "core/render.hpp"
#include "daemon/daemon_codes.hpp"
#include "providers/redact.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;

// Rotation and append are one step for the threads of this process: two threads rotating at
// once would otherwise delete the generation the other has just made.
std::mutex& log_mutex() {
  static auto* mutex = new std::mutex;  // never destroyed: detached threads may still log
  return *mutex;
}

// The append descriptor of each log file this process has written, kept while the name still
// leads to the same file: a rotation by any process shows as another inode, a deletion as a
// missing name, and both make the next line reopen the file.
struct OpenLog {
  fs::path path;
  UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
};

std::vector<OpenLog>& open_logs() {
  static auto* logs = new std::vector<OpenLog>;  // guarded by log_mutex(); never destroyed
  return *logs;
}

// Appends one line with one write; the caller holds log_mutex().
void append_line(const fs::path& path, std::string_view line) {
  struct stat info {};
  bool exists = ::stat(path.c_str(), &info) == 0;
  if (exists && static_cast<std::uint64_t>(info.st_size) > kLogRotationLimit) {
    (void)rotate_log(path);  // a failed rotation still lets the line reach the old file
    exists = ::stat(path.c_str(), &info) == 0;
  }
  auto& logs = open_logs();
  auto entry =
      std::find_if(logs.begin(), logs.end(), [&](const OpenLog& log) { return log.path == path; });
  if (!exists || entry == logs.end() || entry->device != info.st_dev ||
      entry->inode != info.st_ino) {
    if (entry != logs.end()) logs.erase(entry);
    if (!exists && !config_dir()) return;  // the directory may have been removed
    auto fd = secure_file(path, true);
    if (!fd || ::fstat(fd->get(), &info) != 0) return;
    logs.push_back(OpenLog{path, std::move(*fd), info.st_dev, info.st_ino});
    entry = logs.end() - 1;
  }
  // Regular files raise no SIGPIPE; a failed or short write only loses this line.
  (void)!::write(entry->fd.get(), line.data(), line.size());
}

// Appends to the log of that name this process opened last, if any; the caller holds
// log_mutex().
void append_to_open_log(std::string_view file_name, std::string_view line) {
  const auto& logs = open_logs();
  const auto found = std::find_if(logs.rbegin(), logs.rend(), [&](const OpenLog& log) {
    return log.path.filename() == file_name;
  });
  if (found != logs.rend()) (void)!::write(found->fd.get(), line.data(), line.size());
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

CliError read_failed() { return daemon_error(DaemonCode::kDaemonLogReadFailed); }

}  // namespace

std::string redact_log_message(std::string_view message) {
  return cli::redact(providers::adapter::redact(message));
}

std::string log_line(std::string_view component, std::string_view message,
                     std::string_view timestamp) {
  // Written by hand, keys in ascending order: the generic JSON writer dominated the cost of a line.
  std::string line = "{\"component\":" + cli::json_string(component) +
                     ",\"level\":" + cli::json_string(kInfoLevel) +
                     ",\"message\":" + cli::json_string(redact_log_message(message)) +
                     ",\"timestamp\":" + cli::json_string(timestamp) + "}\n";
  return line;
}

void runtime_log_event(std::string_view file_name, std::string_view component,
                       std::string_view message) {
  const std::string line = log_line(component, message, log_time::beijing_timestamp());
  if (const auto dir = config_dir_path()) {
    const std::lock_guard lock(log_mutex());
    append_line(*dir / file_name, line);
  } else {
    // Nothing is opened, made or renamed in a folder another account may change; the file opened
    // while the folder was the account's own is still its own, and says why the worker waits.
    const std::lock_guard lock(log_mutex());
    append_to_open_log(file_name, line);
  }
  if (::isatty(STDERR_FILENO) == 1) {
    (void)write_all(STDERR_FILENO, redact_log_message(message) + "\n");
  }
}

void log_event(std::string_view message) {
  runtime_log_event(kDaemonLog, "dravon-daemon", message);
}

void desktop_runtime_log_event(std::string_view message) {
  runtime_log_event(kDesktopRuntimeLog, "dravon-desktop-runtime", message);
}

void needs_action_event(std::string_view message) {
  log_event(std::string(kNeedsAction) + std::string(message));
}

void desktop_runtime_needs_action_event(std::string_view message) {
  desktop_runtime_log_event(std::string(kNeedsAction) + std::string(message));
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
    return std::unexpected(daemon_error(DaemonCode::kDaemonLogFailed, "无法轮转守护进程日志"));
  }
  return {};
}

Result<UniqueFd> open_log_for_reading(const fs::path& path, std::string_view missing) {
  const auto refused = [&](std::string_view why) {
    return std::unexpected(daemon_error(
        DaemonCode::kDaemonLogMissing,
        "无法读取守护进程日志 " + text_forms::shown_text(path.string()) + "：" + std::string(why)));
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return refused("它是一个符号链接");
    return std::unexpected(daemon_error(DaemonCode::kDaemonLogMissing, missing));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(daemon_error(DaemonCode::kDaemonLogMissing, missing));
  }
  if (!S_ISREG(info.st_mode)) return refused("它不是普通文件");
  const uid_t own = ::geteuid();
  if (info.st_uid != own) {
    return refused("它属于账户 " + private_dir::account_label(info.st_uid) + "，不是运行器的账户 " +
                   private_dir::account_label(own));
  }
  return fd;
}

CliError follow_log(const fs::path& path, int out_fd, std::optional<std::uint64_t> from) {
  std::uint64_t offset = 0;
  if (from) {
    offset = *from;
  } else if (struct stat info{}; ::lstat(path.c_str(), &info) == 0) {
    offset = static_cast<std::uint64_t>(info.st_size);
  }
  for (;;) {
    auto opened = open_log_for_reading(path, "守护进程日志暂时不可用");
    if (!opened) return std::move(opened.error());
    const UniqueFd fd = std::move(*opened);
    std::uint64_t size = 0;
    if (struct stat info{}; ::fstat(fd.get(), &info) == 0) {
      size = static_cast<std::uint64_t>(info.st_size);
    }
    if (size < offset) offset = 0;  // rotated or truncated: the new file from its start
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return read_failed();
    const std::optional<std::string> read = read_to_end(fd.get());
    if (!read) return read_failed();
    // A character cut by the writer is printed whole on a later round, not as U+FFFD now.
    const std::string_view bytes(read->data(), read->size() - incomplete_tail(*read));
    if (!bytes.empty()) {
      if (!write_all(out_fd, lossy_utf8(bytes))) {
        return daemon_error(DaemonCode::kDaemonLogWriteFailed);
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
