/*
 * Carries out the check, install and rollback actions of the `update` family. update_result is the
 * entry: it picks the action, gets back a report or an error, and renders either as text or JSON.
 * install is a fixed chain in which each step needs the one before: compare versions, find the
 * prefix, download, verify, unpack, validate, run the installer, then ask the new program for its
 * version. The files pass through a TemporaryDirectory that is deleted on every way out. Rollback
 * shares that class and prefix_writable with install.
 */
#include "self_update/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/child_process.hpp"
#include "base/fd_io.hpp"
#include "base/json.hpp"
#include "base/os/os.hpp"
#include "base/private_dir.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/render.hpp"
#include "core/version.hpp"
#include "lease/knowledge.hpp"
#include "self_update/rollback.hpp"
#include "self_update/update_codes.hpp"

namespace dravon::update {
namespace fs = std::filesystem;
using cli::CliError;

// 64 KiB for the release.json inside the package; it bounds both the size check and the read.
inline constexpr std::uint64_t kPackageReleaseCap = 65536;

namespace {

CliError target_invalid(std::string_view message) {
  return update_error(UpdateCode::kTargetInvalid, message);
}
CliError temp_failed(std::string_view message) {
  return update_error(UpdateCode::kTempFailed, message);
}
CliError package_invalid(std::string_view message) {
  return update_error(UpdateCode::kPackageInvalid, message);
}
CliError verify_failed(std::string_view message) {
  return update_error(UpdateCode::kVerifyFailed, message);
}

// Children whose streams are the user's own stay in the terminal's foreground group, so that
// `sudo` can ask for a password.
ChildCommand inherited(std::string program, std::vector<std::string> arguments) {
  ChildCommand command;
  command.program = std::move(program);
  command.arguments = std::move(arguments);
  command.stdin_mode = Stdio::kInherit;
  command.stdout_mode = Stdio::kInherit;
  command.stderr_mode = Stdio::kInherit;
  command.new_process_group = false;
  return command;
}

// The exit status, or nothing when the program could not be started.
std::optional<int> run_inherited(const ChildCommand& command) {
  auto child = ChildProcess::spawn(command);
  if (!child) return std::nullopt;
  const auto status = child->wait();
  // A failed wait looks the same to the caller as a program that never started, since in both
  // cases there is no exit status to judge.
  if (!status) return std::nullopt;
  return exit_code_of(*status);
}

// Describes a link itself, not its target, so the regular-file checks built on this refuse links.
// Any failure, not just a missing file, gives nothing.
std::optional<struct stat> lstat_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

// `order` is the source's version against the local one, so a positive value means an update
// exists.
std::string check_message(std::string_view current, std::string_view latest,
                          std::strong_ordering order) {
  if (order > 0) {
    return "发现新版本 " + std::string(latest) + "（当前 " + std::string(current) +
           "），运行 dravon update install 安装";
  }
  if (order == 0) return "当前已是最新版本 " + std::string(current);
  return "本机版本 " + std::string(current) + " 高于发布源版本 " + std::string(latest) +
         "，不会自动降级";
}

// Reports without installing. A local version ahead of the source is a normal result here, whereas
// install turns it into an error.
std::expected<UpdateReport, CliError> check(const ConfiguredAppUrl& configured_app_url) {
  auto release = current_release(configured_app_url);
  if (!release) return std::unexpected(release.error());
  const std::string current(runtime::version());
  const std::string& latest = release->manifest.version;
  const auto order = compare_versions(latest, current);
  if (!order) return std::unexpected(order.error());
  const UpdateStatus status = *order > 0    ? UpdateStatus::kUpdateAvailable
                              : *order == 0 ? UpdateStatus::kCurrent
                                            : UpdateStatus::kLocalAhead;
  return UpdateReport{"check", current,
                      latest,  release->manifest_url,
                      status,  check_message(current, latest, *order)};
}

std::expected<void, CliError> download_artifact(const http::HttpClientTransport& transport,
                                                std::string_view url, const fs::path& archive) {
  const auto done =
      transport.download_to(url, archive, http::limits::kUpdateDownload.timeout,
                            http::limits::kUpdateDownload.cap, http::DownloadTarget::CreateNew);
  if (done) return {};
  // Clears away a partial file. Its own failure is ignored so that the download error is the one
  // reported.
  std::error_code ignored;
  fs::remove(archive, ignored);
  return std::unexpected(update_error(UpdateCode::kDownloadFailed));
}

// Must pass before the archive is unpacked. Size comes first because it is cheap and tells a
// cut-off download apart from changed content; only then is the whole file hashed.
std::expected<void, CliError> verify_artifact(const ReleaseArtifact& artifact,
                                              const fs::path& archive) {
  const auto info = lstat_of(archive);
  if (!info)
    return std::unexpected(update_error(UpdateCode::kDownloadIncomplete, "无法读取 CLI 更新包"));
  if (!S_ISREG(info->st_mode) || static_cast<std::uint64_t>(info->st_size) != artifact.bytes) {
    return std::unexpected(
        update_error(UpdateCode::kDownloadIncomplete, "CLI 更新包大小与发布清单不一致"));
  }
  const auto digest = knowledge::sha256_file_hex(archive);
  if (!digest) return std::unexpected(update_error(UpdateCode::kHashFailed));
  // select_artifact admits only lower-case digests, so lowering changes nothing for an artifact
  // that came from there.
  if (*digest != utf8::ascii_lower(artifact.sha256)) {
    return std::unexpected(update_error(UpdateCode::kHashMismatch));
  }
  return {};
}

// The directory that holds the archive is also where it is unpacked, so validate_extracted_package
// looks for release.json right beside it. No status at all is reported as a missing extractor, a
// non-zero one as a failed extraction.
std::expected<void, CliError> extract_archive(const fs::path& archive, const fs::path& directory) {
  const auto status =
      run_inherited(inherited("tar", {"-xzf", archive.string(), "-C", directory.string()}));
  if (!status) {
    return std::unexpected(update_error(UpdateCode::kExtractorUnavailable));
  }
  if (*status != 0) return std::unexpected(update_error(UpdateCode::kExtractFailed));
  return {};
}

// The digest shows that the archive is the one the manifest lists; this shows that its contents
// are the release and target the manifest claims. It has to run before install.sh does.
std::expected<void, CliError> validate_extracted_package(const fs::path& directory,
                                                         const ReleaseArtifact& artifact,
                                                         std::string_view version) {
  const fs::path record = directory / "release.json";
  const auto info = lstat_of(record);
  if (!info) return std::unexpected(package_invalid("CLI 更新包缺少 release.json"));
  // Refuses a link or an oversized record before it is opened.
  if (!S_ISREG(info->st_mode) || static_cast<std::uint64_t>(info->st_size) > kPackageReleaseCap) {
    return std::unexpected(package_invalid("CLI 更新包 release.json 类型或大小无效"));
  }
  const auto text = read_file(record, kPackageReleaseCap);
  if (!text) return std::unexpected(package_invalid("无法读取 CLI 包内发布信息"));
  const auto parsed = json::parse(*text, json::Duplicates::kReject);
  // Dereferences `parsed` without a test, so it may be called only once the document is known to
  // be an object. The returned pointer refers into `parsed`.
  const auto string_member = [&](const char* name) -> const std::string* {
    const auto it = parsed->find(name);
    return it != parsed->end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  // Six members: one boolean and five strings. With the count fixed and each name found below, an
  // unknown member cannot be present.
  bool well_formed = parsed && parsed->is_object() && parsed->size() == 6;
  if (well_formed) {
    const auto development = parsed->find("httpDevelopment");
    // Only presence and type matter at this point; either boolean value passes.
    well_formed = development != parsed->end() && development->is_boolean();
    for (const char* name : {"schema", "version", "platform", "architecture", "executable"}) {
      // Once one member fails, the && skips the remaining lookups.
      well_formed = well_formed && string_member(name) != nullptr;
    }
  }
  if (!well_formed) return std::unexpected(package_invalid("CLI 包内发布信息格式无效"));
  // The pointers can be dereferenced because `well_formed` proved all five. The version is
  // compared as text and must equal the manifest's exactly.
  const bool matches = *string_member("schema") == "dravon.cli-release.v1" &&
                       *string_member("version") == version &&
                       *string_member("platform") == artifact.platform &&
                       *string_member("architecture") == artifact.architecture &&
                       *string_member("executable") == "bin/dravon";
  if (!matches) {
    return std::unexpected(package_invalid("CLI 更新包身份、版本或目标平台不匹配"));
  }
  // Checked up front so that an incomplete package fails before the installer touches the prefix.
  for (const char* required :
       {"bin/dravon", "lib/dravon/agentic-cli/manifest.json", "install.sh"}) {
    const auto file = lstat_of(directory / required);
    if (!file) return std::unexpected(package_invalid("CLI 更新包缺少安装所需文件"));
    if (!S_ISREG(file->st_mode)) {
      return std::unexpected(package_invalid("CLI 更新包包含无效的安装文件"));
    }
  }
  return {};
}

// The first "node" on PATH that is a regular file once links are followed.
std::optional<std::string> find_node() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view directory = rest.substr(0, colon);
    // An empty PATH entry traditionally means the current directory; it is passed over here.
    if (!directory.empty()) {
      const std::string candidate = std::string(directory) + "/node";
      struct stat info {};
      // Uses stat, not lstat, because node is often installed as a link to a versioned file.
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return candidate;
    }
    // Tested after the lookup so that the last entry is tried too: "a:b" tries "a/node", then
    // "b/node".
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Installs as the current user when the prefix is writable and through sudo otherwise.
std::expected<void, CliError> run_unix_installer(const fs::path& directory,
                                                 const fs::path& prefix) {
  const std::string installer = (directory / "install.sh").string();
  ChildCommand command;
  if (prefix_writable(prefix)) {
    command = inherited(installer, {});
  } else {
    // sudo normally resets the environment, PATH included, so node is located with the user's PATH
    // and its location handed over through `env`. When it is missing, the call ends before sudo
    // can ask for a password.
    const auto node = find_node();
    if (!node) {
      return std::unexpected(update_error(UpdateCode::kNodeRequired));
    }
    command = inherited("sudo", {"env", "DRAVON_AGENTIC_NODE_PATH=" + *node, installer});
  }
  // Appended last, so in both forms the options follow the installer's path and go to it, not to
  // sudo or env.
  command.arguments.insert(command.arguments.end(),
                           {"--prefix", prefix.string(), "--preserve-rollback"});
  const auto status = run_inherited(command);
  if (!status) {
    return std::unexpected(update_error(UpdateCode::kInstallerFailed));
  }
  if (*status != 0) {
    return std::unexpected(update_error(UpdateCode::kInstallFailed));
  }
  return {};
}

// Asks the program now at the prefix for its version instead of relying on the installer's exit
// code, which would not show that an old file was left in place.
std::expected<void, CliError> verify_installed_version(const fs::path& prefix,
                                                       std::string_view version) {
  ChildCommand command;
  command.program = (prefix / "bin/dravon").string();
  command.arguments = {"version", "show", "--output", "json"};
  const auto run = run_and_capture(command, kUnbounded);
  if (!run) return std::unexpected(verify_failed("更新后无法启动 Dravon CLI"));
  if (exit_code_of(run->wait_status) != 0) {
    return std::unexpected(verify_failed("更新后的 Dravon CLI 自检失败"));
  }
  const auto parsed = json::parse(run->stdout_text, json::Duplicates::kKeepLast);
  if (!parsed) return std::unexpected(verify_failed("更新后的版本响应无效"));
  const json::Json* reported = nullptr;
  try {
    // Expects the shape {"data":{"version":"1.4.0"}}.
    const auto pointer = json::Json::json_pointer("/data/version");
    if (parsed->contains(pointer)) reported = &parsed->at(pointer);
  } catch (const json::Json::exception&) {
    // Looking up a pointer may throw when the document has another shape; that then counts as a
    // version mismatch.
    reported = nullptr;
  }
  if (reported == nullptr || !reported->is_string() ||
      reported->get_ref<const std::string&>() != version) {
    return std::unexpected(verify_failed("更新后的 Dravon CLI 版本与发布清单不一致"));
  }
  return {};
}

std::expected<UpdateReport, CliError> install(const ConfiguredAppUrl& configured_app_url) {
  auto release = current_release(configured_app_url);
  if (!release) return std::unexpected(release.error());
  const std::string current(runtime::version());
  const std::string& latest = release->manifest.version;
  const auto order = compare_versions(latest, current);
  if (!order) return std::unexpected(order.error());
  // The same version is a success, reported before a prefix is looked for or a package fetched.
  if (*order == 0) {
    return UpdateReport{"install",
                        current,
                        current,
                        release->manifest_url,
                        UpdateStatus::kCurrent,
                        "当前已是最新版本 " + current};
  }
  // Going back is left to the rollback action, which uses the backup and asks first, so an older
  // release at the source cannot replace a newer local one.
  if (*order < 0) {
    return std::unexpected(
        update_error(UpdateCode::kRollbackDenied,
                     "发布源版本 " + latest + " 低于本机版本 " + current + "，请使用显式回滚功能"));
  }
  // Settled before the download, so a program run from outside a standard layout is refused
  // without fetching the package.
  const auto prefix = installed_prefix();
  if (!prefix) return std::unexpected(prefix.error());
  // Holds the archive, the unpacked files and the running installer, so it must live until the end
  // of this function.
  auto work = TemporaryDirectory::create("dravon-update");
  if (!work) return std::unexpected(work.error());
  // select_artifact has already required this name to equal the one built locally, so the path
  // stays inside the directory.
  const fs::path archive = work->path() / release->artifact.file_name;
  const ReleaseArtifact& artifact = release->artifact;
  if (auto done = download_artifact(release->transport, artifact.url, archive); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = verify_artifact(artifact, archive); !done) return std::unexpected(done.error());
  if (auto done = extract_archive(archive, work->path()); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = validate_extracted_package(work->path(), artifact, latest); !done) {
    return std::unexpected(done.error());
  }
  // The steps before this one work in the temporary directory; this is the first to be given the
  // prefix to change.
  if (auto done = run_unix_installer(work->path(), *prefix); !done) {
    return std::unexpected(done.error());
  }
  // A failure here comes after the installer reported success; it is returned as an error and the
  // installation is not undone.
  if (auto done = verify_installed_version(*prefix, latest); !done) {
    return std::unexpected(done.error());
  }
  return UpdateReport{
      "install",
      current,
      latest,
      release->manifest_url,
      UpdateStatus::kInstalled,
      "Dravon CLI 已更新至 " + latest + "；如需恢复，可运行 dravon update rollback"};
}

// Asks before it looks at the installation, so a refusal ends the command at once.
std::expected<UpdateReport, CliError> rollback(const cli::GlobalOptions& global) {
  if (auto confirmed = confirm_rollback(global); !confirmed) {
    return std::unexpected(confirmed.error());
  }
  const auto prefix = installed_prefix();
  if (!prefix) return std::unexpected(prefix.error());
  const auto restored = run_unix_rollback(*prefix);
  if (!restored) return std::unexpected(restored.error());
  // runtime::version() is the version of this running process, the one just replaced. The restored
  // version takes the latest-version slot, and the source stays empty because nothing was fetched.
  return UpdateReport{
      "rollback",   std::string(runtime::version()), *restored,
      std::nullopt, UpdateStatus::kRolledBack,       "Dravon CLI 已回滚至 " + *restored};
}

// Writes an absent value as null, so the JSON keeps the same keys for each action.
std::string optional_json(const std::optional<std::string>& text) {
  return text ? cli::json_string(*text) : "null";
}

}  // namespace

// These names go into the JSON output, so scripts that read it depend on their spelling.
std::string_view status_name(UpdateStatus status) {
  switch (status) {
    case UpdateStatus::kUpdateAvailable:
      return "UPDATE_AVAILABLE";
    case UpdateStatus::kCurrent:
      return "CURRENT";
    case UpdateStatus::kLocalAhead:
      return "LOCAL_AHEAD";
    case UpdateStatus::kInstalled:
      return "INSTALLED";
    case UpdateStatus::kRolledBack:
      return "ROLLED_BACK";
  }
  // Reached only by a value outside the enumerators; the switch handles each known one.
  return "CURRENT";
}

// The object is written by hand with its keys in alphabetical order. Free text goes through
// json_string for quoting; the status needs none, since it is one of the fixed names above.
// Without JSON the message alone is the output.
std::string render_report(const UpdateReport& report, bool json) {
  if (!json) return report.message;
  return "{\"data\":{\"action\":" + cli::json_string(report.action) +
         ",\"currentVersion\":" + cli::json_string(report.current_version) +
         ",\"latestVersion\":" + optional_json(report.latest_version) +
         ",\"message\":" + cli::json_string(report.message) +
         ",\"source\":" + optional_json(report.source) + ",\"status\":\"" +
         std::string(status_name(report.status)) + "\"},\"ok\":true,\"schema\":\"dravon.cli.v1\"}";
}

std::span<const cli::ActionRule> update_action_rules() {
  // The family refuses any argument or option itself, before anything is fetched.
  static constexpr cli::ActionRule kRules[] = {
      {"update", "check", "", {}, cli::OptionCheck::kAction},
      {"update", "install", "", {}, cli::OptionCheck::kAction},
      {"update", "rollback", "", {}, cli::OptionCheck::kAction},
  };
  // The span only points at the table, which is static so that it outlives the call.
  return kRules;
}

// Stray arguments or options are refused before an action is chosen, so they cause no request and
// no change. The global JSON flag decides the form of both results and errors.
cli::CommandOutput update_result(const cli::Invocation& invocation,
                                 const ConfiguredAppUrl& configured_app_url) {
  std::expected<UpdateReport, CliError> report;
  if (!invocation.args.empty() || !invocation.options.empty()) {
    report = std::unexpected(update_error(UpdateCode::kArgumentInvalid));
  } else if (invocation.action == "check") {
    report = check(configured_app_url);
  } else if (invocation.action == "install") {
    report = install(configured_app_url);
  } else if (invocation.action == "rollback") {
    report = rollback(invocation.global);
  } else {
    report = std::unexpected(update_error(UpdateCode::kActionUnavailable));
  }
  if (!report) {
    // On failure the first text stays empty and the error brings its own exit code; on success the
    // second is empty and the code is 0.
    return cli::CommandOutput{"", cli::render_error(report.error(), invocation.global.json),
                              report.error().exit};
  }
  return cli::CommandOutput{render_report(*report, invocation.global.json), "", 0};
}

// Derives the prefix from where this program really is: /usr/local/bin/dravon gives /usr/local.
// Install and rollback both write below the result, so a layout that does not fit is refused
// rather than guessed at.
std::expected<fs::path, CliError> installed_prefix() {
  const auto own = os::own_executable_path();
  if (!own) return std::unexpected(target_invalid("无法确定当前 CLI 可执行文件"));
  std::error_code error;
  // Resolves links, so a link to the program from another folder still leads to the real
  // installation.
  const fs::path executable = fs::canonical(*own, error);
  if (error) return std::unexpected(target_invalid("无法确定当前 CLI 可执行文件"));
  const fs::path bin = executable.parent_path();
  if (bin.empty() || bin == executable) {
    return std::unexpected(target_invalid("当前 CLI 可执行文件缺少安装目录"));
  }
  const std::string bin_name = bin.filename().string();
  // The installer and the rollback script both work with "bin" below the prefix; a program in
  // another folder would not be the one they replace.
  if (!utf8::is_valid(bin_name) || bin_name != "bin") {
    return std::unexpected(target_invalid("当前 CLI 不是通过标准安装目录运行，不能安全执行自更新"));
  }
  const fs::path prefix = bin.parent_path();
  if (prefix.empty() || prefix == bin) {
    return std::unexpected(target_invalid("当前 CLI 安装前缀无效"));
  }
  // A program at /bin/dravon would give "/" as its prefix.
  if (prefix == prefix.root_path()) {
    return std::unexpected(target_invalid("拒绝把文件系统根目录作为 CLI 安装前缀"));
  }
  return prefix;
}

// Leaves the question to the `test` program. If that cannot be run, the answer is "not writable",
// which leads the callers to sudo.
bool path_writable(const fs::path& path) {
  const auto status = run_inherited(inherited("test", {"-w", path.string()}));
  return status && *status == 0;
}

// Both directories are changed by an install or a rollback, so one that is read-only or missing is
// enough to need sudo.
bool prefix_writable(const fs::path& prefix) {
  return path_writable(prefix / "bin") && path_writable(prefix / "lib/dravon");
}

std::expected<TemporaryDirectory, CliError> TemporaryDirectory::create(
    std::string_view name_prefix) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // The time becomes part of the directory name, so a clock set before 1970 is refused.
  if (since_epoch.count() < 0) return std::unexpected(temp_failed("系统时间无效"));
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch);
  // The package is unpacked and its installer run from here: a folder another account could
  // rename entries in would let it swap what gets installed.
  const auto parent = private_dir::temporary_folder();
  if (!parent) {
    return std::unexpected(
        temp_failed("无法创建 CLI 更新临时目录：" + private_dir::describe(parent.error())));
  }
  // The process id and the nanoseconds keep runs apart, as in
  // "dravon-update-812-1700000000000000000".
  const fs::path path = *parent / (std::string(name_prefix) + "-" + std::to_string(::getpid()) +
                                   "-" + std::to_string(nanoseconds.count()));
  // mkdir fails when the name exists, so a directory or link that is already there is not taken
  // over.
  if (::mkdir(path.c_str(), 0700) != 0) {
    return std::unexpected(temp_failed("无法创建 CLI 更新临时目录"));
  }
  // Built before chmod, so that the destructor removes the new directory if chmod fails.
  TemporaryDirectory directory(path);
  // The umask can take bits away from the mode given to mkdir; this sets it to exactly 0700.
  if (::chmod(path.c_str(), 0700) != 0) {
    return std::unexpected(temp_failed("无法保护 CLI 更新临时目录"));
  }
  return directory;
}

TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept
    : path_(std::move(other.path_)) {
  // An empty path marks an object that owns nothing. A moved-from path is not guaranteed to be
  // empty, and without this the old object's destructor could delete the directory while it is in
  // use.
  other.path_.clear();
}

TemporaryDirectory::~TemporaryDirectory() {
  if (path_.empty()) return;
  // A destructor has no way to report a failure, so the overload that fills an error code is used
  // and the code dropped.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace dravon::update
