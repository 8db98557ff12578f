#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "base/private_dir.hpp"

// Who besides a folder's owner may write into it, as the account and group databases tell.
namespace dravon::private_dir {

namespace {

// The reentrant lookups want a buffer whose size the system only suggests.
template <class Lookup>
bool look_up(Lookup lookup) {
  std::vector<char> buffer(4096);
  for (;;) {
    const int result = lookup(buffer);
    if (result != ERANGE || buffer.size() >= (std::size_t{1} << 22)) return result == 0;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<GroupFacts> group_facts(gid_t gid) {
  std::optional<GroupFacts> facts;
  (void)look_up([&](std::vector<char>& buffer) {
    group entry{};
    group* found = nullptr;
    const int result = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
    if (result == 0 && found != nullptr) {
      facts.emplace();
      for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
        facts->members.emplace_back(*member);
      }
    }
    return result;
  });
  if (!facts) return std::nullopt;
  // Whose primary group it is only a walk through every account tells. The walk's position is
  // the process's one: one walk at a time.
  static std::mutex walking;
  const std::lock_guard lock(walking);
  ::setpwent();
  bool failed = false;
  for (;;) {
    errno = 0;
    const passwd* entry = ::getpwent();
    if (entry == nullptr) {
      failed = errno != 0 && errno != ENOENT;
      break;
    }
    if (entry->pw_gid == gid) facts->primary_of.push_back(entry->pw_uid);
  }
  ::endpwent();
  if (failed) return std::nullopt;  // an account missed could be one more member
  return facts;
}

}  // namespace

std::optional<std::string> account_name(uid_t uid) {
  std::optional<std::string> name;
  (void)look_up([&](std::vector<char>& buffer) {
    passwd entry{};
    passwd* found = nullptr;
    const int result = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (result == 0 && found != nullptr) name = found->pw_name;
    return result;
  });
  return name;
}

bool private_group(const GroupFacts& group, uid_t owner, std::string_view owner_name) {
  bool member = false;
  for (const uid_t account : group.primary_of) {
    if (account != owner) return false;
    member = true;
  }
  for (const std::string& name : group.members) {
    if (owner_name.empty() || name != owner_name) return false;
    member = true;
  }
  return member;
}

bool private_group_of(gid_t group, uid_t owner) {
  const std::optional<GroupFacts> facts = group_facts(group);
  if (!facts) return false;
  return private_group(*facts, owner, account_name(owner).value_or(""));
}

bool only_owner_writes(const struct stat& info) {
  if ((info.st_mode & S_IWOTH) != 0) return false;
  return (info.st_mode & S_IWGRP) == 0 || private_group_of(info.st_gid, info.st_uid);
}

bool safe_to_pass(const struct stat& info) {
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return false;
  return (info.st_mode & S_ISVTX) != 0 || only_owner_writes(info);
}

}  // namespace dravon::private_dir
