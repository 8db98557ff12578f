// Runs the built executable against configuration and machine state folders that are not the
// account's own alone, against files of the worker that are not its own regular files, and
// against a home where a refused line must leave everything as it was; a loopback platform
// records whatever would be sent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>

#include "base/child_process.hpp"
#include "base/json.hpp"
#include "base/private_dir.hpp"
#include "daemon/device_config.hpp"
#include "daemon_fixture.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/http_test_server.hpp"
#include "testing/patience.hpp"
#include "testing/private_mounts.hpp"
#include "testing/process_harness.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using FolderListing = std::map<std::string, std::string>;

// Everything below `top` as it stands: each entry's type, mode, owner and content (a link's
// target, never followed).
FolderListing folder_listing(const fs::path& top) {
  FolderListing entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path& path = it->path();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    char head[64];
    std::snprintf(head, sizeof head, "%06o uid %u: ", static_cast<unsigned>(info.st_mode),
                  static_cast<unsigned>(info.st_uid));
    std::string entry = head;
    if (S_ISLNK(info.st_mode)) {
      entry += "-> " + fs::read_symlink(path, ec).string();
    } else if (S_ISREG(info.st_mode)) {
      entry += dravon::testing::read_file(path);
    }
    entries[path.lexically_relative(top).string()] = entry;  // never through a link
  }
  return entries;
}

// The error envelope a refused line with `--output json` prints.
struct EnvelopeRefusal {
  std::string code;
  std::string message;
};

EnvelopeRefusal envelope_refusal(const testing::ProcessResult& result) {
  const auto parsed = json::parse(result.stderr_text.substr(0, result.stderr_text.find('\n')));
  if (!parsed || !parsed->is_object() || !parsed->contains("error")) {
    ADD_FAILURE() << "no error envelope: " << result.stderr_text;
    return {};
  }
  const auto& error = (*parsed)["error"];
  EXPECT_EQ((*parsed)["ok"], false);
  EXPECT_EQ(error["exit"], 2);
  return {error.value("code", ""), error.value("message", "")};
}

// The lines that start a worker, each of which judges its folders first.
const std::vector<Args>& starting_lines() {
  static const std::vector<Args> lines = {
      {"daemon", "foreground"}, {"daemon", "start"}, {"daemon", "restart"}};
  return lines;
}

class StateFolderE2e : public test::DaemonCommandTest {
 protected:
  // Every action of `setup` and `daemon` that reads or writes the folders, the worker's start
  // among them.
  std::vector<Args> command_lines() const {
    const std::string url = server_.base_url();
    return {{"setup", "self-host", "--server-url", url, "--app-url", url, "--token", "t"},
            {"daemon", "setup", "--server-url", url, "--app-url", url, "--token", "t"},
            {"daemon", "foreground"},
            {"daemon", "start"},
            {"daemon", "restart"},
            {"daemon", "stop"},
            {"daemon", "status"},
            {"daemon", "logs"},
            {"daemon", "disconnect"},
            {"daemon", "install"},
            {"daemon", "uninstall"}};
  }

  testing::ProcessResult run_json(Args args, const std::vector<std::string>& env) const {
    args.insert(args.end(), {"--output", "json"});
    testing::ProcessRequest request;
    request.executable = dravon::testing::dravon_program_path();
    request.args = std::move(args);
    request.env = env;
    auto result = testing::run_process(request);
    EXPECT_FALSE(result.timed_out);
    return result;
  }

  // A configured device whose platform is the loopback server: were the folder used, the worker
  // would start and send its heartbeats there.
  std::string device_text() const {
    DeviceConfig config;
    config.server_url = server_.base_url();
    config.app_url = server_.base_url();
    config.tenant_id = test::kTenant;
    config.workspace_id = test::kWorkspace;
    config.runner_id = test::kRunner;
    config.runner_secret = test::kRunnerSecret;
    config.device_fingerprint = "dravon-device-v2-0190a5b000007000800000000000000a";
    config.device_public_key = "dravon-device-public-v1:" + config.device_fingerprint;
    return encode_device_config(config).value();
  }

  // Files outside the folders, root-owned where the tests run as root and readable by all, that
  // links in the folders lead to.
  fs::path plant_outside(const fs::path& outside) const {
    fs::create_directories(outside);
    for (const char* name : {"pid", "identity", "log", "device", "fingerprints", "lock"}) {
      write(outside / name, std::string("outside ") + name + "\n");
      EXPECT_EQ(::chmod((outside / name).c_str(), 0644), 0);
    }
    write(outside / "device", device_text());
    EXPECT_EQ(::chmod((outside / "device").c_str(), 0644), 0);
    return outside;
  }

  // One case's folders below `name`: the files outside, a home of the account's own with its
  // machine state folder, and a configuration folder (both 0700, to be changed by the case), and
  // the environment that names them.
  struct CaseFolders {
    fs::path base;
    fs::path outside;
    fs::path home;
    fs::path config;
    fs::path state;
    std::vector<std::string> env;
  };
  CaseFolders case_folders(const std::string& name) const {
    CaseFolders made;
    made.base = root_ / name;
    made.outside = plant_outside(made.base / "outside");
    made.home = made.base / "home";
    made.config = made.base / "config";
    made.state = made.home / ".dravon";
    for (const fs::path& folder : {made.home, made.config, made.state}) {
      fs::create_directories(folder);
      EXPECT_EQ(::chmod(folder.c_str(), 0700), 0);
    }
    made.env = {"HOME=" + made.home.string(), "DRAVON_CONFIG_DIR=" + made.config.string(),
                "PATH=" + path_, "LANG=C.UTF-8"};
    return made;
  }

  // Every line that starts a worker, with `variable` naming what `plant` made below the case's
  // folder `name` (a device configured there): each is refused in its envelope, and nothing is
  // sent or changed below the case's folder. What was planted, and the refusals.
  struct StartRefusals {
    fs::path base;
    fs::path planted;
    std::vector<EnvelopeRefusal> refusals;
  };
  StartRefusals refused_starts(const std::string& name, const std::string& variable,
                               const std::function<fs::path(const fs::path&)>& plant) const {
    const CaseFolders folders = case_folders(name);
    write(folders.config / "device.json", device_text());
    StartRefusals made{folders.base, plant(folders.base), {}};
    std::vector<std::string> env = folders.env;
    env.push_back(variable + "=" + made.planted.string());
    const FolderListing before = folder_listing(folders.base);
    for (const Args& line : starting_lines()) {
      SCOPED_TRACE(line[1]);
      const auto result = run_json(line, env);
      EXPECT_EQ(result.exit_code, 2);
      made.refusals.push_back(envelope_refusal(result));
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(folder_listing(folders.base), before);
    return made;
  }

  // A line refused in its envelope with `code`, naming `folder`.
  static void expect_folder_refused(const testing::ProcessResult& result, std::string_view code,
                                    const fs::path& folder) {
    EXPECT_EQ(result.exit_code, 2);
    const EnvelopeRefusal refused = envelope_refusal(result);
    EXPECT_EQ(refused.code, code);
    EXPECT_NE(refused.message.find(folder.string() + " "), std::string::npos) << refused.message;
  }

  // Moves the test into a mount namespace where the account and group databases may be mounted
  // over, with the account's group its own alone before that; why it cannot, for the test to skip.
  static std::optional<std::string> with_databases_of_its_own() {
    if (::geteuid() != 0) return "needs root: the databases are changed in a mount namespace";
    if (auto why = testing::enter_private_mount_namespace()) return why;
    if (!private_dir::private_group_of(::getegid(), ::geteuid())) {
      return "the account's group has other members here";
    }
    return std::nullopt;
  }

  testing::HttpTestServer server_;
};

// A configuration or machine state folder that another account owns, or that others may write
// (the sticky bit does not help), with links planted to files outside: every line is refused in
// its envelope before anything is written or sent, and nothing outside changes.
TEST_F(StateFolderE2e, FoldersOthersMayWriteAreRefusedBeforeAnythingIsWrittenOrSent) {
  enum class Folder { kConfig, kState };
  struct Case {
    const char* name;
    Folder folder;
    mode_t mode;
    uid_t owner;  // 0: the test's own account
    const char* shown;
    const char* acl = "";  // an entry of its ACL
  };
  const Case cases[] = {
      {"configuration folder of another account", Folder::kConfig, 0755, 65534, "65534"},
      {"configuration folder open to all", Folder::kConfig, 0777, 0, "权限 0777"},
      {"configuration folder open to all, sticky", Folder::kConfig, 01777, 0, "权限 1777"},
      {"machine state folder of another account", Folder::kState, 0755, 65534, "65534"},
      {"machine state folder open to all", Folder::kState, 0777, 0, "权限 0777"},
      // The mode then shows the ACL's mask.
      {"configuration folder another account may write through its ACL", Folder::kConfig, 0700, 0,
       "权限 0770", "u:65534:rwx"},
      {"machine state folder another group may write through its ACL", Folder::kState, 0700, 0,
       "权限 0770", "g:65534:rwx"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != 0 && test::skipped_without_root(c.name, "making another account's folder"))
      continue;
    const CaseFolders folders = case_folders("round-" + std::to_string(++round));
    const fs::path& outside = folders.outside;
    const fs::path& config = folders.config;
    const fs::path& state = folders.state;
    const fs::path unsafe = c.folder == Folder::kConfig ? config : state;
    if (c.folder == Folder::kConfig) {
      for (const auto& [name, target] : {std::pair{"daemon.pid", "pid"},
                                         {"daemon.identity", "identity"},
                                         {"daemon.log", "log"},
                                         {"device.json", "device"},
                                         {"daemon.lock", "lock"}}) {
        fs::create_symlink(outside / target, config / name);
      }
    } else {
      write(config / "device.json", device_text());
      fs::create_symlink(outside / "fingerprints", state / "legacy-device-fingerprints");
      fs::create_symlink(outside / "log", state / "daemon.id");
    }
    ASSERT_EQ(::chmod(unsafe.c_str(), c.mode), 0);
    if (*c.acl != '\0') {
      if (const std::string why = testing::set_acl({"-m", c.acl, unsafe.string()}); !why.empty()) {
        std::printf("[ skipped  ] %s: %s\n", c.name, why.c_str());
        continue;
      }
    }
    if (c.owner != 0) {
      for (const auto& entry : fs::directory_iterator(unsafe)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), c.owner, c.owner), 0);
      }
      ASSERT_EQ(::chown(unsafe.c_str(), c.owner, c.owner), 0);
    }
    const std::string code = c.folder == Folder::kConfig ? "CLI_CONFIG_DIRECTORY_UNSAFE"
                                                         : "CLI_MACHINE_ID_DIRECTORY_UNSAFE";
    const FolderListing before = folder_listing(folders.base);
    for (const Args& line : command_lines()) {
      SCOPED_TRACE(line[0] + " " + line[1]);
      const auto result = run_json(line, folders.env);
      EXPECT_EQ(result.exit_code, 2);
      EXPECT_EQ(result.stdout_text, "");
      const EnvelopeRefusal refused = envelope_refusal(result);
      EXPECT_EQ(refused.code, code);
      EXPECT_NE(refused.message.find(unsafe.string()), std::string::npos) << refused.message;
      EXPECT_NE(refused.message.find(c.shown), std::string::npos) << refused.message;
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(folder_listing(folders.base), before);
  }
}

// A folder above the configuration folder, the machine state folder or the workspaces root that
// another account could change (one every account may write without the sticky bit, one holding a
// link on the way, another account's) refuses every line before anything is written or sent,
// naming that folder, its owner and its mode; nothing there changes.
TEST_F(StateFolderE2e, AFolderAboveTheRunnersOwnThatOthersCouldChangeRefusesEveryLine) {
  enum class Below { kConfig, kHome, kWorkspaces, kConfigThroughALink };
  struct Case {
    const char* name;
    Below below;
    mode_t mode;
    uid_t owner;  // 0: the test's own account
    const char* code;
    const char* shown;
    const char* acl = "";  // an entry of its ACL
  };
  const Case cases[] = {
      {"above the configuration folder", Below::kConfig, 0777, 0, "CLI_CONFIG_DIRECTORY_UNSAFE",
       "权限 0777"},
      {"another account may write through its ACL, above the workspaces root", Below::kWorkspaces,
       0755, 0, "CLI_WORKSPACES_ROOT_UNSAFE", "权限 0775", "u:65534:rwx"},
      {"another account may write through its ACL, above the home", Below::kHome, 0755, 0,
       "CLI_MACHINE_ID_DIRECTORY_UNSAFE", "权限 0775", "u:65534:rwx"},
      {"holding the link to the configuration folder", Below::kConfigThroughALink, 0777, 0,
       "CLI_CONFIG_DIRECTORY_UNSAFE", "权限 0777"},
      {"above the home", Below::kHome, 0777, 0, "CLI_MACHINE_ID_DIRECTORY_UNSAFE", "权限 0777"},
      {"above the workspaces root", Below::kWorkspaces, 0777, 0, "CLI_WORKSPACES_ROOT_UNSAFE",
       "权限 0777"},
      {"another account's, above the configuration folder", Below::kConfig, 0755, 65534,
       "CLI_CONFIG_DIRECTORY_UNSAFE", "65534"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != 0 && test::skipped_without_root(c.name, "making another account's folder"))
      continue;
    CaseFolders folders = case_folders("above-" + std::to_string(++round));
    write(folders.config / "device.json", device_text());
    const fs::path open = folders.base / "open";
    fs::create_directories(open);
    fs::path config = folders.config;
    fs::path home = folders.home;
    fs::path workspaces = folders.base / "workspaces";
    switch (c.below) {
      case Below::kConfig:
        fs::rename(folders.config, open / "config");
        config = open / "config";
        break;
      case Below::kConfigThroughALink:
        fs::create_directory_symlink(folders.config, open / "config");
        config = open / "config";
        break;
      case Below::kHome:
        fs::rename(folders.home, open / "home");
        home = open / "home";
        break;
      case Below::kWorkspaces:
        workspaces = open / "workspaces";
        break;
    }
    ASSERT_EQ(::chmod(open.c_str(), c.mode), 0);
    if (*c.acl != '\0') {
      if (const std::string why = testing::set_acl({"-m", c.acl, open.string()}); !why.empty()) {
        std::printf("[ skipped  ] %s: %s\n", c.name, why.c_str());
        continue;
      }
    }
    if (c.owner != 0) {
      ASSERT_EQ(::chown(open.c_str(), c.owner, c.owner), 0);
    }
    const std::vector<std::string> env = {
        "HOME=" + home.string(), "DRAVON_CONFIG_DIR=" + config.string(),
        "DRAVON_RUNNER_WORKSPACES=" + workspaces.string(), "PATH=" + path_, "LANG=C.UTF-8"};
    const FolderListing before = folder_listing(folders.base);
    for (const Args& line : command_lines()) {
      SCOPED_TRACE(line[0] + " " + line[1]);
      const auto result = run_json(line, env);
      EXPECT_EQ(result.exit_code, 2);
      const EnvelopeRefusal refused = envelope_refusal(result);
      EXPECT_EQ(refused.code, c.code);
      EXPECT_NE(refused.message.find("的上级目录 " + open.string() + " "), std::string::npos)
          << refused.message;
      EXPECT_NE(refused.message.find(c.shown), std::string::npos) << refused.message;
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(folder_listing(folders.base), before);
  }
}

// The temporary folder, where model discovery and the approval bridge put what only the runner
// may choose, is used only when no other account may rename in it: a worker whose TMPDIR another
// account could change does not start, naming that folder, its owner and its mode.
TEST_F(StateFolderE2e, ATemporaryFolderOthersCouldChangeRefusesTheWorkersStart) {
  struct Case {
    const char* name;
    const char* folder;  // TMPDIR, below the case's folder; "open" is made with the mode
    mode_t mode;
    uid_t owner;  // 0: the test's own account
    const char* shown;
    const char* acl = "";  // an entry of its ACL
  };
  const Case cases[] = {
      {"every account may write, no sticky bit", "open", 0777, 0, "临时目录 "},
      {"below a folder every account may write", "open/tmp", 0777, 0, "临时目录的上级目录 "},
      {"another account's, every account may write", "open", 0777, 65534, "65534"},
      {"another account may write through its ACL", "open", 0755, 0, "临时目录 ", "u:65534:rwx"},
      {"below a folder another account may write through its ACL", "open/tmp", 0755, 0,
       "临时目录的上级目录 ", "u:65534:rwx"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != 0 && test::skipped_without_root(c.name, "making another account's folder"))
      continue;
    CaseFolders folders = case_folders("temporary-" + std::to_string(++round));
    write(folders.config / "device.json", device_text());
    const fs::path open = folders.base / "open";
    const fs::path temporary = folders.base / c.folder;
    fs::create_directories(temporary);
    ASSERT_EQ(::chmod(open.c_str(), c.mode), 0);
    if (*c.acl != '\0') {
      if (const std::string why = testing::set_acl({"-m", c.acl, open.string()}); !why.empty()) {
        std::printf("[ skipped  ] %s: %s\n", c.name, why.c_str());
        continue;
      }
    }
    if (c.owner != 0) {
      ASSERT_EQ(::chown(open.c_str(), c.owner, c.owner), 0);
    }
    std::vector<std::string> env = folders.env;
    env.push_back("TMPDIR=" + temporary.string());
    const FolderListing before = folder_listing(folders.base);
    for (const Args& line : {Args{"daemon", "foreground"}, Args{"daemon", "start"}}) {
      SCOPED_TRACE(line[1]);
      const auto result = run_json(line, env);
      EXPECT_EQ(result.exit_code, 2);
      const EnvelopeRefusal refused = envelope_refusal(result);
      EXPECT_EQ(refused.code, "CLI_TEMP_DIRECTORY_UNSAFE");
      EXPECT_NE(refused.message.find(open.string() + " "), std::string::npos) << refused.message;
      EXPECT_NE(refused.message.find(c.shown), std::string::npos) << refused.message;
      // With an ACL the mode's group bits show its mask.
      const mode_t shown_mode = *c.acl != '\0' ? (c.mode | 0070) : c.mode;
      EXPECT_NE(refused.message.find("权限 " + testing::octal_mode(shown_mode)), std::string::npos)
          << refused.message;
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(folder_listing(folders.base), before);
  }
}

// A workspaces root that is no folder and cannot be made one (a file or a FIFO in its place, a
// file on the way, a loop of links, a chain of links longer than the system follows, a folder of
// root's where an ordinary account may not make it) stops every start before anything is made or
// sent, naming the root, the system's reason and what mends it.
TEST_F(StateFolderE2e, AWorkspacesRootThatCannotBeAFolderRefusesTheStart) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& base)> plant;  // the root, below the case's folder
    const char* why;
    const char* mend;
  };
  constexpr const char* kChange = "，请改正这一路径，或把 DRAVON_RUNNER_WORKSPACES 设为";
  std::vector<Case> cases = {
      {"a file in its place",
       [](const fs::path& base) {
         write(base / "file", "x");
         return base / "file";
       },
       "无法使用：Not a directory", kChange},
      {"a FIFO in its place",
       [](const fs::path& base) {
         EXPECT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);
         return base / "fifo";
       },
       "无法使用：Not a directory", kChange},
      {"below a file",
       [](const fs::path& base) {
         write(base / "file", "x");
         return base / "file" / "workspaces";
       },
       "无法使用：Not a directory", kChange},
      {"a link loop",
       [](const fs::path& base) {
         fs::create_symlink("loop", base / "loop");
         return base / "loop";
       },
       "无法使用：Too many levels of symbolic links", kChange},
      {"the end of a chain of 50 links",
       [](const fs::path& base) {
         fs::create_directory(base / "end");
         fs::create_directory_symlink(base / "end", base / "link-50");
         for (int link = 49; link >= 1; --link) {
           fs::create_symlink("link-" + std::to_string(link + 1),
                              base / ("link-" + std::to_string(link)));
         }
         return base / "link-1";
       },
       "无法使用：Too many levels of symbolic links", kChange},
  };
  // Root may make a folder in any of root's; an ordinary account is kept out of them.
  const fs::path closed = "/usr/dravon-workspaces-" + std::to_string(::getpid());
  if (::geteuid() != 0) {
    cases.push_back({"in a folder of root's that only root may write",
                     [&](const fs::path&) { return closed / "w"; },
                     "不存在且无法创建：/usr：Permission denied", "，可运行 sudo mkdir -p "});
  } else {
    std::printf("[ skipped  ] a root in a folder of root's: root may make it\n");
  }
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StartRefusals made = refused_starts("unusable-root-" + std::to_string(++round),
                                              "DRAVON_RUNNER_WORKSPACES", c.plant);
    for (const EnvelopeRefusal& refused : made.refusals) {
      EXPECT_EQ(refused.code, "CLI_WORKSPACES_ROOT_UNSAFE");
      EXPECT_NE(refused.message.find("工作区根目录 " + made.planted.string() + " " + c.why),
                std::string::npos)
          << refused.message;
      EXPECT_NE(refused.message.find(c.mend), std::string::npos) << refused.message;
    }
    EXPECT_FALSE(fs::exists(closed));
  }
}

// A temporary folder that is missing or no folder stops the worker's start, naming it and the
// system's reason; the folders above a missing one are judged as for one that exists, since
// whoever may write there could make it first.
TEST_F(StateFolderE2e, ATemporaryFolderThatIsNoFolderRefusesTheWorkersStart) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& base)> plant;  // TMPDIR, below the case's folder
    const char* why;
    const char* above;  // a folder above named too, below the case's folder; "" for none
  };
  const Case cases[] = {
      {"missing, two folders deep", [](const fs::path& base) { return base / "missing/deeper"; },
       "No such file or directory，可运行 (umask 077 && mkdir -p ", ""},
      {"missing, below a folder every account may write",
       [](const fs::path& base) {
         fs::create_directory(base / "ww");
         EXPECT_EQ(::chmod((base / "ww").c_str(), 0777), 0);
         return base / "ww" / "t";
       },
       "No such file or directory", "ww"},
      {"a link loop",
       [](const fs::path& base) {
         fs::create_symlink("loop", base / "loop");
         return base / "loop";
       },
       "Too many levels of symbolic links", ""},
      {"a file",
       [](const fs::path& base) {
         write(base / "file", "x");
         return base / "file";
       },
       "Not a directory", ""},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StartRefusals made =
        refused_starts("unusable-temporary-" + std::to_string(++round), "TMPDIR", c.plant);
    for (const EnvelopeRefusal& refused : made.refusals) {
      EXPECT_EQ(refused.code, "CLI_TEMP_DIRECTORY_UNSAFE");
      EXPECT_NE(refused.message.find("临时目录 " + made.planted.string() + " 无法使用：" + c.why),
                std::string::npos)
          << refused.message;
      if (*c.above != '\0') {
        const std::string above = (made.base / c.above).string();
        EXPECT_NE(refused.message.find("临时目录的上级目录 " + above + " "), std::string::npos)
            << refused.message;
        EXPECT_NE(refused.message.find("权限 0777"), std::string::npos) << refused.message;
      }
    }
    // The command a missing folder's refusal names makes it, and every folder on the way, the
    // account's alone, whatever the umask.
    const std::string& message = made.refusals.front().message;
    const std::size_t from = message.find("可运行 (umask");
    if (from == std::string::npos) continue;
    const std::size_t start = from + std::string_view("可运行 ").size();
    const std::string command = message.substr(start, message.find(" 创建它", start) - start);
    ChildCommand shell;
    shell.program = "/bin/bash";
    shell.arguments = {"-c", "umask 000 && " + command};
    const auto ran = run_and_capture(std::move(shell), testing::kPatience);
    ASSERT_TRUE(ran && WIFEXITED(ran->wait_status) && WEXITSTATUS(ran->wait_status) == 0)
        << command;
    EXPECT_EQ(testing::permission_bits(made.planted), 0700u);
    if (*c.above == '\0') {
      EXPECT_EQ(testing::permission_bits(made.planted.parent_path()), 0700u);
    }
  }
}

// In the account's own folder, a file of the worker that is a link, a FIFO or another account's
// refuses the start, naming the file; what it leads to is left as it was and nothing is sent.
TEST_F(StateFolderE2e, AWorkerFileThatIsNotTheAccountsOwnRegularFileRefusesTheStart) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const fs::path& file, const fs::path& outside)> plant;
    const char* why;
    bool needs_root;
  };
  const auto link = [](const fs::path& file, const fs::path& outside) {
    fs::create_symlink(outside / "log", file);
  };
  const Case cases[] = {
      {"the log a link outside", "daemon.log", link, "它是一个符号链接", false},
      {"the pid file a link outside", "daemon.pid", link, "它是一个符号链接", false},
      {"the identity file a link outside", "daemon.identity", link, "它是一个符号链接", false},
      {"the pid file a FIFO", "daemon.pid",
       [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "它不是普通文件", false},
      {"the log another account's", "daemon.log",
       [](const fs::path& file, const fs::path&) {
         write(file, "theirs\n");
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       },
       "它属于账户 ", true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && test::skipped_without_root(c.name, "making another account's file"))
      continue;
    const CaseFolders folders = case_folders("start-" + std::to_string(++round));
    const fs::path& outside = folders.outside;
    const fs::path& config = folders.config;
    write(config / "device.json", device_text());
    c.plant(config / c.file, outside);
    const FolderListing outside_before = folder_listing(outside);
    const std::string planted = folder_listing(config)[c.file];
    for (const Args& line : {Args{"daemon", "foreground"}, Args{"daemon", "start"}}) {
      SCOPED_TRACE(line[1]);
      if (line[1] == "start" && std::string(c.file) != "daemon.log") continue;
      const auto result = run_json(line, folders.env);
      EXPECT_EQ(result.exit_code, 2);
      const EnvelopeRefusal refused = envelope_refusal(result);
      EXPECT_EQ(refused.code, "CLI_CONFIG_WRITE_FAILED");
      const std::string named = "无法打开设备配置 " + (config / c.file).string() + "：" + c.why;
      EXPECT_TRUE(refused.message.starts_with(named)) << refused.message;
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(folder_listing(outside), outside_before);
    EXPECT_EQ(folder_listing(config)[c.file], planted);
  }
}

// Two groups may share one gid (a second entry made with the gid again): whoever any entry lists
// has it, though the lookup by gid returns the first entry alone. A configuration folder open to
// a group another account belongs to that way is refused.
TEST_F(StateFolderE2e, AGroupWhoseSecondEntryListsAnotherAccountIsNotTheAccounts) {
  if (const auto why = with_databases_of_its_own()) GTEST_SKIP() << *why;
  const gid_t group = ::getegid();
  CaseFolders folders = case_folders("second-entry");
  write(folders.config / "device.json", device_text());
  ASSERT_EQ(::chmod(folders.config.c_str(), 0775), 0);
  const Args status = {"daemon", "status"};
  EXPECT_EQ(run_json(status, folders.env).exit_code, 0) << "the group is the account's alone";

  std::ifstream original("/etc/group");
  std::string text((std::istreambuf_iterator<char>(original)), std::istreambuf_iterator<char>());
  const fs::path changed = root_ / "group";
  dravon::testing::write_file(
      changed,
      text + (text.ends_with('\n') ? "" : "\n") + "mates:x:" + std::to_string(group) + ":nobody\n",
      fs::perms(0644));
  auto mounted = testing::TestMount::bind(changed, "/etc/group");
  ASSERT_TRUE(mounted.has_value()) << mounted.error();
  const FolderListing before = folder_listing(folders.base);
  for (const Args& line : command_lines()) {
    SCOPED_TRACE(line[0] + " " + line[1]);
    expect_folder_refused(run_json(line, folders.env), "CLI_CONFIG_DIRECTORY_UNSAFE",
                          folders.config);
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(folder_listing(folders.base), before);
}

// A login takes its groups from more than the group database lists: a membership record of the
// system's user database, or a directory service named by nsswitch.conf's initgroups line, may
// give the account's group to another account. A configuration folder, or a temporary folder of
// root's, that the group may write is then refused.
TEST_F(StateFolderE2e, AGroupALoginsOtherSourcesGiveAnotherAccountIsNotTheAccounts) {
  if (const auto why = with_databases_of_its_own()) GTEST_SKIP() << *why;
  const gid_t group = ::getegid();
  const std::string name = private_dir::group_name(group).value_or(std::to_string(group));
  struct Case {
    const char* name;
    const char* nsswitch;  // mounted over nsswitch.conf when not empty
    bool record;           // a membership record gives the group to another account
  };
  const Case cases[] = {
      {"a membership record", "", true},
      {"a membership record read through initgroups",
       "passwd: files\ngroup: files\ninitgroups: files systemd\n", true},
      {"a login's groups from a directory service",
       "passwd: files\ngroup: files\ninitgroups: files sss\n", false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaseFolders folders = case_folders("sources-" + std::to_string(++round));
    write(folders.config / "device.json", device_text());
    ASSERT_EQ(::chmod(folders.config.c_str(), 0775), 0);
    const fs::path temporary = folders.base / "tmp";
    fs::create_directory(temporary);
    ASSERT_EQ(::chmod(temporary.c_str(), 0775), 0);
    EXPECT_EQ(run_json({"daemon", "status"}, folders.env).exit_code, 0)
        << "the group is the account's alone";

    std::vector<testing::TestMount> mounts;
    auto run = testing::TestMount::tmpfs("/run");
    ASSERT_TRUE(run.has_value()) << run.error();
    mounts.push_back(std::move(*run));
    if (c.record) {
      dravon::testing::write_file("/run/userdb/otheracct:" + name + ".membership", "{}");
    }
    if (*c.nsswitch != '\0') {
      dravon::testing::write_file(folders.base / "nsswitch.conf", c.nsswitch);
      auto bound = testing::TestMount::bind(folders.base / "nsswitch.conf", "/etc/nsswitch.conf");
      ASSERT_TRUE(bound.has_value()) << bound.error();
      mounts.push_back(std::move(*bound));
    }
    const FolderListing before = folder_listing(folders.base);
    for (const Args& line : {Args{"daemon", "status"}, Args{"daemon", "foreground"}}) {
      SCOPED_TRACE(line[1]);
      expect_folder_refused(run_json(line, folders.env), "CLI_CONFIG_DIRECTORY_UNSAFE",
                            folders.config);
    }
    EXPECT_EQ(folder_listing(folders.base), before);
    // Root's own temporary folder, the configuration folder closed (and no device, so that a
    // worker let through stops at once): the worker does not start.
    ASSERT_EQ(::chmod(folders.config.c_str(), 0700), 0);
    fs::remove(folders.config / "device.json");
    std::vector<std::string> env = folders.env;
    env.push_back("TMPDIR=" + temporary.string());
    expect_folder_refused(run_json({"daemon", "foreground"}, env), "CLI_TEMP_DIRECTORY_UNSAFE",
                          temporary);
    EXPECT_TRUE(server_.requests().empty());
    while (!mounts.empty()) mounts.pop_back();
  }
}

// A device configuration that leads elsewhere, that another account owns, or that others may write
// could send the worker to a platform the account never chose: it is never read, and the lines that
// use it are refused, naming it, before anything is sent.
TEST_F(StateFolderE2e, ADeviceConfigurationNotTheAccountsOwnAloneIsNeverUsed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& outside)> plant;
    const char* why;
    bool needs_root;
  };
  const Case cases[] = {
      {"a link to a configuration outside",
       [](const fs::path& file, const fs::path& outside) {
         fs::create_symlink(outside / "device", file);
       },
       "它是一个符号链接", false},
      {"another account's",
       [this](const fs::path& file, const fs::path&) {
         write(file, device_text());
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
       },
       "它属于账户 ", true},
      {"the account's own, writable by all",
       [this](const fs::path& file, const fs::path&) {
         write(file, device_text());
         ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
       },
       "组或其他账户可以写入（权限 0666）", false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && test::skipped_without_root(c.name, "making another account's file"))
      continue;
    const CaseFolders folders = case_folders("device-" + std::to_string(++round));
    const fs::path file = folders.config / "device.json";
    c.plant(file, folders.outside);
    const FolderListing before = folder_listing(folders.base);
    for (const Args& line :
         {Args{"daemon", "foreground"}, Args{"daemon", "start"}, Args{"daemon", "disconnect"}}) {
      SCOPED_TRACE(line[1]);
      const auto result = run_json(line, folders.env);
      EXPECT_EQ(result.exit_code, 2);
      const EnvelopeRefusal refused = envelope_refusal(result);
      EXPECT_EQ(refused.code, "CLI_DEVICE_CONFIG_INVALID");
      const std::string named = "拒绝读取设备配置 " + file.string() + "：" + c.why;
      EXPECT_TRUE(refused.message.starts_with(named)) << refused.message;
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(folder_listing(folders.base), before);
  }
}

// A device configuration that is the account's own but cannot be read as one (cut short by a full
// disk, bytes that are not UTF-8, members missing) is named with its way out, in both forms, by
// every line that needs it, before anything is sent: setup writes a new one in its place.
TEST_F(StateFolderE2e, ADeviceConfigurationThatCannotBeReadIsNamedWithItsMend) {
  const std::string whole = device_text();
  const struct {
    const char* name;
    std::string text;
    const char* what;
  } cases[] = {
      {"empty", "", "是空的"},
      {"white space alone", "\n \n", "是空的"},
      {"bytes that are not UTF-8", "{\"serverUrl\": \"\xff\xfe\"}", "不是可读取的设备配置"},
      {"members missing", whole.substr(0, whole.find("\"runnerId\"")) + "\"x\": 1}",
       "不是可读取的设备配置"},
  };
  const std::vector<Args> lines = {{"daemon", "foreground"},
                                   {"daemon", "start"},
                                   {"daemon", "disconnect"},
                                   {"update", "check"},
                                   {"update", "install"}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CaseFolders folders = case_folders("unreadable-" + std::to_string(++round));
    const fs::path file = folders.config / "device.json";
    write(file, c.text);
    const FolderListing before = folder_listing(folders.base);
    const std::string message =
        "设备配置无效：" + file.string() + " " + c.what + "，可重新运行 setup self-host 替换它";
    for (const Args& line : lines) {
      SCOPED_TRACE(line[0] + " " + line[1]);
      const auto json = run_json(line, folders.env);
      EXPECT_EQ(json.exit_code, 2);
      const EnvelopeRefusal refused = envelope_refusal(json);
      EXPECT_EQ(refused.code, "CLI_DEVICE_CONFIG_INVALID");
      EXPECT_EQ(refused.message, message);
      testing::ProcessRequest request;
      request.executable = dravon::testing::dravon_program_path();
      request.args = line;
      request.env = folders.env;
      const auto human = testing::run_process(request);
      EXPECT_EQ(human.exit_code, 2);
      // The worker in the foreground writes its one error line as its log lines are written.
      const std::string said = line[1] == "foreground"
                                   ? "\"code\":\"CLI_DEVICE_CONFIG_INVALID\""
                                   : "错误 [CLI_DEVICE_CONFIG_INVALID] " + message + "\n";
      EXPECT_NE(human.stderr_text.find(said), std::string::npos) << human.stderr_text;
      EXPECT_NE(human.stderr_text.find(message), std::string::npos) << human.stderr_text;
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(folder_listing(folders.base), before);
  }
}

// A line refused before it acts (a missing token, options in conflict, a device not configured,
// no worker, no log) leaves the home exactly as it was: no configuration or state folder made.
TEST_F(StateFolderE2e, ARefusedLineLeavesTheHomeAsItWas) {
  ASSERT_EQ(::chmod(home_.c_str(), 0700), 0);
  const std::string url = server_.base_url();
  const Args setup = {"setup", "self-host", "--server-url", url, "--app-url", url};
  const auto with = [](Args args, const Args& extra) {
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const std::vector<Args> lines = {
      with(setup, {"--non-interactive"}),
      with({"daemon", "setup", "--server-url", url, "--app-url", url}, {"--non-interactive"}),
      with(setup, {"--token", "t", "--workspace-id", test::kWorkspace, "--tenant", test::kTenant}),
      {"setup", "self-host", "--server-url", "ftp://nowhere", "--app-url", url, "--token", "t"},
      {"setup", "self-host", "--app-url", url, "--token", "t"},
      {"daemon", "foreground"},
      {"daemon", "start"},
      {"daemon", "restart"},
      {"daemon", "stop"},
      {"daemon", "disconnect"},
      {"daemon", "install"},
      {"daemon", "logs"},
      {"daemon", "logs", "--lines", "0"},
      {"auth", "status"},
      {"auth", "token"},
      {"auth", "logout", "--yes"},
  };
  // The default folders below the home: no configuration folder named.
  const std::vector<std::string> env = {"HOME=" + home_.string(), "PATH=" + path_, "LANG=C.UTF-8",
                                        "DRAVON_ENDPOINT=" + url};
  const FolderListing before = folder_listing(home_);
  for (const Args& line : lines) {
    std::string shown;
    for (const std::string& word : line) shown += word + " ";
    SCOPED_TRACE(shown);
    for (const bool json : {false, true}) {
      Args args = line;
      if (json) args.insert(args.end(), {"--output", "json"});
      testing::ProcessRequest request;
      request.executable = dravon::testing::dravon_program_path();
      request.args = args;
      request.env = env;
      const auto result = testing::run_process(request);
      EXPECT_FALSE(result.timed_out);
      EXPECT_NE(result.exit_code, 0) << result.stdout_text << result.stderr_text;
      EXPECT_EQ(folder_listing(home_), before) << result.stderr_text;
    }
  }
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace dravon::self_host
