/*
 * Decides whether a provider's executable may be started: the paths involved must belong to the
 * effective user and be closed to writing by others, and the file's bytes must still give the
 * digest recorded at detection. verify_detection checks that the detection record is complete and
 * hands its paths to verify_executable_snapshot, which checks the directories, the file and the
 * folders between before it reads the bytes. owner_rule_faults applies the same owner rule to a
 * list of paths and turns what fails into a description and repair commands.
 */
#include "providers/trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/digest.hpp"
#include "base/os/os.hpp"
#include "base/private_dir.hpp"
#include "base/text_forms.hpp"
#include "base/unique_fd.hpp"
#include "providers/tool_digests.hpp"
#include "sandbox/paths.hpp"

namespace dravon::providers::adapter {

namespace {

namespace fs = std::filesystem;

// Describes a link itself, not its target. The errno comes back as the error value, so callers can
// tell a missing path from other failures.
std::expected<struct stat, int> link_status(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

// Whether an entry of the path's ACL lets an account other than its owner, or any group, write.
// On Linux the mask, which the mode's group bits show, already bounds every named entry; an
// extended ACL on macOS grants whatever the mode shows.
bool acl_lets_others_write(const fs::path& path, uid_t owner) {
  const std::optional<os::AccessAcl> acl = os::access_acl_at(path.string(), false);
  if (!acl) return false;
  // An entry naming the owner gives no one else access and passes. A writable group entry counts
  // whatever its id, since group and user ids are separate number spaces.
  return std::any_of(acl->named.begin(), acl->named.end(), [&](const os::AclEntry& entry) {
    return entry.write && (entry.kind == os::AclEntry::Kind::kGroup || entry.id != owner);
  });
}

bool owner_rule_holds(const fs::path& path, const struct stat& st) {
  if (st.st_uid != current_user_id()) return false;
  // A link is judged by its owner alone: its mode bits often read 0777 and do not say who may
  // write to the target.
  if (S_ISLNK(st.st_mode)) return true;
  // Mode 0755 leaves 0 under the mask 0022 and goes on to the ACL; 0775 leaves 0020 and fails at
  // once.
  return (st.st_mode & 0022) == 0 && !acl_lets_others_write(path, st.st_uid);
}

// is_owner_rule_failure recognises the error by this ending, so owner_rule_failure must keep it
// last in the message.
constexpr std::string_view kOwnerRule = "必须归当前用户所有且不可由组或其他用户写入";

AdapterError owner_rule_failure(std::string_view label) {
  return AdapterError::invalid_config(std::string(label) + std::string(kOwnerRule));
}

// Whether nothing is at the path: it, or a folder on its way, is gone.
bool nothing_at(const fs::path& path) {
  const auto st = link_status(path);
  // Other errors, such as a folder that may not be searched, leave open whether the file exists,
  // so they do not count as gone.
  return !st && (st.error() == ENOENT || st.error() == ENOTDIR);
}

AdapterError gone_refusal(const fs::path& executable) {
  // executable_changed_since_detection matches this prefix together with the full-width colon; the
  // two must change together.
  return AdapterError::invalid_config(std::string(kExecutableGoneSinceDetection) + "：" +
                                      text_forms::shown_text(executable.string()));
}

// A directory given again must still be the real, canonical, trusted directory it was.
std::expected<void, AdapterError> recheck_directory(const fs::path& path, std::string_view label) {
  const auto st = link_status(path);
  if (!st) return std::unexpected(io_execution("重新检查提供商目录失败", st.error()));
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  // lstat looks only at the last component, so the comparison catches links higher up: if /a/b
  // links to /a/c, then /a/b/bin resolves to /a/c/bin and is refused.
  if (!S_ISDIR(st->st_mode) || ec || !sandbox::paths::same_components(canonical, path)) {
    return std::unexpected(AdapterError::invalid_config(std::string(label) + "不再受信"));
  }
  if (!owner_rule_holds(path, *st)) return std::unexpected(owner_rule_failure(label));
  return {};
}

}  // namespace

bool is_owner_rule_failure(const AdapterError& error) {
  return error.kind == AdapterErrorKind::kInvalidConfig && error.message.ends_with(kOwnerRule);
}

// Each failing path is described once in `named` and sorted into lists by the repair it needs. One
// path can be in two lists: another account's file with mode 0664 needs both chown and chmod.
// Gives nullopt when no path breaks the rule.
std::optional<OwnerRuleFaults> owner_rule_faults(std::span<const fs::path> paths) {
  std::vector<fs::path> seen;
  std::string named;
  std::string group_writable;
  std::string not_own;
  std::string not_own_links;
  std::string acl_writable;
  std::string shared;
  for (const fs::path& path : paths) {
    if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
    seen.push_back(path);
    const auto st = link_status(path);
    // A path that cannot be examined is passed over: there is no owner or mode to report.
    if (!st || owner_rule_holds(path, *st)) continue;
    if (!named.empty()) named += "；";
    named += text_forms::shown_text(path.string()) + " 属于账户 " +
             private_dir::account_label(st->st_uid) + "，权限 " +
             private_dir::mode_text(st->st_mode);
    // A folder with the sticky bit is shared on purpose: neither taken over nor closed to others.
    if (S_ISDIR(st->st_mode) && (st->st_mode & S_ISVTX) != 0) {
      shared += (shared.empty() ? "" : "、") + text_forms::shown_text(path.string());
      // The folder is already in `named`, so the result is not empty even when no command can be
      // offered.
      continue;
    }
    const std::optional<std::string> written = S_ISDIR(st->st_mode)
                                                   ? text_forms::folder_word(path.string())
                                                   : text_forms::command_word(path.string());
    if (!written) {
      // Its name ends in a line feed, which a command substitution drops: found by its inode.
      const std::string inode = std::to_string(st->st_ino);
      named += "，它的名称无法写进一行命令，请先为它改名（inode 号 " + inode;
      // The parent's name may be impossible to write in a command too; then the inode number
      // stands alone, without the find command.
      if (const auto parent = text_forms::folder_word(path.parent_path().string())) {
        named += "，可运行 find " + *parent + " -maxdepth 1 -inum " + inode + " 找到它";
      }
      named += "）";
      continue;
    }
    const std::string word = " " + *written;
    if (st->st_uid != current_user_id()) (S_ISLNK(st->st_mode) ? not_own_links : not_own) += word;
    if (S_ISLNK(st->st_mode)) continue;
    if ((st->st_mode & 0022) != 0) {
      group_writable += word;
    } else if (acl_lets_others_write(path, st->st_uid)) {
      acl_writable += word;  // macOS: the mode does not show what an ACL grants
    }
  }
  if (named.empty()) return std::nullopt;
  std::vector<std::string> commands;
  const bool root = current_user_id() == 0;
  const std::string chown = root ? "chown" : "sudo chown";
  // The user's shell expands $(id -un) before sudo starts, so the name is that of the account
  // running the command, not root.
  const std::string account = root ? " root" : " \"$(id -un)\"";
  if (!not_own.empty()) commands.push_back(chown + account + not_own);
  // chown follows a link unless told not to: the link itself is what the rule reads.
  if (!not_own_links.empty()) commands.push_back(chown + " -h" + account + not_own_links);
  // On Linux chmod g-w clears the ACL's mask, and with it what every named entry may write.
  if (!group_writable.empty()) commands.push_back("chmod go-w" + group_writable);
#ifdef __APPLE__
  if (!acl_writable.empty()) commands.push_back("chmod -N" + acl_writable);
#else
  if (!acl_writable.empty()) commands.push_back("setfacl -b" + acl_writable);
#endif
  OwnerRuleFaults faults{std::move(named), "", ""};
  // Order matters: chown comes first, because after it the user owns the file and can run chmod
  // without sudo. With && a failed step stops those after it.
  for (const std::string& command : commands) {
    faults.commands += (faults.commands.empty() ? "" : " && ") + command;
  }
  if (!shared.empty()) {
    faults.shared = shared + " 设有粘滞位，是多个账户共用的目录：请把提供商装到该账户自己的目录";
  }
  return faults;
}

std::string OwnerRuleFaults::text() const {
  std::string text = named;
  if (!commands.empty()) text += "；修复：" + commands;
  if (!shared.empty()) text += "；" + shared;
  return text;
}

uid_t current_user_id() {
  // Read once, on the first call, so later checks in the process compare against the same account;
  // a later change of the effective user is not seen.
  static const uid_t uid = ::geteuid();
  return uid;
}

std::expected<void, AdapterError> require_current_owner_and_safe_mode(const fs::path& path,
                                                                      std::string_view label) {
  // A link given here is judged as a link, by owner alone; its target needs a check of its own.
  const auto st = link_status(path);
  if (!st) return std::unexpected(io_execution("检查可执行路径权限失败", st.error()));
  if (!owner_rule_holds(path, *st)) return std::unexpected(owner_rule_failure(label));
  return {};
}

std::expected<fs::path, AdapterError> trusted_executable_root(const fs::path& path) {
  const auto st = link_status(path);
  if (!st) return std::unexpected(io_execution("读取受信可执行目录失败", st.error()));
  // Tested on the lstat result, so a link to a directory is refused here rather than resolved by
  // the canonical call below.
  if (!S_ISDIR(st->st_mode)) {
    return std::unexpected(AdapterError::invalid_config("受信可执行目录必须是真实目录"));
  }
  if (!owner_rule_holds(path, *st)) {
    return std::unexpected(owner_rule_failure("受信可执行目录"));
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(io_execution("解析受信可执行目录失败", ec));
  return canonical;
}

// Checks the folders strictly between the two: for root /r and target /r/lib/x/tool these are
// /r/lib and /r/lib/x. The root and the target itself are left to the caller.
std::expected<void, AdapterError> require_safe_directory_chain(const fs::path& root,
                                                               const fs::path& target) {
  const auto relative = sandbox::paths::strip_components(target, root);
  // An empty remainder means the target is the root itself, which cannot be an executable inside
  // it.
  if (!relative || relative->empty()) {
    return std::unexpected(AdapterError::invalid_config("可执行目标越出批准根"));
  }
  fs::path walked = root;
  // For a target directly in the root this is empty, so the loop does nothing and the chain
  // passes.
  const fs::path directories = relative->parent_path();
  for (const fs::path& name : directories) {
    walked /= name;
    const auto st = link_status(walked);
    if (!st) return std::unexpected(io_execution("检查可执行目标目录链失败", st.error()));
    if (!S_ISDIR(st->st_mode)) {
      return std::unexpected(AdapterError::invalid_config("可执行目标目录链不安全"));
    }
    if (!owner_rule_holds(walked, *st)) {
      return std::unexpected(owner_rule_failure("可执行目标目录链"));
    }
  }
  return {};
}

// Hashes each piece, feeds the hex text of those hashes to an outer SHA-256, then adds the total
// length. Reading starts at the descriptor's current offset and runs to the end, so `fd` must
// stand at the start of the file. Any change to piece size, hex form or length bytes makes digests
// taken before it stop matching.
std::expected<std::string, AdapterError> stream_digest(int fd) {
  std::string piece(kDigestPieceBytes, '\0');
  digest::StreamingSha256 outer;
  std::uint64_t total = 0;
  while (true) {
    // Fill the piece completely unless the file ends, so the pieces do not depend on how the
    // system splits reads.
    std::size_t filled = 0;
    while (filled < piece.size()) {
      const ssize_t n = ::read(fd, piece.data() + filled, piece.size() - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_execution("流式读取提供商可执行文件失败", errno));
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    if (filled == 0) break;
    total += filled;
    // Counts bytes actually read, so a file that grows during the read is stopped as well.
    if (total > kMaxExecutableBytes) {
      return std::unexpected(AdapterError::invalid_config("提供商可执行文件超过大小上限"));
    }
    outer.update(digest::sha256_hex(std::string_view(piece.data(), filled)));
    // A short piece means the end was reached. A file that is an exact multiple of the piece size
    // ends at the empty check above, so no empty piece is hashed.
    if (filled < piece.size()) break;
  }
  char length[8];
  // Most significant byte first, whatever the machine's byte order: a total of 258 gives six zero
  // bytes, then 1 and 2.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<char>((total >> (56 - 8 * i)) & 0xFF);
  outer.update(std::string_view(length, sizeof length));
  return outer.finish_hex();
}

std::expected<void, AdapterError> verify_executable_snapshot(const fs::path& executable,
                                                             const fs::path& search_directory,
                                                             const fs::path& trusted_root,
                                                             std::string_view expected_digest) {
  // Before its folders: a package removed with its folder is gone, not untrusted.
  if (nothing_at(executable)) return std::unexpected(gone_refusal(executable));
  if (auto ok = recheck_directory(search_directory, "提供商搜索目录"); !ok) return ok;
  if (auto ok = recheck_directory(trusted_root, "提供商受信目录"); !ok) return ok;
  std::error_code ec;
  const fs::path canonical = fs::canonical(executable, ec);
  if (ec) return std::unexpected(io_execution("重新解析提供商路径失败", ec));
  const auto st = link_status(executable);
  if (!st) return std::unexpected(io_execution("重新检查提供商路径失败", st.error()));
  // The path must equal its canonical form, so a link anywhere on it is refused; it must also be a
  // regular file with at least one execute bit, inside the root.
  if (!sandbox::paths::same_components(canonical, executable) || !S_ISREG(st->st_mode) ||
      (st->st_mode & 0111) == 0 ||
      !sandbox::paths::starts_with_components(canonical, trusted_root)) {
    return std::unexpected(AdapterError::invalid_config("提供商可执行文件不再受信"));
  }
  if (!owner_rule_holds(executable, *st)) {
    return std::unexpected(owner_rule_failure("提供商可执行文件"));
  }
  if (auto ok = require_safe_directory_chain(trusted_root, canonical); !ok) return ok;
  // Refuses an oversized file before any of it is read; stream_digest still counts for itself.
  if (static_cast<std::uint64_t>(st->st_size) > kMaxExecutableBytes) {
    return std::unexpected(AdapterError::invalid_config("提供商可执行文件超过大小上限"));
  }
  // The canonical path had no links when resolved; O_NOFOLLOW makes the open fail if its last
  // component has become one since. O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(io_execution("重新打开提供商可执行文件失败", errno));
  auto digest = stream_digest(fd.get());
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (*digest != expected_digest) {
    // The digest offered may have been kept from an earlier read of a file whose bytes changed
    // without its times: the next claim must read the file again.
    forget_tool_digest(fd.get());
    return std::unexpected(
        AdapterError::invalid_config(std::string(kExecutableChangedSinceDetection)));
  }
  return {};
}

bool executable_changed_since_detection(const AdapterError& error) {
  // The changed message is fixed and compared whole; the gone message ends in the path, so only
  // its prefix can be compared.
  return error.kind == AdapterErrorKind::kInvalidConfig &&
         (error.message == kExecutableChangedSinceDetection ||
          error.message.starts_with(std::string(kExecutableGoneSinceDetection) + "："));
}

std::optional<AdapterError> executable_gone_since_detection(const Detection& detection) {
  // Also nullopt when the detection has no path, or when the lookup fails for a reason other than
  // absence.
  if (!detection.path || !nothing_at(*detection.path)) return std::nullopt;
  return gone_refusal(*detection.path);
}

std::expected<void, AdapterError> verify_detection(ProviderKind kind, std::string_view executable,
                                                   const Detection& detection) {
  // An empty version string is refused like a missing one. The checks from here on also make the
  // optional values below present before they are dereferenced.
  if (!detection.available || !detection.path || !detection.version || detection.version->empty()) {
    return std::unexpected(AdapterError::invalid_config("提供商未检测到可执行文件或版本"));
  }
  // Keeps a detection made for one provider from being used to start another.
  if (detection.kind != kind || detection.executable != executable) {
    return std::unexpected(AdapterError::invalid_config("提供商检测身份不匹配"));
  }
  if (!detection.search_directory) {
    return std::unexpected(AdapterError::invalid_config("提供商搜索目录缺失"));
  }
  if (!detection.trusted_root) {
    return std::unexpected(AdapterError::invalid_config("提供商受信目录缺失"));
  }
  if (!detection.snapshot_digest) {
    return std::unexpected(AdapterError::invalid_config("提供商摘要缺失"));
  }
  return verify_executable_snapshot(*detection.path, *detection.search_directory,
                                    *detection.trusted_root, *detection.snapshot_digest);
}

}  // namespace dravon::providers::adapter
