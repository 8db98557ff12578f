/*
 * Finds which of a fixed list of shells are installed and runs commands in them through the
 * process harness, with an environment built from scratch. A further helper searches a folder tree
 * for a name.
 */
#include "testing/shells.hpp"

#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <utility>

namespace dravon::testing {

const std::vector<Shell>& installed_shells() {
  // Built on first use and deliberately kept on the heap, so the returned reference stays valid
  // even during program exit.
  static const std::vector<Shell>* const shells = [] {
    const Shell wanted[] = {
        {"dash", "dash", {}}, {"bash", "bash", {}},
        {"zsh", "zsh", {}},   {"busybox sh", "busybox", {"sh"}},
        {"mksh", "mksh", {}},
    };
    auto* found = new std::vector<Shell>;
    for (Shell shell : wanted) {
      const std::string program = shell.executable;
      for (const char* folder : {"/usr/bin/", "/bin/"}) {
        if (::access((folder + program).c_str(), X_OK) == 0) {
          shell.executable = folder + program;
          break;
        }
      }
      // Only a found program has had its bare name replaced by a full path: "busybox" becomes
      // "/usr/bin/busybox", or the /bin one if the first is absent.
      if (shell.executable.starts_with('/')) {
        found->push_back(std::move(shell));
      } else {
        std::printf("[ skipped  ] %s: not installed here (scripts/setup.sh installs it)\n",
                    shell.name.c_str());
      }
    }
    return found;
  }();
  return *shells;
}

ProcessResult run_in_shell(const Shell& shell, const std::string& command,
                           const std::filesystem::path& folder, std::string_view locale) {
  ProcessRequest request;
  request.executable = shell.executable;
  // The leading arguments must come before -c, giving `busybox sh -c command`.
  request.args = shell.leads;
  request.args.push_back("-c");
  request.args.push_back(command);
  // The system's programs alone: a test may have put fakes first on its own PATH.
  request.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + folder.string(),
                 "LC_ALL=" + std::string(locale)};
  request.working_directory = folder.string();
  return run_process(request);
}

bool file_named_below(const std::filesystem::path& top, std::string_view name) {
  std::error_code ec;
  // An entry of any kind matches, but `top` itself is not tested. An error ends the search, and
  // the answer is then false.
  for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
       !ec && it != std::filesystem::end(it); it.increment(ec)) {
    if (it->path().filename() == name) return true;
  }
  return false;
}

}  // namespace dravon::testing
