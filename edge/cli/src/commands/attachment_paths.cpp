#include "commands/attachment_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <system_error>
#include <utility>

#include "base/result.hpp"
#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "commands/adapter_failure.hpp"

namespace dravon::http {
namespace {

namespace fs = std::filesystem;

constexpr AdapterFailure kPathDenied = AdapterFailure::AttachmentPathDenied;
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The output's components: empty and inner "." pieces vanish; a leading "." or any ".." is
// refused, and so is an absolute or empty text.
std::expected<std::vector<std::string>, std::string> plain_components(std::string_view output) {
  if (output.starts_with('/')) return fail(kPathDenied);
  auto components = text_forms::relative_components(output);
  if (!components) return fail(kPathDenied);
  return std::move(*components);
}

// Opens each directory but the last component below `root`, never following a link and,
// when asked, creating missing ones. Returns the directory that holds the last component.
std::expected<UniqueFd, std::string> walk_to_parent(int root,
                                                    const std::vector<std::string>& components,
                                                    bool create_missing) {
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return fail(kPathDenied);
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const char* name = components[i].c_str();
    UniqueFd next(::openat(current.get(), name, kDirectoryFlags));
    if (!next && errno == ENOENT && create_missing) {
      if (::mkdirat(current.get(), name, 0777) != 0 && errno != EEXIST) {
        return fail(AdapterFailure::AttachmentDownloadWriteFailed);
      }
      next.reset(::openat(current.get(), name, kDirectoryFlags));
    }
    // A link (ELOOP), something that is no directory, or a directory that cannot be opened.
    if (!next) return fail(kPathDenied);
    current = std::move(next);
  }
  return current;
}

// Present as an entry at all, a dangling link included; an entry that cannot be examined
// counts as present.
bool entry_present(int directory, const std::string& name) {
  struct stat st {};
  return ::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

}  // namespace

std::expected<fs::path, std::string> canonical_working_directory() {
  std::error_code error;
  const fs::path current = fs::current_path(error);
  if (error) return fail(AdapterFailure::AttachmentWorkspaceInvalid);
  fs::path canonical = fs::canonical(current, error);
  if (error) return fail(AdapterFailure::AttachmentWorkspaceInvalid);
  return canonical;
}

bool lies_within(const fs::path& path, const fs::path& root) {
  auto inner = path.begin();
  for (auto outer = root.begin(); outer != root.end(); ++outer, ++inner) {
    // A trailing separator shows up as one empty last component.
    if (outer->empty() && std::next(outer) == root.end()) break;
    if (inner == path.end() || *inner != *outer) return false;
  }
  return true;
}

std::expected<Destination, std::string> workspace_destination(std::string_view output) {
  fs::path root = DRAVON_TRY(canonical_working_directory());
  UniqueFd root_fd(::open(root.c_str(), kDirectoryFlags));
  if (!root_fd) return fail(AdapterFailure::AttachmentWorkspaceInvalid);
  std::vector<std::string> components = DRAVON_TRY(plain_components(output));
  const UniqueFd parent = DRAVON_TRY(walk_to_parent(root_fd.get(), components, true));
  if (entry_present(parent.get(), components.back())) return fail(kPathDenied);
  for (const std::string& component : components) root /= component;
  return Destination{std::move(root_fd), std::move(root), std::move(components)};
}

CreatedFile::~CreatedFile() {
  if (kept_ || !directory_) return;  // kept, or moved from
  file_.reset();
  // Only the entry this command created; the directories made for it stay.
  ::unlinkat(directory_.get(), name_.c_str(), 0);
}

bool CreatedFile::keep() {
  kept_ = ::close(file_.release()) == 0;
  return kept_;
}

std::expected<CreatedFile, std::string> create_destination(const Destination& destination) {
  UniqueFd parent =
      DRAVON_TRY(walk_to_parent(destination.root.get(), destination.components, true));
  const std::string& name = destination.components.back();
  UniqueFd file(::openat(parent.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) {
    if (errno == EEXIST || errno == ELOOP) return fail(kPathDenied);
    return fail(AdapterFailure::AttachmentDownloadFailed);
  }
  return CreatedFile(std::move(parent), name, std::move(file));
}

std::expected<UniqueFd, std::string> open_within(const fs::path& root, const fs::path& canonical) {
  UniqueFd root_fd(::open(root.c_str(), kDirectoryFlags));
  if (!root_fd) return fail(AdapterFailure::AttachmentWorkspaceInvalid);
  std::vector<std::string> components;
  for (const fs::path& component : canonical.lexically_relative(root)) {
    if (component != ".") components.push_back(component.native());
  }
  if (components.empty()) return root_fd;  // the directory itself
  const UniqueFd parent = DRAVON_TRY(walk_to_parent(root_fd.get(), components, false));
  // Non-blocking, so that a FIFO put there cannot hold the command; it then fails as no
  // regular file.
  UniqueFd file(::openat(parent.get(), components.back().c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    return fail(errno == ELOOP ? kPathDenied : AdapterFailure::AttachmentReadFailed);
  }
  return file;
}

std::string display_path(const fs::path& path) {
  const std::string& bytes = path.native();
  std::string text;
  text.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (const auto c = utf8::decode_at(bytes, pos)) {
      utf8::append(text, *c);
    } else {
      utf8::append(text, U'\uFFFD');
      ++pos;
    }
  }
  return text;
}

}  // namespace dravon::http
