#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/generated/local_skill_records.hpp"
#include "contracts/generated/runner_device_records.hpp"

// The answers to the platform's local-skill requests that arrive with heartbeat replies: the
// skills in an agent's skill directories, one skill's files as a bundle, or the agent's models.
namespace dravon::self_host {

using dravon_contracts_client::RuntimeLocalSkillBundle;
using dravon_contracts_client::RuntimeLocalSkillFile;
using dravon_contracts_client::RuntimeLocalSkillSummary;

inline constexpr std::size_t kLocalSkillErrorChars = 2000;
inline constexpr std::string_view kUnsupportedLocalSkillRequest = "不支持的本地技能请求类型";

inline constexpr int kSkillMaxDepth = 5;
inline constexpr std::size_t kListedSkillsMax = 512;
inline constexpr std::uint64_t kSkillFileMaxBytes = 1'048'576;
inline constexpr std::uint64_t kSkillTotalMaxBytes = 8'388'608;
inline constexpr std::size_t kSkillFilesMax = 128;
inline constexpr std::size_t kSkillPathMaxBytes = 240;
inline constexpr std::size_t kSkillNameChars = 120;
inline constexpr std::size_t kSkillDescriptionChars = 2000;

namespace skill_text {
inline constexpr std::string_view kNoHome = "无法确定用户主目录";
inline constexpr std::string_view kNoRoots = "这个运行时不支持本地技能扫描";
inline constexpr std::string_view kMissingKey = "导入请求缺少技能键";
inline constexpr std::string_view kInvalidKey = "本地技能键无效";
inline constexpr std::string_view kNotFound = "本地运行时中找不到这个技能";
inline constexpr std::string_view kUnresolved = "无法解析本地技能目录";
inline constexpr std::string_view kOutsideRoot = "本地技能路径越过允许的根目录";
inline constexpr std::string_view kSkillMdNotRegular = "SKILL.md 必须是普通文件";
inline constexpr std::string_view kSkillMdUnreadable = "无法读取 SKILL.md";
inline constexpr std::string_view kSkillMdTooLarge = "SKILL.md 超过 1 MiB";
inline constexpr std::string_view kDirectoryUnreadable = "无法读取本地技能目录";
inline constexpr std::string_view kFileUnreadable = "无法读取本地技能文件";
inline constexpr std::string_view kTooManyFiles = "本地技能文件数量超过 128";
inline constexpr std::string_view kFileTooLarge = "本地技能包含超过 1 MiB 的文件";
inline constexpr std::string_view kBundleTooLarge = "本地技能文件包超过 8 MiB";
}  // namespace skill_text

template <class T>
using SkillResult = std::expected<T, std::string>;

struct SkillRoot {
  std::filesystem::path path;
  std::string_view label;  // "provider" or "universal"
};
struct SkillRoots {
  std::string_view provider;  // "claude", "codex", ...
  std::vector<SkillRoot> roots;
};

// An error result: no skills, no models, no bundle, the first 2000 characters of the text.
[[nodiscard]] dravon_contracts_client::RuntimeLocalSkillResult local_skill_error(
    std::string_view text);

// The result of one request; every failure is carried in the result's error message. Once
// `stop` (when given) is set, a model listing still running ends as at its limit.
[[nodiscard]] dravon_contracts_client::RuntimeLocalSkillResult local_skill_result(
    const dravon_contracts_client::RuntimeLocalSkillWorkItem& item,
    const std::atomic<bool>* stop = nullptr);

// The agent's own skill directory, then the shared one, with the agent's label.
[[nodiscard]] SkillResult<SkillRoots> local_skill_roots(std::string_view protocol_family);

// The skills under both roots, sorted by key; a key found under the agent's own root hides the
// shared copy.
[[nodiscard]] SkillResult<std::vector<RuntimeLocalSkillSummary>> list_local_skills(
    std::string_view protocol_family);

[[nodiscard]] SkillResult<RuntimeLocalSkillBundle> import_local_skill(
    std::string_view protocol_family, const std::optional<std::string>& skill_key);

// Adds the skills one to five levels below `directory` (at `depth` below `root`).
void discover_local_skills(const std::filesystem::path& root,
                           const std::filesystem::path& directory, int depth,
                           std::string_view provider, std::string_view root_label,
                           std::set<std::filesystem::path>& seen_directories,
                           std::vector<RuntimeLocalSkillSummary>& summaries,
                           std::set<std::string>& seen_keys);

// The files of a skill, links and hidden or licence entries left out, sorted by path. Without
// contents every SKILL.md is left out and contents stay empty; with them each file is read
// through a descriptor that refused a link and sized on that descriptor.
[[nodiscard]] SkillResult<std::vector<RuntimeLocalSkillFile>> collect_skill_files(
    const std::filesystem::path& skill_directory, bool with_contents);

// A regular SKILL.md of at most 1 MiB.
[[nodiscard]] SkillResult<std::string> read_limited(const std::filesystem::path& path);

struct SkillFrontmatter {
  std::string name;
  std::string description;
};
[[nodiscard]] SkillFrontmatter skill_frontmatter(std::string_view text);
[[nodiscard]] std::string yaml_scalar(std::string_view value);

[[nodiscard]] bool ignored_skill_entry(std::string_view name);
[[nodiscard]] bool safe_relative(std::string_view text);
// "~/" and the rest for a path under the home directory; "/" separators.
[[nodiscard]] std::string home_relative(const std::filesystem::path& path);
[[nodiscard]] std::string_view skill_media_type(std::string_view relative_path);

}  // namespace dravon::self_host
