#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/private_dir.hpp"

// Who holds a group by every source a login takes its groups from: the group and account
// databases as the C library lists them, the membership, user and group records of the system's
// user database folders (/etc/userdb and the others), /etc/gshadow where it can be read, the
// groups pam_group gives at login (/etc/security/group.conf), and whether /etc/nsswitch.conf lets
// all of them be listed whole; and who else may take it: anyone who knows a group password set in
// /etc/group, /etc/gshadow or a group record, and the accounts whose subordinate gid range in
// /etc/subgid holds it.
namespace dravon::group_membership {

// A gid's facts (nothing when no source has the gid) and the name of the account asked about
// (empty when it has none).
struct Holding {
  std::optional<private_dir::GroupFacts> facts;
  std::string owner_name;
};

// What the sources say of `gid` and of the account `owner` (whose own ranges are left out).
[[nodiscard]] Holding holding(gid_t gid, uid_t owner);

// A group a pam_group configuration may give at login, and the one account it gives it to: none
// where more than one may match (a pattern, a logic list, a UNIX group or a netgroup).
struct Grant {
  std::string group;
  std::optional<std::string> account;
  bool operator==(const Grant&) const = default;
};

// The grants of a group.conf, read as pam_group reads it, whichever service, terminal and time its
// lines name; nothing where a part that could grant is not read with certainty.
[[nodiscard]] std::optional<std::vector<Grant>> group_conf_grants(std::string_view text);

// A line of a source that is not taken at its word (without its line feed), and why.
struct DoubtedLine {
  std::string_view line;
  private_dir::Doubt doubt = private_dir::Doubt::kUnclear;
  bool operator==(const DoubtedLine&) const = default;
};

// Whether an nsswitch.conf, read as the C library reads it, draws the accounts, the groups, a
// login's groups (initgroups) and the group passwords only from local sources (files, systemd)
// that a walk lists whole, with the files an initgroups line reads listed by the group walk too:
// nothing where it does, else the line that makes it not (kElsewhere where the line names another
// source). Whatever is not read with certainty counts against it.
[[nodiscard]] std::optional<DoubtedLine> nsswitch_doubt(std::string_view text);

}  // namespace dravon::group_membership
