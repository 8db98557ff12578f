#include "execution/message_spill.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/private_dir.hpp"
#include "base/text_forms.hpp"
#include "execution/messages.hpp"
#include "process/process_tree.hpp"
#include "sandbox/workspace_removal.hpp"

namespace dravon::execution_loop {
namespace {

// A message is stored as its kind's number in this list, whether it has a tool, the lengths of
// its tool and content (32 bits each, in this machine's order: the file never leaves the run),
// then the tool and the content.
constexpr std::array<std::string_view, 12> kKinds = {message_kind::kText,
                                                     message_kind::kThinking,
                                                     message_kind::kPlan,
                                                     message_kind::kProgress,
                                                     message_kind::kToolCall,
                                                     message_kind::kToolResult,
                                                     message_kind::kFinalResponse,
                                                     message_kind::kError,
                                                     message_kind::kApprovalRequest,
                                                     message_kind::kApprovalResolved,
                                                     message_kind::kHumanRequest,
                                                     message_kind::kHumanResolved};

struct Header {
  std::uint8_t kind = 0;
  std::uint8_t has_tool = 0;
  std::uint32_t tool_bytes = 0;
  std::uint32_t content_bytes = 0;
};
constexpr std::size_t kHeaderBytes = 2 + 4 + 4;
// The most bytes gathered in memory before they are written.
constexpr std::size_t kWriteChunkBytes = std::size_t{64} << 10;

std::optional<std::uint8_t> kind_number(std::string_view kind) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i] == kind) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

void put_u32(std::string& out, std::uint32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  out.append(bytes, 4);
}

std::uint32_t get_u32(const char* bytes) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes, 4);
  return value;
}

bool write_at(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool read_at(int fd, char* into, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, into, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

constexpr std::string_view kSpillFolderWhat = "消息暂存目录";

// Why a write of the spill failed, as the log says it.
std::string write_failure(int error) {
  switch (error) {
    case EFBIG:
      return "文件已达到进程的文件大小上限";
    case ENOSPC:
      return "磁盘空间不足";
#ifdef EDQUOT
    case EDQUOT:
      return "磁盘配额已用尽";
#endif
    default:
      return std::error_code(error, std::generic_category()).message();
  }
}

// The name of a spill file, split: "<attempt>.<fencing token>.<mark of its runner>". None for a
// name of another form (the mark's own five numbers included).
std::optional<std::string_view> spill_mark(std::string_view name) {
  const std::size_t first = name.find('.');
  if (first == 0 || first == std::string_view::npos) return std::nullopt;
  const std::size_t second = name.find('.', first + 1);
  if (second == std::string_view::npos || second == first + 1) return std::nullopt;
  const std::string_view fence = name.substr(first + 1, second - first - 1);
  if (fence.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return name.substr(second + 1);
}

}  // namespace

std::filesystem::path message_spill_path(const std::filesystem::path& root,
                                         std::string_view attempt_id, std::uint64_t fencing_token) {
  // The attempt id is the platform's: only its plain characters make the name.
  std::string name;
  for (const char c : attempt_id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    name += plain ? c : '_';
  }
  name += "." + std::to_string(fencing_token);
  if (const std::string mark = process_tree::own_process_mark(); !mark.empty()) name += "." + mark;
  return root / ".message-spill" / name;
}

std::expected<std::size_t, std::string> remove_spills_of_gone_runners(
    const std::filesystem::path& root) {
  auto folder = private_dir::open_own(root, ".message-spill", false);
  if (!folder) {
    const private_dir::OwnFolderError& error = folder.error();
    // No spill made yet; or a workspaces root the runner does not use, where none was made (a
    // run's preparation refuses it and says so).
    if (private_dir::refused(error) ? error.path == root : error.error == ENOENT) {
      return std::size_t{0};
    }
    return std::unexpected(private_dir::describe(error, kSpillFolderWhat));
  }
  std::vector<std::string> names;
  {
    DIR* listing = ::fdopendir(::fcntl(folder->get(), F_DUPFD_CLOEXEC, 0));
    if (listing == nullptr) {
      return std::unexpected(std::string(kSpillFolderWhat) + " " +
                             text_forms::shown_text((root / ".message-spill").string()) +
                             " 无法列出：" +
                             std::error_code(errno, std::generic_category()).message());
    }
    for (const dirent* item = ::readdir(listing); item != nullptr; item = ::readdir(listing)) {
      names.emplace_back(item->d_name);
    }
    ::closedir(listing);
  }
  std::size_t removed = 0;
  for (const std::string& name : names) {
    const auto mark = spill_mark(name);
    if (!mark || !process_tree::marks_gone_process_of_this_installation(*mark)) continue;
    struct stat info {};
    if (::fstatat(folder->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
      continue;
    }
    if (::unlinkat(folder->get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

MessageSpill::~MessageSpill() { remove(); }

MessageSpill::MessageSpill(MessageSpill&& other) noexcept
    : path_(std::move(other.path_)),
      stop_note_(std::move(other.stop_note_)),
      stopped_(std::exchange(other.stopped_, false)),
      folder_(std::move(other.folder_)),
      file_(std::move(other.file_)),
      written_(std::exchange(other.written_, 0)),
      read_(std::exchange(other.read_, 0)),
      count_(std::exchange(other.count_, 0)) {
  other.path_.clear();
}

MessageSpill& MessageSpill::operator=(MessageSpill&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
    stop_note_ = std::move(other.stop_note_);
    stopped_ = std::exchange(other.stopped_, false);
    folder_ = std::move(other.folder_);
    file_ = std::move(other.file_);
    written_ = std::exchange(other.written_, 0);
    read_ = std::exchange(other.read_, 0);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void MessageSpill::remove() {
  if (file_) {
    // Through the folder, and only while the name is still this file.
    struct stat entry {};
    struct stat own {};
    const std::string name = path_.filename().string();
    if (folder_ && ::fstatat(folder_.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::fstat(file_.get(), &own) == 0 && entry.st_dev == own.st_dev &&
        entry.st_ino == own.st_ino) {
      (void)::unlinkat(folder_.get(), name.c_str(), 0);
    }
    file_.reset();
  }
  written_ = 0;
  read_ = 0;
  count_ = 0;
}

void MessageSpill::stop(const std::string& why) {
  if (stopped_) return;
  stopped_ = true;
  if (stop_note_) stop_note_("消息暂存已停止，之后的待发消息留在内存中：" + why);
}

// A new private file in the spill's folder, the folder opened first when it is not yet; a file
// left there by a run of the same attempt that ended without removing it is replaced.
bool MessageSpill::open_file() {
  if (!folder_) {
    const std::filesystem::path folder = path_.parent_path();
    auto opened = private_dir::open_own(folder.parent_path(), folder.filename(), true);
    if (!opened) {
      const bool at_root = opened.error().path == folder.parent_path();
      stop(private_dir::describe(opened.error(),
                                 at_root ? sandbox::kWorkspacesRootWhat : kSpillFolderWhat));
      return false;
    }
    folder_ = std::move(*opened);
  }
  const std::string name = path_.filename().string();
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::openat(folder_.get(), name.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         private_dir::kFileMode));
    if (fd) {
      // The mode asked for may have been narrowed by the umask, never widened; make it exact.
      (void)::fchmod(fd.get(), private_dir::kFileMode);
      file_ = std::move(fd);
      return true;
    }
    if (errno != EEXIST || ::unlinkat(folder_.get(), name.c_str(), 0) != 0) break;
  }
  stop("消息暂存文件 " + text_forms::shown_text(path_.string()) + " 无法创建：" +
       std::error_code(errno, std::generic_category()).message());
  return false;
}

bool MessageSpill::append(std::span<const control_plane::ExecutionMessage> messages) {
  if (messages.empty()) return true;
  if (stopped()) return false;
  if (!file_ && !open_file()) return false;
  // The messages go out through a buffer of bounded size, a long text straight from where it
  // lies: writing a backlog adds no copy of it to memory.
  std::string chunk;
  chunk.reserve(kWriteChunkBytes);
  std::uint64_t end = written_;
  int write_error = 0;
  const auto write = [&](std::string_view bytes) {
    if (write_at(file_.get(), bytes, end)) {
      end += bytes.size();
      return true;
    }
    write_error = errno;
    return false;
  };
  const auto flush = [&] {
    if (!write(chunk)) return false;
    chunk.clear();
    return true;
  };
  const auto put = [&](std::string_view bytes) {
    if (chunk.size() + bytes.size() > kWriteChunkBytes && !flush()) return false;
    if (bytes.size() < kWriteChunkBytes) {
      chunk.append(bytes);
      return true;
    }
    return write(bytes);
  };
  for (const control_plane::ExecutionMessage& message : messages) {
    const auto kind = kind_number(message.kind);
    const std::size_t tool_bytes = message.tool ? message.tool->size() : 0;
    if (!kind || tool_bytes > UINT32_MAX || message.content.size() > UINT32_MAX) return false;
    std::string header;
    header += static_cast<char>(*kind);
    header += static_cast<char>(message.tool ? 1 : 0);
    put_u32(header, static_cast<std::uint32_t>(tool_bytes));
    put_u32(header, static_cast<std::uint32_t>(message.content.size()));
    if (!put(header) || (message.tool && !put(*message.tool)) || !put(message.content)) break;
  }
  if (write_error != 0 || !flush()) {
    // What part was written lies past the end that counts. What the spill holds can still be
    // taken; it takes no more (a full disk or a size limit would fail each write again).
    stop("消息暂存文件 " + text_forms::shown_text(path_.string()) + " 写入失败：" +
         write_failure(write_error));
    return false;
  }
  written_ = end;
  count_ += messages.size();
  return true;
}

std::optional<control_plane::ExecutionMessage> MessageSpill::take() {
  if (count_ == 0) return std::nullopt;
  char raw[kHeaderBytes];
  if (!read_at(file_.get(), raw, kHeaderBytes, read_)) {
    remove();
    return std::nullopt;
  }
  Header header;
  header.kind = static_cast<std::uint8_t>(raw[0]);
  header.has_tool = static_cast<std::uint8_t>(raw[1]);
  header.tool_bytes = get_u32(raw + 2);
  header.content_bytes = get_u32(raw + 6);
  control_plane::ExecutionMessage message;
  std::string tool(header.tool_bytes, '\0');
  message.content.resize(header.content_bytes);
  const std::uint64_t body = read_ + kHeaderBytes;
  if (header.kind >= kKinds.size() || !read_at(file_.get(), tool.data(), tool.size(), body) ||
      !read_at(file_.get(), message.content.data(), message.content.size(), body + tool.size())) {
    remove();
    return std::nullopt;
  }
  message.kind = kKinds[header.kind];
  if (header.has_tool != 0) message.tool = std::move(tool);
  read_ = body + header.tool_bytes + header.content_bytes;
  if (--count_ == 0) remove();
  return message;
}

}  // namespace dravon::execution_loop
