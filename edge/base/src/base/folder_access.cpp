/*
 * Combines a folder's stat result and its ACL into an OtherWriters, then decides from that whether
 * the folder can be passed through. Both other_writers forms fetch the ACL and hand it to
 * writers_by, which asks group_judgement_of about a group that can write. That takes the facts
 * from group_membership::holding and lets group_standing rank them. Nothing is kept here between
 * calls.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "base/group_membership.hpp"
#include "base/os/os.hpp"
#include "base/private_dir.hpp"

// Who besides a folder's owner may write into it, as the mode, its ACL and the account and group
// databases tell.
namespace dravon::private_dir {

// The order of the tests sets the answer: another account found outranks a way in, and that
// outranks an incomplete listing. With owner 1000, primary_of {1000, 1001} returns kShared at
// 1001, while {1000} with no members or ways in reaches the last line, where listed_whole decides.
GroupStanding group_standing(const GroupFacts& group, uid_t owner, std::string_view owner_name) {
  bool member = false;
  for (const uid_t account : group.primary_of) {
    if (account != owner) return GroupStanding::kShared;
    member = true;
  }
  for (const std::string& name : group.members) {
    // Without a name for the owner, no listed member can be matched to it, so each counts as
    // someone else.
    if (owner_name.empty() || name != owner_name) return GroupStanding::kShared;
    member = true;
  }
  if (!group.subordinate_to.empty()) return GroupStanding::kSubordinate;
  if (group.open_to_others) return GroupStanding::kJoinable;
  if (!member) return GroupStanding::kUnknown;
  return group.listed_whole ? GroupStanding::kOwnersAlone : GroupStanding::kUnlisted;
}

GroupJudgement group_judgement_of(gid_t group, uid_t owner) {
  group_membership::Holding held = group_membership::holding(group, owner);
  GroupJudgement judged;
  if (!held.facts) return judged;
  judged.standing = group_standing(*held.facts, owner, held.owner_name);
  if (judged.standing == GroupStanding::kSubordinate) {
    judged.subordinate_to = std::move(held.facts->subordinate_to);
  }
  if (judged.standing == GroupStanding::kUnlisted) judged.doubted = std::move(held.facts->doubted);
  return judged;
}

GroupStanding group_standing_of(gid_t group, uid_t owner) {
  return group_judgement_of(group, owner).standing;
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
    GroupJudgement judged = group_judgement_of(info.st_gid, info.st_uid);
    writers.group_standing = judged.standing;
    writers.group_subordinate_to = std::move(judged.subordinate_to);
    writers.group_doubted = std::move(judged.doubted);
    writers.group = writers.group_standing != GroupStanding::kOwnersAlone;
  }
  if (!acl) return writers;
  for (const os::AclEntry& entry : acl->named) {
    const bool group = entry.kind == os::AclEntry::Kind::kGroup;
    if (!group && entry.id == info.st_uid) continue;
    GroupStanding standing = GroupStanding::kShared;
    if (group) {
      // The owning group's standing was only worked out above if that group can write; otherwise
      // it is looked up here.
      standing = entry.id == info.st_gid && group_writes ? writers.group_standing
                                                         : group_standing_of(entry.id, info.st_uid);
      if (standing == GroupStanding::kOwnersAlone) continue;
    }
    // Set for read-only entries too, since their presence already turns the mode's group bits into
    // a mask.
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

// A folder's owner can rename its entries whatever the mode, so ownership is tested first. Root's
// 01777 passes, as the sticky bit stops accounts renaming each other's entries.
bool safe_to_pass(const struct stat& info, const OtherWriters& writers) {
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return false;
  return (info.st_mode & S_ISVTX) != 0 || !writers.any();
}

// Unlike safe_to_pass, this needs the sticky bit even where nobody else can write: root's 0755
// gives false.
bool passes_as_shared(const struct stat& info) {
  return (info.st_uid == ::geteuid() || info.st_uid == 0) && (info.st_mode & S_ISVTX) != 0;
}

}  // namespace dravon::private_dir
