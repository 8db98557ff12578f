#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Small files for tests: written with their parents and a mode, read back whole.
namespace dravon::testing {

// Makes the folder and its missing parents with `mode`, whatever the umask: a folder a test makes
// stands for one the account made for itself, which under umask 002 its group could also write.
inline void make_folders(const std::filesystem::path& path,
                         std::filesystem::perms mode = std::filesystem::perms(0755)) {
  if (path.empty() || std::filesystem::is_directory(path)) return;
  make_folders(path.parent_path(), mode);
  std::filesystem::create_directory(path);
  std::filesystem::permissions(path, mode);
}

inline void write_file(const std::filesystem::path& path, const std::string& text,
                       std::filesystem::perms mode = std::filesystem::perms(0644)) {
  make_folders(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(path, mode);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The permission bits of a path, links followed; 0xffff (no mode) when it cannot be read.
inline mode_t permission_bits(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0xffff;
  return info.st_mode & 07777;
}

// Makes `shared` afresh as a folder every account may write into, as a shared workspaces root is
// (1777), and `elsewhere` afresh (0755): where a link planted in the shared one may lead.
inline void fresh_shared_root(const std::filesystem::path& shared,
                              const std::filesystem::path& elsewhere) {
  namespace fs = std::filesystem;
  fs::remove_all(shared);
  fs::remove_all(elsewhere);
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms(0755));
}

// The group a test gives what `owner` owns: the running account's primary group when it is that
// account (its number need not be the uid: a group made before the account takes the uid's
// number), else the group of the owner's number (65534's is nogroup).
inline gid_t group_of(uid_t owner) { return owner == ::geteuid() ? ::getegid() : owner; }

// The owner, group and mode a test gives a folder.
struct FolderOwnership {
  const char* name;
  uid_t owner;
  gid_t group;
  mode_t mode;
};

// Workspaces roots another account could rename in, which the runner never uses: its own that
// every account may write into (no sticky bit) and, as root (only root can give a folder away),
// its own writable by another account's group, another account's (uid 65534) and root's writable
// by that account's group. (A group of the runner's account alone is that account.)
inline std::vector<FolderOwnership> roots_others_could_rename_in() {
  constexpr uid_t kOther = 65534;
  std::vector<FolderOwnership> roots = {
      {"the runner's own, every account may write", ::geteuid(), ::getegid(), 0777},
  };
  if (::geteuid() == 0) {
    roots.push_back(
        {"the runner's own, another account's group may write", ::geteuid(), kOther, 0770});
    roots.push_back({"another account's, private to it", kOther, kOther, 0700});
    roots.push_back({"another account's, every account may write", kOther, kOther, 0777});
    roots.push_back({"root's, writable by another account's group", 0, kOther, 0770});
  } else {
    std::printf("[ skipped  ] roots of other accounts: only root can give a folder away\n");
  }
  return roots;
}

// Gives the folder its owner, group and mode; false when the system refuses.
inline bool give_ownership(const std::filesystem::path& folder, const FolderOwnership& ownership) {
  return ::chown(folder.c_str(), ownership.owner, ownership.group) == 0 &&
         ::chmod(folder.c_str(), ownership.mode) == 0;
}

// A mode as the runner writes it in messages: "0770".
inline std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// Runs setfacl with the arguments ({"-m", "u:65534:rwx", folder}): empty when it worked, else why
// not (no setfacl, or a file system without ACLs), for the test to skip with.
inline std::string set_acl(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  std::string program = "setfacl";
  argv.push_back(program.data());
  std::vector<std::string> words = arguments;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawnp(&child, "setfacl", nullptr, nullptr, argv.data(), ::environ) != 0) {
    return "setfacl cannot be run here (scripts/setup.sh installs the acl package)";
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "setfacl failed: this file system may keep no ACLs";
}

// The process umask for the life of a test: a mode under test must not come from the umask the
// test run happened to inherit.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

}  // namespace dravon::testing
