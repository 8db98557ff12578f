#include "execution/usage_spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/base64.hpp"
#include "base/fd_io.hpp"
#include "base/json.hpp"
#include "base/os/os.hpp"
#include "base/private_dir.hpp"
#include "base/text_forms.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "sandbox/workspace_removal.hpp"

namespace dravon::usage_spool {
namespace fs = std::filesystem;

namespace {

std::string url_name(std::string_view bytes) {
  return base64::encode(bytes, base64::Alphabet::kUrlSafe, base64::Padding::kForbidden);
}

void standard_error(std::string_view line) {
  (void)write_all(STDERR_FILENO, std::string(line) + "\n");
}

// A stored fact read back: the report and what goes beside it, or the text of what is wrong.
struct StoredFact {
  std::string attempt;
  std::uint64_t fence = 0;
  std::string provider;
  control_plane::UsageReport usage;
};

std::expected<StoredFact, std::string> parse_fact(std::string_view text) {
  const auto parsed = json::parse(text, json::Duplicates::kKeepLast);
  if (!parsed) return std::unexpected("本机用量事实无法解析");
  const json::Json& root = *parsed;
  const auto text_member = [&](const char* name) -> std::optional<std::string> {
    if (!root.is_object()) return std::nullopt;
    const auto it = root.find(name);
    if (it == root.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto number_member = [&](const char* name) -> std::optional<std::uint64_t> {
    if (!root.is_object()) return std::nullopt;
    const auto it = root.find(name);
    if (it == root.end()) return std::nullopt;
    return json::as_u64(*it);
  };
  StoredFact fact;
  const auto event = text_member("event");
  if (!event) return std::unexpected("用量文本字段缺失");
  const auto model = text_member("model");
  if (!model) return std::unexpected("用量文本字段缺失");
  fact.usage.provider_event_id = *event;
  fact.usage.mode = *model;
  std::uint64_t* counters[] = {
      &fact.usage.input_tokens,      &fact.usage.output_tokens,
      &fact.usage.cache_read_tokens, &fact.usage.cache_write_tokens,
      &fact.usage.elapsed_millis,    &fact.usage.observed_at_epoch_seconds};
  const char* counter_names[] = {"input",      "output",  "cacheRead",
                                 "cacheWrite", "elapsed", "observed"};
  for (std::size_t i = 0; i < 6; ++i) {
    const auto value = number_member(counter_names[i]);
    if (!value) return std::unexpected("用量数值字段缺失");
    *counters[i] = *value;
  }
  const auto attempt = text_member("attempt");
  if (!attempt) return std::unexpected("用量文本字段缺失");
  const auto fence = number_member("fence");
  if (!fence) return std::unexpected("用量数值字段缺失");
  const auto provider = text_member("provider");
  if (!provider) return std::unexpected("用量文本字段缺失");
  fact.attempt = *attempt;
  fact.fence = *fence;
  fact.provider = *provider;
  return fact;
}

std::string with_extension(std::string_view name, std::string_view extension) {
  return fs::path(name).replace_extension(extension).string();
}

constexpr std::string_view kOutboxWhat = "用量发件箱目录";
constexpr mode_t kSpoolFolderMode = 0700;

// The error text of a step on the spool folder below `root`: its own text, and what refused the
// folder (the root itself, or one of the outbox's).
std::string folder_failure(std::string_view text, const private_dir::OwnFolderError& error,
                           const fs::path& root) {
  if (!private_dir::refused(error)) return std::string(text);
  return std::string(text) + "：" +
         private_dir::describe(error,
                               error.path == root ? sandbox::kWorkspacesRootWhat : kOutboxWhat);
}

// Whether the spool's folder could not be opened because nothing is stored: no outbox was made,
// or the workspaces root is not the runner's to use (a run's preparation refuses it and says so;
// nothing was written there).
bool nothing_stored(const private_dir::OwnFolderError& error, const fs::path& root) {
  return private_dir::refused(error) ? error.path == root : error.error == ENOENT;
}

// A stored file of the spool, opened without following a link and without waiting on what is no
// regular file.
UniqueFd open_stored(int folder, const std::string& name) {
  return UniqueFd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// Everything the open file holds, when that is at most `max_bytes`.
std::optional<std::string> read_stored(int fd, std::uint64_t max_bytes) {
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (text.size() + static_cast<std::uint64_t>(n) > max_bytes) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The holds of every spool of this process, by fact file path. Made once and never destroyed:
// a claim thread may still drop a hold while the process exits.
class HoldRegistry {
 public:
  static HoldRegistry& instance() {
    static auto* registry = new HoldRegistry;
    return *registry;
  }
  void take(const std::string& key) {
    const std::lock_guard lock(mutex_);
    ++count_[key];
  }
  // Only when nobody holds the key.
  [[nodiscard]] bool take_if_free(const std::string& key) {
    const std::lock_guard lock(mutex_);
    return count_.try_emplace(key, 1).second;
  }
  void release(const std::string& key) {
    const std::lock_guard lock(mutex_);
    const auto found = count_.find(key);
    if (found != count_.end() && --found->second == 0) count_.erase(found);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, unsigned> count_;
};

// A temporary file whose writer is gone. A whole fact in it was never reported (a fact is
// reported only once it has its final name), so it is finished as its writer would have
// finished it; anything else is removed. True when the fact now waits under its final name.
bool finish_leftover(int folder, const std::string& temporary, const std::string& file) {
  struct stat info {};
  if (::fstatat(folder, temporary.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode)) {
    return false;
  }
  const bool whole = [&] {
    // The fact itself is already there.
    if (::fstatat(folder, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return false;
    const UniqueFd fd = open_stored(folder, temporary);
    if (!fd) return false;
    const auto text = read_stored(fd.get(), kMaxFactBytes);
    if (!text) return false;
    const auto fact = parse_fact(*text);
    return fact && url_name(fact->usage.provider_event_id) + ".json" == file;
  }();
  if (!whole) {
    (void)::unlinkat(folder, temporary.c_str(), 0);
    return false;
  }
  return ::renameat(folder, temporary.c_str(), folder, file.c_str()) == 0 &&
         os::durable_flush(folder).has_value();
}

}  // namespace

FactHold& FactHold::operator=(FactHold&& other) noexcept {
  if (this != &other) {
    if (!key_.empty()) HoldRegistry::instance().release(key_);
    key_ = std::exchange(other.key_, {});
  }
  return *this;
}

FactHold::~FactHold() {
  if (!key_.empty()) HoldRegistry::instance().release(key_);
}

FactHold UsageSpool::hold(std::string_view event_id) const {
  std::string key = path(event_id).string();
  HoldRegistry::instance().take(key);
  return FactHold(std::move(key));
}

std::string fact_text(std::string_view attempt_id, std::uint64_t fencing_token,
                      std::string_view provider, const control_plane::UsageReport& usage) {
  json::Json fact = json::Json::object();
  fact["attempt"] = std::string(attempt_id);
  fact["cacheRead"] = usage.cache_read_tokens;
  fact["cacheWrite"] = usage.cache_write_tokens;
  fact["elapsed"] = usage.elapsed_millis;
  fact["event"] = usage.provider_event_id;
  fact["fence"] = fencing_token;
  fact["input"] = usage.input_tokens;
  fact["model"] = usage.mode;
  fact["observed"] = usage.observed_at_epoch_seconds;
  fact["output"] = usage.output_tokens;
  fact["provider"] = std::string(provider);
  return json::dump_compact(fact);
}

UsageSpool UsageSpool::create(const fs::path& workspace_root, std::string_view tenant_id,
                              std::string_view runner_id) {
  return UsageSpool(
      workspace_root,
      fs::path(".usage-outbox") / url_name(std::string(tenant_id) + ":" + std::string(runner_id)));
}

fs::path UsageSpool::path(std::string_view event_id) const {
  return directory_ / (url_name(event_id) + ".json");
}

std::expected<UniqueFd, private_dir::OwnFolderError> UsageSpool::open_folder(bool create) const {
  // A root not made yet (no work item ran here) is made as the workspaces would make it.
  return private_dir::open_own(root_, relative_, create);
}

Done UsageSpool::persist(std::string_view attempt_id, std::uint64_t fencing_token,
                         std::string_view provider, const control_plane::UsageReport& usage) const {
  const auto folder = open_folder(true);
  if (!folder) return std::unexpected(folder_failure("无法创建用量发件箱", folder.error(), root_));
  struct stat info {};
  if (::fstat(folder->get(), &info) != 0 || ((info.st_mode & 07777) != kSpoolFolderMode &&
                                             ::fchmod(folder->get(), kSpoolFolderMode) != 0)) {
    return std::unexpected("无法保护用量发件箱");
  }
  // Held while written, so that no replay of this process takes the temporary file for a
  // leftover of a writer that died.
  const FactHold writing = hold(usage.provider_event_id);
  const std::string file = url_name(usage.provider_event_id) + ".json";
  const std::string text = fact_text(attempt_id, fencing_token, provider, usage);
  if (::fstatat(folder->get(), file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    const UniqueFd stored = open_stored(folder->get(), file);
    const auto existing = stored ? read_stored(stored.get(), kMaxFactBytes * 64) : std::nullopt;
    if (existing && utf8::is_valid(*existing) && *existing == text) return {};
    return std::unexpected("同一用量事件 ID 的本机事实发生冲突");
  }
  const std::string temporary = with_extension(file, ".tmp");
  {
    UniqueFd fd(::openat(folder->get(), temporary.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                         private_dir::kFileMode));
    if (!fd.valid()) return std::unexpected("用量事实写入失败");
    // Exactly 0600 whatever the umask: a replay sends only facts of that mode.
    if (::fchmod(fd.get(), private_dir::kFileMode) != 0 || !write_all(fd.get(), text) ||
        !os::durable_flush(fd.get())) {
      return std::unexpected("用量事实持久化失败");
    }
  }
  if (::renameat(folder->get(), temporary.c_str(), folder->get(), file.c_str()) != 0) {
    return std::unexpected("用量事实提交失败");
  }
  if (!os::durable_flush(folder->get())) return std::unexpected("用量发件箱提交失败");
  return {};
}

Done UsageSpool::acknowledge(std::string_view event_id) const {
  const auto folder = open_folder(false);
  if (!folder) {
    if (nothing_stored(folder.error(), root_)) return {};
    return std::unexpected(folder_failure("用量已确认，但本机回执清理失败", folder.error(), root_));
  }
  const std::string file = url_name(event_id) + ".json";
  if (::unlinkat(folder->get(), file.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected("用量已确认，但本机回执清理失败");
  }
  return {};
}

Done UsageSpool::replay(const control_plane::ControlPlaneClient& client,
                        const LineSink& lines) const {
  const LineSink& note = lines ? lines : LineSink(standard_error);
  const auto opened = open_folder(false);
  if (!opened) {
    if (nothing_stored(opened.error(), root_)) return {};
    return std::unexpected(folder_failure("无法读取用量发件箱", opened.error(), root_));
  }
  const int folder = opened->get();
  DIR* listing = ::fdopendir(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return std::unexpected("无法读取用量发件箱");
  std::vector<std::string> names;
  for (const dirent* item = ::readdir(listing); item != nullptr; item = ::readdir(listing)) {
    names.emplace_back(item->d_name);
  }
  ::closedir(listing);

  // A fact that can never be sent is set aside, so the facts behind it still go out; the line
  // names the file it now is, for whoever wants to look at it.
  const auto quarantine = [&](const std::string& file, std::string_view why) -> Done {
    const std::string blocked = with_extension(file, ".blocked");
    if (::renameat(folder, file.c_str(), folder, blocked.c_str()) != 0) {
      return std::unexpected("无法隔离被拒绝的用量事实");
    }
    note("用量补传隔离无效事实：" + std::string(why) + "；文件已改名为 " +
         text_forms::shown_text((directory_ / blocked).string()));
    return {};
  };
  const uid_t own = ::geteuid();
  std::size_t handled = 0;
  for (const std::string& name : names) {
    const fs::path entry(name);
    const bool leftover = entry.extension() == ".tmp";
    if (!leftover && entry.extension() != ".json") continue;
    if (handled == kReplayBatch) break;
    const std::string file = with_extension(name, ".json");
    // A fact that a running attempt of this process still reports is that attempt's to send.
    std::string key = (directory_ / file).string();
    if (!HoldRegistry::instance().take_if_free(key)) continue;
    const FactHold sending(std::move(key));
    if (leftover && !finish_leftover(folder, name, file)) continue;
    ++handled;
    const UniqueFd fd = open_stored(folder, file);
    struct stat info {};
    if (!fd) {
      if (errno == ENOENT) continue;  // gone meanwhile
      // A link, or what cannot be opened: never followed, never sent.
      if (auto done = quarantine(file, "用量文件类型或大小无效"); !done) return done;
      continue;
    }
    if (::fstat(fd.get(), &info) != 0) continue;
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxFactBytes) {
      if (auto done = quarantine(file, "用量文件类型或大小无效"); !done) return done;
      continue;
    }
    // Only what the runner itself wrote is sent with its credentials: a file of its account that
    // no other account may change. Earlier versions left facts with the umask's mode (0644, 0664
    // with the account's private group); such a fact is the runner's own and is narrowed to 0600
    // before it goes out.
    if (info.st_uid != own) {
      if (auto done =
              quarantine(file, "用量文件属于账户 " + private_dir::account_label(info.st_uid) +
                                   "，不是运行器的账户 " + private_dir::account_label(own));
          !done) {
        return done;
      }
      continue;
    }
    if (private_dir::other_writers(fd.get(), info).any()) {
      if (auto done = quarantine(file, "组或其他账户可以写入用量文件（权限 " +
                                           private_dir::mode_text(info.st_mode & 07777) + "）");
          !done) {
        return done;
      }
      continue;
    }
    // Failing, the fact still goes: nobody else may change it, and it is removed once accepted.
    if ((info.st_mode & 07777) != private_dir::kFileMode) {
      (void)::fchmod(fd.get(), private_dir::kFileMode);
    }
    const auto text = read_stored(fd.get(), kMaxFactBytes);
    if (!text) continue;  // unreadable: a later replay tries again
    auto fact = parse_fact(*text);
    if (!fact) {
      if (auto done = quarantine(file, fact.error()); !done) return done;
      continue;
    }
    const auto sent = client.report_usage(fact->attempt, fact->fence, fact->provider, fact->usage);
    if (sent) {
      // The entry's own file: its name, not its content, says which file it is.
      if (::unlinkat(folder, file.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected("用量已确认，但本机回执清理失败");
      }
      continue;
    }
    if (sent.error().kind == control_plane::CallFailureKind::kRejected) {
      if (::renameat(folder, file.c_str(), folder, with_extension(file, ".blocked").c_str()) != 0) {
        return std::unexpected("无法隔离被拒绝的用量事实");
      }
      note("用量补传被拒绝，事实已保留待核对：" + sent.error().text);
      continue;
    }
    return {};  // busy or unreachable: everything left waits for a later replay
  }
  return {};
}

}  // namespace dravon::usage_spool
