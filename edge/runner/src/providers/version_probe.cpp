/*
 * Turns an executable found earlier into a detection with a version, running the file only when
 * the context has no version for it. A probe passes two gates: a table of flights keyed by the
 * executable's identity, so that equal requests share one result, and then a count of permits that
 * bounds the children running at once. The owner of a flight checks the file's snapshot, runs the
 * child, reads its output on a separate thread, publishes the result and removes the flight, in
 * that order. Other callers with the same key sleep on the flight until then or until their own
 * deadline. Failures on the way come back as a missing version, without a reason.
 */
#include "providers/version_probe.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>
#include <variant>

#include "base/channel.hpp"
#include "base/utf8.hpp"
#include "process/process_tree.hpp"
#include "providers/redact.hpp"
#include "providers/text_rules.hpp"
#include "providers/trust.hpp"
#include "sandbox/paths.hpp"

namespace dravon::providers::adapter {

namespace {

namespace fs = std::filesystem;

// Both failures end alike in the caller, with the child ended and no version; they exist so that
// output cut short is not mistaken for complete text.
struct TooLarge {};
struct ReadFailure {};
using ProbeOutput = std::variant<std::string, TooLarge, ReadFailure>;

int compare_paths(const fs::path& a, const fs::path& b) { return a.compare(b); }

// Reads the probe's output to its end, at most one byte over the cap.
ProbeOutput read_probe_output(int fd) {
  std::string bytes;
  char buffer[1024];
  while (bytes.size() <= kMaxProbeOutputBytes) {
    // Asking for one byte past the cap tells a full output from an overlong one. After 4096 bytes
    // the next read wants min(1024, 1) = 1 byte: end of file there accepts the output, while a
    // byte makes 4097 and ends the loop as too large.
    const std::size_t want = std::min(sizeof buffer, kMaxProbeOutputBytes + 1 - bytes.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadFailure{};
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return TooLarge{};
}

// The result of the termination is dropped because the callers return no version whatever it says.
void end_probe(process_tree::ProcessTree& tree) { (void)tree.terminate(kProbeTerminationGrace); }

}  // namespace

std::string minimal_path(const fs::path& first, const fs::path& second) {
  std::vector<std::string> directories = {first.native()};
  if (!sandbox::paths::same_components(first, second)) directories.push_back(second.native());
  directories.emplace_back("/usr/bin");
  directories.emplace_back("/bin");
  std::string joined;
  for (const std::string& directory : directories) {
    // PATH has no escape for ':', so such a directory would be read as two other ones; the whole
    // list is given up instead.
    if (directory.find(':') != std::string::npos) return {};
    if (!joined.empty()) joined += ':';
    joined += directory;
  }
  return joined;
}

bool operator<(const VersionProbeKey& a, const VersionProbeKey& b) {
  if (int c = compare_paths(a.canonical_path, b.canonical_path); c != 0) return c < 0;
  if (int c = compare_paths(a.search_directory, b.search_directory); c != 0) return c < 0;
  if (int c = compare_paths(a.trusted_root, b.trusted_root); c != 0) return c < 0;
  if (a.snapshot_digest != b.snapshot_digest) return a.snapshot_digest < b.snapshot_digest;
  return a.version_args < b.version_args;
}

VersionProbeCache& version_probe_cache() {
  static VersionProbeCache* const cache = new VersionProbeCache();
  return *cache;
}

VersionProbeLimiter& version_probe_limiter() {
  static VersionProbeLimiter* const limiter = new VersionProbeLimiter();
  return *limiter;
}

VersionProbePermit::~VersionProbePermit() {
  // A moved-from or default permit holds no limiter and must not raise the count.
  if (limiter_ == nullptr) return;
  {
    std::lock_guard lock(limiter_->mutex);
    ++limiter_->free;
  }
  limiter_->released.notify_one();
}

VersionProbePermit::VersionProbePermit(VersionProbePermit&& other) noexcept
    : limiter_(std::exchange(other.limiter_, nullptr)) {}

VersionProbePermit& VersionProbePermit::operator=(VersionProbePermit&& other) noexcept {
  if (this != &other) {
    // The permit held so far moves into a local, whose destructor gives it back at the end of this
    // block; without it, assigning over a held permit would lose one for good.
    VersionProbePermit old(std::move(*this));
    limiter_ = std::exchange(other.limiter_, nullptr);
  }
  return *this;
}

std::optional<VersionProbePermit> acquire_version_probe_permit(ProbeClock::time_point deadline) {
  VersionProbeLimiter& limiter = version_probe_limiter();
  std::unique_lock lock(limiter.mutex);
  ++limiter.waiting;
  // The lock is held again when the wait returns and stays held through the decrement, so two
  // woken callers cannot take the same permit. The predicate is also tested at the deadline, so a
  // permit free at that moment is still taken.
  const bool free = limiter.released.wait_until(lock, deadline, [&] { return limiter.free > 0; });
  --limiter.waiting;
  if (!free) return std::nullopt;
  --limiter.free;
  return VersionProbePermit(&limiter);
}

VersionProbeOwner::VersionProbeOwner(VersionProbeKey key,
                                     std::shared_ptr<VersionProbeFlight> flight)
    : key_(std::move(key)), flight_(std::move(flight)) {}

// The source is marked completed, so its destructor neither publishes nor removes the flight that
// now belongs to the new owner.
VersionProbeOwner::VersionProbeOwner(VersionProbeOwner&& other) noexcept
    : key_(std::move(other.key_)),
      flight_(std::move(other.flight_)),
      completed_(std::exchange(other.completed_, true)) {}

VersionProbeOwner::~VersionProbeOwner() {
  if (completed_ || !flight_) return;
  publish(std::nullopt);
  remove();
}

void VersionProbeOwner::publish(std::optional<std::string> version) {
  {
    std::lock_guard lock(flight_->mutex);
    // The first result stands: a later publish leaves it alone and only wakes the waiters again.
    if (!flight_->finished) {
      flight_->finished = true;
      flight_->version = std::move(version);
    }
  }
  flight_->finished_cv.notify_all();
}

void VersionProbeOwner::remove() {
  VersionProbeCache& cache = version_probe_cache();
  {
    std::lock_guard lock(cache.mutex);
    const auto it = cache.flights.find(key_);
    // Comparing the flight as well as the key keeps a newer flight under the same key from being
    // erased by an older owner.
    if (it != cache.flights.end() && it->second == flight_) cache.flights.erase(it);
  }
  completed_ = true;
}

ProbeTicket join_version_probe(const VersionProbeKey& key) {
  VersionProbeCache& cache = version_probe_cache();
  // Lookup and insertion happen under one lock, so only one of several simultaneous callers
  // becomes the owner. The lookup comes before the size check, which lets a caller join an
  // existing flight even when the table is full.
  std::lock_guard lock(cache.mutex);
  if (const auto it = cache.flights.find(key); it != cache.flights.end()) {
    return ProbeTicket{std::nullopt, it->second};
  }
  if (cache.flights.size() >= kMaxProbesInFlight) return {};
  auto flight = std::make_shared<VersionProbeFlight>();
  cache.flights.emplace(key, flight);
  ProbeTicket ticket;
  ticket.owner.emplace(key, std::move(flight));
  return ticket;
}

// The caller must keep its shared pointer to the flight during the call, since the owner may drop
// the table's reference meanwhile. An empty result means either that the deadline passed or that
// the probe found no version.
std::optional<std::string> await_version_probe(VersionProbeFlight& flight,
                                               ProbeClock::time_point deadline) {
  std::unique_lock lock(flight.mutex);
  ++flight.waiters;
  const bool finished =
      flight.finished_cv.wait_until(lock, deadline, [&] { return flight.finished; });
  --flight.waiters;
  if (!finished) return std::nullopt;
  return flight.version;
}

std::optional<std::string> probe_version(const DetectedExecutable& executable,
                                         std::span<const std::string_view> args,
                                         ProbeClock::time_point deadline) {
  VersionProbeKey key{executable.canonical_path, executable.search_directory,
                      executable.trusted_root, executable.snapshot_digest,
                      std::vector<std::string>(args.begin(), args.end())};
  ProbeTicket ticket = join_version_probe(key);
  if (ticket.flight) return await_version_probe(*ticket.flight, deadline);
  if (!ticket.owner) return std::nullopt;  // too many probes in flight
  std::optional<std::string> version;
  {
    auto permit = acquire_version_probe_permit(deadline);
    // The snapshot is checked after the wait for a permit, to keep the time between check and
    // start short. Reading the file for its digest can itself take long, hence the second look at
    // the clock.
    if (permit && ProbeClock::now() < deadline &&
        verify_executable_snapshot(executable.canonical_path, executable.search_directory,
                                   executable.trusted_root, executable.snapshot_digest) &&
        ProbeClock::now() < deadline) {
      // The run gets the shorter of its own limit and what is left: with 10 s in all, a permit
      // after 1 s allows 8 s, one after 5 s allows only 5 s.
      version = probe_version_uncached(executable, args,
                                       std::min(deadline, ProbeClock::now() + kProbeRunLimit));
    }
  }
  // Publishing comes before removal, so a caller arriving between the two finds a finished flight
  // and returns at once. In the other order it would find no flight and start a second child. The
  // permit is already back by now.
  ticket.owner->publish(version);
  ticket.owner->remove();
  return version;
}

std::optional<std::string> probe_version_uncached(const DetectedExecutable& executable,
                                                  std::span<const std::string_view> args,
                                                  ProbeClock::time_point deadline) {
  ChildCommand command;
  command.program = executable.canonical_path.native();
  command.arguments.assign(args.begin(), args.end());
  command.environment = std::vector<std::string>{
      "PATH=" + minimal_path(executable.search_directory, executable.trusted_root)};
  command.stdin_mode = Stdio::kNull;
  command.stdout_mode = Stdio::kPipe;
  command.stderr_mode = Stdio::kNull;
  auto spawned = process_tree::ProcessTree::spawn_command_internal(std::move(command));
  if (!spawned) return std::nullopt;
  process_tree::ProcessTree tree = std::move(*spawned);
  UniqueFd out = tree.take_stdout();
  if (!out) return std::nullopt;

  auto [sender, receiver] = channel::one_slot<ProbeOutput>();
  try {
    // The read blocks with no time limit, so it runs on a detached thread that owns the pipe's
    // end, and the caller waits on the channel, which does have a deadline.
    std::thread([fd = std::move(out), tx = std::move(sender)]() mutable {
      ProbeOutput result = read_probe_output(fd.get());
      (void)tx.send(std::move(result));
    }).detach();
  } catch (const std::system_error&) {
    end_probe(tree);
    return std::nullopt;
  }

  auto message = receiver.recv_until(deadline);
  if (!message) {
    // Once the pipe's last writer is gone the reader sees end of file; the second, bounded wait
    // gives it time to finish.
    end_probe(tree);
    (void)receiver.recv_until(ProbeClock::now() + kProbeTerminationGrace);
    return std::nullopt;
  }
  const auto* bytes = std::get_if<std::string>(&*message);
  if (bytes == nullptr) {
    end_probe(tree);
    return std::nullopt;
  }
  // End of output does not mean the child has exited, so its status is polled until the deadline.
  // A failed status query is treated like a child still running, and a nonzero exit discards the
  // version even if the output was good.
  while (true) {
    auto status = tree.try_wait();
    if (status && *status) {
      if (**status != 0) return std::nullopt;
      break;
    }
    const auto now = ProbeClock::now();
    if (now >= deadline) {
      end_probe(tree);
      return std::nullopt;
    }
    std::this_thread::sleep_for(
        std::min<ProbeClock::duration>(std::chrono::milliseconds(5), deadline - now));
  }
  return version_from_output(*bytes);
}

std::optional<std::string> version_from_output(std::string_view bytes) {
  // The whole output must be valid, so a bad byte after the version line also rejects it.
  if (!utf8::is_valid(bytes)) return std::nullopt;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    if (end < bytes.size() && line.ends_with('\r')) line.remove_suffix(1);
    line = utf8::trim(line);
    // The first line with text decides: if it is too long or holds a control character, later
    // lines are not tried. For "\n  1.2.3 \r\nmore" the empty line is skipped, the second loses
    // its line ending and blanks, and "1.2.3" goes on to redaction.
    if (!line.empty()) {
      if (line.size() > kMaxVersionLineBytes || !free_of_controls(line)) return std::nullopt;
      return redact(line);
    }
    if (end == bytes.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

Detection detect_executable(ProviderKind kind, std::string_view executable,
                            std::span<const std::string_view> version_args,
                            const DetectionContext& context) {
  Detection detection;
  detection.executable = std::string(executable);
  detection.kind = kind;
  const auto found = context.executables.find(std::string(executable));
  // An executable missing from the context yields a detection with just its name and kind.
  if (found == context.executables.end()) return detection;
  const DetectedExecutable& detected = found->second;
  detection.path = detected.canonical_path;
  detection.search_directory = detected.search_directory;
  detection.trusted_root = detected.trusted_root;
  detection.snapshot_digest = detected.snapshot_digest;
  // Known versions are looked up by the provider's upper name, unlike the executables above, which
  // go by file name. A hit starts no child.
  const auto known = context.known_versions.find(std::string(provider_kind_names(kind).upper_name));
  if (known != context.known_versions.end()) {
    detection.version = known->second;
  } else {
    detection.version = probe_version(detected, version_args, ProbeClock::now() + kDetectionWait);
  }
  detection.available = detection.version.has_value();
  return detection;
}

}  // namespace dravon::providers::adapter
