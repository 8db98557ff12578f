#include "process/process_tree.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/os/os.hpp"
#include "base/result.hpp"
#include "base/text_forms.hpp"
#include "base/utf8.hpp"

namespace dravon::process_tree {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPoll{10};
constexpr milliseconds kDropGrace{100};
// A KILLed process is gone within moments; this only bounds a wedged system.
constexpr milliseconds kKillSettle{1000};
// Bounds the walk below a root that forks without end.
constexpr std::size_t kMostLeftBehind = 4096;
// `ps` and `pgrep` answer at once; this only bounds a wedged system.
constexpr milliseconds kListingLimit{5000};

// Process-wide and never destroyed: detached threads may still read it during exit.
std::atomic<const std::string*> g_watchdog_executable{nullptr};
std::atomic<bool> g_adopting{false};

// A process as it was seen: its id and start time, so that a reused id is never taken for it.
using Seen = std::pair<pid_t, std::uint64_t>;

// Still running, and still the process that was seen.
bool still_running(const Seen& seen) {
  const auto status = os::process_status(seen.first);
  return status && !status->zombie && status->start_time == seen.second;
}

// Every running process below `pid`, parents first.
void collect_below(pid_t pid, std::vector<Seen>& out) {
  const auto children = os::child_processes(pid);
  if (!children) return;
  for (const pid_t child : *children) {
    if (out.size() >= kMostLeftBehind) return;
    const auto status = os::process_status(child);
    if (!status || status->zombie) continue;
    out.emplace_back(child, status->start_time);
    collect_below(child, out);
  }
}

bool contains(const std::vector<pid_t>& list, pid_t pid) {
  return std::find(list.begin(), list.end(), pid) != list.end();
}

// Waits until none of `targets` runs or the deadline passes; true when none runs.
bool await_gone(const std::vector<Seen>& targets, Clock::time_point deadline) {
  for (;;) {
    if (std::none_of(targets.begin(), targets.end(), still_running)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

constexpr milliseconds kOrphanSweep{100};

// Reaps the orphans handed to this process that have ended, at most once a sweep period across
// all trees: each run's polling keeps them from piling up while it runs.
void reap_ended_orphans_now_and_then() {
  if (!g_adopting.load(std::memory_order_relaxed)) return;
  static std::atomic<Clock::rep> next_sweep{0};
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep due = next_sweep.load(std::memory_order_relaxed);
  if (now < due) return;
  const Clock::rep next = now + std::chrono::duration_cast<Clock::duration>(kOrphanSweep).count();
  if (!next_sweep.compare_exchange_strong(due, next, std::memory_order_relaxed)) return;
  (void)note_adopted_orphans();
}

// Each running orphan handed to this process, with the number of the listing that first saw it.
// Process-wide and never destroyed, like the other state that detached threads may reach.
struct OrphanLedger {
  std::mutex mutex;
  std::uint64_t listings = 0;
  std::map<Seen, std::uint64_t> first_seen;
};

OrphanLedger& orphan_ledger() {
  static auto* ledger = new OrphanLedger;
  return *ledger;
}

int number_of(Signal signal) { return signal == Signal::kTerm ? SIGTERM : SIGKILL; }

// A process id as the listings print it: digits only, within pid_t.
std::optional<pid_t> parse_pid(std::string_view text) {
  const auto value = text_forms::parse_digits<std::uint32_t>(text);
  if (!value || *value > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  return static_cast<pid_t>(*value);
}

// Splits captured output into lines, invalid UTF-8 replaced.
std::vector<std::string> lines_of(const std::string& text) {
  std::string clean;
  if (utf8::is_valid(text)) {
    clean = text;
  } else {
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t start = pos;
      if (utf8::decode_at(text, pos).has_value()) {
        clean.append(text, start, pos - start);
      } else {
        clean += "\xEF\xBF\xBD";
        pos = start + 1;
      }
    }
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < clean.size()) {
    std::size_t end = clean.find('\n', start);
    if (end == std::string::npos) end = clean.size();
    lines.emplace_back(clean, start, end - start);
    start = end + 1;
  }
  return lines;
}

// Runs a listing program found through the caller's PATH.
std::expected<CapturedRun, int> run_listing(std::string program, std::vector<std::string> args) {
  ChildCommand command;
  command.program = std::move(program);
  command.arguments = std::move(args);
  auto run = run_and_capture(std::move(command), kListingLimit);
  if (!run)
    return std::unexpected(run.error().kind == CaptureError::kTimeout ? ETIMEDOUT
                                                                      : run.error().error);
  return std::move(*run);
}

std::string join_with_id(const char* before, pid_t id, const char* after) {
  return std::string(before) + std::to_string(id) + after;
}

}  // namespace

ProcessTreeError io_error(const std::string& context, int error_number) {
  return ProcessTreeError{context + "：" +
                          std::error_code(error_number, std::generic_category()).message()};
}

std::expected<std::vector<pid_t>, ProcessTreeError> descendants(pid_t pid) {
  auto run = run_listing("pgrep", {"-P", std::to_string(pid)});
  if (!run) return std::unexpected(io_error("枚举执行子进程失败", run.error()));
  std::vector<pid_t> result;
  if (exit_code_of(run->wait_status) != 0) return result;
  for (const auto& line : lines_of(run->stdout_text)) {
    auto child = parse_pid(utf8::trim(line));
    if (!child) continue;
    result.push_back(*child);
    auto below = descendants(*child);
    if (!below) return std::unexpected(std::move(below.error()));
    result.insert(result.end(), below->begin(), below->end());
  }
  return result;
}

std::expected<std::vector<pid_t>, ProcessTreeError> process_group_members(pid_t group_id) {
  auto run = run_listing("ps", {"-axo", "pid=,pgid="});
  if (!run) return std::unexpected(io_error("枚举执行进程组失败", run.error()));
  if (exit_code_of(run->wait_status) != 0) {
    return std::unexpected(ProcessTreeError{join_with_id("无法枚举执行进程组 ", group_id, "")});
  }
  std::vector<pid_t> members;
  for (const auto& line : lines_of(run->stdout_text)) {
    auto words = utf8::split_white_space(line);
    if (words.size() < 2) continue;
    auto pid = parse_pid(words[0]);
    auto group = parse_pid(words[1]);
    if (pid && group && *group == group_id) members.push_back(*pid);
  }
  return members;
}

namespace {

// A refused target or a process that is gone (what makes the `kill` program exit non-zero) is a
// sentence naming the id; any other failure is the context with the system's text.
std::expected<void, ProcessTreeError> sent_or_error(std::expected<void, int> sent,
                                                    const char* before, pid_t id,
                                                    const char* context) {
  if (sent) return {};
  if (sent.error() == ESRCH || sent.error() == EPERM || sent.error() == EINVAL) {
    return std::unexpected(ProcessTreeError{join_with_id(before, id, " 发送终止信号")});
  }
  return std::unexpected(io_error(context, sent.error()));
}

}  // namespace

std::expected<void, ProcessTreeError> signal_group(Signal signal, pid_t group_id) {
  // signal_process_group refuses a group id that is not positive (EINVAL).
  const std::expected<void, int> sent = signal_process_group(group_id, number_of(signal));
  return sent_or_error(sent, "无法向执行进程组 ", group_id, "发送执行进程组终止信号失败");
}

std::expected<void, ProcessTreeError> signal(Signal signal, pid_t pid) {
  const std::expected<void, int> sent = signal_process(pid, number_of(signal));
  return sent_or_error(sent, "无法向执行进程 ", pid, "发送执行进程终止信号失败");
}

bool process_group_exists(pid_t group_id) { return dravon::process_group_exists(group_id); }

ProcessTree::ProcessTree(ChildProcess root) : root_(std::move(root)) {
  group_ = root_.process_group();
}

ProcessTree::ProcessTree(Keeper keeper) : keeper_(std::move(keeper)) { group_ = keeper_->pid(); }

ProcessTree::~ProcessTree() {
  if (root_.valid() || keeper_) (void)terminate(kDropGrace);
}

ProcessTree::ProcessTree(ProcessTree&& other) noexcept
    : root_(std::move(other.root_)),
      keeper_(std::exchange(other.keeper_, std::nullopt)),
      group_(std::exchange(other.group_, std::nullopt)),
      group_gone_(other.group_gone_) {}

ProcessTree& ProcessTree::operator=(ProcessTree&& other) noexcept {
  if (this != &other) {
    if (root_.valid() || keeper_) (void)terminate(kDropGrace);
    root_ = std::move(other.root_);
    keeper_ = std::exchange(other.keeper_, std::nullopt);
    group_ = std::exchange(other.group_, std::nullopt);
    group_gone_ = other.group_gone_;
  }
  return *this;
}

ProcessTree ProcessTree::adopt(ChildProcess root) { return ProcessTree(std::move(root)); }

std::expected<ProcessTree, ProcessTreeError> ProcessTree::spawn_command_internal(
    ChildCommand command) {
  command.new_process_group = true;
  if (auto executable = parent_watchdog_executable()) {
    auto keeper = Keeper::start(*executable, std::move(command));
    if (!keeper) return std::unexpected(std::move(keeper.error()));
    return ProcessTree(std::move(*keeper));
  }
  auto child = ChildProcess::spawn(command);
  if (!child) return std::unexpected(io_error("启动执行进程失败", child.error()));
  return ProcessTree(std::move(*child));
}

pid_t ProcessTree::pid() const { return keeper_ ? keeper_->pid() : root_.pid(); }

std::optional<pid_t> ProcessTree::watchdog_pid() const {
  if (!keeper_ || !keeper_->running()) return std::nullopt;
  return keeper_->keeper_pid();
}

std::expected<std::optional<int>, ProcessTreeError> ProcessTree::poll_root() {
  const bool was_reaped = root_.reaped();
  auto status = root_.try_wait();
  if (!status) return std::unexpected(io_error("检查执行进程状态失败", status.error()));
  if (!*status) return std::optional<int>();
  // Probe right at reaping: from here on the id may be handed out again once the group empties.
  if (!was_reaped) (void)group_alive();
  return std::optional<int>(exit_code_of(**status));
}

std::expected<std::optional<int>, ProcessTreeError> ProcessTree::try_wait() {
  reap_ended_orphans_now_and_then();
  if (!keeper_) return poll_root();
  auto status = keeper_->try_wait();
  if (!status) return std::unexpected(std::move(status.error()));
  if (!*status) return std::optional<int>();
  return std::optional<int>(exit_code_of(**status));
}

bool ProcessTree::group_alive() {
  if (!group_ || group_gone_) return false;
  if (!root_.reaped()) (void)root_.try_wait();
  if (!process_group_exists(*group_)) group_gone_ = true;
  return !group_gone_;
}

namespace {

// TERM to each of `targets` still running, up to `grace` for them to go, then KILL; the pids
// that took the TERM.
std::vector<pid_t> end_each(const std::vector<Seen>& targets, milliseconds grace) {
  std::vector<pid_t> signalled;
  for (const Seen& seen : targets) {
    if (still_running(seen) && signal(Signal::kTerm, seen.first)) signalled.push_back(seen.first);
  }
  if (!signalled.empty() && !await_gone(targets, Clock::now() + grace)) {
    for (const Seen& seen : targets) {
      if (still_running(seen)) (void)signal(Signal::kKill, seen.first);
    }
    (void)await_gone(targets, Clock::now() + kKillSettle);
  }
  return signalled;
}

}  // namespace

std::expected<TerminationReport, ProcessTreeError> ProcessTree::terminate(milliseconds grace) {
  if (keeper_) {
    TerminationReport report = keeper_->end(grace);
    group_gone_ = true;
    return report;
  }
  auto status = poll_root();
  if (!status) return std::unexpected(std::move(status.error()));
  const bool root_had_exited = status->has_value();
  // Seen before the group is signalled: a descendant in a session of its own is out of the
  // group's reach, and once its parents are gone nothing leads to it.
  std::vector<Seen> family;
  if (!root_had_exited) collect_below(pid(), family);
  auto report = group_ ? terminate_group(root_had_exited, grace)
                       : terminate_descendants(root_had_exited, grace);
  const std::vector<pid_t> left = end_each(family, grace);
  if (report) {
    // A descendant told once and still on its way out is told again; the report names it once.
    for (const pid_t pid : left) {
      if (!contains(report->signalled_pids, pid)) report->signalled_pids.push_back(pid);
    }
  }
  return report;
}

Sweep end_until_none(const std::function<std::vector<pid_t>()>& roots,
                     const std::function<void()>& reap, milliseconds grace) {
  Sweep sweep;
  // The grace runs from the first TERM and the second more from the first KILL: a listing can
  // take long (every process's environment read on a machine with thousands), and what it found
  // is told, and killed, before a limit passes.
  std::optional<Clock::time_point> deadline;
  std::optional<Clock::time_point> killed;
  std::vector<pid_t> killed_ones;
  bool none_before = false;
  for (;;) {
    reap();
    std::vector<Seen> running;
    for (const pid_t root : roots()) {
      const auto status = os::process_status(root);
      if (!status || status->zombie) continue;
      running.emplace_back(root, status->start_time);
      collect_below(root, running);
    }
    // A root that ended after `roots` listed this process's orphans handed its children here
    // unseen; a second listing, with every root of the first already gone, finds them.
    if (running.empty() && std::exchange(none_before, true)) break;
    if (running.empty()) continue;
    none_before = false;
    const auto now = Clock::now();
    if (!deadline) deadline = now + grace;
    const bool late = now >= *deadline;
    if (late && !killed) killed = now;
    // A process first seen late is killed even past the settling time: one forked just before
    // its parent's KILL shows up only in the next listing, and would otherwise be left running.
    bool unseen = false;
    for (const Seen& seen : running) {
      const bool told = contains(sweep.signalled, seen.first);
      if (late) {
        if (still_running(seen) && signal(Signal::kKill, seen.first)) sweep.forced = true;
        if (!contains(killed_ones, seen.first)) {
          killed_ones.push_back(seen.first);
          unseen = true;
        }
      } else if (!told && still_running(seen)) {
        (void)signal(Signal::kTerm, seen.first);
      }
      if (!told) sweep.signalled.push_back(seen.first);
    }
    // Past the settling time what still shows is on its way out (or stuck in the kernel), unless
    // it is new; a stream of new ones is given one more settling time at most.
    if (killed && now >= *killed + kKillSettle && (!unseen || now >= *killed + 2 * kKillSettle)) {
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  // What ended between the last reaping and the listing that found nothing running.
  reap();
  return sweep;
}

std::uint64_t note_adopted_orphans() {
  if (!g_adopting.load(std::memory_order_relaxed)) return 0;
  OrphanLedger& ledger = orphan_ledger();
  std::lock_guard guard(ledger.mutex);
  std::map<Seen, std::uint64_t> running;
  const std::uint64_t listing = ++ledger.listings;
  for (const pid_t child : adopted_children()) {
    const auto status = os::process_status(child);
    if (!status) continue;
    if (status->zombie) {
      // Until it is reaped here its id is not handed out again, so nothing else can be reaped.
      int ignored = 0;
      while (::waitpid(child, &ignored, WNOHANG) < 0 && errno == EINTR) {
      }
      continue;
    }
    const Seen seen{child, status->start_time};
    const auto known = ledger.first_seen.find(seen);
    running.emplace(seen, known != ledger.first_seen.end() ? known->second : listing);
  }
  ledger.first_seen = std::move(running);
  return listing;
}

std::vector<pid_t> orphans_adopted_since(std::uint64_t listing, std::uint64_t started) {
  if (note_adopted_orphans() == 0) return {};
  OrphanLedger& ledger = orphan_ledger();
  std::lock_guard guard(ledger.mutex);
  std::vector<pid_t> found;
  for (const auto& [seen, first] : ledger.first_seen) {
    if (first > listing && seen.second >= started) found.push_back(seen.first);
  }
  return found;
}

std::expected<void, ProcessTreeError> check_process_view() {
  if (!os::own_pid_namespace()) {
    return std::unexpected(tree_failure(TreeFailure::kForeignProcessView));
  }
  return {};
}

void end_adopted_orphans(milliseconds grace) {
  if (!g_adopting.load(std::memory_order_relaxed)) return;
  (void)end_until_none(adopted_children, reap_ended_adopted_children, grace);
}

std::expected<TerminationReport, ProcessTreeError> ProcessTree::terminate_group(
    bool root_had_exited, milliseconds grace) {
  const pid_t group = *group_;
  std::vector<pid_t> members;
  if (!group_gone_) members = process_group_members(group).value_or(std::vector<pid_t>{});

  // A group seen gone is never signalled again: its id may belong to someone else by now.
  const bool term_sent = group_alive() && signal_group(Signal::kTerm, group).has_value();
  if (!term_sent && root_had_exited) return TerminationReport{members, true, false};

  bool forced = false;
  bool root_told = false;
  const auto deadline = Clock::now() + grace;
  for (;;) {
    if (!group_alive()) {
      if (root_.reaped()) break;
      // The root left its group; it still gets its TERM and the same grace.
      if (!root_told) root_told = signal(Signal::kTerm, pid()).has_value();
    }
    if (Clock::now() >= deadline) {
      if (group_alive()) (void)signal_group(Signal::kKill, group);
      if (!root_.reaped()) {
        (void)root_.kill();
        (void)root_.wait();
      }
      forced = true;
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  if (std::find(members.begin(), members.end(), group) == members.end()) members.push_back(group);
  return TerminationReport{std::move(members), true, forced};
}

std::expected<TerminationReport, ProcessTreeError> ProcessTree::terminate_descendants(
    bool root_had_exited, milliseconds grace) {
  if (root_had_exited) return TerminationReport{{}, true, false};
  auto listed = descendants(pid());
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<pid_t> list(listed->rbegin(), listed->rend());
  for (pid_t each : list) DRAVON_TRY_VOID(signal(Signal::kTerm, each));
  DRAVON_TRY_VOID(signal(Signal::kTerm, pid()));
  list.push_back(pid());

  const auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    auto status = root_.try_wait();
    if (!status) return std::unexpected(io_error("等待执行进程退出失败", status.error()));
    if (*status) return TerminationReport{std::move(list), true, false};
    std::this_thread::sleep_for(kPoll);
  }
  for (std::size_t i = 0; i + 1 < list.size(); ++i) (void)signal(Signal::kKill, list[i]);
  if (auto killed = root_.kill(); !killed) {
    return std::unexpected(io_error("强制终止执行根进程失败", killed.error()));
  }
  if (auto reaped = root_.wait(); !reaped) {
    return std::unexpected(io_error("回收执行根进程失败", reaped.error()));
  }
  return TerminationReport{std::move(list), true, true};
}

std::optional<std::string> parent_watchdog_executable() {
  const std::string* set = g_watchdog_executable.load(std::memory_order_acquire);
  if (set == nullptr) return std::nullopt;
  return *set;
}

std::expected<void, ProcessTreeError> adopt_orphaned_descendants() {
  if (auto adopted = os::adopt_orphaned_descendants(); !adopted) {
    return std::unexpected(io_error("无法接管执行进程的孤儿进程", adopted.error()));
  }
  g_adopting.store(true, std::memory_order_relaxed);
  return {};
}

std::expected<void, std::string> configure_parent_watchdog(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected("无法解析进程看门狗可执行文件");
  if (!fs::is_regular_file(canonical, ec)) return std::unexpected("进程看门狗必须是普通文件");
  if (const std::string* set = g_watchdog_executable.load(std::memory_order_acquire)) {
    if (fs::path(*set) == canonical) return {};
    return std::unexpected("进程看门狗已绑定到其他可执行文件");
  }
  auto* fresh = new std::string(canonical.string());
  const std::string* expected = nullptr;
  if (!g_watchdog_executable.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return std::unexpected("无法配置进程看门狗");
  }
  return {};
}

}  // namespace dravon::process_tree
