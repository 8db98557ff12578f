#include "execution/checkout.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "base/child_process.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "providers/text_rules.hpp"

namespace dravon::execution_loop {

constexpr std::size_t kMaxErrorChars = 500;

std::expected<void, std::string> checkout_repository(std::string_view git,
                                                     std::string_view repository, int workspace,
                                                     std::chrono::milliseconds time_left) {
  if (repository.empty()) return {};
  // git would read it as one of its own options (an upload-pack command, a config setting).
  if (repository.starts_with('-')) return std::unexpected("仓库地址无效，拒绝检出");
  struct stat info {};
  // A restored workspace may hold ".git" as a link: it is there, wherever it leads.
  if (::fstatat(workspace, ".git", &info, AT_SYMLINK_NOFOLLOW) == 0) return {};
  // A description of its own: the listing's position is not the caller's descriptor's.
  UniqueFd listed(::openat(workspace, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = listed ? ::fdopendir(listed.get()) : nullptr;
  if (listing == nullptr) return std::unexpected("无法读取工作区目录");
  (void)listed.release();  // the listing owns it now
  bool empty = true;
  for (const dirent* item = ::readdir(listing); item != nullptr; item = ::readdir(listing)) {
    const std::string_view name(item->d_name);
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(listing);
  if (!empty) return std::unexpected("工作区已有内容但不是 git 检出，拒绝覆盖");
  if (time_left <= std::chrono::milliseconds::zero()) return std::unexpected("仓库检出超时");

  ChildCommand command;
  command.program = std::string(git);
  command.arguments = {"clone", "--depth", "1", "--", std::string(repository), "."};
  command.working_directory_fd = workspace;
  // A credential prompt must fail at once instead of waiting on a terminal nobody watches.
  command.environment = inherited_environment({}, {{"GIT_TERMINAL_PROMPT", "0"}});
  const auto run = run_and_capture(command, time_left);
  if (!run) {
    if (run.error().kind == CaptureError::kTimeout) return std::unexpected("仓库检出超时");
    return std::unexpected("无法启动 git 进程");
  }
  if (!WIFEXITED(run->wait_status) || WEXITSTATUS(run->wait_status) != 0) {
    return std::unexpected(
        "仓库检出失败：" +
        utf8::clip(utf8::trim(providers::adapter::lossy_utf8(run->stderr_text)), kMaxErrorChars));
  }
  return {};
}

}  // namespace dravon::execution_loop
