#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

// Whether a recorded process id still names a process of this program: the one rule every judge
// of such an id applies before it reports, waits for or signals that process. An id outlives its
// process (a reboot, a copied or restored folder), and the system hands it to someone else.
namespace dravon::program_process {

// A file, by device and inode, that only a process of this program holds open (a worker's lock
// file): the program file such a process runs may be another version's, installed elsewhere.
struct HeldFile {
  dev_t device = 0;
  ino_t inode = 0;
};

// When the process started, as `os::ProcessStatus::start_time`; nothing once it has ended, even
// while it waits to be reaped.
[[nodiscard]] std::optional<std::uint64_t> start_time_of(pid_t pid);

// A live process that runs this program's file, or the file that was replaced at this program's
// path (an update, a reinstall), or that holds `held` open whatever file it runs, and, when a
// start time was recorded for it, one that started then. A process this one may not signal
// (another account's) is never ours.
[[nodiscard]] bool is_this_program(pid_t pid, std::optional<std::uint64_t> recorded_start,
                                   std::optional<HeldFile> held = std::nullopt);

}  // namespace dravon::program_process
