#include "execution/message_spill.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/private_dir.hpp"
#include "execution/messages.hpp"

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

// A new private file at the path; a file left there by a run of the same attempt that ended
// without removing it is replaced.
UniqueFd create_private(const std::filesystem::path& path) {
  if (path.empty() || !private_dir::create(path.parent_path())) return {};
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       private_dir::kFileMode));
    if (fd) {
      // The mode asked for may have been narrowed by the umask, never widened; make it exact.
      (void)::fchmod(fd.get(), private_dir::kFileMode);
      return fd;
    }
    if (errno != EEXIST || ::unlink(path.c_str()) != 0) return {};
  }
  return {};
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
  return root / ".message-spill" / (name + "." + std::to_string(fencing_token));
}

MessageSpill::~MessageSpill() { remove(); }

MessageSpill::MessageSpill(MessageSpill&& other) noexcept
    : path_(std::move(other.path_)),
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
    file_ = std::move(other.file_);
    written_ = std::exchange(other.written_, 0);
    read_ = std::exchange(other.read_, 0);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void MessageSpill::remove() {
  if (file_) {
    file_.reset();
    (void)::unlink(path_.c_str());
  }
  written_ = 0;
  read_ = 0;
  count_ = 0;
}

bool MessageSpill::append(std::span<const control_plane::ExecutionMessage> messages) {
  if (messages.empty()) return true;
  if (!file_) {
    file_ = create_private(path_);
    if (!file_) return false;
  }
  // The messages go out through a buffer of bounded size, a long text straight from where it
  // lies: writing a backlog adds no copy of it to memory.
  std::string chunk;
  chunk.reserve(kWriteChunkBytes);
  std::uint64_t end = written_;
  const auto flush = [&] {
    if (!write_at(file_.get(), chunk, end)) return false;
    end += chunk.size();
    chunk.clear();
    return true;
  };
  const auto put = [&](std::string_view bytes) {
    if (chunk.size() + bytes.size() > kWriteChunkBytes && !flush()) return false;
    if (bytes.size() < kWriteChunkBytes) {
      chunk.append(bytes);
      return true;
    }
    if (!write_at(file_.get(), bytes, end)) return false;
    end += bytes.size();
    return true;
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
    if (!put(header) || (message.tool && !put(*message.tool)) || !put(message.content)) {
      return false;
    }
  }
  // Whatever part was written before a failure lies past the end that counts, and is written
  // over next time.
  if (!flush()) return false;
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
