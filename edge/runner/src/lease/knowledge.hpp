#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// The runner's SHA-256 digests and the writing of a lease's knowledge files.
namespace dravon::knowledge {

// Lower-case hex SHA-256 of bytes already in memory.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// Lower-case hex SHA-256 of a file's bytes, read in 64 KiB pieces through one fixed buffer;
// the error of opening or reading it otherwise.
[[nodiscard]] std::expected<std::string, std::error_code> sha256_file_hex(
    const std::filesystem::path& path);
// The same for what remains to be read from an open descriptor.
[[nodiscard]] std::expected<std::string, std::error_code> sha256_fd_hex(int fd);

// One file delivered with a lease.
struct KnowledgeFile {
  std::string target_relative_path;
  std::string expected_sha256;  // as delivered
  std::string content;          // decoded bytes
};

struct MaterializationError {
  std::string message;  // why, in the materializer's own words
  std::string target;   // the refused file's target as delivered; empty when no file was at fault
  // Where in the directory the refusal met something in the way, and what it found there
  // ("是符号链接", "不是目录", ...); both empty when the refusal is about the file alone.
  std::string place;
  std::string found;
};

// The error for a person: the file's target and what stood where, shown as text_forms::shown_text
// shows them ("知识文件 skills/a.md：知识目标父目录不能是符号链接（skills 是符号链接）").
[[nodiscard]] std::string describe(const MaterializationError& error);

// Judges the files as materialize would into an empty directory, writing nothing: each digest,
// each target's path, targets named twice, and a target that another one passes through as a
// folder. The error is the one materialize would give there.
[[nodiscard]] std::expected<void, MaterializationError> check(
    const std::vector<KnowledgeFile>& files);

// Writes each file under `directory` (created with missing parents) after checking its
// digest and that its target is a plain relative path. Intermediate directories are walked
// by descriptor without following symbolic links, so a link planted inside the workspace
// cannot redirect a write; a regular file at a target is replaced (removed, then created
// anew, so that a second name of it elsewhere keeps its bytes), anything else there is
// refused. Returns the absolute paths written, in input order. The first failure ends the
// run; files written before it stay.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, MaterializationError> materialize(
    const std::filesystem::path& directory, const std::vector<KnowledgeFile>& files);

// As materialize, into the open directory `directory_fd`: every file is reached from that
// descriptor, never through a path, so swapping the directory (or a parent) for a link while the
// files are written cannot send a byte elsewhere. `directory` only names the directory in the
// returned paths.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, MaterializationError>
materialize_beneath(int directory_fd, const std::filesystem::path& directory,
                    const std::vector<KnowledgeFile>& files);

}  // namespace dravon::knowledge
