/*
 * Lends out pairs of libcurl easy and multi handles and takes them back for reuse, so that
 * connections kept by a multi handle can serve later requests. acquire makes sure libcurl is
 * loaded and initialised, takes an idle pair or creates one, and applies the agent's settings;
 * release keeps the pair or frees it. The idle list is changed under the agent's mutex, while DNS
 * results and TLS sessions are common to the pairs through one share handle with locks of its own.
 */
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "net/http_client_transport.hpp"
#include "net/transport_prelude.hpp"

namespace dravon::http_client_transport {
namespace internal {
namespace {

std::atomic<bool> g_libcurl_initialised{false};

}  // namespace

// Dereferences the result of load, so call it only once libcurl_loaded or ensure_libcurl has
// returned true.
const curl_library::Functions& curl_api() { return *curl_library::load(); }

bool libcurl_loaded() { return curl_library::load() != nullptr; }

bool ensure_libcurl() {
  if (!libcurl_loaded()) return false;
  static std::once_flag once;
  std::call_once(once, [] {
    curl_api().global_init(CURL_GLOBAL_DEFAULT);
    g_libcurl_initialised.store(true);
  });
  return true;
}

std::optional<std::string> read_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace internal

using internal::curl_api;
using internal::ensure_libcurl;
using internal::timeout_millis;

// Reads the flag alone, so asking never loads libcurl.
bool libcurl_initialised() { return internal::g_libcurl_initialised.load(); }

namespace {

void clean_up(Agent::Handles handles) {
  // The multi handle first: it closes the connections it keeps, which may name the easy handle.
  if (handles.multi != nullptr) curl_api().multi_cleanup(handles.multi);
  if (handles.easy != nullptr) curl_api().easy_cleanup(handles.easy);
}

}  // namespace

// Handles go before the share, because libcurl refuses to free a share that an easy handle still
// uses.
Agent::~Agent() {
  for (const Handles& handles : idle_) clean_up(handles);
  if (share_ != nullptr) curl_api().share_cleanup(share_);
}

// A reset handle with the agent's settings applied, or none.
Agent::Handles Agent::acquire() {
  if (!ensure_libcurl()) return {};
  Handles handles;
  {
    std::lock_guard lock(mutex_);
    if (share_ == nullptr) share_ = make_share();
    if (!idle_.empty()) {
      handles = idle_.back();
      idle_.pop_back();
    }
  }
  if (handles.easy == nullptr) {
    handles = {curl_api().easy_init(), curl_api().multi_init()};
    if (handles.easy == nullptr || handles.multi == nullptr) {
      clean_up(handles);
      return {};
    }
  } else {
    // The reset drops the previous request's options but leaves the multi handle, and so its open
    // connections, untouched.
    curl_api().easy_reset(handles.easy);
  }
  configure(handles.easy);
  return handles;
}

void Agent::release(Handles handles) {
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(handles);
      return;
    }
  }
  // Runs after the mutex is released, so closing connections does not hold up other threads.
  clean_up(handles);
}

CURLSH* Agent::make_share() {
  CURLSH* share = curl_api().share_init();
  if (share == nullptr) return nullptr;
  // The share keeps this agent's address for its callbacks, so the agent must not move while the
  // share lives.
  curl_api().share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_api().share_setopt(share, CURLSHOPT_LOCKFUNC, &Agent::lock_data);
  curl_api().share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Agent::unlock_data);
  curl_api().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_api().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return share;
}

// The kind of data is the index into locks_, so DNS and TLS session users do not block each other.
// The access mode is ignored: readers lock exclusively too.
void Agent::lock_data(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<Agent*>(self)->locks_[static_cast<std::size_t>(data)].lock();
}

void Agent::unlock_data(CURL*, curl_lock_data data, void* self) {
  static_cast<Agent*>(self)->locks_[static_cast<std::size_t>(data)].unlock();
}

void Agent::configure(CURL* h) const {
  curl_api().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_api().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_api().easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // A redirect comes back as the response itself instead of being followed.
  curl_api().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Otherwise libcurl would turn /a/../b into /b and request a path other than the one given.
  curl_api().easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_api().easy_setopt(
      h, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::chrono::milliseconds(limits::kConnectTimeout).count()));
  curl_api().easy_setopt(h, CURLOPT_TIMEOUT_MS,
                         timeout_millis(std::chrono::seconds(settings_.timeout_seconds)));
  curl_api().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_api().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.ca_file.empty()) {
    curl_api().easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file.c_str());
  }
  if (!settings_.ca_path.empty()) {
    curl_api().easy_setopt(h, CURLOPT_CAPATH, settings_.ca_path.c_str());
  }
  // An empty proxy keeps libcurl from reading the environment on its own.
  curl_api().easy_setopt(h, CURLOPT_PROXY, settings_.proxy.proxy.c_str());
  if (!settings_.proxy.no_proxy.empty()) {
    curl_api().easy_setopt(h, CURLOPT_NOPROXY, settings_.proxy.no_proxy.c_str());
  }
  curl_api().easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (share_ != nullptr) curl_api().easy_setopt(h, CURLOPT_SHARE, share_);
}

}  // namespace dravon::http_client_transport
