#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "core/cli_error.hpp"

// The files through which this machine remembers that it is a registered runner device, and the
// identity strings that let the platform recognise it across re-registrations.
namespace dravon::self_host {

using cli::CliError;
template <class T>
using Result = std::expected<T, CliError>;

inline constexpr std::string_view kDeviceFile = "device.json";

struct DeviceConfig {
  std::string server_url;
  std::string app_url;
  std::string tenant_id;
  std::string workspace_id;
  std::string runner_id;
  std::string runner_secret;
  std::string device_fingerprint;
  std::string device_public_key;
  bool desktop_managed = false;
  std::optional<std::filesystem::path> execution_signing_key_file;

  friend bool operator==(const DeviceConfig&, const DeviceConfig&) = default;
};

// The value of an environment variable that exists, empty values included.
[[nodiscard]] std::optional<std::string> environment(const char* name);

// A variable naming one of the user's own folders (HOME, USERPROFILE, APPDATA): its value when it
// is an absolute path. An empty or relative one counts as unset: it would put the runner's state
// under whatever folder a command happens to start in.
[[nodiscard]] std::optional<std::filesystem::path> home_variable(const char* name);
// A variable naming a state folder outright (DRAVON_CONFIG_DIR, DRAVON_RUNNER_WORKSPACES): its
// value made absolute against the working folder; none when unset or empty.
[[nodiscard]] std::optional<std::filesystem::path> folder_variable(const char* name);

// A wait that the environment variable may only shorten: its value as decimal milliseconds from 1
// to `standard`; `standard` when the variable is missing or holds anything else.
[[nodiscard]] std::chrono::milliseconds shortened_wait(const char* name,
                                                       std::chrono::milliseconds standard);

// DRAVON_CONFIG_DIR when not empty (made absolute), else $XDG_CONFIG_HOME/dravon when that is
// absolute, else $HOME/.config/dravon when HOME is absolute; its missing folders created (0700) on
// every call. Only what writes there asks for this one: what only reads takes config_dir_path. Both
// refuse an existing folder that is not this account's own or that its group or others may write
// (CLI_CONFIG_DIRECTORY_UNSAFE, naming the folder, its owner and its mode).
[[nodiscard]] Result<std::filesystem::path> config_dir();
// The same directory, without creating it.
[[nodiscard]] Result<std::filesystem::path> config_dir_path();
// $HOME/.dravon, else $USERPROFILE/.dravon, else $APPDATA/Dravon, each only when absolute; not
// created. Independent of DRAVON_CONFIG_DIR, so the machine id survives a change of configuration
// directory. Refused as the configuration directory is, with CLI_MACHINE_ID_DIRECTORY_UNSAFE.
[[nodiscard]] Result<std::filesystem::path> machine_state_dir();
// The machine state directory, created (0700) when missing; one an earlier version left readable
// by other accounts loses their permissions.
[[nodiscard]] Result<std::filesystem::path> private_machine_state_dir();
// The refusal of `dir` as the machine state folder when it exists and is not the account's own
// alone (CLI_MACHINE_ID_DIRECTORY_UNSAFE).
[[nodiscard]] Result<void> check_machine_state_folder(const std::filesystem::path& dir);
// The refusal of either folder, before a command writes or sends anything, and of any folder
// above them or above the workspaces root that another account could change (one not root's or
// the account's, or that others may write without the sticky bit): one refusal names every folder
// at fault, with its owner, its mode and the command that mends it, under the code of the first
// (configuration, machine state, workspaces root). A folder that cannot be named or does not
// exist passes, to fail or be made where it is used.
[[nodiscard]] Result<void> check_state_folders();
// For a worker's start: the same, and the workspaces root itself as each work item judges it, or
// one that is no folder and could not be made (CLI_WORKSPACES_ROOT_UNSAFE, with the system's
// reason), and the temporary folder with every folder above it, or one that is missing or no
// folder (CLI_TEMP_DIRECTORY_UNSAFE). Nothing is made.
[[nodiscard]] Result<void> check_worker_folders();
// For a worker that goes on to claim: the workspaces root made as each work item makes it (its
// missing folders 0700), or refused as check_worker_folders refuses it.
[[nodiscard]] Result<void> make_workspaces_root();

// `device.json`: two-space indented, members in their fixed order, no final newline.
[[nodiscard]] Result<std::string> encode_device_config(const DeviceConfig& config);
// The eight texts required; unknown members ignored, repeated members refused.
[[nodiscard]] std::optional<DeviceConfig> decode_device_config(std::string_view text);

[[nodiscard]] Result<DeviceConfig> load_config();
[[nodiscard]] Result<void> save_config(const DeviceConfig& config);
// The configured device's web application URL; nothing when no device is configured here (no
// `device.json`, or no home to keep one in). A `device.json` that is there but cannot be taken
// (another account's, one others may write, a link, unreadable or malformed) or a configuration
// folder at fault is refused as every command that reads it refuses it.
[[nodiscard]] Result<std::optional<std::string>> configured_app_url();

// Why a file of the runner's state was not read.
struct StateFileRefusal {
  enum class Fault : std::uint8_t {
    kSystem,            // it could not be opened or read: `error` (ENOENT: there is none)
    kLink,              // a symbolic link stands in its place
    kNotRegular,        // a FIFO, a folder or any other thing that is no regular file
    kOtherAccount,      // it belongs to another account
    kWritableByOthers,  // the account's own, but another account may write it
  };
  Fault fault = Fault::kSystem;
  int error = 0;
  uid_t owner = 0;  // kOtherAccount
  mode_t mode = 0;  // its permission bits (kOtherAccount, kWritableByOthers)
};

// The whole file, read without following a link and only when it is a regular file of this
// account that nobody else may write (by its mode, its group unless that is the account's alone,
// or its ACL): what another account put there, or made it lead to, is never taken for the
// runner's own. A FIFO in its place does not hold the reader.
[[nodiscard]] std::expected<std::string, StateFileRefusal> read_state_file(
    const std::filesystem::path& path);
// Why it was not read, after "："; with the command that mends a file others may write.
[[nodiscard]] std::string state_file_refusal_text(const std::filesystem::path& path,
                                                  const StateFileRefusal& refusal);
// read_state_file's bytes, or nothing when there are none to trust.
[[nodiscard]] std::optional<std::string> read_bytes(const std::filesystem::path& path);
// From the descriptor's position to its end.
[[nodiscard]] std::optional<std::string> read_to_end(int fd);

// Opens for writing, creating the file with mode 0600; appends or truncates. No link is followed,
// and only a regular file of this account is opened (else CLI_CONFIG_WRITE_FAILED naming it);
// nothing is truncated before that is known.
[[nodiscard]] Result<UniqueFd> secure_file(const std::filesystem::path& path, bool append);
// Overwrites the file in place with exactly the bytes.
[[nodiscard]] Result<void> write_private(const std::filesystem::path& path, std::string_view bytes);
// Writes a hidden temporary file (0600) beside the file and renames it over the file, so readers
// never see a torn record and a failed write leaves the previous content. Nothing is flushed to
// disk: it is for records rewritten every few seconds (the execution-health file).
[[nodiscard]] Result<void> replace_private(const std::filesystem::path& path,
                                           std::string_view bytes);
// Creates the path's parent directory with its parents.
[[nodiscard]] Result<void> ensure_parent(const std::filesystem::path& path);

// The trimmed `ioreg` line holding "IOPlatformUUID", or the empty text.
[[nodiscard]] std::string machine_identity();

// 36 characters: '-' at 8, 13, 18 and 23, hexadecimal digits of either case elsewhere.
[[nodiscard]] bool valid_machine_id(std::string_view text);
// A fresh version-7-shaped id from the time, the machine identity, the process and the thread.
[[nodiscard]] std::string generate_machine_id(std::string_view machine_identity_line);
// Adopts a valid id file, otherwise creates one exclusively; lower case. Its folder is made
// private as private_machine_state_dir makes the machine state directory.
[[nodiscard]] Result<std::string> ensure_daemon_id_at(const std::filesystem::path& path);

// "dravon-device-v2-" and the id without hyphens.
[[nodiscard]] std::string device_fingerprint(std::string_view machine_id);
// The two 64-bit FNV-1a hashes with the standard offset basis and with its halves exchanged.
[[nodiscard]] std::pair<std::uint64_t, std::uint64_t> fnv1a_pair(std::string_view text);
// Earlier fingerprints of this machine, without the current one: at most 32, ascending.
[[nodiscard]] std::vector<std::string> legacy_device_fingerprints(
    std::string_view device_name, std::string_view current_fingerprint);

// Lower-case "scheme://host[:port]" without trailing '/', or nothing.
[[nodiscard]] std::optional<std::string> normalized_control_plane_endpoint(std::string_view text);
[[nodiscard]] std::optional<std::filesystem::path> execution_signing_key_file_from_environment();
// The environment's path wins; else the previous one when the server is the same; else nothing.
[[nodiscard]] std::optional<std::filesystem::path> registration_execution_signing_key_file(
    std::string_view new_server_url, const std::optional<std::filesystem::path>& from_environment,
    const std::optional<DeviceConfig>& previous);

// Invalid UTF-8 bytes become U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

}  // namespace dravon::self_host
