#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/group_membership.hpp"

// pam_group's configuration read as the module reads it, for the groups a login may be given.
namespace dravon::group_membership {

namespace {

// pam_group reads a field within a buffer of this many bytes, and drops one that does not fit.
constexpr std::size_t kFieldBytes = 1000;

// One field of a group.conf as pam_group reads it, and whether a semicolon (rather than a line
// feed) ended it.
struct ConfField {
  std::string text;
  bool semicolon = false;
};

// The fields in order: "#" hides the rest of its line, a backslash before a line feed joins the
// lines, and runs of spaces and tabs are one space, none at either end. A last line with no line
// feed is read as if it had one, which is more careful than the module: it passes over such a
// line. A grant counted that the module does not give costs at most a refusal the administrator
// sees and can mend, while one missed would let another account write unseen wherever a build of
// the module does read that line. Nothing when the module would read the file otherwise: a NUL
// byte ends its reading of what it holds, and it drops a field too long for its buffer.
std::optional<std::vector<ConfField>> conf_fields(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<ConfField> fields;
  ConfField field;
  std::size_t start = 0;  // where the field's bytes begin
  bool comment = false;
  bool after_space = true;
  const auto end_field = [&](std::size_t at, bool semicolon) {
    while (!field.text.empty() && field.text.back() == ' ') field.text.pop_back();
    if (!comment && at - start >= kFieldBytes) return false;
    field.semicolon = semicolon;
    fields.push_back(std::move(field));
    field = ConfField{};
    start = at + 1;
    comment = false;
    after_space = true;
    return true;
  };
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (comment && c != '\n') continue;
    switch (c) {
      case '\n':
      case ';':
        if (!end_field(at, c == ';')) return std::nullopt;
        break;
      case ' ':
      case '\t':
        if (!after_space) field.text += ' ';
        after_space = true;
        break;
      case '!':
        field.text += c;
        after_space = true;  // spaces after it are dropped
        break;
      case '#':
        if (at - start >= kFieldBytes) return std::nullopt;
        comment = true;
        break;
      case '\\':
        if (at + 1 < text.size() && text[at + 1] == '\n') {
          ++at;
          break;
        }
        [[fallthrough]];
      default:
        field.text += c;
        after_space = false;
    }
  }
  if (start < text.size() && !end_field(text.size(), false)) return std::nullopt;
  return fields;
}

// The one account a users field matches: a plain name, which pam_group compares whole. A
// wildcard, a logic list, a UNIX group ("%") or a netgroup ("@") may match any account.
std::optional<std::string> only_account(const std::string& users) {
  const bool plain = std::all_of(users.begin(), users.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '/' || c == ':';
  });
  if (!plain) return std::nullopt;
  return users;
}

// The names a groups field gives, split as pam_group splits it: a name is letters, digits, "_",
// "*" and "-", and any other byte parts two. Each is looked up by name alone, never as a number.
// The module reads "&", "|" and "!" there as names of their own that take the next byte with
// them, and bytes past ASCII as the login's locale has them: not read with certainty.
std::optional<std::vector<std::string>> granted_names(std::string_view groups) {
  std::vector<std::string> names;
  std::string name;
  for (const char c : groups) {
    if (c == '&' || c == '|' || c == '!' || static_cast<unsigned char>(c) >= 0x80) {
      return std::nullopt;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '*' || c == '-') {
      name += c;
    } else if (!name.empty()) {
      names.push_back(std::move(name));
      name.clear();
    }
  }
  if (!name.empty()) names.push_back(std::move(name));
  return names;
}

}  // namespace

std::optional<std::vector<Grant>> group_conf_grants(std::string_view text) {
  const auto fields = conf_fields(text);
  if (!fields) return std::nullopt;
  std::vector<Grant> grants;
  std::size_t at = 0;
  // A rule is five fields, the first four ended by semicolons and the last by a line feed. Where
  // one is ended otherwise the module passes over the fields read so far and starts the next rule
  // at the field after them, on the same line when a semicolon ended the last. An empty first
  // field is passed over alone.
  const auto next = [&](bool semicolon) {
    return at < fields->size() && (*fields)[at++].semicolon == semicolon;
  };
  while (at < fields->size()) {
    const ConfField& services = (*fields)[at];
    if (services.text.empty()) {
      ++at;
      continue;
    }
    if (!next(true) || !next(true)) continue;
    const std::size_t users = at;
    if (!next(true) || !next(true) || !next(false)) continue;
    const std::string& who = (*fields)[users].text;
    if (who.empty()) continue;  // matches nobody
    const auto names = granted_names((*fields)[at - 1].text);
    if (!names) return std::nullopt;
    for (const std::string& name : *names) grants.push_back(Grant{name, only_account(who)});
  }
  return grants;
}

}  // namespace dravon::group_membership
