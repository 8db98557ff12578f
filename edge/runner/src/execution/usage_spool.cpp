#include "execution/usage_spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/fd_io.hpp"
#include "base/json.hpp"
#include "base/os/os.hpp"
#include "base/private_dir.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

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

fs::path with_extension(const fs::path& file, std::string_view extension) {
  fs::path renamed = file;
  renamed.replace_extension(extension);
  return renamed;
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
bool finish_leftover(const fs::path& temporary, const fs::path& file) {
  struct stat info {};
  if (::lstat(temporary.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const bool whole = [&] {
    if (::lstat(file.c_str(), &info) == 0) return false;  // the fact itself is already there
    const auto text = read_file(temporary, kMaxFactBytes);
    if (!text) return false;
    const auto fact = parse_fact(*text);
    return fact && url_name(fact->usage.provider_event_id) + ".json" == file.filename().string();
  }();
  if (!whole) {
    (void)::unlink(temporary.c_str());
    return false;
  }
  return ::rename(temporary.c_str(), file.c_str()) == 0 &&
         atomic_file::flush_directory(file.parent_path());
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
  return UsageSpool(workspace_root / ".usage-outbox" /
                    url_name(std::string(tenant_id) + ":" + std::string(runner_id)));
}

fs::path UsageSpool::path(std::string_view event_id) const {
  return directory_ / (url_name(event_id) + ".json");
}

Done UsageSpool::persist(std::string_view attempt_id, std::uint64_t fencing_token,
                         std::string_view provider, const control_plane::UsageReport& usage) const {
  if (!private_dir::create(directory_)) return std::unexpected("无法创建用量发件箱");
  if (::chmod(directory_.c_str(), 0700) != 0) return std::unexpected("无法保护用量发件箱");
  // Held while written, so that no replay of this process takes the temporary file for a
  // leftover of a writer that died.
  const FactHold writing = hold(usage.provider_event_id);
  const fs::path file = path(usage.provider_event_id);
  const std::string text = fact_text(attempt_id, fencing_token, provider, usage);
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0) {
    const auto existing = read_file(file, kMaxFactBytes * 64);
    if (existing && utf8::is_valid(*existing) && *existing == text) return {};
    return std::unexpected("同一用量事件 ID 的本机事实发生冲突");
  }
  const fs::path temporary = with_extension(file, ".tmp");
  {
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                       private_dir::kFileMode));
    if (!fd.valid()) return std::unexpected("用量事实写入失败");
    if (!write_all(fd.get(), text) || !os::durable_flush(fd.get())) {
      return std::unexpected("用量事实持久化失败");
    }
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) return std::unexpected("用量事实提交失败");
  if (!atomic_file::flush_directory(directory_)) return std::unexpected("用量发件箱提交失败");
  return {};
}

Done UsageSpool::acknowledge(std::string_view event_id) const {
  if (::unlink(path(event_id).c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("用量已确认，但本机回执清理失败");
  }
  return {};
}

Done UsageSpool::replay(const control_plane::ControlPlaneClient& client,
                        const LineSink& lines) const {
  const LineSink& note = lines ? lines : LineSink(standard_error);
  DIR* listing = ::opendir(directory_.c_str());
  if (listing == nullptr) {
    if (errno == ENOENT) return {};
    return std::unexpected("无法读取用量发件箱");
  }
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  for (const dirent* item = ::readdir(listing); item != nullptr; item = ::readdir(listing)) {
    entries.push_back(Entry{item->d_name, item->d_type});
  }
  ::closedir(listing);

  // A fact that can never be sent is set aside, so the facts behind it still go out.
  const auto quarantine = [&](const fs::path& file, std::string_view why) -> Done {
    if (::rename(file.c_str(), with_extension(file, ".blocked").c_str()) != 0) {
      return std::unexpected("无法隔离被拒绝的用量事实");
    }
    note("用量补传隔离无效事实：" + std::string(why));
    return {};
  };
  std::size_t handled = 0;
  for (const Entry& entry : entries) {
    const fs::path name(entry.name);
    const bool leftover = name.extension() == ".tmp";
    if (!leftover && name.extension() != ".json") continue;
    if (handled == kReplayBatch) break;
    const fs::path file = directory_ / with_extension(name, ".json");
    // A fact that a running attempt of this process still reports is that attempt's to send.
    std::string key = file.string();
    if (!HoldRegistry::instance().take_if_free(key)) continue;
    const FactHold sending(std::move(key));
    if (leftover && !finish_leftover(directory_ / name, file)) continue;
    ++handled;
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) continue;  // gone meanwhile
    const unsigned char type = leftover ? static_cast<unsigned char>(DT_UNKNOWN) : entry.type;
    const bool regular = type == DT_UNKNOWN ? S_ISREG(info.st_mode) : type == DT_REG;
    if (!regular || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > kMaxFactBytes) {
      if (auto done = quarantine(file, "用量文件类型或大小无效"); !done) return done;
      continue;
    }
    const auto text = read_file(file, kMaxFactBytes);
    if (!text) continue;  // vanished or unreadable: a later replay tries again
    auto fact = parse_fact(*text);
    if (!fact) {
      if (auto done = quarantine(file, fact.error()); !done) return done;
      continue;
    }
    const auto sent = client.report_usage(fact->attempt, fact->fence, fact->provider, fact->usage);
    if (sent) {
      // The entry's own file: its name, not its content, says which file it is.
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected("用量已确认，但本机回执清理失败");
      }
      continue;
    }
    if (sent.error().kind == control_plane::CallFailureKind::kRejected) {
      if (::rename(file.c_str(), with_extension(file, ".blocked").c_str()) != 0) {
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
