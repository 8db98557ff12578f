/*
 * Keeps a runner's small state files: the device configuration, the machine id and a list of
 * earlier device fingerprints. Reads of these files go through `read_state_file`, which checks the
 * opened file before its bytes are used and returns a typed reason when it refuses one.
 * `load_config` turns such a reason into a message for the user, while `read_bytes` drops it and
 * treats the file as absent. Writes go through `secure_file`, through an atomic replacement or,
 * for the machine id, through an exclusive create that settles which process names the machine.
 * `load_config` also notes the fingerprint it read, so that `legacy_device_fingerprints` can still
 * report it after `save_config` has overwritten it.
 */
#include "daemon/device_config.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/child_process.hpp"
#include "base/fd_io.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/os/os.hpp"
#include "base/private_dir.hpp"
#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "daemon/daemon_codes.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLegacyFile = "legacy-device-fingerprints";
constexpr std::size_t kLegacyLimit = 32;
// Shared by `device_fingerprint`, which puts it in front, and `remember_legacy_fingerprint`, which
// skips whatever already carries it; the two must stay in step.
constexpr std::string_view kV2Prefix = "dravon-device-v2-";

CliError write_failed() { return daemon_error(DaemonCode::kConfigWriteFailed, "无法写入设备配置"); }

// Ties a JSON key to the `DeviceConfig` text field it fills, so that encoding and decoding walk
// one table and cannot disagree on names.
struct TextMember {
  const char* name;
  std::string DeviceConfig::*field;
};

// The order here is the order of keys in the written file. The decoder requires each entry to be
// present as a string, so adding one makes configurations saved without it undecodable.
constexpr TextMember kTextMembers[] = {
    {"serverUrl", &DeviceConfig::server_url},
    {"appUrl", &DeviceConfig::app_url},
    {"tenantId", &DeviceConfig::tenant_id},
    {"workspaceId", &DeviceConfig::workspace_id},
    {"runnerId", &DeviceConfig::runner_id},
    {"runnerSecret", &DeviceConfig::runner_secret},
    {"deviceFingerprint", &DeviceConfig::device_fingerprint},
    {"devicePublicKey", &DeviceConfig::device_public_key},
};

// Trimmed, non-empty lines; "\r\n" accepted.
std::vector<std::string> trimmed_lines(std::string_view text) {
  // The loop also runs with `start` equal to the size, where `substr` is still valid and gives an
  // empty line that is dropped. It ends because a last line without "\n" sets `end` to the size
  // and `start` one past it.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = utf8::trim(text.substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// Sorting comes first because `std::unique` removes only neighbouring duplicates. The cap follows,
// so the entries kept are the first 32 in byte order, not the most recent.
void sort_unique_capped(std::vector<std::string>& entries) {
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  if (entries.size() > kLegacyLimit) entries.resize(kLegacyLimit);
}

std::string join_lines(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& entry : entries) text += entry + "\n";
  return text;
}

// Adds a fingerprint to the remembered list by reading the list, merging and rewriting it whole.
// It is best effort: with no usable state folder or a failed write, the caller is not told.
// Fingerprints with the v2 prefix are left out, since `device_fingerprint` derives those again
// from the machine id.
void remember_legacy_fingerprint(std::string_view fingerprint) {
  const std::string_view trimmed = utf8::trim(fingerprint);
  if (trimmed.empty() || trimmed.starts_with(kV2Prefix)) return;
  const auto state_dir = machine_state_dir();
  if (!state_dir) return;
  const fs::path file = *state_dir / kLegacyFile;
  std::vector<std::string> entries = trimmed_lines(read_bytes(file).value_or(""));
  entries.emplace_back(trimmed);
  sort_unique_capped(entries);
  // Only the write needs the folder made private; when that fails, the list on disk stays as it
  // was.
  if (!private_machine_state_dir()) return;
  (void)write_private(file, join_lines(entries));
}

// Fills the bytes from the last to the first, most significant first, so leading zeros are kept: 1
// becomes "0000000000000001". Two of these side by side therefore have a fixed width of 32 digits.
std::string hex16(std::uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return hex::encode(bytes);
}

std::string lower_id(std::string_view text) { return utf8::ascii_lower(text); }

// A valid id held by the file, in lower case.
std::optional<std::string> adoptable_id(const fs::path& path) {
  // A missing, refused, empty or half-written file gives the same answer, nothing.
  // `ensure_daemon_id_at` relies on this while another process is still writing its id.
  const std::optional<std::string> text = read_bytes(path);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  const std::string_view trimmed = utf8::trim(*text);
  if (!valid_machine_id(trimmed)) return std::nullopt;
  return lower_id(trimmed);
}

// Only adds variety to the seed of a new machine id, so a failed lookup may give an empty name.
std::string current_thread_name() {
  char name[64] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return "";
  return name;
}

}  // namespace

// Copies the value, because a later change to the environment can invalidate the pointer from
// `getenv`. A variable set to nothing comes back as an empty string, not as absent, so callers
// that care test for it.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// An empty or relative value counts as unset, since neither is an absolute path.
std::optional<fs::path> home_variable(const char* name) {
  auto value = environment(name);
  if (!value || !fs::path(*value).is_absolute()) return std::nullopt;
  return fs::path(std::move(*value));
}

// Unlike `home_variable`, accepts a relative path and resolves it against the working directory at
// the time of the call, so a later change of directory does not move the folder.
std::optional<fs::path> folder_variable(const char* name) {
  auto value = environment(name);
  if (!value || value->empty()) return std::nullopt;
  std::error_code ec;
  fs::path folder = fs::absolute(fs::path(std::move(*value)), ec);
  if (ec) return std::nullopt;
  return folder;
}

// The variable can shorten a wait but never lengthen it or remove it. With a standard of 3000 ms,
// "250" gives 250 ms, while "0" and "5000" both leave 3000 ms.
std::chrono::milliseconds shortened_wait(const char* name, std::chrono::milliseconds standard) {
  const auto text = environment(name);
  const auto value = text ? text_forms::parse_digits<std::uint64_t>(*text) : std::nullopt;
  if (!value || *value == 0 || *value > static_cast<std::uint64_t>(standard.count())) {
    return standard;
  }
  return std::chrono::milliseconds(*value);
}

Result<std::string> encode_device_config(const DeviceConfig& config) {
  const auto failed = [] {
    return std::unexpected(daemon_error(DaemonCode::kConfigSerializationFailed));
  };
  // The ordered variant keeps insertion order; the plain JSON object would sort the keys.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const TextMember& member : kTextMembers) object[member.name] = config.*member.field;
  object["desktopManaged"] = config.desktop_managed;
  // The key is left out when no file is set, which the decoder accepts just as it accepts null.
  if (config.execution_signing_key_file) {
    const std::string path = config.execution_signing_key_file->string();
    if (!utf8::is_valid(path)) return failed();
    object["executionSigningKeyFile"] = path;
  }
  try {
    // `dump` throws when a string is not valid UTF-8, which any of the text fields could hold; the
    // catch turns that into an ordinary error.
    return object.dump(2);
  } catch (const nlohmann::json::exception&) {
    return failed();
  }
}

// One missing or mistyped member rejects the whole text, so callers never get a partly filled
// configuration. Members it does not know are ignored.
std::optional<DeviceConfig> decode_device_config(std::string_view text) {
  const auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json& object = *parsed;
  DeviceConfig config;
  for (const TextMember& member : kTextMembers) {
    const std::string* value = json::string_at(object, member.name);
    if (value == nullptr) return std::nullopt;
    config.*member.field = *value;
  }
  // An absent member keeps the default of `DeviceConfig`, so only a member that is present has to
  // be a boolean.
  if (json::member_at(object, "desktopManaged") != nullptr) {
    const std::optional<bool> managed = json::bool_at(object, "desktopManaged");
    if (!managed) return std::nullopt;  // null included
    config.desktop_managed = *managed;
  }
  if (const json::Json* key_file = json::member_at(object, "executionSigningKeyFile")) {
    if (key_file->is_string()) {
      config.execution_signing_key_file = fs::path(key_file->get<std::string>());
    } else if (!key_file->is_null()) {
      return std::nullopt;
    }
  }
  return config;
}

namespace {

// A device configuration that is there but not read: it names the file and why. One that another
// account put there, or that leads elsewhere, could send the worker to another platform.
CliError device_file_refused(const fs::path& file, const StateFileRefusal& refusal) {
  using Fault = StateFileRefusal::Fault;
  const bool system = refusal.fault == Fault::kSystem;
  std::string message = std::string(system ? "无法读取" : "拒绝读取") + "设备配置 " +
                        text_forms::shown_text(file.string()) + "：" +
                        state_file_refusal_text(file, refusal);
  // Advice to delete the file is given for a link, a non-regular file or another account's file. A
  // file writable by others gets its `chmod` hint from `state_file_refusal_text` instead, and a
  // system error such as a failed read is no reason to delete anything.
  if (!system && refusal.fault != Fault::kWritableByOthers) {
    message += "，可删除它后重新运行 setup self-host";
  }
  return daemon_error(DaemonCode::kDeviceConfigInvalid, message);
}

// A device configuration read but not understood (cut short by a full disk or a crash, written
// over by hand): the file, and that setup writes a new one in its place.
CliError device_file_unreadable(const fs::path& file, std::string_view text) {
  const bool empty = utf8::trim(text).empty();
  // The inner call is made only for the code's standard message, which then leads the longer one.
  return daemon_error(DaemonCode::kDeviceConfigInvalid,
                      daemon_error(DaemonCode::kDeviceConfigInvalid).message + "：" +
                          text_forms::shown_text(file.string()) +
                          (empty ? " 是空的" : " 不是可读取的设备配置") +
                          "，可重新运行 setup self-host 替换它");
}

}  // namespace

Result<DeviceConfig> load_config() {
  const fs::path dir = DRAVON_TRY(config_dir_path());
  const fs::path file = dir / kDeviceFile;
  const auto text = read_state_file(file);
  if (!text) {
    // Only a file that does not exist means the device is not configured. Every other fault is
    // reported with the file's name, a distinction `configured_app_url` depends on.
    if (text.error().fault == StateFileRefusal::Fault::kSystem && text.error().error == ENOENT) {
      return std::unexpected(daemon_error(DaemonCode::kDeviceNotConfigured));
    }
    return std::unexpected(device_file_refused(file, text.error()));
  }
  std::optional<DeviceConfig> config = decode_device_config(*text);
  if (!config) return std::unexpected(device_file_unreadable(file, *text));
  // Done on each successful load, because a later `save_config` replaces the fingerprint and
  // nothing else in this flow keeps the old one.
  remember_legacy_fingerprint(config->device_fingerprint);
  return std::move(*config);
}

Result<void> save_config(const DeviceConfig& config) {
  // Encoded before the folder or file is touched, so a configuration that cannot be encoded leaves
  // the saved one intact.
  const std::string text = DRAVON_TRY(encode_device_config(config));
  const fs::path dir = DRAVON_TRY(config_dir());
  return write_private(dir / kDeviceFile, text);
}

// Having no configuration is a success with no address. A configuration that is there but refused
// or unreadable stays an error, so that it is not mistaken for an unconfigured device.
Result<std::optional<std::string>> configured_app_url() {
  auto config = load_config();
  if (config) return std::optional<std::string>(std::move(config->app_url));
  const std::string& code = config.error().code;
  if (code == daemon_error(DaemonCode::kDeviceNotConfigured).code ||
      code == daemon_error(DaemonCode::kConfigDirectoryMissing).code) {
    return std::optional<std::string>();
  }
  return std::unexpected(std::move(config.error()));
}

std::expected<std::string, StateFileRefusal> read_state_file(const fs::path& path) {
  using Fault = StateFileRefusal::Fault;
  // For system faults the callers pass a zeroed `stat`, so owner and mode in the refusal mean
  // something only for the other faults.
  const auto refused = [](Fault fault, int error, const struct stat& info) {
    return std::unexpected(
        StateFileRefusal{fault, error, info.st_uid, static_cast<mode_t>(info.st_mode & 07777)});
  };
  struct stat info {};
  // A FIFO in a file's place would hold the reader until something writes into it.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // Saved at once, because the `lstat` below may overwrite `errno`.
    const int error = errno;
    // ELOOP can also come from a loop of links in the parent folders, so the last component is
    // checked before the file itself is called a link.
    if (error == ELOOP && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      return refused(Fault::kLink, error, info);
    }
    return refused(Fault::kSystem, error, {});
  }
  // The checks query the open descriptor, not the path, so they hold for the very file that is
  // read even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return refused(Fault::kSystem, errno, {});
  if (!S_ISREG(info.st_mode)) return refused(Fault::kNotRegular, 0, info);
  if (info.st_uid != ::geteuid()) return refused(Fault::kOtherAccount, 0, info);
  if (private_dir::other_writers(fd.get(), info).any()) {
    return refused(Fault::kWritableByOthers, 0, info);
  }
  auto text = read_to_end(fd.get());
  if (!text) return refused(Fault::kSystem, errno, {});
  return std::move(*text);
}

// Gives the reason alone, without the file's name; `device_file_refused` puts the name and a colon
// in front.
std::string state_file_refusal_text(const fs::path& path, const StateFileRefusal& refusal) {
  using Fault = StateFileRefusal::Fault;
  switch (refusal.fault) {
    case Fault::kSystem:
      return std::error_code(refusal.error, std::generic_category()).message();
    case Fault::kLink:
      return "它是一个符号链接，运行器不跟随";
    case Fault::kNotRegular:
      return "它不是普通文件";
    case Fault::kOtherAccount:
      return "它属于账户 " + private_dir::account_label(refusal.owner) + "，不是运行器的账户 " +
             private_dir::account_label(::geteuid());
    case Fault::kWritableByOthers: {
      std::string text =
          "组或其他账户可以写入（权限 " + private_dir::mode_text(refusal.mode) + "）";
      // The command is offered only when the path can be written as a single command word.
      if (const auto word = text_forms::command_word(path.string())) {
        text += "，可运行 chmod go-w " + *word;
      }
      return text;
    }
  }
  return "";
}

// For callers to whom a refused file is as good as none, such as the id lookup and the fingerprint
// list.
std::optional<std::string> read_bytes(const fs::path& path) {
  auto text = read_state_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Reads from the descriptor's current position, which `follow_log` sets with `lseek` beforehand.
// An interrupted read is retried; any other failure discards what was read so far, so a partial
// text is never returned as a whole one.
std::optional<std::string> read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<UniqueFd> secure_file(const fs::path& path, bool append) {
  const auto refused = [&](std::string_view why) {
    std::string message = "无法打开设备配置 " + text_forms::shown_text(path.string());
    if (!why.empty()) message += "：" + std::string(why);
    return std::unexpected(daemon_error(DaemonCode::kConfigWriteFailed, message));
  };
  // No link is followed, and a FIFO put in the file's place neither blocks the open nor is
  // written; nothing is truncated before the file is known to be the account's own.
  const int flags =
      O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0);
  // The mode applies only to a file created here; one that already existed is narrowed further
  // down.
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) {
    if (errno == ELOOP) return refused("它是一个符号链接");
    // Opening a directory for writing gives EISDIR, and a FIFO without a reader gives ENXIO under
    // O_NONBLOCK. A FIFO that does have a reader opens and is caught by the regular-file check
    // below.
    if (errno == EISDIR || errno == ENXIO) return refused("它不是普通文件");
    return refused("");
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return refused("");
  if (!S_ISREG(info.st_mode)) return refused("它不是普通文件");
  const uid_t own = ::geteuid();
  if (info.st_uid != own) {
    return refused("它属于账户 " + private_dir::account_label(info.st_uid) + "，不是运行器的账户 " +
                   private_dir::account_label(own));
  }
  // O_NONBLOCK was needed only for the open. Only that flag is cleared, so O_APPEND stays in force
  // for logs.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return refused("");
  // These files hold the runner secret, markers and logs: one left readable by others from an
  // earlier write is made private before anything is written, and never made wider.
  const mode_t mode = info.st_mode & 0777;
  // Masking can only take permissions away: 0644 becomes 0600, while 0600 and 0200 are left as
  // they are.
  if ((mode & ~mode_t{0600}) != 0 && ::fchmod(fd.get(), mode & 0600) != 0) return refused("");
  if (!append && ::ftruncate(fd.get(), 0) != 0) return refused("");
  return fd;
}

// Rewrites the file in place, so a reader can meet it empty or half written; `replace_private` is
// for records that must be seen whole.
Result<void> write_private(const fs::path& path, std::string_view bytes) {
  const UniqueFd fd = DRAVON_TRY(secure_file(path, false));
  if (!write_all(fd.get(), bytes)) return std::unexpected(write_failed());
  return {};
}

Result<void> replace_private(const fs::path& path, std::string_view bytes) {
  if (const auto written =
          atomic_file::write(path, bytes, 0600, atomic_file::Durability::kReplacedOnly);
      !written) {
    // A failure to create the new file is reported as a failure to open; failures at other steps
    // count as failed writes.
    if (written.error().step == atomic_file::Step::kCreate) {
      return std::unexpected(daemon_error(DaemonCode::kConfigWriteFailed, "无法打开设备配置"));
    }
    return std::unexpected(write_failed());
  }
  return {};
}

// Folders that already exist are not an error. A bare file name has no parent to create and is
// refused.
Result<void> ensure_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) {
    return std::unexpected(daemon_error(DaemonCode::kDaemonInstallFailed, "系统自启配置路径无效"));
  }
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    return std::unexpected(
        daemon_error(DaemonCode::kDaemonInstallFailed, "无法创建系统自启配置目录"));
  }
  return {};
}

// Returns the whole trimmed line that holds the UUID, not the UUID alone. The line is hashed into
// the v1 fingerprint as it stands, so cutting it down would change that fingerprint. Any failure
// gives an empty string, and the callers go on without it.
std::string machine_identity() {
  ChildCommand command;
  command.program = "ioreg";
  command.arguments = {"-rd1", "-c", "IOPlatformExpertDevice"};
  // The command documents no bound; a stuck probe must not hold the caller.
  const auto run = run_and_capture(std::move(command), std::chrono::seconds(5));
  if (!run || !WIFEXITED(run->wait_status) || WEXITSTATUS(run->wait_status) != 0) return "";
  const std::string text = lossy_utf8(run->stdout_text);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("IOPlatformUUID") != std::string_view::npos) {
      return std::string(utf8::trim(line));
    }
    start = end + 1;
  }
  return "";
}

// Either letter case is accepted; `adoptable_id` lowers it afterwards, so the case in the file
// does not alter the fingerprint.
bool valid_machine_id(std::string_view text) {
  return text_forms::is_uuid(text, text_forms::HexCase::kEitherCase);
}

// Runs 64-bit FNV-1a twice with the same prime; the second start value is the first with its
// 32-bit halves swapped. Multiplication wraps modulo 2^64 by design, and the cast to `unsigned
// char` keeps bytes from 0x80 up from being sign-extended. The results go into v1 fingerprints, so
// the constants must not change.
std::pair<std::uint64_t, std::uint64_t> fnv1a_pair(std::string_view text) {
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t h1 = 0xcbf29ce484222325ULL;
  std::uint64_t h2 = 0x84222325cbf29ce4ULL;
  for (const char c : text) {
    h1 = (h1 ^ static_cast<unsigned char>(c)) * kPrime;
    h2 = (h2 ^ static_cast<unsigned char>(c)) * kPrime;
  }
  return {h1, h2};
}

// Builds a UUID in the version 7 layout: a millisecond timestamp followed by bits from two hashes.
// The hashes cover the machine line, the time in nanoseconds, the process id and the thread name,
// so they differ between processes that start in the same millisecond.
std::string generate_machine_id(std::string_view machine_identity_line) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative count, which would wrap to a huge number in the
  // unsigned cast; it is held at 0.
  const auto nanos = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  const auto millis = static_cast<std::uint64_t>(nanos) / 1000000;
  std::string seed(machine_identity_line);
  seed += "\n" + std::to_string(nanos) + "\n" + std::to_string(::getpid()) + "\n" +
          current_thread_name();
  const auto [h1, h2] = fnv1a_pair(seed);

  unsigned char bytes[16];
  // The low 48 bits of the time, most significant byte first: 0x0123456789AB gives 01 23 45 67 89
  // AB. Ids from later milliseconds therefore sort after earlier ones.
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(millis >> (8 * (5 - i)));
  // The high four bits are the version, 7, and the low four come from the hash: a top hash byte of
  // 0xAB gives 0x7B.
  bytes[6] = static_cast<unsigned char>(0x70 | ((h1 >> 56) & 0x0f));
  bytes[7] = static_cast<unsigned char>(h1 >> 48);
  // The top two bits are the UUID variant, binary 10, so this byte lies between 0x80 and 0xBF.
  bytes[8] = static_cast<unsigned char>(0x80 | ((h2 >> 56) & 0x3f));
  // Takes the lower seven bytes of `h2`, from a shift of 48 at index 9 down to 0 at index 15.
  for (int i = 9; i < 16; ++i) bytes[i] = static_cast<unsigned char>(h2 >> (8 * (15 - i)));

  // The 32 digits are cut into groups of 8, 4, 4, 4 and 12.
  const std::string digits = hex::encode(std::string_view(reinterpret_cast<char*>(bytes), 16));
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

// Returns the id in the file or creates one, so that processes starting together end up with the
// same id. A valid id is adopted and never rewritten.
Result<std::string> ensure_daemon_id_at(const fs::path& path) {
  // The id's folder is the machine state folder: the account's own, also when an earlier version
  // left it open to others.
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (!private_dir::create(parent)) {
      return std::unexpected(daemon_error(DaemonCode::kMachineIdDirectoryFailed));
    }
    // Never narrowed when it is not the account's own alone: it is refused as it is.
    DRAVON_TRY_VOID(check_machine_state_folder(parent));
    if (!private_dir::narrow(parent)) {
      return std::unexpected(daemon_error(DaemonCode::kMachineIdDirectoryFailed));
    }
  }
  // Comes round again only after the last inner round has removed a file that still held no valid
  // id.
  for (;;) {
    if (auto id = adoptable_id(path)) return std::move(*id);
    // Made once for all 50 rounds, since the identity probe starts a child process that may take
    // up to five seconds.
    const std::string id = generate_machine_id(machine_identity());
    for (int round = 0; round < 50; ++round) {
      // O_EXCL lets exactly one process create the file; the others get EEXIST and wait for that
      // process's id.
      UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (fd) {
        // The id is returned only once it is flushed. On failure the file is removed, so that no
        // other process adopts an id this one reported as failed.
        if (!write_all(fd.get(), id + "\n") || !os::durable_flush(fd.get())) {
          ::unlink(path.c_str());
          return std::unexpected(
              daemon_error(DaemonCode::kMachineIdWriteFailed, "无法写入机器身份"));
        }
        return id;
      }
      if (errno != EEXIST) {
        return std::unexpected(daemon_error(DaemonCode::kMachineIdWriteFailed, "无法创建机器身份"));
      }
      // Another process won the creation; its id appears once it has written it.
      if (auto winner = adoptable_id(path)) return std::move(*winner);
      // The first 49 rounds sleep 10 ms each, giving the creator about half a second to finish.
      // After that the file counts as abandoned and is unlinked; ENOENT is fine, as another
      // process removed it first.
      if (round < 49) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(daemon_error(DaemonCode::kMachineIdInvalid));
      }
    }
  }
}

// Drops the dashes, so a 36-character id adds 32 digits after the prefix. The result depends on
// the id alone, not on the device name or folder.
std::string device_fingerprint(std::string_view machine_id) {
  std::string out(kV2Prefix);
  for (const char c : machine_id) {
    if (c != '-') out += c;
  }
  return out;
}

// Gathers the earlier fingerprints this device may be known by from three sources: the computed v1
// form, the saved configuration and the remembered list. A source that cannot be read adds
// nothing.
std::vector<std::string> legacy_device_fingerprints(std::string_view device_name,
                                                    std::string_view current_fingerprint) {
  std::vector<std::string> entries;
  if (const auto dir = config_dir_path()) {
    std::string text(device_name);
    // The order, the newlines and the lossy form of the path are all part of the hashed text;
    // changing any of them gives a v1 fingerprint that matches nothing issued before.
    text += "\n" + lossy_utf8(dir->string()) + "\n" + machine_identity();
    const auto [h1, h2] = fnv1a_pair(text);
    entries.push_back("dravon-device-v1-" + hex16(h1) + hex16(h2));
    // Decoded directly instead of through `load_config`, which would report errors and write to
    // the remembered list.
    if (const auto stored = read_bytes(*dir / kDeviceFile)) {
      if (const auto config = decode_device_config(*stored)) {
        entries.push_back(config->device_fingerprint);
      }
    }
  }
  if (const auto state_dir = machine_state_dir()) {
    if (const auto remembered = read_bytes(*state_dir / kLegacyFile)) {
      for (std::string& line : trimmed_lines(*remembered)) entries.push_back(std::move(line));
    }
  }
  // Filtered before the cap, so the current fingerprint and blank entries do not use up any of the
  // 32 places.
  std::erase_if(entries, [&](const std::string& entry) {
    return entry == current_fingerprint || utf8::trim(entry).empty();
  });
  sort_unique_capped(entries);
  return entries;
}

std::optional<std::string> normalized_control_plane_endpoint(std::string_view text) {
  std::string_view rest = utf8::trim(text);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  const std::size_t sep = rest.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = utf8::ascii_lower(rest.substr(0, sep));
  const std::string_view host = rest.substr(sep + 3);
  if (host.empty() || host.find('/') != std::string_view::npos) return std::nullopt;
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return scheme + "://" + utf8::ascii_lower(host);
}

std::optional<fs::path> execution_signing_key_file_from_environment() {
  auto value = environment("DRAVON_EXECUTION_SIGNING_KEY_FILE");
  if (!value || value->empty()) return std::nullopt;
  return fs::path(std::move(*value));
}

std::optional<fs::path> registration_execution_signing_key_file(
    std::string_view new_server_url, const std::optional<fs::path>& from_environment,
    const std::optional<DeviceConfig>& previous) {
  // The environment wins over whatever was configured before.
  if (from_environment) return from_environment;
  if (previous) {
    const auto before = normalized_control_plane_endpoint(previous->server_url);
    const auto now = normalized_control_plane_endpoint(new_server_url);
    // The earlier key file is kept only when both addresses normalize and agree. Two identical
    // texts that do not normalize count as different, so a key file is not carried over to another
    // platform.
    if (before && now && *before == *now) return previous->execution_signing_key_file;
  }
  return std::nullopt;
}

// Copies valid sequences unchanged and puts one U+FFFD for each byte that starts none, so "a",
// 0xFF, "b" becomes "a", U+FFFD, "b". The output can be longer than the input, which is why
// `follow_log` advances by the bytes it read and not by those it printed.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      out += bytes[pos++];
    } else if (utf8::decode_at(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      out += "\uFFFD";
      ++pos;
    }
  }
  return out;
}

}  // namespace dravon::self_host
