#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "base/os/os.hpp"
#include "base/private_dir.hpp"

// Who besides a folder's owner may write into it, as the mode, its ACL and the account and group
// databases tell.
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

// The walks over every account and every group share the process's one position in each
// database: one walk at a time.
std::mutex& database_walk() {
  static auto* walking = new std::mutex;  // never destroyed: detached threads may still walk
  return *walking;
}

// Every entry of the gid, not only the first the lookup by gid gives: two groups may share one
// (a second entry made with the gid again, or a directory service's group beside a local one),
// and whoever any of them lists has the gid. Nothing when none has it.
std::optional<GroupFacts> group_facts(gid_t gid) {
  std::optional<GroupFacts> facts;
  const std::lock_guard lock(database_walk());
  ::setgrent();
  bool groups_failed = false;
  for (;;) {
    errno = 0;
    const group* entry = ::getgrent();
    if (entry == nullptr) {
      groups_failed = errno != 0 && errno != ENOENT;
      break;
    }
    if (entry->gr_gid != gid) continue;
    if (!facts) facts.emplace();
    for (char** member = entry->gr_mem; member != nullptr && *member != nullptr; ++member) {
      facts->members.emplace_back(*member);
    }
  }
  ::endgrent();
  const bool seen_in_walk = facts.has_value();
  if (!facts) {
    // A source that does not list its groups may still answer for this one.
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
  }
  if (!facts) return std::nullopt;
  // Whose primary group it is only a walk through every account tells.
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
  // A walk cut short, or a database a walk never sees whole, could hide one more member.
  facts->listed_whole =
      seen_in_walk && !groups_failed && !failed && os::account_databases_listed_whole();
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

std::optional<std::string> group_name(gid_t gid) {
  std::optional<std::string> name;
  (void)look_up([&](std::vector<char>& buffer) {
    group entry{};
    group* found = nullptr;
    const int result = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
    if (result == 0 && found != nullptr) name = found->gr_name;
    return result;
  });
  return name;
}

GroupStanding group_standing(const GroupFacts& group, uid_t owner, std::string_view owner_name) {
  bool member = false;
  for (const uid_t account : group.primary_of) {
    if (account != owner) return GroupStanding::kShared;
    member = true;
  }
  for (const std::string& name : group.members) {
    if (owner_name.empty() || name != owner_name) return GroupStanding::kShared;
    member = true;
  }
  if (!member) return GroupStanding::kUnknown;
  return group.listed_whole ? GroupStanding::kOwnersAlone : GroupStanding::kUnlisted;
}

GroupStanding group_standing_of(gid_t group, uid_t owner) {
  const std::optional<GroupFacts> facts = group_facts(group);
  if (!facts) return GroupStanding::kUnknown;
  return group_standing(*facts, owner, account_name(owner).value_or(""));
}

bool private_group_of(gid_t group, uid_t owner) {
  return group_standing_of(group, owner) == GroupStanding::kOwnersAlone;
}

namespace {

OtherWriters writers_by(const struct stat& info, const std::optional<os::AccessAcl>& acl) {
  OtherWriters writers;
  writers.others = (info.st_mode & S_IWOTH) != 0;
  // With an ACL the mode's group bits are its mask: what the group itself may do is its entry.
  const bool group_writes =
      acl && acl->owning_group_writes ? *acl->owning_group_writes : (info.st_mode & S_IWGRP) != 0;
  if (group_writes) {
    writers.group_standing = group_standing_of(info.st_gid, info.st_uid);
    writers.group = writers.group_standing != GroupStanding::kOwnersAlone;
  }
  if (!acl) return writers;
  for (const os::AclEntry& entry : acl->named) {
    const bool group = entry.kind == os::AclEntry::Kind::kGroup;
    if (!group && entry.id == info.st_uid) continue;
    GroupStanding standing = GroupStanding::kShared;
    if (group) {
      standing = entry.id == info.st_gid && group_writes ? writers.group_standing
                                                         : group_standing_of(entry.id, info.st_uid);
      if (standing == GroupStanding::kOwnersAlone) continue;
    }
    writers.acl_named = true;
    if (entry.write) writers.acl.push_back(AclWriter{group, entry.id, standing});
  }
  return writers;
}

}  // namespace

OtherWriters other_writers(int fd, const struct stat& info) {
  return writers_by(info, os::access_acl(fd));
}

OtherWriters other_writers_at(const std::filesystem::path& path, const struct stat& info,
                              bool follow) {
  return writers_by(info, os::access_acl_at(path.string(), follow));
}

bool safe_to_pass(const struct stat& info, const OtherWriters& writers) {
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return false;
  return (info.st_mode & S_ISVTX) != 0 || !writers.any();
}

}  // namespace dravon::private_dir
