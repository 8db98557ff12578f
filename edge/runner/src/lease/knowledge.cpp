#include "lease/knowledge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>

#include "base/digest.hpp"
#include "base/fd_io.hpp"
#include "base/os/os.hpp"
#include "base/private_dir.hpp"
#include "base/result.hpp"
#include "base/text_forms.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace dravon::knowledge {

namespace fs = std::filesystem;

std::string sha256_hex(std::string_view bytes) { return digest::sha256_hex(bytes); }

std::expected<std::string, std::error_code> sha256_file_hex(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::error_code(errno, std::system_category()));
  return sha256_fd_hex(fd.get());
}

std::expected<std::string, std::error_code> sha256_fd_hex(int fd) {
  digest::StreamingSha256 hash;
  static constexpr std::size_t kChunk = 65536;
  std::array<char, kChunk> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hash.finish_hex();
}

namespace {

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

MaterializationError fail(std::string message) { return MaterializationError{std::move(message)}; }

MaterializationError fail_os(std::string_view context, int err) {
  std::string message(context);
  message += "：";
  message += errno_text(err);
  return fail(std::move(message));
}

// The target's components: empty and "." segments after the first vanish; a leading "." or any
// ".." is refused.
std::expected<std::vector<std::string>, MaterializationError> target_components(
    std::string_view target) {
  auto components = text_forms::relative_components(target);
  if (components) return std::move(*components);
  if (components.error() == text_forms::PathRefusal::kEmpty) {
    return std::unexpected(fail("知识目标路径不能为空"));
  }
  return std::unexpected(fail("知识目标不能包含点段或遍历段"));
}

// Opens (creating when missing) one directory below `parent` without following a link.
std::expected<UniqueFd, MaterializationError> enter_directory(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      return std::unexpected(fail("检查知识目录失败：" + errno_text(err)));
    }
    if (auto made = private_dir::create_at(parent, name.c_str()); !made) {
      return std::unexpected(fail_os("创建知识目录失败", made.error()));
    }
  } else if (S_ISLNK(st.st_mode)) {
    return std::unexpected(fail("知识目标父目录不能是符号链接"));
  } else if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(fail("知识目标父路径不是目录"));
  }
  // O_NOFOLLOW and O_DIRECTORY close the gap between the check above and this open.
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP) return std::unexpected(fail("知识目标父目录不能是符号链接"));
    if (err == ENOTDIR) return std::unexpected(fail("知识目标父路径不是目录"));
    return std::unexpected(fail("检查知识目录失败：" + errno_text(err)));
  }
  return fd;
}

std::expected<void, MaterializationError> write_file(int parent, const std::string& name,
                                                     std::string_view content) {
  struct stat st {};
  // Only a regular file may be replaced; a FIFO or device would block or misdirect the write.
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(fail("知识目标不能是符号链接或目录"));
    // Removed rather than truncated: a second name of the file (a hard link) keeps its bytes.
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(fail_os("创建知识文件失败", errno));
    }
  }
  // O_EXCL: whatever appears at the name meanwhile, a link included, is never opened.
  UniqueFd fd(::openat(parent, name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                       private_dir::kFileMode));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP || err == EISDIR) return std::unexpected(fail("知识目标不能是符号链接或目录"));
    return std::unexpected(fail_os("创建知识文件失败", err));
  }
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(fail("知识目标不能是符号链接或目录"));
  }
  if (auto written = write_all(fd.get(), content); !written) {
    return std::unexpected(fail_os("写入知识文件失败", written.error()));
  }
  if (auto flushed = os::durable_flush(fd.get()); !flushed) {
    return std::unexpected(fail_os("同步知识文件失败", flushed.error()));
  }
  return {};
}

// The targets of one pass over a lease's files: each file's, and each folder a file lies in.
struct TakenTargets {
  std::set<std::vector<std::string>> files;
  std::set<std::vector<std::string>> folders;
};

// One file's refusals that do not depend on what the directory holds, in the order the writing
// meets them; its target's components otherwise. A target below an earlier file, or at a folder
// of an earlier target, is refused as writing it into an empty directory would be.
std::expected<std::vector<std::string>, MaterializationError> judge(const KnowledgeFile& file,
                                                                    TakenTargets& taken) {
  if (sha256_hex(file.content) != utf8::ascii_lower(file.expected_sha256)) {
    return std::unexpected(fail("知识文件内容哈希不匹配"));
  }
  const std::string_view target = file.target_relative_path;
  if (target.empty() || target.find('\0') != std::string_view::npos ||
      target.find('\\') != std::string_view::npos) {
    return std::unexpected(fail("知识目标必须是安全的相对路径"));
  }
  if (target.front() == '/') return std::unexpected(fail("知识目标不能是绝对路径"));
  std::vector<std::string> components = DRAVON_TRY(target_components(target));
  if (!taken.files.insert(components).second) {
    return std::unexpected(fail("知识包包含重复目标路径"));
  }
  std::vector<std::string> folder;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    folder.push_back(components[i]);
    if (taken.files.contains(folder)) return std::unexpected(fail("知识目标父路径不是目录"));
  }
  if (taken.folders.contains(components)) {
    return std::unexpected(fail("知识目标不能是符号链接或目录"));
  }
  for (; !folder.empty(); folder.pop_back()) taken.folders.insert(folder);
  return components;
}

}  // namespace

std::expected<std::vector<fs::path>, MaterializationError> materialize(
    const fs::path& directory, const std::vector<KnowledgeFile>& files) {
  if (auto created = private_dir::create(directory); !created) {
    return std::unexpected(fail_os("创建工作区失败", created.error()));
  }
  std::error_code ec;
  const fs::path root = fs::canonical(directory, ec);
  if (ec) return std::unexpected(fail("解析工作区失败：" + ec.message()));
  if (files.empty()) return std::vector<fs::path>();
  const UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return std::unexpected(fail("检查知识目录失败：" + errno_text(errno)));
  return materialize_beneath(root_fd.get(), root, files);
}

std::expected<std::vector<fs::path>, MaterializationError> materialize_beneath(
    int directory_fd, const fs::path& directory, const std::vector<KnowledgeFile>& files) {
  std::vector<fs::path> written;
  TakenTargets taken;

  for (const KnowledgeFile& file : files) {
    const std::vector<std::string> components = DRAVON_TRY(judge(file, taken));

    // One descriptor at a time below the directory, however deep the target.
    UniqueFd entered;
    fs::path path = directory;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
      entered = DRAVON_TRY(enter_directory(entered ? entered.get() : directory_fd, components[i]));
      path /= components[i];
    }
    DRAVON_TRY_VOID(
        write_file(entered ? entered.get() : directory_fd, components.back(), file.content));
    written.push_back(path / components.back());
  }
  return written;
}

std::expected<void, MaterializationError> check(const std::vector<KnowledgeFile>& files) {
  TakenTargets taken;
  for (const KnowledgeFile& file : files) DRAVON_TRY_VOID(judge(file, taken));
  return {};
}

}  // namespace dravon::knowledge
