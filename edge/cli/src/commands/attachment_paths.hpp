#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"

// Where attachment files may be read and written: only inside the current working directory,
// which is the task's workspace when an agent runs the command.
namespace dravon::http {

// The canonical current working directory, or CLI_ATTACHMENT_WORKSPACE_INVALID.
[[nodiscard]] std::expected<std::filesystem::path, std::string> canonical_working_directory();

// True when `path` is `root` or below it, compared by whole components.
[[nodiscard]] bool lies_within(const std::filesystem::path& path,
                               const std::filesystem::path& root);

// A download's destination once its text has passed the rules: relative, plain names only,
// no symbolic link on the way, nothing there yet. Directories on the way exist by then.
struct Destination {
  UniqueFd root;                        // the working directory, opened when checked
  std::filesystem::path path;           // absolute: the working directory and the components
  std::vector<std::string> components;  // the last one names the file
};

// Checks the output text against the working directory, creating missing directories on the
// way (CLI_ATTACHMENT_DOWNLOAD_WRITE_FAILED when that fails). Anything that leaves the
// directory, a link on the way, or an existing entry at the end: CLI_ATTACHMENT_PATH_DENIED.
[[nodiscard]] std::expected<Destination, std::string> workspace_destination(
    std::string_view output);

// The destination file, created anew and removed again unless kept.
class CreatedFile {
 public:
  CreatedFile(UniqueFd directory, std::string name, UniqueFd file)
      : directory_(std::move(directory)), name_(std::move(name)), file_(std::move(file)) {}
  CreatedFile(CreatedFile&&) = default;
  CreatedFile& operator=(CreatedFile&&) = delete;
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;
  ~CreatedFile();

  [[nodiscard]] int fd() const { return file_.get(); }
  // Closes the file and keeps it; false (and the file still goes) when closing fails.
  [[nodiscard]] bool keep();

 private:
  UniqueFd directory_;
  std::string name_;
  UniqueFd file_;
  bool kept_ = false;
};

// Walks to the destination again from the working directory without following any link (a
// directory on the way may have been swapped since it was checked) and creates the file
// exclusively. A link or an existing entry: CLI_ATTACHMENT_PATH_DENIED; another failure:
// CLI_ATTACHMENT_DOWNLOAD_FAILED.
[[nodiscard]] std::expected<CreatedFile, std::string> create_destination(
    const Destination& destination);

// Opens a file found inside the working directory by walking its canonical path from there
// without following any link: the path held none when it was resolved, so a link met now is a
// directory swapped since (CLI_ATTACHMENT_PATH_DENIED). The file is then read from this
// descriptor only.
[[nodiscard]] std::expected<UniqueFd, std::string> open_within(
    const std::filesystem::path& root, const std::filesystem::path& canonical);

// The path as text; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

}  // namespace dravon::http
