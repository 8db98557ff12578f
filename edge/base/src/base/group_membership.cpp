#include "base/group_membership.hpp"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/fd_io.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/subordinate_ranges.hpp"
#include "base/utf8.hpp"

namespace dravon::group_membership {

namespace {

constexpr const char* kNsswitch = "/etc/nsswitch.conf";
constexpr const char* kGshadow = "/etc/gshadow";
// The gid ranges newgidmap lets each account take in a user namespace of its own. Whether
// newgidmap is installed is not asked: it may be at any time.
constexpr const char* kSubgid = "/etc/subgid";
// pam_group's configuration, and where that is missing the one a distribution ships in /usr
// (pam_group reads it where it is built to). Whether a PAM service loads the module at all is
// not asked: the lines alone are judged, as a service may be given it at any time.
constexpr std::array<const char*, 2> kGroupConfs = {"/etc/security/group.conf",
                                                    "/usr/etc/security/group.conf"};
// The folders the system's user database reads its records from.
constexpr std::array<const char*, 5> kUserdbFolders = {
    "/etc/userdb", "/run/userdb", "/run/host/userdb", "/usr/local/lib/userdb", "/usr/lib/userdb"};
// Where the services of that database listen, each answering for accounts and memberships of its
// own.
constexpr const char* kUserdbServices = "/run/systemd/userdb";
// Services that give no account a group beyond what is read here: the service manager's and the
// machine manager's accounts (which have none but their own), and those that only pass on the
// folders, the C library's databases or the other services.
constexpr std::array<std::string_view, 5> kKnownServices = {
    "io.systemd.DynamicUser", "io.systemd.Machine", "io.systemd.Multiplexer", "io.systemd.DropIn",
    "io.systemd.NameServiceSwitch"};

constexpr std::uint64_t kMaxRecordBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{64} << 20;

// The C library's isspace in the C locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view each) { return same_letters(word, each); });
}

// The sources of one database's list as the C library splits it: a source ends at any space or
// at "[", and the "[STATUS=ACTION ...]" after it may touch the next source. Nothing when the list
// does not parse (the C library then refuses the whole file) or parsing stops before its end.
std::optional<std::vector<std::string_view>> sources_of(std::string_view list) {
  std::vector<std::string_view> sources;
  std::size_t at = 0;
  const auto skip_space = [&] {
    while (at < list.size() && is_space(list[at])) ++at;
  };
  const auto word = [&] {
    const std::size_t start = at;
    while (at < list.size() && !is_space(list[at]) && list[at] != '=' && list[at] != ']') ++at;
    return list.substr(start, at - start);
  };
  for (;;) {
    skip_space();
    if (at == list.size()) return sources;
    const std::size_t start = at;
    while (at < list.size() && !is_space(list[at]) && list[at] != '[') ++at;
    if (at == start) return std::nullopt;  // an action with no source before it
    sources.push_back(list.substr(start, at - start));
    skip_space();
    if (at == list.size() || list[at] != '[') continue;
    ++at;
    for (;;) {
      skip_space();
      if (at < list.size() && list[at] == '!') ++at;
      if (!one_of(word(), {"SUCCESS", "UNAVAIL", "NOTFOUND", "TRYAGAIN"})) return std::nullopt;
      skip_space();
      if (at == list.size() || list[at] != '=') return std::nullopt;
      ++at;
      skip_space();
      if (!one_of(word(), {"RETURN", "CONTINUE", "MERGE"})) return std::nullopt;
      skip_space();
      if (at < list.size() && list[at] == ']') break;
    }
    ++at;
  }
}

}  // namespace

std::optional<DoubtedLine> nsswitch_doubt(std::string_view text) {
  using private_dir::Doubt;
  // The C library reads each line as a C string: what a NUL byte cuts off is not certain.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return DoubtedLine{subordinate_ranges::line_at(text, nul).second, Doubt::kUnclear};
  }
  bool group_lines_read_files = true;  // with no group line, the group database is files alone
  std::optional<std::string_view> initgroups_reading_files;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // "database: sources", where spaces and colons of any number end the name. There is no
    // comment after a list: "#" there is one more source. A line with nothing after its name is
    // skipped; the C library also skips a last line with no line feed, which is read here all the
    // same, as every line for a database is (the last of them is the one used).
    std::size_t at = 0;
    while (at < line.size() && is_space(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !is_space(line[at]) && line[at] != ':') ++at;
    if (at == line.size() || at == start) continue;
    const std::string_view database = line.substr(start, at - start);
    while (at < line.size() && (is_space(line[at]) || line[at] == ':')) ++at;
    if (!one_of(database,
                {"aliases", "ethers", "group", "gshadow", "hosts", "initgroups", "netgroup",
                 "networks", "passwd", "protocols", "publickey", "rpc", "services", "shadow"})) {
      continue;
    }
    const auto sources = sources_of(line.substr(at));
    if (!sources) return DoubtedLine{line, Doubt::kUnclear};
    if (!one_of(database, {"passwd", "group", "initgroups", "gshadow"})) continue;
    bool files = false;
    for (const std::string_view source : *sources) {
      if (source != "files" && source != "systemd") return DoubtedLine{line, Doubt::kElsewhere};
      files = files || source == "files";
    }
    if (same_letters(database, "group") && !files) group_lines_read_files = false;
    if (same_letters(database, "initgroups") && files) initgroups_reading_files = line;
  }
  // The group walk lists /etc/group only when the group database reads it.
  if (group_lines_read_files || !initgroups_reading_files) return std::nullopt;
  return DoubtedLine{*initgroups_reading_files, Doubt::kElsewhere};
}

namespace {

// What tells that a source changed: a file or folder replaced, written, renamed into or out of,
// or given another mode changes at least one of these (the change time even where a file is
// replaced within one tick of the modification time by one of the same size).
struct Stamp {
  int error = 0;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  mode_t mode = 0;
  std::int64_t modified = 0;  // nanoseconds
  std::int64_t changed = 0;
  bool operator==(const Stamp&) const = default;
};

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

Stamp stamp_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Stamp{errno};
  return Stamp{0,
               info.st_dev,
               info.st_ino,
               info.st_size,
               info.st_mode,
               nanoseconds(info.st_mtim),
               nanoseconds(info.st_ctim)};
}

// Every source read, each with its stamp as it stood just before it was read.
using Stamps = std::vector<std::pair<std::string, Stamp>>;

Stamp note(Stamps& stamps, std::string path) {
  const Stamp stamp = stamp_of(path);
  stamps.emplace_back(std::move(path), stamp);
  return stamp;
}

// What the files and records beside the C library's databases say: the accounts each group name
// holds, the accounts records give a gid as their own group, the gids records give names, the
// group names accounts no list names may take, and whether each was read and understood.
struct Records {
  bool certain = true;
  std::optional<private_dir::DoubtedSource> doubted;  // the first source not read or not trusted
  std::unordered_map<std::string, std::vector<std::string>> by_name;
  std::vector<std::pair<gid_t, std::string>> by_gid;
  std::vector<std::pair<std::string, gid_t>> named_gids;
  std::unordered_set<std::string> open_names;
};

// A source that could not be read: nothing more is certain, and the first such is named.
void unreadable(bool& certain, std::optional<private_dir::DoubtedSource>& doubted, std::string path,
                int error, bool folder = false) {
  certain = false;
  if (!doubted) doubted = private_dir::DoubtedSource{std::move(path), folder, error};
}

// As much of a line at fault as a message shows of it.
constexpr std::size_t kShownLineBytes = 200;

// A source read but not taken at its word: nothing more is certain, and the first source at fault
// is named, with the line of `text` at fault where one is (`line` views into `text`), and the
// account that line names.
void doubtful(Records& records, std::string path, private_dir::Doubt doubt,
              std::string_view text = {}, std::optional<std::string_view> line = std::nullopt,
              std::string account = {}) {
  records.certain = false;
  if (records.doubted) return;
  private_dir::DoubtedSource source{std::move(path), false, 0, doubt};
  if (line) {
    source.line_number =
        subordinate_ranges::line_at(text, static_cast<std::size_t>(line->data() - text.data()))
            .first;
    source.line = utf8::truncate_bytes(*line, kShownLineBytes);
    if (source.line.size() < line->size()) source.line += "…";
    source.account = std::move(account);
  }
  records.doubted = std::move(source);
}

// A group password that lets whoever knows it take the group (newgrp, sg): set, and not locked
// ("!" or "*" before it). An empty one lets nobody but root in.
bool open_password(std::string_view password) {
  return !password.empty() && password[0] != '!' && password[0] != '*';
}

bool add_names(const json::Json* list, std::vector<std::string>& into) {
  if (list == nullptr) return true;
  if (!list->is_array()) return false;
  for (const json::Json& item : *list) {
    if (!item.is_string()) return false;
    into.push_back(item.get_ref<const std::string&>());
  }
  return true;
}

bool add_id(const json::Json* value, std::vector<std::uint32_t>& into) {
  if (value == nullptr) return true;
  const std::optional<std::uint64_t> id = json::as_u64(*value);
  if (!id || *id > 0xffffffffu) return false;
  into.push_back(static_cast<std::uint32_t>(*id));
  return true;
}

// A record's fields may stand in the record itself, in each of its per-machine sections and in
// its bindings: every one of them counts, whichever machine it matches.
std::vector<const json::Json*> sections_of(const json::Json& record) {
  std::vector<const json::Json*> sections{&record};
  if (const json::Json* machines = json::array_at(record, "perMachine")) {
    for (const json::Json& section : *machines) {
      if (section.is_object()) sections.push_back(&section);
    }
  }
  if (const json::Json* bindings = json::object_at(record, "binding")) {
    for (const auto& [machine, section] : bindings->items()) {
      if (section.is_object()) sections.push_back(&section);
    }
  }
  return sections;
}

// A user record: the groups it names the account a member of, and its own group (the gid, or
// its uid where it gives none).
bool read_user_record(const json::Json& record, Records& records) {
  const std::string* name = json::string_at(record, "userName");
  if (name == nullptr) return false;
  std::vector<std::string> groups;
  std::vector<std::uint32_t> gids;
  std::vector<std::uint32_t> uids;
  for (const json::Json* section : sections_of(record)) {
    if (!add_names(json::member_at(*section, "memberOf"), groups) ||
        !add_id(json::member_at(*section, "gid"), gids) ||
        !add_id(json::member_at(*section, "uid"), uids)) {
      return false;
    }
  }
  if (gids.empty()) gids = uids;
  for (const std::string& group : groups) records.by_name[group].push_back(*name);
  for (const std::uint32_t gid : gids) records.by_gid.emplace_back(gid, *name);
  return true;
}

// A group record: its members and administrators (who may make themselves members), by its name
// and its gid, and whether a password of its lets others take it.
bool read_group_record(const json::Json& record, Records& records) {
  const std::string* name = json::string_at(record, "groupName");
  if (name == nullptr) return false;
  std::vector<std::string> passwords;
  if (const json::Json* privileged = json::member_at(record, "privileged")) {
    if (!privileged->is_object() ||
        !add_names(json::member_at(*privileged, "hashedPassword"), passwords)) {
      return false;
    }
  }
  if (std::any_of(passwords.begin(), passwords.end(), open_password)) {
    records.open_names.insert(*name);
  }
  std::vector<std::string> accounts;
  std::vector<std::uint32_t> gids;
  for (const json::Json* section : sections_of(record)) {
    if (!add_names(json::member_at(*section, "members"), accounts) ||
        !add_names(json::member_at(*section, "administrators"), accounts) ||
        !add_id(json::member_at(*section, "gid"), gids)) {
      return false;
    }
  }
  std::vector<std::string>& held = records.by_name[*name];
  held.insert(held.end(), accounts.begin(), accounts.end());
  for (const std::uint32_t gid : gids) records.named_gids.emplace_back(*name, gid);
  return true;
}

bool read_record(const std::string& path, bool user, Records& records, Stamps& stamps) {
  const Stamp stamp = note(stamps, path);
  if (stamp.error != 0) {
    unreadable(records.certain, records.doubted, path, stamp.error);
    return false;
  }
  if (!S_ISREG(stamp.mode)) return true;  // the user database reads regular files alone
  const auto text = read_file(path, kMaxRecordBytes, Links::kFollow);
  if (!text) {
    unreadable(records.certain, records.doubted, path, text.error());
    return false;
  }
  const auto record = json::parse(*text);
  if (!record || !record->is_object() ||
      !(user ? read_user_record(*record, records) : read_group_record(*record, records))) {
    doubtful(records, path, private_dir::Doubt::kUnclear);
    return false;
  }
  return true;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The names in a folder, hidden ones left out as the user database leaves them; nothing when it
// is missing, and `certain` cleared (and the folder named in `doubted`) when it cannot be listed.
std::vector<std::string> folder_names(const char* folder, bool& certain,
                                      std::optional<private_dir::DoubtedSource>& doubted,
                                      Stamps& stamps) {
  std::vector<std::string> names;
  (void)note(stamps, folder);
  const Dir dir(::opendir(folder));
  if (!dir) {
    if (errno != ENOENT && errno != ENOTDIR) unreadable(certain, doubted, folder, errno, true);
    return names;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) unreadable(certain, doubted, folder, errno, true);
      return names;
    }
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
}

// "ACCOUNT:GROUP.membership" makes the account a member of the group; "NAME.user" and
// "NAME.group" are records.
void read_userdb_folder(const char* folder, Records& records, Stamps& stamps) {
  for (const std::string& name : folder_names(folder, records.certain, records.doubted, stamps)) {
    const std::string_view view = name;
    if (view.ends_with(".membership")) {
      const std::string_view pair = view.substr(0, view.size() - 11);
      const std::size_t colon = pair.find(':');
      if (colon == std::string_view::npos) continue;
      records.by_name[std::string(pair.substr(colon + 1))].emplace_back(pair.substr(0, colon));
    } else if (view.ends_with(".user") || view.ends_with(".group")) {
      if (!read_record(std::string(folder) + "/" + name, view.ends_with(".user"), records,
                       stamps)) {
        records.certain = false;
      }
    }
  }
}

// "name:password:administrators:members": both lists may take the group (newgrp, sg, gpasswd),
// and so may whoever knows its password. Only root may read the file; an account that cannot does
// without it.
void read_gshadow(Records& records, Stamps& stamps) {
  (void)note(stamps, kGshadow);
  const auto text = read_file(kGshadow, kMaxFileBytes, Links::kFollow);
  if (!text) {
    if (text.error() != ENOENT && text.error() != EACCES && text.error() != EPERM) {
      unreadable(records.certain, records.doubted, kGshadow, text.error());
    }
    return;
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t name_end = line.find(':');
    if (name_end == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, name_end);
    line.remove_prefix(name_end + 1);
    const std::size_t password_end = line.find(':');
    if (password_end == std::string_view::npos) continue;
    if (open_password(line.substr(0, password_end))) records.open_names.emplace(name);
    line.remove_prefix(password_end + 1);
    // Whatever follows the password names accounts, however many fields it makes.
    while (!line.empty()) {
      const std::size_t stop = std::min(line.find_first_of(",:"), line.size());
      if (stop > 0) records.by_name[std::string(name)].emplace_back(line.substr(0, stop));
      line.remove_prefix(std::min(stop + 1, line.size()));
    }
  }
}

// The groups pam_group gives at login: to the one account a line names, or to any. A
// configuration present but not read with certainty could give any group to anyone.
void read_group_conf(Records& records, Stamps& stamps) {
  for (const char* path : kGroupConfs) {
    (void)note(stamps, path);
    const auto text = read_file(path, kMaxFileBytes, Links::kFollow);
    if (!text && text.error() == ENOENT) continue;
    if (!text) {
      if (text.error() != ENOTDIR) unreadable(records.certain, records.doubted, path, text.error());
      return;
    }
    const auto grants = group_conf_grants(*text);
    if (!grants) {
      doubtful(records, path, private_dir::Doubt::kUnclear);
      return;
    }
    for (const Grant& grant : *grants) {
      if (grant.account) {
        records.by_name[grant.group].push_back(*grant.account);
      } else {
        records.open_names.insert(grant.group);
      }
    }
    return;
  }
}

// Whether every service of the user database is one known to give no other groups.
bool only_known_services(Records& records, Stamps& stamps) {
  bool certain = true;
  for (const std::string& name : folder_names(kUserdbServices, certain, records.doubted, stamps)) {
    if (std::find(kKnownServices.begin(), kKnownServices.end(), name) == kKnownServices.end()) {
      doubtful(records, std::string(kUserdbServices) + "/" + name, private_dir::Doubt::kElsewhere);
      return false;
    }
  }
  return certain;
}

bool account_sources_listed_whole(Records& records, Stamps& stamps) {
#ifdef __APPLE__
  (void)records;
  (void)stamps;
  return false;  // directory services are not listed whole
#else
  (void)note(stamps, kNsswitch);
  const auto text = read_file(kNsswitch, kMaxFileBytes, Links::kFollow);
  // Without the file the C library reads the local files alone, and so do the subordinate ranges.
  if (!text) {
    if (text.error() == ENOENT) return true;
    unreadable(records.certain, records.doubted, kNsswitch, text.error());
    return false;
  }
  const std::string_view whole = *text;
  if (const auto doubt = nsswitch_doubt(whole)) {
    doubtful(records, kNsswitch, doubt->doubt, whole, doubt->line);
    return false;
  }
  if (const auto line = subordinate_ranges::ranges_elsewhere(whole)) {
    doubtful(records, kNsswitch, private_dir::Doubt::kElsewhere, whole, *line);
    return false;
  }
  return true;
#endif
}

// The ranges of /etc/subgid; none where it is missing.
std::vector<subordinate_ranges::Range> read_subgid(Records& records, Stamps& stamps) {
  (void)note(stamps, kSubgid);
  const auto text = read_file(kSubgid, kMaxFileBytes, Links::kFollow);
  if (!text) {
    if (text.error() != ENOENT) unreadable(records.certain, records.doubted, kSubgid, text.error());
    return {};
  }
  auto ranges = subordinate_ranges::parse(*text);
  if (ranges) return std::move(*ranges);
  const std::string_view line = ranges.error();
  const bool number = line.find('\0') == std::string_view::npos;
  doubtful(records, kSubgid,
           number ? private_dir::Doubt::kNumberForm : private_dir::Doubt::kUnclear, *text, line,
           number ? std::string(line.substr(0, line.find(':'))) : std::string());
  return {};
}

// No account has this uid: it stands for a name no account has.
constexpr uid_t kNoAccount = static_cast<uid_t>(-1);

// What every source says of every group: the gids some group entry or record has, the accounts
// each gid holds by name and as their own group, and whether all of it was listed whole.
struct Index {
  bool listed_whole = true;
  std::vector<gid_t> seen;
  std::vector<std::pair<gid_t, std::string>> members;
  std::vector<std::pair<gid_t, uid_t>> primaries;
  // The names the walk gives this process's account and root, the owners of what it judges.
  std::vector<std::pair<uid_t, std::string>> names;
  // The gids accounts no list names may take.
  std::vector<gid_t> open;
  // The accounts each group name holds and the names others may take, for a gid the walk did not
  // list.
  std::unordered_map<std::string, std::vector<std::string>> by_name;
  std::unordered_set<std::string> open_names;
  // The subordinate gid ranges, and the uid of each account the walk lists that one names.
  std::vector<subordinate_ranges::Range> ranges;
  std::unordered_map<std::string, uid_t> range_owners;
  std::optional<private_dir::DoubtedSource> doubted;
};

// What the other sources say of a group name, given to the gid of an entry with that name.
void add_group(Index& index, gid_t gid, const std::string& name) {
  if (index.open_names.contains(name)) index.open.push_back(gid);
  const auto held = index.by_name.find(name);
  if (held == index.by_name.end()) return;
  for (const std::string& account : held->second) index.members.emplace_back(gid, account);
}

// /etc/group's own password field, where "x" sends the reader to /etc/gshadow.
bool open_group_password(const char* password) {
  return password != nullptr && std::string_view(password) != "x" && open_password(password);
}

template <class Pairs>
void sort_unique(Pairs& pairs) {
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
}

Index build_index(Stamps& stamps) {
  Index index;
  Records records;
  index.listed_whole = account_sources_listed_whole(records, stamps);
#ifndef __APPLE__
  for (const char* folder : kUserdbFolders) read_userdb_folder(folder, records, stamps);
  read_gshadow(records, stamps);
  read_group_conf(records, stamps);
  index.ranges = read_subgid(records, stamps);
  if (!records.certain || !only_known_services(records, stamps)) index.listed_whole = false;
#endif
  index.by_name = std::move(records.by_name);
  index.open_names = std::move(records.open_names);
  index.doubted = std::move(records.doubted);
  for (const subordinate_ranges::Range& range : index.ranges) {
    index.range_owners.try_emplace(range.owner, kNoAccount);
  }
  (void)note(stamps, "/etc/group");
  // Every entry of a gid, not only the first the lookup by gid gives: two groups may share one (a
  // second entry made with the gid again, or a directory service's group beside a local one).
  ::setgrent();
  for (;;) {
    errno = 0;
    const group* entry = ::getgrent();
    if (entry == nullptr) {
      if (errno != 0 && errno != ENOENT) index.listed_whole = false;  // cut short
      break;
    }
    index.seen.push_back(entry->gr_gid);
    if (open_group_password(entry->gr_passwd)) index.open.push_back(entry->gr_gid);
    for (char** member = entry->gr_mem; member != nullptr && *member != nullptr; ++member) {
      index.members.emplace_back(entry->gr_gid, *member);
    }
    add_group(index, entry->gr_gid, entry->gr_name);
  }
  ::endgrent();
  for (const auto& [name, gid] : records.named_gids) {
    index.seen.push_back(gid);
    add_group(index, gid, name);
  }
  for (auto& [gid, account] : records.by_gid) index.members.emplace_back(gid, std::move(account));
  // Whose own group it is only a walk through every account tells.
  const uid_t own = ::geteuid();
  (void)note(stamps, "/etc/passwd");
  ::setpwent();
  for (;;) {
    errno = 0;
    const passwd* entry = ::getpwent();
    if (entry == nullptr) {
      if (errno != 0 && errno != ENOENT) index.listed_whole = false;
      break;
    }
    index.primaries.emplace_back(entry->pw_gid, entry->pw_uid);
    // The first account of a name is the one its lookup gives.
    if (const auto named = index.range_owners.find(entry->pw_name);
        named != index.range_owners.end() && named->second == kNoAccount) {
      named->second = entry->pw_uid;
    }
    if (entry->pw_uid == own || entry->pw_uid == 0) {
      index.names.emplace_back(entry->pw_uid, entry->pw_name);
    }
  }
  ::endpwent();
  sort_unique(index.seen);
  sort_unique(index.open);
  sort_unique(index.members);
  sort_unique(index.primaries);
  // The first name the walk gives an account is the one its lookup gives.
  std::stable_sort(index.names.begin(), index.names.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return index;
}

template <class Pairs, class Key>
auto equal_first(const Pairs& pairs, Key key) {
  return std::equal_range(pairs.begin(), pairs.end(), key, [](const auto& a, const auto& b) {
    if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Key>) {
      return a < b.first;
    } else {
      return a.first < b;
    }
  });
}

// The walks share the process's one position in each database, and the index is one: one at a
// time.
std::mutex& walking() {
  static auto* mutex = new std::mutex;  // never destroyed: detached threads may still judge
  return *mutex;
}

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

// What the sources said when last read, kept until one of them changes; with it what was looked
// up since of a gid the walk did not list and of an owner it did not name.
struct Kept {
  Index index;
  Stamps stamps;
  // A source changed within a second before it was read: a change in the same tick of a coarse
  // clock would leave its stamp as it was, so the sources are read again once that tick is past.
  bool recent = false;
  std::chrono::steady_clock::time_point read_at;
  std::map<gid_t, std::optional<private_dir::GroupFacts>> unlisted;
  std::map<uid_t, std::string> owners;
};

constexpr std::chrono::seconds kCoarsestTick{1};

Kept read_sources() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  Kept kept;
  kept.read_at = std::chrono::steady_clock::now();
  kept.index = build_index(kept.stamps);
  const std::int64_t since = nanoseconds(now) - std::chrono::nanoseconds(kCoarsestTick).count();
  kept.recent = std::any_of(kept.stamps.begin(), kept.stamps.end(), [&](const auto& noted) {
    const Stamp& stamp = noted.second;
    return stamp.error == 0 && (stamp.changed >= since || stamp.modified >= since);
  });
  return kept;
}

bool still_current(const Kept& kept) {
  if (kept.recent && std::chrono::steady_clock::now() - kept.read_at >= kCoarsestTick) return false;
  return std::all_of(kept.stamps.begin(), kept.stamps.end(),
                     [](const auto& noted) { return stamp_of(noted.first) == noted.second; });
}

// The process's one copy, read again when a source changed. Under walking().
Kept& current() {
  static auto* kept = new std::optional<Kept>;  // never destroyed: detached threads may judge
  if (!*kept || !still_current(**kept)) *kept = read_sources();
  return **kept;
}

// The entry a source that does not list its groups may still give for the gid: its members and
// whether others may take it.
std::optional<private_dir::GroupFacts> looked_up(gid_t gid, const Index& index) {
  std::optional<private_dir::GroupFacts> facts;
  (void)look_up([&](std::vector<char>& buffer) {
    group entry{};
    group* found = nullptr;
    const int result = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
    if (result == 0 && found != nullptr) {
      facts.emplace();
      for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
        facts->members.emplace_back(*member);
      }
      if (const auto more = index.by_name.find(found->gr_name); more != index.by_name.end()) {
        facts->members.insert(facts->members.end(), more->second.begin(), more->second.end());
      }
      facts->open_to_others =
          open_group_password(found->gr_passwd) || index.open_names.contains(found->gr_name);
    }
    return result;
  });
  return facts;
}

// The accounts other than `owner` whose subordinate gid range holds `gid`, as the file names them.
// newgidmap gives a range to the account its line names, by name or by uid, or by another name of
// that uid: such a range of the owner's is its own. A name no account has is nobody's while the
// walk lists every account (one made later changes /etc/passwd, and the sources are read again).
std::vector<std::string> ranges_of_others(const Index& index, gid_t gid, uid_t owner,
                                          std::string_view owner_name) {
  std::vector<std::string> others;
  const std::string owner_number = std::to_string(owner);
  for (const subordinate_ranges::Range& range : index.ranges) {
    if (!subordinate_ranges::holds(range, gid)) continue;
    if (range.owner == owner_number || (!owner_name.empty() && range.owner == owner_name)) continue;
    const auto named = index.range_owners.find(range.owner);
    const uid_t uid = named == index.range_owners.end() ? kNoAccount : named->second;
    if (uid == owner) continue;
    const bool number = std::all_of(range.owner.begin(), range.owner.end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
    if (uid == kNoAccount && !number && index.listed_whole) continue;
    others.push_back(range.owner);
  }
  sort_unique(others);
  return others;
}

}  // namespace

Holding holding(gid_t gid, uid_t owner) {
  const std::lock_guard lock(walking());
  Kept& kept = current();
  const Index& index = kept.index;
  Holding held;
  if (const auto named = equal_first(index.names, owner); named.first != named.second) {
    held.owner_name = named.first->second;
  } else {
    auto [known, added] = kept.owners.try_emplace(owner);
    if (added) known->second = private_dir::account_name(owner).value_or("");
    held.owner_name = known->second;
  }
  const bool seen = std::binary_search(index.seen.begin(), index.seen.end(), gid);
  if (seen) {
    held.facts.emplace();
    const auto listed = equal_first(index.members, gid);
    for (auto it = listed.first; it != listed.second; ++it) {
      held.facts->members.push_back(it->second);
    }
    held.facts->open_to_others = std::binary_search(index.open.begin(), index.open.end(), gid);
  } else {
    auto [known, added] = kept.unlisted.try_emplace(gid);
    if (added) known->second = looked_up(gid, index);
    if (!known->second) return held;
    held.facts = *known->second;
  }
  const auto primary = equal_first(index.primaries, gid);
  for (auto it = primary.first; it != primary.second; ++it) {
    held.facts->primary_of.push_back(it->second);
  }
  held.facts->listed_whole = index.listed_whole && seen;
  held.facts->subordinate_to = ranges_of_others(index, gid, owner, held.owner_name);
  held.facts->doubted = index.doubted;
  return held;
}

}  // namespace dravon::group_membership

namespace dravon::private_dir {

std::optional<std::string> account_name(uid_t uid) {
  std::optional<std::string> name;
  (void)group_membership::look_up([&](std::vector<char>& buffer) {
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
  (void)group_membership::look_up([&](std::vector<char>& buffer) {
    group entry{};
    group* found = nullptr;
    const int result = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
    if (result == 0 && found != nullptr) name = found->gr_name;
    return result;
  });
  return name;
}

}  // namespace dravon::private_dir
