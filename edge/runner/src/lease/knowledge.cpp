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

MaterializationError fail(std::string message) {
  return MaterializationError{std::move(message), {}, {}, {}};
}

// A refusal that met something at `place` (components joined by "/"); `found` says what.
MaterializationError in_the_way(std::string message, std::string place, std::string found = {}) {
  return MaterializationError{std::move(message), {}, std::move(place), std::move(found)};
}

// What a file of this mode is, as said of a place in the way.
std::string what_is(mode_t mode) {
  if (S_ISLNK(mode)) return "是符号链接";
  if (S_ISDIR(mode)) return "是目录";
  if (S_ISREG(mode)) return "是普通文件";
  if (S_ISFIFO(mode)) return "是命名管道";
  if (S_ISSOCK(mode)) return "是套接字";
  return "是设备文件";
}

std::string joined(const std::vector<std::string>& components, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += components[i];
  }
  return out;
}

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

constexpr std::string_view kParentLink = "知识目标父目录不能是符号链接";
constexpr std::string_view kParentNotFolder = "知识目标父路径不是目录";
constexpr std::string_view kTargetTaken = "知识目标不能是符号链接或目录";

// Opens (creating when missing) one directory below `parent` without following a link; `place`
// names it within the directory written into.
std::expected<UniqueFd, MaterializationError> enter_directory(int parent, const std::string& name,
                                                              const std::string& place) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      return std::unexpected(in_the_way("检查知识目录失败：" + errno_text(err), place));
    }
    if (auto made = private_dir::create_at(parent, name.c_str()); !made) {
      return std::unexpected(in_the_way("创建知识目录失败：" + errno_text(made.error()), place));
    }
  } else if (S_ISLNK(st.st_mode)) {
    return std::unexpected(in_the_way(std::string(kParentLink), place, what_is(st.st_mode)));
  } else if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(in_the_way(std::string(kParentNotFolder), place, what_is(st.st_mode)));
  }
  // O_NOFOLLOW and O_DIRECTORY close the gap between the check above and this open.
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP) {
      return std::unexpected(in_the_way(std::string(kParentLink), place, "是符号链接"));
    }
    if (err == ENOTDIR) {
      return std::unexpected(in_the_way(std::string(kParentNotFolder), place, "不是目录"));
    }
    return std::unexpected(in_the_way("检查知识目录失败：" + errno_text(err), place));
  }
  return fd;
}

std::expected<void, MaterializationError> write_file(int parent, const std::string& name,
                                                     const std::string& place,
                                                     std::string_view content) {
  const auto occupied = [&](std::string found) {
    return std::unexpected(in_the_way(std::string(kTargetTaken), place, std::move(found)));
  };
  struct stat st {};
  // Only a regular file may be replaced; a FIFO or device would block or misdirect the write.
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return occupied(what_is(st.st_mode));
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
    if (err == ELOOP) return occupied("是符号链接");
    if (err == EISDIR) return occupied("是目录");
    return std::unexpected(fail_os("创建知识文件失败", err));
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(fail_os("创建知识文件失败", errno));
  if (!S_ISREG(st.st_mode)) return occupied(what_is(st.st_mode));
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
    if (taken.files.contains(folder)) {
      return std::unexpected(in_the_way(std::string(kParentNotFolder), joined(folder, i + 1),
                                        "是另一个知识文件的目标"));
    }
  }
  if (taken.folders.contains(components)) {
    return std::unexpected(in_the_way(std::string(kTargetTaken),
                                      joined(components, components.size()),
                                      "是另一个知识文件所在的目录"));
  }
  for (; !folder.empty(); folder.pop_back()) taken.folders.insert(folder);
  return components;
}

// Writes one file below the open directory, one descriptor at a time however deep its target;
// its path (named as below `directory`) otherwise the refusal.
std::expected<fs::path, MaterializationError> materialize_one(int directory_fd,
                                                              const fs::path& directory,
                                                              const KnowledgeFile& file,
                                                              TakenTargets& taken) {
  const std::vector<std::string> components = DRAVON_TRY(judge(file, taken));
  UniqueFd entered;
  fs::path path = directory;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    entered = DRAVON_TRY(enter_directory(entered ? entered.get() : directory_fd, components[i],
                                         joined(components, i + 1)));
    path /= components[i];
  }
  DRAVON_TRY_VOID(write_file(entered ? entered.get() : directory_fd, components.back(),
                             joined(components, components.size()), file.content));
  return path / components.back();
}

// The refusal of one file, naming it.
MaterializationError of_file(MaterializationError error, const KnowledgeFile& file) {
  error.target = file.target_relative_path;
  return error;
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
    if (auto done = materialize_one(directory_fd, directory, file, taken); done) {
      written.push_back(std::move(*done));
    } else {
      return std::unexpected(of_file(std::move(done.error()), file));
    }
  }
  return written;
}

std::expected<void, MaterializationError> check(const std::vector<KnowledgeFile>& files) {
  TakenTargets taken;
  for (const KnowledgeFile& file : files) {
    if (auto judged = judge(file, taken); !judged) {
      return std::unexpected(of_file(std::move(judged.error()), file));
    }
  }
  return {};
}

std::string describe(const MaterializationError& error) {
  if (error.target.empty()) return error.message;
  std::string out = "知识文件 " + text_forms::shown_text(error.target) + "：" + error.message;
  if (!error.place.empty()) {
    out += "（" + text_forms::shown_text(error.place);
    if (!error.found.empty()) out += " " + error.found;
    out += "）";
  }
  return out;
}

}  // namespace dravon::knowledge
