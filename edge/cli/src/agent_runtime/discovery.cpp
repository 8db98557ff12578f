/*
 * Finds the agent runtime's entry file and the Node.js to run it with, starting from environment
 * settings or from places around the CLI's own executable. A candidate is first resolved to its
 * real path and checked as a file, then takes one of two routes. A launch needs just the entry and
 * a usable Node.js, while the other modes also verify package identity, version, bin mapping,
 * digest and Node.js version. Failures travel as Result errors built from the agent code table. A
 * successful launch lookup is kept for the life of the process, so later environment changes do
 * not affect it.
 */
#include "agent_runtime/discovery.hpp"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "agent_runtime/agent_codes.hpp"
#include "agent_runtime/launch.hpp"
#include "agent_runtime/tree_digest.hpp"
#include "base/child_process.hpp"
#include "base/fd_io.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/os/os.hpp"
#include "base/utf8.hpp"
#include "lease/knowledge.hpp"

namespace dravon::local_agent {
namespace fs = std::filesystem;
using cli::CliError;

namespace {

// 64 MiB. It bounds the size check in inspect_runtime and again the read that feeds the digest.
constexpr std::uint64_t kMaxEntryBytes = 67108864;
constexpr std::uint64_t kMaxPackageJsonBytes = 1048576;
// Counts the entry's own directory, so the search climbs at most seven levels above it.
constexpr int kPackageSearchDirectories = 8;
// The Node.js messages below spell this number out as text, so they have to change with it.
constexpr std::uint64_t kMinimumNodeMajor = 22;
// 40 * 50 gives 2000 ms for the version query, so a Node.js that hangs cannot block discovery for
// longer than that limit.
constexpr auto kNodeProbeLimit = std::chrono::milliseconds(40 * 50);

// Unset and empty both count as absent. The value is neither trimmed nor checked as UTF-8, unlike
// in environment_text, because file names may contain arbitrary bytes and significant spaces.
std::optional<std::string> raw_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// canonical follows symbolic links and fails on a path that does not exist, so a result is
// absolute and names something that was there. The path comparisons below depend on this form.
std::optional<fs::path> resolve(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::canonical(path, error);
  if (error) return std::nullopt;
  return result;
}

// Gives "js" for index.js and an empty string for a name without an extension. Case is kept, so
// "JS" does not count as "js".
std::string extension_of(const fs::path& path) {
  const std::string extension = path.extension().string();
  return extension.empty() ? "" : extension.substr(1);
}

// Accepts both npm forms of bin: a single path or an object from command names to paths. A missing
// field, a repeated key or one path that is not a string rejects the whole manifest rather than
// leaving a partial one.
std::optional<PackageManifest> parse_package_manifest(std::string_view text) {
  const auto parsed = json::parse(text, json::Duplicates::kReject);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto name = parsed->find("name");
  const auto version = parsed->find("version");
  const auto bin = parsed->find("bin");
  if (name == parsed->end() || !name->is_string() || version == parsed->end() ||
      !version->is_string() || bin == parsed->end()) {
    return std::nullopt;
  }
  PackageManifest manifest{name->get<std::string>(), version->get<std::string>(), {}};
  if (bin->is_string()) {
    manifest.bin = bin->get<std::string>();
  } else if (bin->is_object()) {
    std::vector<std::pair<std::string, std::string>> commands;
    for (const auto& [command, path] : bin->items()) {
      if (!path.is_string()) return std::nullopt;
      commands.emplace_back(command, path.get<std::string>());
    }
    manifest.bin = std::move(commands);
  } else {
    return std::nullopt;
  }
  return manifest;
}

// Steps shared by both Node.js lookups: the candidate, its form, its file and its permission.
Result<std::optional<fs::path>> locate_node(const fs::path& entry, const fs::path& package_root,
                                            const std::optional<std::string>& node_path,
                                            std::string_view missing_message) {
  // Success with an empty optional means the entry is run directly and needs no Node.js. Callers
  // have to tell this apart from an error.
  if (extension_of(entry) != "js") return std::optional<fs::path>();
  std::optional<fs::path> candidate;
  // The configured path comes first, then the bundled Node.js, then PATH. The first source that
  // yields a candidate decides: if that candidate fails a check below, the later sources are not
  // tried.
  if (node_path) {
    candidate = fs::path(*node_path);
  } else if (auto bundled = find_bundled_node(package_root)) {
    candidate = std::move(bundled);
  } else {
    candidate = find_node_on_path();
  }
  if (!candidate) return std::unexpected(agent_error(AgentCode::kNodeMissing, missing_message));
  // Only a configured path can be relative here, since the other two lookups build on absolute
  // directories. In launch mode this is the only place that catches it.
  if (!candidate->is_absolute()) {
    return std::unexpected(
        agent_error(AgentCode::kNodePathInvalid, "DRAVON_AGENTIC_NODE_PATH 必须是绝对路径"));
  }
  const auto resolved = resolve(*candidate);
  if (!resolved) {
    return std::unexpected(
        agent_error(AgentCode::kNodePathInvalid, "配置的 Node.js 路径不存在或无法解析"));
  }
  struct stat info {};
  if (::stat(resolved->c_str(), &info) != 0) {
    return std::unexpected(agent_error(AgentCode::kNodePathInvalid, "无法读取 Node.js 文件信息"));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(
        agent_error(AgentCode::kNodePathInvalid, "配置的 Node.js 路径不是普通文件"));
  }
  DRAVON_TRY_VOID(ensure_executable(*resolved, info.st_mode));
  return std::optional<fs::path>(*resolved);
}

Result<VersionTriple> probe_node_version(const fs::path& node) {
  ChildCommand command;
  command.program = node.string();
  command.arguments = {"--version"};
  // The variable makes an Electron binary behave as plain Node.js, so it answers --version instead
  // of opening an application.
  command.environment = inherited_environment({}, {{"ELECTRON_RUN_AS_NODE", "1"}});
  const auto run = run_and_capture(command, kNodeProbeLimit);
  if (!run) {
    switch (run.error().kind) {
      case CaptureError::kSpawn:
        return std::unexpected(
            agent_error(AgentCode::kNodeInvalid, "无法启动 Agent Runtime 使用的 Node.js"));
      case CaptureError::kIo:
        return std::unexpected(
            agent_error(AgentCode::kNodeInvalid, "无法读取 Agent Runtime 使用的 Node.js 版本"));
      // A timeout shares the message below with a Node.js that exits badly.
      case CaptureError::kTimeout:
        break;
    }
    return std::unexpected(
        agent_error(AgentCode::kNodeInvalid, "Agent Runtime 使用的 Node.js 无法正常运行"));
  }
  // WEXITSTATUS is meaningful only after a normal exit, so a child killed by a signal has to be
  // ruled out first.
  if (!WIFEXITED(run->wait_status) || WEXITSTATUS(run->wait_status) != 0) {
    return std::unexpected(
        agent_error(AgentCode::kNodeInvalid, "Agent Runtime 使用的 Node.js 无法正常运行"));
  }
  std::optional<VersionTriple> version;
  if (utf8::is_valid(run->stdout_text)) {
    // Node.js prints a leading v and a newline: "v22.4.1\n" becomes "22.4.1" and then {22, 4, 1}.
    // Output that is not UTF-8 skips this and ends in the same error as an unknown version.
    std::string_view text = utf8::trim(run->stdout_text);
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    version = parse_semantic_version(text);
  }
  if (!version) {
    return std::unexpected(
        agent_error(AgentCode::kNodeVersionInvalid, "Node.js 返回了无法识别的版本"));
  }
  return *version;
}

Result<LocalAgentRuntime> inspect_for_launch(const fs::path& entry,
                                             const DiscoveryOptions& options) {
  fs::path package_root;
  // Placeholder reported when no manifest can be read or its version is blank. It is not a
  // semantic version, so it must not be handed to code that parses one.
  std::string version = "available";
  // A launch does not depend on the manifest, so a failure to read it is dropped and the package
  // root is guessed from the path.
  if (auto found = read_package_manifest(entry)) {
    package_root = found->directory;
    const std::string_view trimmed = utf8::trim(found->manifest.version);
    if (!trimmed.empty()) version = std::string(trimmed);
  } else {
    package_root = entry.parent_path();
    // For /x/agentic-cli/dist/index.js the root becomes /x/agentic-cli. It is needed only to look
    // for a bundled Node.js.
    if (package_root.filename() == "dist") package_root = package_root.parent_path();
  }
  auto node = locate_node(entry, package_root, options.node_path,
                          "JavaScript Agent Runtime 需要可用的 Node.js");
  if (!node) return std::unexpected(node.error());
  return LocalAgentRuntime{entry, version, *node};
}

Result<LocalAgentRuntime> inspect_for_information(const fs::path& entry,
                                                  const DiscoveryOptions& options,
                                                  DiscoveryMode mode) {
  auto found = read_package_manifest(entry);
  if (!found) return std::unexpected(found.error());
  const PackageManifest& manifest = found->manifest;
  if (manifest.name != "@dravon/agentic-cli") {
    return std::unexpected(
        agent_error(AgentCode::kRuntimeIdentityInvalid, "运行时包身份不是 @dravon/agentic-cli"));
  }
  const auto version = parse_semantic_version(manifest.version);
  if (!version) {
    return std::unexpected(
        agent_error(AgentCode::kRuntimeVersionInvalid, "Agent Runtime 包版本不是有效语义版本"));
  }
  // Refuses 0.0.x, which makes 0.1.0 the lowest accepted version, as the message in the code table
  // says.
  if ((*version)[0] == 0 && (*version)[1] == 0) {
    return std::unexpected(agent_error(AgentCode::kRuntimeVersionUnsupported));
  }
  // The texts are compared, not the parsed triples, so a setting of 1.2.3 does not match a package
  // version of 1.2.3-rc.1.
  if (options.cli_version && *options.cli_version != manifest.version) {
    return std::unexpected(agent_error(AgentCode::kRuntimeVersionMismatch));
  }
  DRAVON_TRY_VOID(validate_bin_mapping(manifest.bin, found->directory, entry));
  const auto bytes = read_file(entry, kMaxEntryBytes, Links::kFollow);
  if (!bytes)
    return std::unexpected(
        agent_error(AgentCode::kRuntimeReadFailed, "无法读取 Agent Runtime 入口文件"));
  const std::string digest = knowledge::sha256_hex(*bytes);
  // The setting may use upper-case hex digits, so it is lowered before the comparison.
  if (options.cli_sha256 && utf8::ascii_lower(*options.cli_sha256) != digest) {
    return std::unexpected(
        agent_error(AgentCode::kRuntimeIntegrityFailed, "Agent Runtime 完整性校验失败"));
  }
  // The result has two layers: an error if validation fails, and otherwise an optional minimum
  // Node.js version. The digest just computed is passed on, so the entry does not have to be read
  // again for it.
  const auto minimum =
      validate_bundled_manifest_if_present(found->directory, entry, manifest.version, digest, mode);
  if (!minimum) return std::unexpected(minimum.error());
  auto node = locate_node(entry, found->directory, options.node_path,
                          "JavaScript Agent Runtime 需要 Node.js 22 或更高版本；也可设置 "
                          "DRAVON_AGENTIC_NODE_PATH");
  if (!node) return std::unexpected(node.error());
  if (*node) {
    std::optional<VersionTriple> node_version;
    if (options.node_version) node_version = parse_semantic_version(*options.node_version);
    // A configured version takes the place of the probe, so no child process is started. Without
    // one, or with one that does not parse, Node.js itself is asked.
    if (!node_version) {
      auto probed = probe_node_version(**node);
      if (!probed) return std::unexpected(probed.error());
      node_version = *probed;
    }
    if ((*node_version)[0] < kMinimumNodeMajor) {
      return std::unexpected(agent_error(AgentCode::kNodeVersionUnsupported,
                                         "Agent Runtime 需要 Node.js 22 或更高版本"));
    }
    // The package's own minimum applies on top of the fixed major version and may be stricter.
    if (*minimum && *node_version < **minimum) {
      return std::unexpected(agent_error(AgentCode::kNodeVersionUnsupported,
                                         "Node.js 版本低于 Agent Runtime manifest 声明的最低版本"));
    }
  }
  return LocalAgentRuntime{entry, manifest.version, *node};
}

}  // namespace

// Compares whole components, so /a/bc is not within /a/b, while a path is within itself. The test
// is purely lexical and does not resolve links or "..", so both arguments should already be
// resolved.
bool path_within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// Separates three outcomes: an error for invalid UTF-8, an empty optional for an unset or blank
// variable, and otherwise the trimmed text.
Result<std::optional<std::string>> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::optional<std::string>();
  if (!utf8::is_valid(value)) {
    return std::unexpected(
        agent_error(AgentCode::kRuntimeConfigInvalid, std::string(name) + " 必须是有效 UTF-8"));
  }
  const std::string_view trimmed = utf8::trim(value);
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trimmed));
}

// Serves both the runtime entry and the Node.js binary. Command scripts are refused whatever their
// mode bits say.
Result<void> ensure_executable(const fs::path& path, unsigned mode) {
  const std::string extension = extension_of(path);
  if (utf8::is_valid(extension)) {
    if (extension == "cmd" || extension == "bat") {
      return std::unexpected(agent_error(AgentCode::kRuntimePathInvalid,
                                         "不允许通过命令脚本或 Shell 启动 Agent Runtime"));
    }
    // Node.js reads a .js entry as data, so the file needs no execute permission of its own.
    if (extension == "js") return {};
  }
  // One execute bit for owner, group or others is enough: 0744 passes and 0644 does not.
  if ((mode & 0111) == 0) {
    return std::unexpected(agent_error(AgentCode::kRuntimeNotExecutable));
  }
  return {};
}

// Climbs from the entry's directory to the nearest package.json: for /p/dist/index.js it tries
// /p/dist and then /p. The first one found decides, and a malformed one is an error rather than a
// reason to climb further.
Result<FoundPackage> read_package_manifest(const fs::path& entry) {
  fs::path directory = entry.parent_path();
  if (directory.empty() || directory == entry) {
    return std::unexpected(
        agent_error(AgentCode::kRuntimeIdentityInvalid, "Agent Runtime 入口文件缺少包目录"));
  }
  std::optional<fs::path> file;
  for (int i = 0; i < kPackageSearchDirectories; ++i) {
    const fs::path candidate = directory / "package.json";
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0) {
      file = candidate;
      break;
    }
    // Only a missing file lets the search go on. Another failure, such as denied access, could
    // hide the nearest manifest, so it ends the search.
    if (errno != ENOENT) {
      return std::unexpected(
          agent_error(AgentCode::kRuntimeReadFailed, "无法检查 Agent Runtime package.json"));
    }
    // The root directory is its own parent, so climbing stops there.
    if (directory == directory.parent_path()) break;
    directory = directory.parent_path();
  }
  if (!file)
    return std::unexpected(
        agent_error(AgentCode::kRuntimeIdentityInvalid, "没有找到 Agent Runtime package.json"));
  struct stat info {};
  // The search accepted whatever exists under that name, so a directory, an empty file or one
  // above 1 MiB is turned away here.
  if (::stat(file->c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 1 ||
      static_cast<std::uint64_t>(info.st_size) > kMaxPackageJsonBytes) {
    return std::unexpected(agent_error(AgentCode::kRuntimeIdentityInvalid,
                                       "Agent Runtime package.json 不是大小受限的普通文件"));
  }
  const auto text = read_file(*file, kMaxPackageJsonBytes, Links::kFollow);
  if (!text)
    return std::unexpected(
        agent_error(AgentCode::kRuntimeReadFailed, "无法读取 Agent Runtime package.json"));
  auto manifest = parse_package_manifest(*text);
  if (!manifest) {
    return std::unexpected(
        agent_error(AgentCode::kRuntimeIdentityInvalid, "Agent Runtime package.json 格式不正确"));
  }
  // The directory still names the place where the file was found. It is resolved so that it can be
  // compared with the resolved entry.
  const auto package_directory = resolve(directory);
  if (!package_directory)
    return std::unexpected(
        agent_error(AgentCode::kRuntimePathUnreadable, "无法解析 Agent Runtime 包目录"));
  return FoundPackage{std::move(*manifest), *package_directory};
}

// Succeeds when the entry lies in the package and is the real file behind a declared bin path.
// With bin "dist/index.js" in /p, the entry has to be what /p/dist/index.js resolves to.
Result<void> validate_bin_mapping(const PackageBin& bin, const fs::path& package_directory,
                                  const fs::path& entry) {
  if (!path_within(entry, package_directory)) {
    return std::unexpected(agent_error(AgentCode::kRuntimeIdentityInvalid,
                                       "Agent Runtime 入口文件不在声明的包目录内"));
  }
  std::vector<std::string> declared;
  if (const auto* single = std::get_if<std::string>(&bin)) {
    declared.push_back(*single);
  } else {
    const auto& commands = std::get<1>(bin);
    // Only these two command names count; a package may declare others, which are ignored.
    for (const char* name : {"dv-agent", "dravon-agentic-cli"}) {
      for (const auto& [command, path] : commands) {
        if (command == name) declared.push_back(path);
      }
    }
  }
  for (const std::string& path : declared) {
    // Absolute or unresolvable declarations are skipped, so another one can still match. If none
    // does, the mapping fails.
    if (fs::path(path).is_absolute()) continue;
    const auto resolved = resolve(package_directory / path);
    if (resolved && *resolved == entry) return {};
  }
  return std::unexpected(agent_error(AgentCode::kRuntimeIdentityInvalid,
                                     "Agent Runtime 入口文件与 package.json 的 bin 声明不一致"));
}

// Looks beside the package, not inside it: /x/agentic-cli leads to /x/lib/dravon/node/bin/node.
// Absence is no error, because locate_node then turns to PATH.
std::optional<fs::path> find_bundled_node(const fs::path& package_root) {
  const fs::path parent = package_root.parent_path();
  if (parent.empty() || parent == package_root) return std::nullopt;
  const fs::path node = parent / "lib/dravon/node/bin/node";
  struct stat info {};
  if (::stat(node.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return node;
}

std::optional<fs::path> find_node_on_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const fs::path directory(std::string(rest.substr(0, colon)));
    // Empty and relative PATH entries are skipped, so the result does not depend on the current
    // directory.
    if (directory.is_absolute()) {
      const fs::path node = directory / "node";
      struct stat info {};
      if (::stat(node.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return node;
    }
    // Has to come before the prefix is removed: npos + 1 wraps to 0, which would remove nothing
    // and repeat the last entry forever.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Needs exactly three numeric parts. A suffix after - or + is checked and then dropped, so
// 1.2.3-rc.1 yields {1, 2, 3} and ranks equal to 1.2.3.
std::optional<VersionTriple> parse_semantic_version(std::string_view text) {
  const auto cut = text.find_first_of("-+");
  const std::string_view core = text.substr(0, cut);
  if (cut != std::string_view::npos) {
    const std::string_view suffix = text.substr(cut);
    if (suffix.size() < 2) return std::nullopt;
    for (const char c : suffix.substr(1)) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.';
      if (!allowed) return std::nullopt;
    }
  }
  VersionTriple version{};
  std::size_t index = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = core.find('.', start);
    // Without a further dot the length is huge and substr cuts it to the rest of the text. A
    // trailing dot, as in "1.2.", gives an empty part and is refused.
    const std::string_view part = core.substr(start, dot - start);
    if (index == 3 || part.empty()) return std::nullopt;
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    const auto [end, error] =
        std::from_chars(part.data(), part.data() + part.size(), version[index]);
    // Digits alone are not enough, since a number too large for the element type reports an error
    // here.
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    ++index;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (index != 3) return std::nullopt;
  return version;
}

Result<LocalAgentRuntime> inspect_runtime(const fs::path& candidate,
                                          const DiscoveryOptions& options, DiscoveryMode mode) {
  // Resolving comes first so that a linked command is judged by its target, and the search for
  // package.json starts in the target's directory.
  const auto entry = resolve(candidate);
  if (!entry)
    return std::unexpected(
        agent_error(AgentCode::kRuntimePathUnreadable, "Agent Runtime 路径不存在或无法解析"));
  if (!utf8::is_valid(entry->string())) {
    return std::unexpected(
        agent_error(AgentCode::kRuntimePathInvalid, "Agent Runtime 路径必须是有效 UTF-8"));
  }
  struct stat info {};
  if (::stat(entry->c_str(), &info) != 0) {
    return std::unexpected(
        agent_error(AgentCode::kRuntimePathUnreadable, "无法读取 Agent Runtime 文件信息"));
  }
  if (!S_ISREG(info.st_mode) || info.st_size < 1 ||
      static_cast<std::uint64_t>(info.st_size) > kMaxEntryBytes) {
    return std::unexpected(
        agent_error(AgentCode::kRuntimePathInvalid, "Agent Runtime 必须是大小受限的普通文件"));
  }
  DRAVON_TRY_VOID(ensure_executable(*entry, info.st_mode));
  if (mode == DiscoveryMode::kLaunch) return inspect_for_launch(*entry, options);
  return inspect_for_information(*entry, options, mode);
}

Result<LocalAgentRuntime> detect_runtime_from_environment(DiscoveryMode mode) {
  const auto own = os::own_executable_path();
  if (!own) {
    return std::unexpected(
        agent_error(AgentCode::kRuntimeLocationFailed, "无法定位 Dravon CLI 可执行文件"));
  }
  DiscoveryOptions options;
  options.executable = *own;
  options.cli_path = raw_variable("DRAVON_AGENTIC_CLI_PATH");
  options.node_path = raw_variable("DRAVON_AGENTIC_NODE_PATH");
  // These are read in launch mode too, so invalid UTF-8 in one of them stops a launch, although
  // the launch route does not use their values.
  for (auto [name, field] : {std::pair{"DRAVON_AGENTIC_CLI_SHA256", &options.cli_sha256},
                             std::pair{"DRAVON_AGENTIC_CLI_VERSION", &options.cli_version},
                             std::pair{"DRAVON_AGENTIC_NODE_VERSION", &options.node_version}}) {
    auto text = environment_text(name);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  // Format checks apply only where the values are used. They run before a candidate is inspected,
  // so a mistyped setting is reported as such and not as a mismatch.
  if (mode != DiscoveryMode::kLaunch) {
    if (options.cli_sha256 && !hex::is_sha256(*options.cli_sha256)) {
      return std::unexpected(agent_error(AgentCode::kRuntimeSha256Invalid));
    }
    if (options.cli_version && !parse_semantic_version(*options.cli_version)) {
      return std::unexpected(agent_error(AgentCode::kRuntimeVersionInvalid,
                                         "DRAVON_AGENTIC_CLI_VERSION 必须是有效语义版本"));
    }
    if (options.node_path && !fs::path(*options.node_path).is_absolute()) {
      return std::unexpected(
          agent_error(AgentCode::kNodePathInvalid, "DRAVON_AGENTIC_NODE_PATH 必须是绝对路径"));
    }
    if (options.node_version && !parse_semantic_version(*options.node_version)) {
      return std::unexpected(agent_error(AgentCode::kNodeVersionInvalid,
                                         "DRAVON_AGENTIC_NODE_VERSION 必须是有效语义版本"));
    }
  }
  // An explicit path is final: if its inspection fails, the standard places are not searched.
  if (options.cli_path) {
    if (!fs::path(*options.cli_path).is_absolute()) {
      return std::unexpected(
          agent_error(AgentCode::kRuntimePathInvalid, "DRAVON_AGENTIC_CLI_PATH 必须是绝对路径"));
    }
    return inspect_runtime(*options.cli_path, options, mode);
  }
  const auto executable = resolve(options.executable);
  if (!executable) {
    return std::unexpected(
        agent_error(AgentCode::kRuntimeLocationFailed, "无法解析 Dravon CLI 可执行文件"));
  }
  const fs::path b = executable->parent_path();
  if (b.empty() || b == *executable) {
    return std::unexpected(
        agent_error(AgentCode::kRuntimeLocationFailed, "Dravon CLI 可执行文件缺少父目录"));
  }
  // For /opt/d/bin/tool, b is /opt/d/bin, p is /opt/d and g is /opt. At the root there is nothing
  // left to climb, so the same directory is kept.
  const fs::path p = b.has_relative_path() ? b.parent_path() : b;
  const fs::path g = p.has_relative_path() ? p.parent_path() : p;
  // The order is the priority: the first candidate that passes inspection wins.
  const fs::path candidates[] = {
      p / "agentic-cli/dist/index.js", g / "agentic-cli/dist/index.js",
      b / "agentic-cli/dist/index.js", b / "dv-agent",
      b / "dravon-agentic-cli",        p / "lib/dravon/agentic-cli/dist/index.js",
  };
  std::optional<CliError> last_failure;
  for (const fs::path& candidate : candidates) {
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0) continue;
    auto runtime = inspect_runtime(candidate, options, mode);
    if (runtime) return runtime;
    // A broken candidate does not end the search. The latest failure is kept so that, if none
    // passes, the user learns what was wrong instead of being told that no runtime exists.
    last_failure = runtime.error();
  }
  if (last_failure) return std::unexpected(*last_failure);
  return std::unexpected(agent_error(AgentCode::kRuntimeMissing));
}

// Caches only success, so a failed lookup is repeated on the next call. The mutex and the cell are
// never freed, so they stay valid for threads still running while the process exits.
Result<LocalAgentRuntime> validated_local_agent_runtime() {
  static std::mutex& mutex = *new std::mutex();
  static std::optional<LocalAgentRuntime>* cell = new std::optional<LocalAgentRuntime>();
  {
    std::lock_guard lock(mutex);
    if (*cell) return **cell;
  }
  // Runs without the lock, so slow file checks do not hold up other callers. Several first callers
  // may therefore search at the same time.
  auto runtime = detect_runtime_from_environment(DiscoveryMode::kLaunch);
  if (!runtime) return runtime;
  std::lock_guard lock(mutex);
  if (!*cell) *cell = *runtime;  // the first stored value is the one everybody receives
  return **cell;
}

}  // namespace dravon::local_agent
