/*
 * Reports which named users and groups a file's access control list lets in, and whether they may
 * write. Linux reads the raw attribute and decodes it here; macOS walks the extended list through
 * the system's calls and turns each member's UUID into a numeric id. Both end in the same
 * `AccessAcl`, or in nothing when there is no list to report. Two further checks tell whether a
 * user or group id has no mapping in this process's user namespace.
 */
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/os/os.hpp"

#ifdef __APPLE__
#include <membership.h>
#include <sys/acl.h>
#else
#include <sys/xattr.h>

#include "base/unique_fd.hpp"
#endif

namespace dravon::os {

namespace {

#ifndef __APPLE__

// Linux keeps a file's POSIX ACL in this attribute: a little-endian version (2), then entries of
// a 16-bit tag, 16-bit permissions and a 32-bit id.
constexpr const char* kAccessAclAttribute = "system.posix_acl_access";
constexpr std::uint32_t kPosixAclVersion = 2;
constexpr std::uint16_t kTagUser = 0x02;
constexpr std::uint16_t kTagGroupObject = 0x04;
constexpr std::uint16_t kTagGroup = 0x08;
constexpr std::uint16_t kTagMask = 0x10;
constexpr std::uint16_t kPermissionWrite = 0x02;

std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended. The bytes
    // E8 03 give 0xE8 | 0x300, which is 1000.
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

std::optional<AccessAcl> parse_posix_acl(std::string_view bytes) {
  constexpr std::size_t kEntryBytes = 8;
  // A 28-byte value is the version and three entries; one of 30 bytes would end inside an entry
  // and is refused.
  if (bytes.size() < 4 || (bytes.size() - 4) % kEntryBytes != 0) return std::nullopt;
  if (little_endian(bytes, 0, 4) != kPosixAclVersion) return std::nullopt;
  // Without a mask there are no named entries; the group entry then stands unmasked.
  std::uint16_t mask = 07;
  std::uint16_t group_object = 0;
  // The mask limits the other entries wherever it stands in the list, so a first pass finds it
  // before anything is judged.
  for (std::size_t at = 4; at < bytes.size(); at += kEntryBytes) {
    const auto tag = static_cast<std::uint16_t>(little_endian(bytes, at, 2));
    const auto permissions = static_cast<std::uint16_t>(little_endian(bytes, at + 2, 2));
    if (tag == kTagMask) mask = permissions;
    if (tag == kTagGroupObject) group_object = permissions;
  }
  AccessAcl acl;
  // Group permissions 7 under a mask of 5 leave 5, which has no write bit, so the group does not
  // count as writing.
  acl.owning_group_writes = (group_object & mask & kPermissionWrite) != 0;
  for (std::size_t at = 4; at < bytes.size(); at += kEntryBytes) {
    const auto tag = static_cast<std::uint16_t>(little_endian(bytes, at, 2));
    if (tag != kTagUser && tag != kTagGroup) continue;
    const auto effective = static_cast<std::uint16_t>(little_endian(bytes, at + 2, 2) & mask);
    // An entry the mask reduces to nothing grants nothing and is not listed. One left with read
    // alone is listed, with its write flag false.
    if (effective == 0) continue;
    acl.named.push_back(AclEntry{tag == kTagUser ? AclEntry::Kind::kUser : AclEntry::Kind::kGroup,
                                 little_endian(bytes, at + 4, 4),
                                 (effective & kPermissionWrite) != 0});
  }
  return acl;
}

// The attribute's bytes; nothing when the file has none (ENODATA) or its file system keeps no
// ACLs (ENOTSUP), or on any other failure.
template <class Get>
std::optional<AccessAcl> read_posix_acl(Get get) {
  // Room for the version and 31 entries, so an ordinary list needs a single call.
  std::string bytes(256, '\0');
  // The list can grow between asking for its size and reading it, so the read is repeated with a
  // new size, but not without end.
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t size = get(bytes.data(), bytes.size());
    if (size >= 0) {
      bytes.resize(static_cast<std::size_t>(size));
      return parse_posix_acl(bytes);
    }
    if (errno != ERANGE) return std::nullopt;
    const ssize_t needed = get(nullptr, 0);
    if (needed < 0) return std::nullopt;
    // The 64 spare bytes leave room for eight entries added since the size was asked.
    bytes.assign(static_cast<std::size_t>(needed) + 64, '\0');
  }
  return std::nullopt;
}

#else

// An allow entry of an extended ACL that lets its account or group change a folder's entries or
// the folder's own security.
bool grants_write(acl_permset_t permissions) {
  for (const acl_perm_t permission :
       {ACL_WRITE_DATA, ACL_APPEND_DATA, ACL_DELETE_CHILD, ACL_DELETE, ACL_WRITE_ATTRIBUTES,
        ACL_WRITE_EXTATTRIBUTES, ACL_WRITE_SECURITY, ACL_CHANGE_OWNER}) {
    if (acl_get_perm_np(permissions, permission) == 1) return true;
  }
  return false;
}

// Takes ownership of `list` and frees it, so callers pass the system call's result straight in.
// The field `owning_group_writes` is not set here.
std::optional<AccessAcl> read_extended_acl(acl_t list) {
  if (list == nullptr) return std::nullopt;
  AccessAcl acl;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(list, which, &entry) == 0;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    acl_permset_t permissions = nullptr;
    // Deny entries are passed over, so an account listed here as writing may still be held back by
    // one.
    if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_EXTENDED_ALLOW) continue;
    if (acl_get_permset(entry, &permissions) != 0) continue;
    auto* member = static_cast<guid_t*>(acl_get_qualifier(entry));
    if (member == nullptr) continue;
    id_t id = 0;
    int type = 0;
    const bool known = mbr_uuid_to_id(member->g_guid, &id, &type) == 0;
    // The qualifier is a copy allocated for this call, so it is freed before the loop can move on.
    acl_free(member);
    if (!known) continue;
    acl.named.push_back(
        AclEntry{type == ID_TYPE_GID ? AclEntry::Kind::kGroup : AclEntry::Kind::kUser,
                 static_cast<std::uint32_t>(id), grants_write(permissions)});
  }
  acl_free(list);
  // A list without a usable allow entry reads as no list. The Linux parser does return a result
  // without named entries, since its owning group's permission still matters.
  if (acl.named.empty()) return std::nullopt;
  return acl;
}

#endif

}  // namespace

std::optional<AccessAcl> access_acl(int fd) {
#ifdef __APPLE__
  return read_extended_acl(acl_get_fd_np(fd, ACL_TYPE_EXTENDED));
#else
  return read_posix_acl([fd](char* buffer, std::size_t size) {
    return ::fgetxattr(fd, kAccessAclAttribute, buffer, size);
  });
#endif
}

// With `follow` false a symbolic link is asked about itself, not about the file it leads to.
std::optional<AccessAcl> access_acl_at(const std::string& path, bool follow) {
#ifdef __APPLE__
  return read_extended_acl(follow ? acl_get_file(path.c_str(), ACL_TYPE_EXTENDED)
                                  : acl_get_link_np(path.c_str(), ACL_TYPE_EXTENDED));
#else
  return read_posix_acl([&](char* buffer, std::size_t size) {
    return follow ? ::getxattr(path.c_str(), kAccessAclAttribute, buffer, size)
                  : ::lgetxattr(path.c_str(), kAccessAclAttribute, buffer, size);
  });
#endif
}

// Replaces the extended list with an empty one on macOS; on Linux it leaves the path alone and
// reports success.
std::expected<void, int> clear_named_acl(const std::string& path) {
#ifdef __APPLE__
  acl_t empty = acl_init(0);
  if (empty == nullptr) return std::unexpected(errno);
  const int result = acl_set_file(path.c_str(), ACL_TYPE_EXTENDED, empty);
  // Saved before `acl_free`, which may change errno.
  const int error = errno;
  acl_free(empty);
  // A path that does not exist has no list to clear, so that counts as success.
  if (result != 0 && error != ENOENT) return std::unexpected(error);
#else
  (void)path;
#endif
  return {};
}

namespace {

#ifndef __APPLE__
// Whether the id lies in a range of /proc/self/uid_map or gid_map ("inside outside count" lines).
bool mapped_in(const char* map, std::uint32_t id) {
  const UniqueFd fd(::open(map, O_RDONLY | O_CLOEXEC));
  if (!fd) return true;  // no user namespaces here: every id is the system's own
  std::string text;
  char buffer[4096];
  // The map is gathered whole before it is parsed, as one read may end in the middle of a line.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    unsigned long long inside = 0;
    unsigned long long outside = 0;
    unsigned long long count = 0;
    const std::string line = text.substr(at, end - at);
    // The line "0 100000 65536" covers ids 0 to 65535. Testing `id >= inside` first keeps the
    // subtraction from wrapping, and subtracting avoids a sum that could overflow.
    if (std::sscanf(line.c_str(), "%llu %llu %llu", &inside, &outside, &count) == 3 &&
        id >= inside && id - inside < count) {
      return true;
    }
    at = end + 1;
  }
  return false;
}
#endif

}  // namespace

bool outside_user_namespace(uid_t uid) {
#ifdef __APPLE__
  (void)uid;
  // macOS has no user namespaces, so no id lies outside one.
  return false;
#else
  return !mapped_in("/proc/self/uid_map", uid);
#endif
}

bool group_outside_user_namespace(gid_t gid) {
#ifdef __APPLE__
  (void)gid;
  return false;
#else
  // Groups have a map of their own, so a gid can be unmapped while the uid of the same number is
  // mapped.
  return !mapped_in("/proc/self/gid_map", gid);
#endif
}

}  // namespace dravon::os
