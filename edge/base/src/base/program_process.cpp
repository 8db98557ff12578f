#include "base/program_process.hpp"

#include <filesystem>
#include <string_view>

#include "base/child_process.hpp"
#include "base/os/os.hpp"

namespace dravon::program_process {
namespace {

bool runs_this_program_file(pid_t pid) {
  const auto own = os::own_executable_path();
  auto other = os::executable_path_of(pid);
  if (!own || !other) return false;
  if (*other == *own) return true;
  std::error_code ec;
  if (std::filesystem::equivalent(*own, *other, ec) && !ec) return true;
  // Linux marks the executable of a process whose file was replaced since it started.
  constexpr std::string_view kDeleted = " (deleted)";
  return other->ends_with(kDeleted) &&
         std::string_view(*other).substr(0, other->size() - kDeleted.size()) == *own;
}

}  // namespace

std::optional<std::uint64_t> start_time_of(pid_t pid) {
  const auto status = os::process_status(pid);
  if (!status || status->zombie) return std::nullopt;
  return status->start_time;
}

bool is_this_program(pid_t pid, std::optional<std::uint64_t> recorded_start,
                     std::optional<HeldFile> held) {
  // 0 and negative ids address groups, 1 is init.
  if (pid < 2) return false;
  // Refused (EPERM): another account's process.
  if (!signal_process(pid, 0)) return false;
  const auto start = start_time_of(pid);
  if (!start || (recorded_start && *recorded_start != *start)) return false;
  const bool ours = runs_this_program_file(pid) ||
                    (held && os::holds_open_file(pid, held->device, held->inode).value_or(false));
  // Asked again after the program: the id may have passed to another process in between.
  return ours && start_time_of(pid) == start;
}

}  // namespace dravon::program_process
