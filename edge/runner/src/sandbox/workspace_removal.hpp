#pragma once

// What becomes of an attempt's workspace once its run is over. Beside each workspace folder
// `<root>/<attempt id>/<fence>` its attempt folder holds two small files of the runner's own:
// "<fence>.run", the mark of the worker that made it (written before the folder, so a crash
// leaves no unmarked folder), and "<fence>.wait", present while the folder holds a wait the
// platform took over and may hand back to a later lease of the attempt. A run mark outlives its
// folder while the platform may still hand its lease back as it was (the run's worker was killed,
// or its release went unanswered): it tells a later worker that the lease ran here. Every removal
// goes through descriptors below the root, never following a link.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/paths.hpp"

namespace dravon::sandbox {

// What the workspaces root is called where one is refused (private_dir::describe).
inline constexpr std::string_view kWorkspacesRootWhat = "工作区根目录";

inline constexpr std::string_view kRunMarkSuffix = ".run";
inline constexpr std::string_view kWaitMarkSuffix = ".wait";

// Where a removal diagnostic goes: one line each; standard error when empty.
using RemovalLineSink = std::function<void(std::string_view)>;

// Sets, once per process, the state folder of the installation whose worker this is: its
// identity goes into every run mark, and only marks that name it are judged by the start-up
// sweep. Without it no mark is written and nothing is swept. EEXIST when another was set. It is
// the one installation of base/installation_mark, which the keepers' marks name too.
[[nodiscard]] std::expected<void, int> configure_workspace_installation(
    const std::string& state_folder);

// Writes "<fence>.run" into the open attempt folder: this worker's mark (base/installation_mark),
// its pid and start time, its pid namespace and its installation. Nothing (and success) while no
// installation is configured.
[[nodiscard]] std::expected<void, int> write_run_mark(int attempt_fd, std::string_view fence);

// Records that the workspace of the lease holds a wait about to be handed to the platform; done
// before the offer, so that a worker killed once the platform took it never loses the checkpoint.
[[nodiscard]] std::expected<void, int> mark_persisted_wait(const std::filesystem::path& root,
                                                           std::string_view attempt_id,
                                                           std::uint64_t fence);

// How long a run mark stays once its folder is gone: a lease nobody renewed for that long is no
// longer one the platform may hand back as it was.
inline constexpr std::chrono::hours kLeftRunMarkLife{24};

// How a run's end was settled with the platform.
enum class RunEnd {
  kReported,  // its terminal report was accepted: the attempt has ended for good
  kReleased,  // its lease was released or lost: a later lease may take the attempt up again
  kReleaseUnanswered,  // its release went unanswered: the platform may still hand the lease back,
                       // so its run mark stays (kLeftRunMarkLife at most) while its folder goes
  kWaitPersisted,      // its wait was handed to the platform: a later lease restores its workspace
};

// A folder that could not be removed, and the first errno that kept something in it.
struct RemovalFailure {
  std::filesystem::path folder;
  int error = 0;
  // The first mount point met in it (the folder itself, or below it), when one kept it: nothing
  // on that mount was removed or changed. Empty when none did.
  std::filesystem::path mount_point;
  // The other mount points met in it, in the order met, kept as the first.
  std::vector<std::filesystem::path> further_mount_points;
  // Why nothing in it was even tried, when that is no errno: the workspaces root was refused
  // (private_dir::describe) after the folder was made in it.
  std::string refusal;
};

// The failure of `folder` when emptying it (paths::remove_contents_beneath) kept `kept`.
[[nodiscard]] RemovalFailure removal_failure(std::filesystem::path folder,
                                             const paths::KeptEntries& kept);

// The mount points of a line about `folder`: each, joined by "、", as far as they fit in a line;
// when some do not, how many there are and how to list those mounted below the folder.
[[nodiscard]] std::string mount_points_phrase(const std::filesystem::path& folder,
                                              const std::vector<std::filesystem::path>& points);

// The one WORKSPACE_CLEANUP_INCOMPLETE line of a failure, `what` saying whose workspace it was
// ("未能清除已结束执行的工作区："): the folder as it can be read (text_forms::shown_text) and why
// it stays, naming every mount point that kept it (mount_points_phrase).
[[nodiscard]] std::string removal_failure_line(std::string_view attempt_id, std::string_view what,
                                               const RemovalFailure& failure);

// Once the run of the lease `fence` has ended, its end is settled and none of its processes
// runs: its own workspace folder and marks go, unless it persisted a wait (or its run mark stays,
// when its release went unanswered); a reported end or a newer wait also removes the older waits
// of the attempt (restored, or never to be restored), and every end the run marks older leases
// left without a folder; the attempt folder goes once nothing is left in it. A folder of another
// account is left alone, and so is a root that is not the runner's own
// (private_dir::open_own_root): nothing in it is touched, and the run's workspace, when it is there
// (made before the root turned unsafe), is a failure naming the refusal; its marks stay for the
// next start, which refuses such a root too, to sweep once the root is mended. A mount inside a
// workspace is never crossed: the workspace keeps it (and the folders above it) but loses its
// marks, so that no later start goes to it again. What could not be removed is returned, each with
// one line written to `lines`.
std::vector<RemovalFailure> remove_finished_workspace(const std::filesystem::path& root,
                                                      std::string_view attempt_id,
                                                      std::uint64_t fence, RunEnd end,
                                                      const RemovalLineSink& lines = {});

// Told of each run whose mark names this installation and pid namespace and a worker that no
// longer runs: the attempt and the fence of the lease it ran under.
using LeftRunSink = std::function<void(std::string_view attempt_id, std::uint64_t fence)>;

// For a worker that starts: removes each workspace folder whose run mark names this installation
// and pid namespace and a worker that no longer runs, unless it holds a wait, and keeps its run
// mark; a mark whose folder went kLeftRunMarkLife ago or more goes too, and then its attempt
// folder once empty. Only attempt folders of this account that no other account can write into,
// in a root of the runner's own, are looked at; dot-names of the root (the usage outbox, the
// message spill) never are, nor is anything beyond a mount point. Each run whose mark stays, a
// wait's included, is told to `left_runs`. What could not be removed is returned, each with one
// line written to `lines`.
std::vector<RemovalFailure> remove_left_workspaces(const std::filesystem::path& root,
                                                   const RemovalLineSink& lines = {},
                                                   const LeftRunSink& left_runs = {});

}  // namespace dravon::sandbox
