#include "base/group_membership.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace dravon {
namespace {

// nsswitch.conf is read as the C library reads it (each case below was checked against which
// sources glibc 2.36 loads): only files and systemd are listed whole, and a line the reading is
// not sure of counts against it.
TEST(NsswitchListsWhole, OnlyLocalSourcesReadAsTheCLibraryReadsThemAreListedWhole) {
  struct Case {
    const char* name;
    std::string_view text;
    bool whole;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"Debian's default", "passwd:         files systemd\ngroup:          files systemd\n", true},
      {"no lines", "", true},
      {"whole-line comments", "# group: ldap\n  #passwd: sss\npasswd: files\ngroup: files\n", true},
      {"an action between sources", "group: files [NOTFOUND=return] systemd\n", true},
      {"sss for groups", "passwd: files\ngroup: files sss\n", false},
      {"ldap for accounts", "passwd: files ldap\ngroup: files\n", false},
      {"winbind after an action", "group: files [ SUCCESS=merge ] winbind\n", false},
      {"other databases do not count", "hosts: files dns\nnetgroup: nis\n", true},
      {"a login's groups from sss", "passwd: files\ngroup: files\ninitgroups: files sss\n", false},
      {"a login's groups from systemd", "group: files\ninitgroups: files systemd\n", true},
      {"a login's groups from files the group walk never reads",
       "group: systemd\ninitgroups: files\n", false},
      {"group passwords from ldap", "gshadow: files ldap\n", false},
      {"no colon", "passwd: files\ngroup  files sss\n", false},
      {"colons and spaces", "group :: files sss\n", false},
      {"vertical tab and form feed", "group:\vfiles\fsss\n", false},
      {"carriage return", "group: files\r\n", true},
      {"an action glued to the next source", "passwd: files [NOTFOUND=continue]sss\n", false},
      {"an action glued to the source before", "group: files[NOTFOUND=return] systemd\n", true},
      {"a hash after the sources is one more source", "passwd: files # sss\n", false},
      {"a hash glued to a source", "group: files#local\n", false},
      {"an upper-case database name", "GROUP: files sss\n", false},
      {"a later line for the same database", "group: files\ngroup: files nis\n", false},
      {"the last line without a line feed", "group: files nis", false},
      {"compat reads NIS through the files", "passwd: compat\n", false},
      {"an action the library cannot read", "hosts: files [bogus] dns\ngroup: files\n", false},
      {"an action not closed", "group: files [NOTFOUND=continue systemd\n", false},
      {"an action before any source", "group: [NOTFOUND=return] files\n", false},
      {"an unknown database's actions do not count", "sudoers: files [x]\n", true},
      {"a NUL byte", "group: files\0 sss\n"sv, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(group_membership::nsswitch_lists_whole(c.text), c.whole);
  }
}

}  // namespace
}  // namespace dravon
