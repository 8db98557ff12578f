/*
 * Runs small configuration texts through two readers and compares what they make of them.
 * nsswitch_doubt answers with the line that keeps the account databases from being listed whole,
 * or with nothing when no line does; group_conf_grants answers with the groups a text may hand out
 * and to whom, or with nothing when the text can't be read with certainty. An empty answer thus
 * means the good outcome for the first reader and the bad one for the second. The tables share no
 * state, so rows may be added or moved freely.
 */
#include "base/group_membership.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravon {
namespace {

// nsswitch.conf is read as the C library reads it (each case below was checked against which
// sources glibc 2.36 loads): only files and systemd are listed whole, and a line the reading is
// not sure of counts against it.
TEST(NsswitchListsWhole, OnlyLocalSourcesReadAsTheCLibraryReadsThemAreListedWhole) {
  struct Case {
    const char* name;
    std::string_view text;
    // True when nsswitch_doubt should find no line to name, so the check below negates
    // has_value().
    bool whole;
  };
  using namespace std::string_view_literals;
  // What a row expects depends on which databases its lines feed. A login's groups from files pass
  // when group reads files too, but not when group reads systemd alone, since the group walk would
  // then miss them. An action glued to a source still ends at its bracket: files[NOTFOUND=return]
  // systemd gives two local sources, while [NOTFOUND=continue]sss still gives sss. The NUL row
  // needs the sv suffix: taken from a plain literal its text would stop at group: files, which is
  // listed whole.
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
    // The row's name goes into a failure's message, and EXPECT lets the remaining rows run after
    // one fails.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!group_membership::nsswitch_doubt(c.text).has_value(), c.whole);
  }
}

// What keeps the databases from being listed whole is named: the line, and whether it sends them
// elsewhere or is not read with certainty.
TEST(NsswitchListsWhole, TheLineAtFaultIsNamed) {
  using group_membership::DoubtedLine;
  using private_dir::Doubt;
  struct Case {
    const char* name;
    std::string_view text;
    // The line expected back, without its line feed, and the kind of doubt.
    DoubtedLine doubted;
  };
  using namespace std::string_view_literals;
  // The line named is the one that causes the doubt, not the first or last of the text:
  // initgroups: files is blamed although the group: systemd after it is what leaves those files
  // unread. A bad action on hosts is reported as unclear even though the sources of hosts don't
  // count. In the NUL row both literals carry sv, so the line is expected back whole, with the
  // bytes after the NUL.
  const Case cases[] = {
      {"a directory service",
       "passwd: files\ngroup: files sss\nhosts: dns\n",
       {"group: files sss", Doubt::kElsewhere}},
      {"the files the group walk never reads",
       "initgroups: files\ngroup: systemd\n",
       {"initgroups: files", Doubt::kElsewhere}},
      {"an action the library cannot read",
       "hosts: files [bogus] dns\n",
       {"hosts: files [bogus] dns", Doubt::kUnclear}},
      {"a NUL byte",
       "passwd: files\ngroup: files\0 sss\n"sv,
       {"group: files\0 sss"sv, Doubt::kUnclear}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty answer is unequal to any expected line, so a missing doubt fails here without a
    // check of its own.
    EXPECT_EQ(group_membership::nsswitch_doubt(c.text), c.doubted);
  }
}

// group.conf is read as pam_group reads it (fields split at semicolons, a rule five of them, the
// groups looked up by name), whatever the service, terminal and times: a grant to one plain name
// is that account's, any other users field may match anyone, and what the module would read some
// other way than this reading can tell is not read with certainty.
TEST(GroupConfGrants, EveryLineThatCanGrantGivesItsGroups) {
  using group_membership::Grant;
  // Wraps a plain account name, so that a grant to one account differs in type of answer from a
  // grant that may match anyone.
  const auto to = [](std::string account) { return std::optional<std::string>(account); };
  // The empty account stands for a users field that isn't one plain name, such as ad*, !sword or
  // %admin.
  const std::optional<std::string> anyone;
  // An empty list says the text was read with certainty and grants nothing; it must not be mixed
  // up with std::nullopt, which says the reading is in doubt.
  const std::vector<Grant> none;
  struct Case {
    const char* name;
    // Owned strings, because the overlong row is put together at run time and the NUL row must
    // keep the bytes after its zero.
    std::string text;
    std::optional<std::vector<Grant>> grants;
  };
  using namespace std::string_literals;
  // The same bytes count differently by field: a.b:c among the users is one account name, whereas
  // a.b/c among the groups gives the three groups a, b and c. A hash cuts off the fields behind
  // it, so Al0000-2400#;audio leaves four fields and no rule. An empty field is passed over at the
  // start of a line, yet an empty users field makes the rule grant nothing.
  const Case cases[] = {
      {"the comments a distribution ships", "#\n# xsh; tty* ;sword;!Wk0900-1800;sound, play\n",
       none},
      {"no lines", "", none},
      {"one account", "login;*;otheracct;Al0000-2400;root\n", {{{"root", to("otheracct")}}}},
      {"spaces, tabs and a comment",
       " xsh ; tty*\t; us ;Al0000-2400; floppy , play # and more\n",
       {{{"floppy", to("us")}, {"play", to("us")}}}},
      {"every account", "*;*;*;Al0000-2400;audio\n", {{{"audio", anyone}}}},
      {"a pattern", "*;*;ad*;Al0000-2400;audio\n", {{{"audio", anyone}}}},
      {"a logic list", "*;*;sword|pike;Al0000-2400;audio\n", {{{"audio", anyone}}}},
      {"all but one", "*;*;!sword;Al0000-2400;audio\n", {{{"audio", anyone}}}},
      {"a UNIX group's members", "xsh;tty*;%admin;Al0000-2400;plugdev\n", {{{"plugdev", anyone}}}},
      {"a netgroup", "xsh;tty*;@staff;Al0000-2400;plugdev\n", {{{"plugdev", anyone}}}},
      {"a name with dots and a colon", "*;*;a.b:c;Al0000-2400;audio\n", {{{"audio", to("a.b:c")}}}},
      {"a number is a name", "*;*;us;Al0000-2400;0\n", {{{"0", to("us")}}}},
      {"other bytes part the names",
       "*;*;us;Al0000-2400;a.b/c\r\n",
       {{{"a", to("us")}, {"b", to("us")}, {"c", to("us")}}}},
      {"times that never come still count",
       "*;*;us;MoMo0000-2400;audio\n",
       {{{"audio", to("us")}}}},
      {"a line continued", "*;*;us;\\\nAl0000-2400;audio\n", {{{"audio", to("us")}}}},
      {"a continuation in a comment ends with it",
       "*;*;us;Al0000-2400;audio #\\\nplay\n",
       {{{"audio", to("us")}}}},
      {"a commented-out grant", "#*;*;us;Al0000-2400;audio\n", none},
      {"a hash hides the fields after it", "*;*;us;Al0000-2400#;audio\n", none},
      {"four fields", "*;*;us;audio\n", none},
      {"no users", "*;*;;Al0000-2400;audio\n", none},
      {"an empty first field is passed over alone",
       ";*;*;us;Al0000-2400;audio\n",
       {{{"audio", to("us")}}}},
      {"a sixth field starts a rule on the same line",
       "a;b;c;d;e;*;*;us;Al0000-2400;audio\n",
       {{{"audio", to("us")}}}},
      {"the last line without a line feed", "*;*;us;Al0000-2400;audio", {{{"audio", to("us")}}}},
      {"a logic operator among the groups", "*;*;us;Al0000-2400;audio|root\n", std::nullopt},
      {"a byte past ASCII among the groups", "*;*;us;Al0000-2400;gr\xc3\xbcn\n", std::nullopt},
      {"a NUL byte", "*;*;us;Al0000-2400;\0root\n"s, std::nullopt},
      {"a field too long for the module", "*;*;us;Al0000-2400;" + std::string(1000, 'a') + "\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Vectors compare in order, so floppy , play must give floppy first and play second.
    EXPECT_EQ(group_membership::group_conf_grants(c.text), c.grants);
  }
}

}  // namespace
}  // namespace dravon
