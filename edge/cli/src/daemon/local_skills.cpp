/*
 * Answers work items about the agent CLIs on this machine: it lists their skills, packs one skill
 * for import or asks for their models. Listing and import both start from the same ordered roots
 * and share the helpers for frontmatter, relative paths and file collection, so a key that was
 * listed leads back to the same directory. Listing leaves out a skill it cannot read, whereas
 * import stops at the first failure and returns its text. Directory entries are examined without
 * following links, and file sizes are checked before contents are read.
 */
#include "daemon/local_skills.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "agent_runtime/discovery.hpp"
#include "base/base64.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "daemon/device_config.hpp"
#include "daemon/model_discovery.hpp"

namespace dravon::self_host {

namespace fs = std::filesystem;
using dravon_contracts_client::RuntimeLocalSkillResult;

namespace {

std::unexpected<std::string> skill_failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The family is matched exactly, case included, and the provider is the word that goes into
// summaries and bundles.
struct FamilyRow {
  std::string_view family;
  std::string_view directory;  // under the home directory
  std::string_view provider;
};

// CODEX has no directory here because local_skill_roots computes it. CLAUDE_CODE and CODEBUDDY
// share one directory, so the same skills appear for both with different providers.
constexpr std::array<FamilyRow, 13> kFamilies = {{
    {"CLAUDE_CODE", ".claude/skills", "claude"},
    {"CODEBUDDY", ".claude/skills", "codebuddy"},
    {"CODEX", "", "codex"},  // under CODEX_HOME, else ~/.codex
    {"CURSOR_AGENT", ".cursor/skills", "cursor"},
    {"GEMINI", ".gemini/skills", "gemini"},
    {"GITHUB_COPILOT_CLI", ".copilot/skills", "copilot"},
    {"HERMES", ".hermes/skills", "hermes"},
    {"KIMI", ".kimi/skills", "kimi"},
    {"KIRO_CLI", ".kiro/skills", "kiro"},
    {"OPENCLAW", ".openclaw/skills", "openclaw"},
    {"OPENCODE", ".config/opencode/skills", "opencode"},
    {"PI", ".pi/agent/skills", "pi"},
    {"ANTIGRAVITY", ".gemini/antigravity-cli/skills", "antigravity"},
}};

// A variable that is set to something; an empty value names no directory.
std::optional<std::string> non_empty_environment(const char* name) {
  auto value = environment(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// An empty HOME is passed over in favour of USERPROFILE, so it cannot turn the skill roots into
// relative paths.
std::optional<fs::path> home_directory() {
  if (auto home = non_empty_environment("HOME")) return fs::path(*home);
  if (auto home = non_empty_environment("USERPROFILE")) return fs::path(*home);
  return std::nullopt;
}

// Invalid UTF-8 replaced and every backslash turned into "/".
std::string display_path(std::string_view bytes) {
  std::string text = lossy_utf8(bytes);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string cut_chars(std::string_view text, std::size_t chars) {
  return std::string(utf8::truncate_chars(text, chars));
}

// One directory read through its own descriptor, so that the entries are looked at relative to
// the directory that was opened.
class DirectoryReader {
 public:
  static std::optional<DirectoryReader> open(const fs::path& path) {
    // O_NOFOLLOW guards only the last component. Callers pass a resolved path or an entry just
    // seen to be a directory, so a link put in its place since then makes the open fail.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // On success the stream owns the descriptor and closedir closes it; only the failure branch
    // has to close it by hand.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return std::nullopt;
    }
    return DirectoryReader(dir);
  }
  ~DirectoryReader() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  // The source is left with a null stream, so its destructor does not close the one that was
  // handed over.
  DirectoryReader(DirectoryReader&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  DirectoryReader& operator=(DirectoryReader&&) = delete;
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  [[nodiscard]] int fd() const { return ::dirfd(dir_); }

  // The next name other than "." and ".."; nothing at the end (or when reading fails).
  std::optional<std::string_view> next() {
    for (;;) {
      const dirent* entry = ::readdir(dir_);
      if (entry == nullptr) return std::nullopt;
      // The view points into storage that a later readdir may overwrite, so callers copy the name
      // before they ask for the next one.
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") return name;
    }
  }

 private:
  explicit DirectoryReader(DIR* dir) : dir_(dir) {}
  DIR* dir_ = nullptr;
};

// The type and size of an entry, without following a link.
std::optional<struct stat> entry_status(int directory_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

bool is_regular_entry(int directory_fd, const std::string& name) {
  const auto st = entry_status(directory_fd, name);
  return st && S_ISREG(st->st_mode);
}

// A regular file opened without following a link (and without blocking on anything else that
// was swapped in), with its size taken from the open descriptor.
struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};
// read_limited turns the two into different messages; collect_skill_files reports both as an
// unreadable file.
enum class OpenFailure { kNotRegular, kUnreadable };

std::expected<OpenedFile, OpenFailure> open_regular(int directory_fd, const char* name) {
  UniqueFd fd(::openat(directory_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // ELOOP is what O_NOFOLLOW gives for a link, which separates that case from, for instance,
  // missing permission.
  if (!fd)
    return std::unexpected(errno == ELOOP ? OpenFailure::kNotRegular : OpenFailure::kUnreadable);
  struct stat st {};
  // The type is checked on the descriptor, not on the name, so the answer holds for the very file
  // that will be read.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OpenFailure::kUnreadable);
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenFailure::kNotRegular);
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// At most `size` bytes: what a file gains while it is read is not taken.
std::optional<std::string> read_opened(const OpenedFile& file) {
  // The whole size is allocated at once, so callers compare it with kSkillFileMaxBytes first.
  std::string bytes(file.size, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(file.fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The file shrank after its size was taken; the resize below removes the unused zero bytes.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

std::optional<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// The text is repaired before it is parsed, so the character limits count valid UTF-8. The
// fallback name is put in before the cut and is therefore bounded too.
SkillFrontmatter named_frontmatter(std::string_view skill_md, std::string_view fallback_name) {
  SkillFrontmatter front = skill_frontmatter(lossy_utf8(skill_md));
  if (front.name.empty()) front.name = lossy_utf8(fallback_name);
  front.name = cut_chars(front.name, kSkillNameChars);
  front.description = cut_chars(front.description, kSkillDescriptionChars);
  return front;
}

}  // namespace

RuntimeLocalSkillResult local_skill_error(std::string_view text) {
  RuntimeLocalSkillResult result;
  result.errorMessage = std::string(utf8::truncate_chars(text, kLocalSkillErrorChars));
  return result;
}

// Fills only the field that belongs to the item's kind, or only errorMessage on failure. The stop
// flag reaches model discovery alone; listing and import run to their end.
RuntimeLocalSkillResult local_skill_result(
    const dravon_contracts_client::RuntimeLocalSkillWorkItem& item, const std::atomic<bool>* stop) {
  RuntimeLocalSkillResult result;
  if (item.kind == "LIST") {
    auto skills = list_local_skills(item.protocolFamily);
    if (!skills) return local_skill_error(skills.error());
    result.skills = std::move(*skills);
  } else if (item.kind == "IMPORT") {
    auto bundle = import_local_skill(item.protocolFamily, item.skillKey);
    if (!bundle) return local_skill_error(bundle.error());
    result.bundle = std::move(*bundle);
  } else if (item.kind == "MODELS") {
    auto models = discover_cli_models(item.protocolFamily, stop);
    if (!models) return local_skill_error(models.error());
    result.models = std::move(*models);
  } else {
    return local_skill_error(kUnsupportedLocalSkillRequest);
  }
  return result;
}

// The order of the roots is a rule: listing keeps the first skill seen for a key and import takes
// the first match, so the provider's own directory wins over the shared ~/.agents/skills. Neither
// directory has to exist.
SkillResult<SkillRoots> local_skill_roots(std::string_view protocol_family) {
  const auto home = home_directory();
  if (!home) return skill_failure(skill_text::kNoHome);
  const auto row = std::find_if(kFamilies.begin(), kFamilies.end(),
                                [&](const FamilyRow& r) { return r.family == protocol_family; });
  if (row == kFamilies.end()) return skill_failure(skill_text::kNoRoots);
  fs::path own;
  if (row->family == "CODEX") {
    const auto codex_home = non_empty_environment("CODEX_HOME");
    // CODEX_HOME set to "/opt/codex" gives "/opt/codex/skills"; when it is unset or empty the root
    // is ".codex/skills" under the home directory.
    own = (codex_home ? fs::path(*codex_home) : *home / ".codex") / "skills";
  } else {
    own = *home / row->directory;
  }
  return SkillRoots{row->provider,
                    {{std::move(own), "provider"}, {*home / ".agents" / "skills", "universal"}}};
}

SkillResult<std::vector<RuntimeLocalSkillSummary>> list_local_skills(
    std::string_view protocol_family) {
  auto roots = local_skill_roots(protocol_family);
  if (!roots) return std::unexpected(std::move(roots.error()));
  std::vector<RuntimeLocalSkillSummary> summaries;
  std::set<std::string> seen_keys;
  for (const auto& root : roots->roots) {
    std::error_code ec;
    (void)fs::status(root.path, ec);
    // A root that is missing is passed over, so a machine without skills gets an empty list and
    // not an error.
    if (ec) continue;
    // Visited directories are tracked per root, while keys are shared by both roots so that the
    // second cannot repeat a key of the first.
    std::set<fs::path> seen_directories;
    discover_local_skills(root.path, root.path, 0, roots->provider, root.label, seen_directories,
                          summaries, seen_keys);
  }
  // readdir promises no order, so sorting by key keeps the answer the same between runs.
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const auto& a, const auto& b) { return a.key < b.key; });
  return summaries;
}

// Walks down from a root. A directory holding a regular SKILL.md is a skill and is not searched
// further; one without it is treated as a group and entered. The root itself is never taken as a
// skill. `directory` keeps the spelling that starts with `root`, which the key is cut from, while
// the resolved path is used for opening.
void discover_local_skills(const fs::path& root, const fs::path& directory, int depth,
                           std::string_view provider, std::string_view root_label,
                           std::set<fs::path>& seen_directories,
                           std::vector<RuntimeLocalSkillSummary>& summaries,
                           std::set<std::string>& seen_keys) {
  // The root has depth 0, so a depth limit of 2 would read the root and its direct subdirectories
  // but nothing below them.
  if (depth >= kSkillMaxDepth || summaries.size() >= kListedSkillsMax) return;
  auto resolved = canonical_path(directory);
  // Keyed by the real path, so a directory reached a second time within this root is not read
  // again.
  if (!resolved || !seen_directories.insert(*resolved).second) return;
  auto reader = DirectoryReader::open(*resolved);
  if (!reader) return;
  const std::string_view root_text = root.native();
  while (const auto name = reader->next()) {
    const std::string entry_name(*name);
    if (ignored_skill_entry(lossy_utf8(entry_name))) continue;
    const auto st = entry_status(reader->fd(), entry_name);
    // Links are not followed, so a link to a directory is skipped here even when it points at a
    // skill.
    if (!st || !S_ISDIR(st->st_mode)) continue;
    const fs::path entry = directory / entry_name;
    // The lookup goes through the open directory, and a SKILL.md that is itself a link does not
    // count.
    if (!is_regular_entry(reader->fd(), entry_name + "/SKILL.md")) {
      discover_local_skills(root, entry, depth + 1, provider, root_label, seen_directories,
                            summaries, seen_keys);
      continue;
    }
    const std::string_view entry_text = entry.native();
    if (!entry_text.starts_with(root_text)) continue;
    // For root "/h/.claude/skills" and entry "/h/.claude/skills/team/lint" the rest is
    // "/team/lint", and the key becomes "team/lint".
    std::string_view relative = entry_text.substr(root_text.size());
    while (relative.starts_with('/')) relative.remove_prefix(1);
    std::string key = display_path(relative);
    // The key is claimed before SKILL.md is read. A provider skill that turns out unreadable thus
    // still hides a shared one with the same key, which matches import, where the provider's
    // directory is also chosen first.
    if (!safe_relative(key) || !seen_keys.insert(key).second) continue;
    const auto skill_md = read_limited(entry / "SKILL.md");
    if (!skill_md) continue;
    const auto front = named_frontmatter(*skill_md, entry_name);
    // Contents are not loaded. The result serves as a file count without SKILL.md, and a skill
    // whose counted files break a size or number limit is left out of the list.
    const auto files = collect_skill_files(entry, false);
    if (!files) continue;
    summaries.push_back(RuntimeLocalSkillSummary{
        std::move(key), front.name, front.description, home_relative(entry), std::string(provider),
        std::string(root_label), static_cast<std::int64_t>(files->size())});
  }
}

// The key is trimmed, given forward slashes and checked by safe_relative before a path is built
// from it, so a ".." segment never gets into the candidate.
SkillResult<RuntimeLocalSkillBundle> import_local_skill(
    std::string_view protocol_family, const std::optional<std::string>& skill_key) {
  if (!skill_key) return skill_failure(skill_text::kMissingKey);
  std::string key(utf8::trim(*skill_key));
  std::replace(key.begin(), key.end(), '\\', '/');
  if (!safe_relative(key)) return skill_failure(skill_text::kInvalidKey);
  auto roots = local_skill_roots(protocol_family);
  if (!roots) return std::unexpected(std::move(roots.error()));
  std::optional<fs::path> found;
  fs::path found_root;
  for (const auto& root : roots->roots) {
    const auto resolved_root = canonical_path(root.path);
    if (!resolved_root) continue;
    fs::path candidate = root.path;
    // For "team/lint" the first round appends "team" and moves start to 5; the second finds no
    // slash, uses the size 9 as the end, appends "lint" and ends the loop with start at 10.
    for (std::size_t start = 0; start <= key.size();) {
      const std::size_t end = std::min(key.find('/', start), key.size());
      candidate /= key.substr(start, end - start);
      start = end + 1;
    }
    struct stat st {};
    // lstat leaves only the last component unfollowed. A link among the directories of the key is
    // still followed, which is why the resolved location is compared with the root afterwards.
    if (::lstat((candidate / "SKILL.md").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      found = std::move(candidate);
      found_root = *resolved_root;
      break;
    }
  }
  if (!found) return skill_failure(skill_text::kNotFound);
  const auto resolved = canonical_path(*found);
  if (!resolved) return skill_failure(skill_text::kUnresolved);
  // Both sides are resolved paths. Comparing with the unresolved root would reject the skills of a
  // root that is itself reached through a link.
  if (!local_agent::path_within(*resolved, found_root))
    return skill_failure(skill_text::kOutsideRoot);
  auto skill_md = read_limited(*found / "SKILL.md");
  if (!skill_md) return std::unexpected(std::move(skill_md.error()));
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole key is the name;
  // "team/lint" gives "lint".
  const std::string_view last_segment = std::string_view(key).substr(key.rfind('/') + 1);
  auto front = named_frontmatter(*skill_md, last_segment);
  auto files = collect_skill_files(*found, true);
  if (!files) return std::unexpected(std::move(files.error()));
  return RuntimeLocalSkillBundle{std::move(front.name), std::move(front.description),
                                 home_relative(*found), std::string(roots->provider),
                                 std::move(*files)};
}

// Visits the skill's tree with an explicit stack instead of recursion. Links and special files are
// skipped, but an unreadable entry or a broken limit fails the whole collection, so a caller never
// gets a partial bundle after such an error.
SkillResult<std::vector<RuntimeLocalSkillFile>> collect_skill_files(const fs::path& skill_directory,
                                                                    bool with_contents) {
  const auto resolved = canonical_path(skill_directory);
  if (!resolved) return skill_failure(skill_text::kDirectoryUnreadable);
  struct Pending {
    fs::path path;
    std::string relative;  // "" for the skill directory itself
  };
  std::vector<Pending> stack;
  stack.push_back(Pending{*resolved, ""});
  std::vector<RuntimeLocalSkillFile> files;
  std::uint64_t total = 0;
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    auto reader = DirectoryReader::open(current.path);
    if (!reader) return skill_failure(skill_text::kDirectoryUnreadable);
    while (const auto name = reader->next()) {
      const std::string entry_name(*name);
      const std::string shown = lossy_utf8(entry_name);
      if (ignored_skill_entry(shown)) continue;
      const auto st = entry_status(reader->fd(), entry_name);
      if (!st) return skill_failure(skill_text::kFileUnreadable);
      std::string raw_relative =
          current.relative.empty() ? entry_name : current.relative + "/" + entry_name;
      if (S_ISDIR(st->st_mode)) {
        stack.push_back({current.path / entry_name, std::move(raw_relative)});
        continue;
      }
      if (!S_ISREG(st->st_mode)) continue;
      // The test looks at the name alone, in any ASCII case, so a skill.md in a subdirectory is
      // left out of the count as well. With contents it is included.
      if (!with_contents && utf8::ascii_iequals(shown, "skill.md")) continue;
      // Tested before adding, so exactly kSkillFilesMax files are accepted and one more fails.
      if (files.size() >= kSkillFilesMax) return skill_failure(skill_text::kTooManyFiles);
      std::optional<OpenedFile> opened;
      std::uint64_t size = static_cast<std::uint64_t>(st->st_size);
      if (with_contents) {
        auto file = open_regular(reader->fd(), entry_name.c_str());
        if (!file) return skill_failure(skill_text::kFileUnreadable);
        // The size of the opened file replaces the one seen earlier, so the limits apply to what
        // will be read even if the entry was exchanged in between.
        size = file->size;
        opened = std::move(*file);
      }
      if (size > kSkillFileMaxBytes) return skill_failure(skill_text::kFileTooLarge);
      // The sum stops at UINT64_MAX instead of wrapping round to a small number that would pass
      // the limit below.
      total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
      // The limit is on raw bytes; base64 turns every 3 of them into 4 characters, so the encoded
      // contents are about a third larger.
      if (total > kSkillTotalMaxBytes) return skill_failure(skill_text::kBundleTooLarge);
      const std::string relative = display_path(raw_relative);
      // Checked after backslashes became slashes: a file literally named "a\..\b" turns into
      // "a/../b" and is left out.
      if (!safe_relative(relative)) continue;
      std::string content;
      if (opened) {
        auto bytes = read_opened(*opened);
        if (!bytes) return skill_failure(skill_text::kFileUnreadable);
        content = base64::encode(*bytes);
      }
      std::string_view media_type = skill_media_type(relative);
      files.push_back(RuntimeLocalSkillFile{relative, std::move(content), std::string(media_type)});
    }
  }
  // The visiting order depends on readdir and the stack, so the files are put in path order before
  // they are returned.
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

// The first check looks at the path without following a link. open_regular repeats it on the
// descriptor, because the file can be replaced between the two calls.
SkillResult<std::string> read_limited(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return skill_failure(skill_text::kSkillMdNotRegular);
  }
  auto file = open_regular(AT_FDCWD, path.c_str());
  if (!file) {
    return skill_failure(file.error() == OpenFailure::kNotRegular ? skill_text::kSkillMdNotRegular
                                                                  : skill_text::kSkillMdUnreadable);
  }
  if (file->size > kSkillFileMaxBytes) return skill_failure(skill_text::kSkillMdTooLarge);
  auto bytes = read_opened(*file);
  if (!bytes) return skill_failure(skill_text::kSkillMdUnreadable);
  return std::move(*bytes);
}

// Scans lines rather than parsing YAML. Keys count only at the very start of a line, so indented
// ones are ignored, and a repeated key overwrites the earlier value. Text that does not begin with
// "---" leaves both fields empty, and a block that is never closed is read to the end of the text.
SkillFrontmatter skill_frontmatter(std::string_view text) {
  SkillFrontmatter front;
  if (!text.starts_with("---")) return front;
  std::size_t start = text.find('\n');
  // start rests on a newline at the top of each round. In "---\nname: lint\n---" it is 3, the line
  // runs from 4 to the newline at 14, and the next line, starting at 15, closes the block.
  while (start != std::string_view::npos && start < text.size()) {
    ++start;
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (utf8::trim(line) == "---") break;
    if (line.starts_with("name:")) {
      // The 5 here and the 12 below are the lengths of the prefixes with their colons.
      front.name = yaml_scalar(line.substr(5));
    } else if (line.starts_with("description:")) {
      front.description = yaml_scalar(line.substr(12));
    }
    start = end;
  }
  return front;
}

// Quotes are stripped from both ends without checking that they pair up, and escapes are not
// decoded. The second trim removes spaces that stood inside the quotes, so "' lint '" gives
// "lint".
std::string yaml_scalar(std::string_view value) {
  value = utf8::trim(value);
  while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
  return std::string(utf8::trim(value));
}

// Applies to directories as well as files, in listing and in collection, so nothing below a hidden
// directory is visited.
bool ignored_skill_entry(std::string_view name) {
  if (name.empty() || name.starts_with('.')) return true;
  const std::string lower = utf8::ascii_lower(name);
  return lower == "license" || lower == "license.md" || lower == "license.txt";
}

// The length limit counts bytes, not characters. Segments are compared whole, so "a..b" is
// accepted, while "a/../b" and "a//b" are refused, the latter for its empty segment.
bool safe_relative(std::string_view text) {
  if (text.empty() || text.size() > kSkillPathMaxBytes) return false;
  if (text.starts_with('/') || text.ends_with('/')) return false;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view segment = text.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// With the home directory "/home/u", "/home/u/.claude/skills/lint" becomes
// "~/.claude/skills/lint". The home directory itself has the relative path "." and is shown as
// "~/". Paths outside it stay in full.
std::string home_relative(const fs::path& path) {
  if (const auto home = home_directory(); home && local_agent::path_within(path, *home)) {
    const fs::path rest = path.lexically_relative(*home);
    return "~/" + (rest == "." ? std::string() : display_path(rest.native()));
  }
  return display_path(path.native());
}

std::string_view skill_media_type(std::string_view relative_path) {
  // "docs/Guide.MD" gives "md" and so text/markdown. Without a dot the whole path is compared, so
  // "Makefile" matches no row and takes the final default; a name ending in a dot gives the empty
  // extension.
  const std::size_t dot = relative_path.rfind('.');
  const std::string extension = utf8::ascii_lower(
      dot == std::string_view::npos ? relative_path : relative_path.substr(dot + 1));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {"md", "text/markdown"},
      {"markdown", "text/markdown"},
      {"txt", "text/plain"},
      {"json", "application/json"},
      {"yaml", "application/yaml"},
      {"yml", "application/yaml"},
      {"toml", "application/toml"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"cjs", "text/javascript"},
      {"ts", "text/typescript"},
      {"py", "text/x-python"},
      {"sh", "text/x-shellscript"},
      {"", "application/octet-stream"},
  }};
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

}  // namespace dravon::self_host
