/*
 * Remembers the installation's state folder by device and inode, and writes, reads and judges
 * marks that tie a process to it. configure has to succeed before own_scope can give a scope. A
 * mark becomes text in mark_text, comes back through parse_mark, and is weighed against a scope in
 * names_gone_process. The folder is one atomic pointer, set once, so readers need no lock.
 */
#include "base/installation_mark.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "base/os/os.hpp"
#include "base/program_process.hpp"
#include "base/text_forms.hpp"

namespace dravon::installation_mark {

namespace {

// Never destroyed: threads of runs still under way may read it at exit.
std::atomic<const InstallationFolder*> g_installation_folder{nullptr};

constexpr std::size_t kMarkParts = 5;

}  // namespace

std::expected<void, int> configure(const std::string& state_folder) {
  struct stat info {};
  if (::stat(state_folder.c_str(), &info) != 0) return std::unexpected(errno);
  if (!S_ISDIR(info.st_mode)) return std::unexpected(ENOTDIR);
  const InstallationFolder seen{static_cast<std::uint64_t>(info.st_dev),
                                static_cast<std::uint64_t>(info.st_ino)};
  // Repeating the call with the same folder succeeds; another folder gives EEXIST and leaves the
  // first in place.
  if (const InstallationFolder* set = g_installation_folder.load(std::memory_order_acquire)) {
    return *set == seen ? std::expected<void, int>() : std::unexpected(EEXIST);
  }
  auto* fresh = new InstallationFolder(seen);
  const InstallationFolder* expected = nullptr;
  // Two threads may both have seen null above; the loser frees its own copy and compares with the
  // winner's, which the failed exchange left in expected.
  if (!g_installation_folder.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    if (*expected != seen) return std::unexpected(EEXIST);
  }
  return {};
}

std::optional<InstallationFolder> configured() {
  const InstallationFolder* set = g_installation_folder.load(std::memory_order_acquire);
  if (set == nullptr) return std::nullopt;
  return *set;
}

std::string mark_text(const ProcessMark& mark) {
  return std::to_string(mark.pid) + "." + std::to_string(mark.started) + "." +
         std::to_string(mark.pid_namespace) + "." + std::to_string(mark.installation.device) + "." +
         std::to_string(mark.installation.inode);
}

std::optional<ProcessMark> parse_mark(std::string_view text, ZeroParts zeros) {
  std::uint64_t parts[kMarkParts] = {};
  for (std::size_t i = 0; i < kMarkParts; ++i) {
    const std::size_t dot = text.find('.');
    if ((dot == std::string_view::npos) != (i == kMarkParts - 1)) return std::nullopt;
    const auto value = text_forms::parse_digits<std::uint64_t>(text.substr(0, dot));
    if (!value || (*value == 0 && zeros == ZeroParts::kRefused)) return std::nullopt;
    parts[i] = *value;
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  // Checked before the cast to pid_t, so 4294967298 cannot wrap to 2; pid 0 is refused here even
  // where zeros are accepted.
  if (parts[0] < 2 || parts[0] > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  return ProcessMark{static_cast<pid_t>(parts[0]), parts[1], parts[2], {parts[3], parts[4]}};
}

std::optional<MarkScope> own_scope() {
  const auto installation = configured();
  const auto pid_namespace = os::own_pid_namespace();
  if (!installation || !pid_namespace) return std::nullopt;
  return MarkScope{*pid_namespace, *installation};
}

bool names_gone_process(const ProcessMark& mark, const MarkScope& scope) {
  // A pid means nothing in another namespace, so a foreign mark answers false; comparing start
  // times keeps a reused pid from passing for the marked process.
  return mark.pid_namespace == scope.pid_namespace && mark.installation == scope.installation &&
         program_process::start_time_of(mark.pid) != mark.started;
}

}  // namespace dravon::installation_mark
