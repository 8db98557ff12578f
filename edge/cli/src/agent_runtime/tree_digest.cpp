/*
 * Reduces a package folder to one SHA-256 and checks the package's own manifest.
 * collect_runtime_tree_entries gathers files, folders and links under a canonical root, testing
 * each link's target on the way. agentic_runtime_tree_sha256 then sorts the entries and feeds them
 * to the hash as length-prefixed records, so the order in which the system lists a folder has no
 * influence. validate_bundled_manifest_if_present compares that digest only in verification mode;
 * in the other modes it stops at the manifest's fields and the digest of the entry file.
 */
#include "agent_runtime/tree_digest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "agent_runtime/agent_codes.hpp"
#include "base/fd_io.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace dravon::local_agent {
namespace fs = std::filesystem;
using cli::CliError;

namespace {

// 1 MiB, applied to the size from stat and again as the limit of the read, since the file may grow
// in between.
constexpr std::uint64_t kMaxManifestBytes = 1048576;
// Contents are read 64 KiB at a time, so memory use does not depend on the size of a file.
constexpr std::size_t kChunk = 65536;
CliError integrity(std::string_view message) {
  return agent_error(AgentCode::kRuntimeIntegrityFailed, message);
}
CliError manifest_invalid(std::string_view message) {
  return agent_error(AgentCode::kRuntimeManifestInvalid, message);
}

// Paths order by UTF-16 code units, as the package's publisher sorts them.
std::u16string utf16_of(std::string_view text) {
  std::u16string units;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = utf8::decode_at(text, pos);
    const char32_t code = c.value_or(U'\uFFFD');
    // A failed decode leaves the step to this loop: one byte is passed over and U+FFFD stands in
    // for it.
    if (!c) ++pos;
    if (code >= 0x10000) {
      // Beyond U+FFFF a character becomes two surrogates: U+1F600 less 0x10000 is 0xF600, which
      // gives 0xD83D and 0xDE00. It therefore sorts before U+FF5E, while UTF-8 byte order would
      // put it after.
      units.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(code));
    }
  }
  return units;
}

std::string with_path(std::string_view message, std::string_view path) {
  return std::string(message) + "：" + std::string(path);
}

// Refuses a link whose target is absolute, missing, or outside root by either of two tests, one on
// the text of the path and one on the resolved path. target_out is set only on success.
Result<void> check_link(const fs::path& root, const fs::path& link, const std::string& relative,
                        std::string& target_out) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  // readlink cuts a long target without saying so. A result that fills the buffer may be
  // incomplete and is refused, so 4095 bytes is the longest target taken.
  if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
    return std::unexpected(integrity("无法读取 Agent Runtime 符号链接目标"));
  }
  target.resize(static_cast<std::size_t>(n));
  if (fs::path(target).is_absolute()) {
    return std::unexpected(
        integrity(with_path("Agent Runtime 符号链接必须使用相对目标", relative)));
  }
  const fs::path parent = link.parent_path();
  if (parent.empty()) return std::unexpected(integrity("Agent Runtime 符号链接缺少父目录"));
  // Lexical resolution first: a ".." may never climb above what has been kept.
  std::vector<fs::path> kept;
  // The path is absolute, so the first part kept is the slash. For /pkg/bin/x pointing to
  // ../lib/a.js, the parts grow to /, pkg, bin, then bin is dropped and the result is
  // /pkg/lib/a.js.
  for (const fs::path& part : parent / target) {
    if (part == "." || part.empty()) continue;
    if (part == "..") {
      // A single kept part is the slash itself, which has nothing above it.
      if (kept.size() <= 1) {
        return std::unexpected(integrity(with_path("Agent Runtime 符号链接越界", relative)));
      }
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  fs::path lexical;
  for (const fs::path& part : kept) lexical /= part;
  if (!path_within(lexical, root)) {
    return std::unexpected(integrity(with_path("Agent Runtime 符号链接越界", relative)));
  }
  std::error_code error;
  // canonical follows links met along this path and fails when the end does not exist. The root
  // test is repeated on its result, because a path that lies inside by its text may lead elsewhere
  // through another link.
  const fs::path resolved = fs::canonical(lexical, error);
  if (error) {
    return std::unexpected(integrity(with_path("Agent Runtime 符号链接目标不存在", relative)));
  }
  if (!path_within(resolved, root)) {
    return std::unexpected(integrity(with_path("Agent Runtime 符号链接最终目标越界", relative)));
  }
  // The hash covers the link's own text, not the place it leads to.
  auto normalised = normalize_runtime_relative_path(target);
  if (!normalised) return std::unexpected(normalised.error());
  target_out = std::move(*normalised);
  return {};
}

// Feeds the path, then the size and the contents. An empty file named a gives F1:a and C0:, each
// closed by a zero byte.
Result<void> feed_file(digest::StreamingSha256& state, const RuntimeTreeEntry& entry) {
  hash_record(state, 'F', entry.relative_path);
  state.update("C" + std::to_string(entry.size) + ":");
  // O_NOFOLLOW makes the open fail if the last component has become a link since the walk saw a
  // regular file.
  UniqueFd fd(::open(entry.absolute_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::unexpected(integrity("无法读取 Agent Runtime 文件内容"));
  std::string buffer(kChunk, '\0');
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(integrity("无法读取 Agent Runtime 文件内容"));
    if (n == 0) break;
    state.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  state.update(std::string_view("\0", 1));
  return {};
}

}  // namespace

// Feeds the tag, the length in bytes, a colon, the value and a zero byte, so F with lib/a becomes
// F5:lib/a. The length marks where a value ends, which keeps neighbouring values from running
// together.
void hash_record(digest::StreamingSha256& state, char tag, std::string_view value) {
  state.update(std::string(1, tag) + std::to_string(value.size()) + ":");
  state.update(value);
  state.update(std::string_view("\0", 1));
}

// Backslashes are turned before the prefix is cut, so .\lib\a and ./lib/a both give lib/a. Only
// one leading ./ is removed, and a .. stays as it is.
Result<std::string> normalize_runtime_relative_path(std::string_view bytes) {
  if (!utf8::is_valid(bytes)) {
    return std::unexpected(
        agent_error(AgentCode::kRuntimePathInvalid, "Agent Runtime 目录项路径必须是有效 UTF-8"));
  }
  std::string text(bytes);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.starts_with("./")) text.erase(0, 2);
  return text;
}

// Walks depth first and appends to entries. root must be canonical, because paths are compared
// with it as text and cut at its length. After an error, entries still holds what was gathered so
// far.
Result<void> collect_runtime_tree_entries(const fs::path& root, const fs::path& directory,
                                          std::vector<RuntimeTreeEntry>& entries) {
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return std::unexpected(integrity("无法枚举 Agent Runtime 目录"));
  // The names are read in full and the folder closed before any recursion, so a deep tree does not
  // hold one open descriptor for each level.
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* item = ::readdir(listing);
    if (item == nullptr) {
      // Saved first, because closedir may overwrite errno.
      const int error = errno;
      ::closedir(listing);
      if (error != 0) return std::unexpected(integrity("无法枚举 Agent Runtime 目录项"));
      break;
    }
    const std::string_view name(item->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const std::string root_text = root.string();
  for (const std::string& name : names) {
    const fs::path path = directory / name;
    const std::string path_text = path.string();
    if (!path_text.starts_with(root_text + "/")) {
      return std::unexpected(integrity("Agent Runtime 目录项越出根目录"));
    }
    auto relative = normalize_runtime_relative_path(path_text.substr(root_text.size() + 1));
    if (!relative) return std::unexpected(relative.error());
    // Matches at the root only, since a deeper manifest.json has its folder in the path. The root
    // manifest stores the tree digest and so cannot be part of it.
    if (*relative == "manifest.json") continue;
    struct stat info {};
    // lstat shows a link as a link; stat would describe its target, and the walk would go through
    // it.
    if (::lstat(path.c_str(), &info) != 0) {
      return std::unexpected(integrity("无法读取 Agent Runtime 目录项信息"));
    }
    RuntimeTreeEntry entry{*relative, path, RuntimeTreeEntry::Kind::kFile, 0, ""};
    if (S_ISREG(info.st_mode)) {
      entry.size = static_cast<std::uint64_t>(info.st_size);
      entries.push_back(std::move(entry));
    } else if (S_ISDIR(info.st_mode)) {
      entry.kind = RuntimeTreeEntry::Kind::kDirectory;
      entries.push_back(std::move(entry));
      DRAVON_TRY_VOID(collect_runtime_tree_entries(root, path, entries));
    } else if (S_ISLNK(info.st_mode)) {
      entry.kind = RuntimeTreeEntry::Kind::kSymlink;
      DRAVON_TRY_VOID(check_link(root, path, entry.relative_path, entry.target));
      entries.push_back(std::move(entry));
    } else {
      // Sockets, pipes and devices stop the walk instead of being silently left out of the digest.
      return std::unexpected(integrity("Agent Runtime 包含不支持的文件类型"));
    }
  }
  return {};
}

Result<std::string> agentic_runtime_tree_sha256(const fs::path& directory) {
  std::error_code error;
  const fs::path root = fs::canonical(directory, error);
  if (error) return std::unexpected(integrity("无法解析 Agent Runtime 根目录"));
  struct stat info {};
  if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::unexpected(integrity("Agent Runtime 根目录不是普通目录"));
  }
  std::vector<RuntimeTreeEntry> entries;
  DRAVON_TRY_VOID(collect_runtime_tree_entries(root, root, entries));
  std::vector<std::pair<std::u16string, const RuntimeTreeEntry*>> order;
  order.reserve(entries.size());
  // The pointers lead into entries, which must not change from here on.
  for (const RuntimeTreeEntry& entry : entries)
    order.emplace_back(utf16_of(entry.relative_path), &entry);
  // Sorts by the whole path, not folder by folder: a, a-b, a/c, as the hyphen comes before the
  // slash.
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  digest::StreamingSha256 state;
  for (const auto& [key, entry] : order) {
    switch (entry->kind) {
      case RuntimeTreeEntry::Kind::kDirectory:
        hash_record(state, 'D', entry->relative_path);
        break;
      case RuntimeTreeEntry::Kind::kFile:
        DRAVON_TRY_VOID(feed_file(state, *entry));
        break;
      case RuntimeTreeEntry::Kind::kSymlink:
        hash_record(state, 'L', entry->relative_path);
        hash_record(state, 'T', entry->target);
        break;
    }
  }
  return state.finish_hex();
}

// entry must be canonical and entry_digest lower-case hex, for both are compared as they stand.
// Returns the lowest Node.js version the manifest asks for, or an empty optional when there is no
// manifest.
Result<std::optional<VersionTriple>> validate_bundled_manifest_if_present(
    const fs::path& package_directory, const fs::path& entry, std::string_view package_version,
    std::string_view entry_digest, DiscoveryMode mode) {
  const fs::path file = package_directory / "manifest.json";
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<VersionTriple>();
    return std::unexpected(
        agent_error(AgentCode::kRuntimeManifestReadFailed, "无法检查 Agent Runtime manifest"));
  }
  if (!S_ISREG(info.st_mode) || info.st_size < 1 ||
      static_cast<std::uint64_t>(info.st_size) > kMaxManifestBytes) {
    return std::unexpected(manifest_invalid("Agent Runtime manifest 不是大小受限的普通文件"));
  }
  const auto text = read_file(file, kMaxManifestBytes, Links::kFollow);
  if (!text) {
    return std::unexpected(
        agent_error(AgentCode::kRuntimeManifestReadFailed, "无法读取 Agent Runtime manifest"));
  }
  const auto parsed = json::parse(*text, json::Duplicates::kReject);
  constexpr const char* kKeys[] = {"schema",         "packageName", "version",
                                   "entrypoint",     "sha256",      "entrypointSha256",
                                   "nodeMinVersion", "platform",    "architecture"};
  bool well_formed = parsed && parsed->is_object();
  // The && chain keeps parsed from being read when parsing failed or gave something other than an
  // object.
  for (const char* key : kKeys) {
    well_formed = well_formed && parsed->contains(key) && (*parsed)[key].is_string();
  }
  if (!well_formed) return std::unexpected(manifest_invalid("Agent Runtime manifest 格式不正确"));
  const auto field = [&](const char* key) { return (*parsed)[key].get<std::string>(); };
  const bool identity = field("schema") == "dravon.agentic-runtime.v1" &&
                        field("packageName") == "@dravon/agentic-cli" &&
                        field("version") == package_version && hex::is_sha256(field("sha256")) &&
                        hex::is_sha256(field("entrypointSha256")) &&
                        field("platform") == "darwin" && field("architecture") == "x64";
  if (!identity) {
    return std::unexpected(manifest_invalid("Agent Runtime manifest 身份、版本或平台不匹配"));
  }
  const fs::path entrypoint(field("entrypoint"));
  std::error_code error;
  // An absolute entrypoint never reaches canonical, so error stays clear and the next test has to
  // name that case itself.
  const fs::path declared =
      entrypoint.is_absolute() ? fs::path() : fs::canonical(package_directory / entrypoint, error);
  if (entrypoint.is_absolute() || error || declared != entry) {
    return std::unexpected(manifest_invalid("Agent Runtime manifest 入口无效或越出包目录"));
  }
  if (utf8::ascii_lower(field("entrypointSha256")) != entry_digest) {
    return std::unexpected(integrity("Agent Runtime 入口与内置 manifest 摘要不一致"));
  }
  // Hashing the tree reads each file in it, so only verification pays for that.
  if (mode == DiscoveryMode::kVerification) {
    auto tree = agentic_runtime_tree_sha256(package_directory);
    if (!tree) return std::unexpected(tree.error());
    if (utf8::ascii_lower(field("sha256")) != *tree) {
      return std::unexpected(integrity("Agent Runtime 完整目录与内置 manifest 摘要不一致"));
    }
  }
  const auto minimum = parse_semantic_version(field("nodeMinVersion"));
  if (!minimum)
    return std::unexpected(manifest_invalid("Agent Runtime manifest 的 Node.js 最低版本无效"));
  // Only the major number counts: 21.9.0 is refused and 22.0.0 passes. A manifest can raise the
  // minimum but not lower it.
  if ((*minimum)[0] < 22) {
    return std::unexpected(
        manifest_invalid("Agent Runtime manifest 不能降低 Dravon 的 Node.js 最低版本"));
  }
  return std::optional<VersionTriple>(*minimum);
}

}  // namespace dravon::local_agent
