/*
 * Gives a test mounts of its own and records a folder tree as text that can be compared before and
 * after. A test enters the private namespace first and mounts afterwards, since without that step
 * the mounts would appear in the namespace it started in. Each TestMount made here unmounts its
 * target when destroyed. On Apple systems the mounting calls only return a refusal.
 */
#include "testing/private_mounts.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "testing/file_fixtures.hpp"

namespace dravon::testing {

namespace fs = std::filesystem;

namespace {

std::string failure(std::string_view what, int error) {
  return std::string(what) + ": " + std::error_code(error, std::generic_category()).message();
}

}  // namespace

// An empty optional means success; a text is the reason for failure.
std::optional<std::string> enter_private_mount_namespace() {
#ifdef __APPLE__
  return "mount namespaces are Linux's";
#else
  if (::geteuid() != 0) return "only root may mount";
  // Moves only the calling thread, so call this before starting threads that should see the
  // mounts.
  if (::unshare(CLONE_NEWNS) != 0) return failure("no mount namespace of its own", errno);
  // Shared mounts would carry what is mounted below them back to the namespace of the machine.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failure("mounts cannot be made private", errno);
  }
  return std::nullopt;
#endif
}

std::expected<TestMount, std::string> TestMount::bind(const fs::path& source,
                                                      const fs::path& target) {
#ifdef __APPLE__
  return std::unexpected("bind mounts are Linux's");
#else
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return std::unexpected(failure("bind mount of " + source.string(), errno));
  }
  return TestMount(target);
#endif
}

std::expected<TestMount, std::string> TestMount::tmpfs(const fs::path& target) {
#ifdef __APPLE__
  return std::unexpected("tmpfs is Linux's");
#else
  // The size option caps the contents at 4 MiB, after which writes fail for lack of space.
  if (::mount("dravon-test", target.c_str(), "tmpfs", 0, "size=4m") != 0) {
    return std::unexpected(failure("tmpfs at " + target.string(), errno));
  }
  return TestMount(target);
#endif
}

TestMount::~TestMount() {
#ifndef __APPLE__
  // MNT_DETACH takes the mount out of the tree even while files in it are open.
  if (!target_.empty()) (void)::umount2(target_.c_str(), MNT_DETACH);
#endif
}

std::map<std::string, std::string> tree_snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    char mode[16];
    // The mode includes the type bits: a folder with mode 0755 owned by root becomes "040755 uid
    // 0". As lstat does not follow links, a link is recorded as itself.
    std::snprintf(mode, sizeof mode, "%06o", static_cast<unsigned>(info.st_mode));
    std::string seen = std::string(mode) + " uid " + std::to_string(info.st_uid);
    if (S_ISREG(info.st_mode)) seen += " " + read_file(it->path());
    entries[fs::relative(it->path(), folder).string()] = seen;
  }
  return entries;
}

}  // namespace dravon::testing
