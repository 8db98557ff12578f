/*
 * Plays the desktop end of a hand-off on a Unix stream socket inside a temporary folder of its
 * own. The constructor is listening before it starts the thread, so a worker given
 * worker_environment() can connect at once. That thread takes one connection at a time, records
 * its first line under the mutex and answers with one line of JSON. Nonce and binding come from
 * the same constants in the environment and in the reply; the request itself is not parsed.
 */
#include "testing/handoff_desktop.hpp"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/fd_io.hpp"

namespace dravon::testing {

namespace {

const std::string kNonce(43, 'N');

nlohmann::ordered_json binding() {
  return nlohmann::ordered_json{{"tenantId", HandoffDesktop::kTenantId},
                                {"workspaceId", HandoffDesktop::kWorkspaceId},
                                {"actorId", HandoffDesktop::kActorId},
                                {"logicalRuntimeId", HandoffDesktop::kLogicalRuntimeId},
                                {"registrationId", "0190a5b0-0000-7000-8000-000000000005"},
                                {"processBootId", "0190a5b0-0000-7000-8000-000000000006"},
                                {"credentialGeneration", 1}};
}

std::uint64_t now_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

HandoffDesktop::HandoffDesktop(std::string server_url, std::string credential,
                               std::uint64_t total_slots)
    : server_url_(std::move(server_url)),
      credential_(std::move(credential)),
      total_slots_(total_slots) {
  // A Unix socket path is short: the directory sits right below /tmp.
  char pattern[] = "/tmp/dvdXXXXXX";
  // mkdtemp fills in the X's in place and creates the folder, so `pattern` must be a writable
  // array.
  if (::mkdtemp(pattern) == nullptr) std::abort();
  directory_ = pattern;
  socket_path_ = directory_ + "/s";
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy stops one byte short of the zeroed array, which leaves the terminator in place.
  std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 4) != 0) {
    std::abort();
  }
  thread_ = std::thread([this] { serve(); });
}

HandoffDesktop::~HandoffDesktop() {
  // The flag goes first: shutdown wakes the blocked accept4, and the loop then has to find it set
  // for the join to return.
  stopping_ = true;
  ::shutdown(listener_.get(), SHUT_RDWR);
  thread_.join();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::vector<std::string> HandoffDesktop::worker_environment() const {
  return {"DRAVON_RUNTIME_HANDOFF_ENDPOINT=unix:" + socket_path_,
          "DRAVON_RUNTIME_HANDOFF_NONCE=" + kNonce,
          "DRAVON_RUNTIME_HANDOFF_BINDING=" + binding().dump()};
}

std::vector<std::string> HandoffDesktop::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void HandoffDesktop::serve() {
  while (!stopping_) {
    const UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // A failed accept leads back to the test of `stopping_`, which is how the thread ends.
    if (!connection) continue;
    std::string request;
    char chunk[4096];
    while (request.find('\n') == std::string::npos) {
      const ssize_t n = ::read(connection.get(), chunk, sizeof chunk);
      if (n <= 0) break;
      request.append(chunk, static_cast<std::size_t>(n));
    }
    // Drops the line feed and whatever follows it; if the peer ended without one, find gives npos
    // and all the text is kept.
    request = request.substr(0, request.find('\n'));
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // The registration expires 600000 ms, ten minutes, after the reply is built.
    nlohmann::ordered_json reply{{"schemaVersion", 2},
                                 {"nonce", kNonce},
                                 {"expiresAtEpochMilliseconds", now_millis() + 600000},
                                 {"serverUrl", server_url_},
                                 {"credential", credential_},
                                 {"totalSlots", total_slots_}};
    reply.update(binding());
    (void)write_all(connection.get(), reply.dump() + "\n");
  }
}

}  // namespace dravon::testing
