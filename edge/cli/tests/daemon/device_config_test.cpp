/*
 * Checks how the device configuration, the machine id and their folders are found, created, read
 * and refused. Tests prepare files, modes, owners and environment variables under the fixture's
 * root_, home_ and config_, call the functions directly, and compare the result, the error code
 * and what is left on disk. The folder checks run from single files through single folders to the
 * combined check before a worker starts. What is expected depends on the machine in two ways:
 * whether the account's group is its alone, and whether the test runs as root, without which some
 * cases are skipped.
 */
#include "daemon/device_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/private_dir.hpp"
#include "daemon/executor.hpp"
#include "daemon/launch_agent.hpp"
#include "daemon_fixture.hpp"
#include "testing/fake_programs.hpp"
#include "testing/file_fixtures.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;
using test::DaemonDirTest;
using test::golden;

// These values correspond to the golden device.json, so the two have to change together. The
// quotes and non-ASCII characters in the secret make the round trip exercise JSON escaping.
DeviceConfig sample_config() {
  DeviceConfig config;
  config.server_url = "https://api.dravon.example";
  config.app_url = "https://app.dravon.example";
  config.tenant_id = "0190a5b0-0000-7000-8000-000000000001";
  config.workspace_id = "0190a5b0-0000-7000-8000-000000000002";
  config.runner_id = "0190a5b0-0000-7000-8000-000000000003";
  config.runner_secret = "rs_secret \"quoted\" 设备";
  config.device_fingerprint = "dravon-device-v2-0190a5b000007000800000000000000a";
  config.device_public_key = "dravon-device-public-v1:" + config.device_fingerprint;
  config.desktop_managed = true;
  config.execution_signing_key_file = "/Users/me/keys/exec.key";
  return config;
}

using DeviceConfigTest = DaemonDirTest;

TEST_F(DeviceConfigTest, ConfigurationDirectoryFollowsTheEnvironmentInOrder) {
  ASSERT_EQ(::chdir(root_.c_str()), 0);  // a relative value would name a folder here
  // With a umask of 022, a folder made with the default mode would come out as 0755. Finding 0700
  // below therefore shows that the private mode was asked for.
  const testing::ScopedUmask umask(022);
  struct Case {
    const char* name;
    std::optional<std::string> config_dir;
    std::optional<std::string> xdg;
    std::string expected;
  };
  // The ".." is there on purpose: the value must come back letter by letter and not be normalised.
  // The folder "a" is created below because the path cannot be resolved without it.
  const std::string explicit_dir = (root_ / "a/../explicit").string();
  const std::string home_dir = (home_ / ".config/dravon").string();
  const Case cases[] = {
      {"explicit directory wins, as given", explicit_dir, "/xdg", explicit_dir},
      {"xdg joined with dravon", std::nullopt, (root_ / "xdg").string(),
       (root_ / "xdg/dravon").string()},
      {"an empty explicit directory counts as unset", "", (root_ / "xdg").string(),
       (root_ / "xdg/dravon").string()},
      {"an empty xdg is ignored", std::nullopt, "", home_dir},
      {"a relative xdg is ignored", "", "relative", home_dir},
      {"home joined with .config/dravon", std::nullopt, std::nullopt, home_dir},
  };
  fs::create_directories(root_ / "a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.config_dir ? ::setenv("DRAVON_CONFIG_DIR", c.config_dir->c_str(), 1)
                 : ::unsetenv("DRAVON_CONFIG_DIR");
    c.xdg ? ::setenv("XDG_CONFIG_HOME", c.xdg->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(config_dir_path().value().string(), c.expected);
    const auto dir = config_dir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->string(), c.expected);
    // Checked on the folder as it now exists, so config_dir() has to have created it with the
    // private mode and not merely named it.
    EXPECT_EQ(testing::permission_bits(*dir), 0700u);
  }
  // The parent that had to be created on the way is private too, not just the last folder.
  EXPECT_EQ(testing::permission_bits(home_ / ".config"), 0700u);
  // A relative XDG value taken at its word would have made "relative" here, and an empty one
  // joined with "dravon" would have made "dravon". Neither may exist.
  EXPECT_FALSE(fs::exists(root_ / "relative"));
  EXPECT_FALSE(fs::exists(root_ / "dravon"));

  ::unsetenv("HOME");
  ::unsetenv("DRAVON_CONFIG_DIR");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(config_dir().error().code, "CLI_CONFIG_DIRECTORY_MISSING");
  EXPECT_EQ(machine_state_dir().error().code, "CLI_MACHINE_ID_DIRECTORY_MISSING");
  ::setenv("APPDATA", "/appdata", 1);
  // From here, each step adds a variable and keeps the earlier ones, so the results show the
  // precedence: USERPROFILE wins over APPDATA, and HOME wins over both. The folder name differs as
  // well, "Dravon" under APPDATA and ".dravon" under the others.
  EXPECT_EQ(machine_state_dir().value(), "/appdata/Dravon");
  ::setenv("USERPROFILE", "/profile", 1);
  EXPECT_EQ(machine_state_dir().value(), "/profile/.dravon");
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  EXPECT_EQ(machine_state_dir().value(), root_ / "home" / ".dravon");
}

// An empty or relative HOME (USERPROFILE, APPDATA) is no home: no state folder, no service
// definition and no workspaces root is ever named relative to the folder a command starts in. A
// state folder named outright is made absolute instead.
TEST_F(DeviceConfigTest, AnEmptyOrRelativeHomeNamesNoFolder) {
  ASSERT_EQ(::chdir(root_.c_str()), 0);  // a relative value would name a folder here
  ::unsetenv("DRAVON_CONFIG_DIR");
  ::unsetenv("DRAVON_RUNNER_WORKSPACES");
  struct Case {
    const char* name;
    const char* home;  // null: unset
    const char* others;
  };
  // Collects the paths of everything below a folder. Comparing two such sets shows whether a call
  // created something, wherever it put it.
  const auto everything_under = [](const fs::path& folder) {
    std::set<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) found.insert(entry.path());
    return found;
  };
  const std::set<fs::path> before = everything_under(root_);
  const Case cases[] = {
      {"unset", nullptr, nullptr},
      {"empty", "", ""},
      {"relative", "home", "profile"},
      {"a dot", ".", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    for (const char* name : {"USERPROFILE", "APPDATA"}) {
      c.others ? ::setenv(name, c.others, 1) : ::unsetenv(name);
    }
    EXPECT_EQ(config_dir().error().code, "CLI_CONFIG_DIRECTORY_MISSING");
    // With no home there is no folder to judge, so this check succeeds even though the functions
    // that need a folder fail.
    EXPECT_TRUE(check_state_folders().has_value());
    EXPECT_EQ(machine_state_dir().error().code, "CLI_MACHINE_ID_DIRECTORY_MISSING");
    EXPECT_EQ(private_machine_state_dir().error().code, "CLI_MACHINE_ID_DIRECTORY_MISSING");
    EXPECT_EQ(service_definition_path().error().code, "CLI_HOME_MISSING");
    EXPECT_EQ(executor::configured_workspaces_root(), std::nullopt);
    // Run after each case, so a folder made relative to the working directory is blamed on the
    // value that caused it.
    EXPECT_EQ(everything_under(root_), before);
  }

  ::setenv("DRAVON_CONFIG_DIR", "cfg", 1);
  ::setenv("DRAVON_RUNNER_WORKSPACES", "w", 1);
  // Unlike a relative home, a relative folder given by its own variable is accepted and resolved
  // against the working directory, which is root_ here.
  EXPECT_EQ(config_dir_path().value(), root_ / "cfg");
  EXPECT_EQ(executor::configured_workspaces_root(), root_ / "w");
}

TEST_F(DeviceConfigTest, ConfigurationDirectoryThatCannotBeCreatedFails) {
  // A regular file where a parent folder is needed makes creation fail for root as well, which a
  // permission bit would not do.
  write(root_ / "file", "x");
  ::setenv("DRAVON_CONFIG_DIR", (root_ / "file/sub").c_str(), 1);
  EXPECT_EQ(config_dir().error().code, "CLI_CONFIG_DIRECTORY_FAILED");
}

TEST_F(DeviceConfigTest, DeviceJsonIsWrittenAsTheGoldenText) {
  ASSERT_TRUE(save_config(sample_config()).has_value());
  // Compares the exact text, so member order, indentation and the missing final newline are fixed
  // along with the values.
  EXPECT_EQ(read(config_ / "device.json"), golden("device.json"));
  EXPECT_EQ(testing::permission_bits(config_ / "device.json"), 0600u);
  EXPECT_EQ(load_config().value(), sample_config());

  DeviceConfig plain = sample_config();
  plain.desktop_managed = false;
  // A key file that is not set is left out of the text altogether, not written as null, although
  // the reader accepts null as absent too.
  plain.execution_signing_key_file.reset();
  ASSERT_TRUE(save_config(plain).has_value());
  const std::string text = read(config_ / "device.json");
  EXPECT_EQ(text.find("executionSigningKeyFile"), std::string::npos);
  EXPECT_TRUE(text.ends_with("  \"desktopManaged\": false\n}"));

  // JSON text has to be valid UTF-8, and a path may hold any bytes. A path that cannot be
  // represented is an error, not a path silently changed.
  plain.execution_signing_key_file = fs::path("/keys/\xff.key");
  EXPECT_EQ(save_config(plain).error().code, "CLI_CONFIG_SERIALIZATION_FAILED");
}

TEST_F(DeviceConfigTest, DeviceJsonReaderAcceptsAndRefusesByTheRecordRules) {
  const std::string base = golden("device.json");
  // Replaces the first occurrence in the golden text. The searched text must exist there:
  // otherwise find() gives npos and replace() throws. Replacing the first "{" puts a member at the
  // very start of the object.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = base;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    bool desktop_managed = false;
    bool key_file = false;
  };
  // Unknown members are ignored, but a repeated one is refused. null is accepted for the key file,
  // where it means absent, and refused for desktopManaged, which may be left out but must be a
  // boolean when present.
  const Case cases[] = {
      {"golden", base, true, true, true},
      {"unknown member ignored", with("{", "{\"extra\": [1, {}],"), true, true, true},
      {"no desktopManaged is false", with("\"desktopManaged\": true,", ""), true, false, true},
      {"null key file is absent", with("\"/Users/me/keys/exec.key\"", "null"), true, true, false},
      {"trailing whitespace", base + " \r\n\t", true, true, true},
      {"null desktopManaged", with("\"desktopManaged\": true", "\"desktopManaged\": null"), false},
      {"string desktopManaged", with("\"desktopManaged\": true", "\"desktopManaged\": \"true\""),
       false},
      {"numeric key file", with("\"/Users/me/keys/exec.key\"", "7"), false},
      {"repeated member", with("{", "{\"tenantId\": \"x\","), false},
      {"missing required text", with("\"appUrl\": \"https://app.dravon.example\",", ""), false},
      {"required text not a string", with("\"https://app.dravon.example\"", "1"), false},
      {"second value", base + " {}", false},
      {"not an object", "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(config_ / "device.json", c.text);
    const auto loaded = load_config();
    if (!c.valid) {
      ASSERT_FALSE(loaded.has_value());
      // The file and the way out are named: setup writes a new one in its place.
      EXPECT_EQ(
          loaded.error(),
          CliError::validation("CLI_DEVICE_CONFIG_INVALID",
                               "设备配置无效：" + (config_ / "device.json").string() +
                                   " 不是可读取的设备配置，可重新运行 setup self-host 替换它"));
      continue;
    }
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->desktop_managed, c.desktop_managed);
    EXPECT_EQ(loaded->execution_signing_key_file.has_value(), c.key_file);
  }
  fs::remove(config_ / "device.json");
  EXPECT_EQ(load_config().error(),
            CliError::validation("CLI_DEVICE_NOT_CONFIGURED", "请先运行 setup self-host"));
  // A missing file is a normal answer here: success with no address. load_config() treats the same
  // state as an error.
  EXPECT_EQ(configured_app_url().value(), std::nullopt);
  write(config_ / "device.json", base);
  EXPECT_EQ(configured_app_url().value(), "https://app.dravon.example");
  // A device file that is there but cannot be taken is refused, not taken for no device.
  ASSERT_EQ(::chmod((config_ / "device.json").c_str(), 0666), 0);
  const auto open_to_others = configured_app_url();
  ASSERT_FALSE(open_to_others.has_value());
  EXPECT_EQ(open_to_others.error().code, "CLI_DEVICE_CONFIG_INVALID");
  // The refusal gives the mode that was found, so the user can see which permission is the
  // problem.
  EXPECT_NE(open_to_others.error().message.find("0666"), std::string::npos)
      << open_to_others.error().message;
  write(config_ / "device.json", "[]");
  // Puts the mode back to 0600, so the refusal that follows comes from the content "[]" and not
  // from the permissions tested just before.
  ASSERT_EQ(::chmod((config_ / "device.json").c_str(), 0600), 0);
  EXPECT_EQ(configured_app_url().error().code, "CLI_DEVICE_CONFIG_INVALID");
}

TEST_F(DeviceConfigTest, PrivateFilesAreOwnerOnlyAndAnExistingModeIsNeverWidened) {
  const fs::path fresh = config_ / "fresh";
  fs::create_directories(config_);
  ASSERT_TRUE(write_private(fresh, "first").has_value());
  EXPECT_EQ(testing::permission_bits(fresh), 0600u);
  ASSERT_TRUE(write_private(fresh, "2").has_value());
  // The second text is shorter than the first, so leftovers of "first" would show here if the file
  // were not emptied before writing.
  EXPECT_EQ(read(fresh), "2");

  {
    ::chmod(fresh.c_str(), 0640);
    // Passing true opens for appending: "2" must survive and become "2+".
    auto fd = secure_file(fresh, true);
    ASSERT_TRUE(fd.has_value());
    ASSERT_EQ(::write(fd->get(), "+", 1), 1);
  }
  EXPECT_EQ(read(fresh), "2+");
  struct Case {
    mode_t before;
    mode_t after;
  };
  // The mode afterwards equals the old one with everything outside 0600 removed. 0755 becomes
  // 0600, while 0200 stays 0200: a missing owner permission is not added.
  for (const Case c : {Case{0644, 0600}, Case{0666, 0600}, Case{0755, 0600}, Case{0640, 0600},
                       Case{0600, 0600}, Case{0200, 0200}}) {
    SCOPED_TRACE(c.before);
    ::chmod(fresh.c_str(), c.before);
    ASSERT_TRUE(write_private(fresh, "secret").has_value());
    EXPECT_EQ(testing::permission_bits(fresh), c.after);
  }

  // secure_file() does not create missing parents. Callers that need them have to call
  // ensure_parent() or prepare the folder first.
  EXPECT_EQ(secure_file(config_ / "missing/file", false).error(),
            CliError::validation("CLI_CONFIG_WRITE_FAILED",
                                 "无法打开设备配置 " + (config_ / "missing/file").string()));
  // A bare file name has no parent to create and is refused, instead of the working directory
  // being taken for it.
  EXPECT_EQ(ensure_parent("file").error().message, "系统自启配置路径无效");
  // Creates the folders above the file, not the file itself.
  ASSERT_TRUE(ensure_parent(root_ / "a/b/c.plist").has_value());
  EXPECT_TRUE(fs::is_directory(root_ / "a/b"));
}

// What stands in a private file's place and is not the account's own regular file is refused,
// naming the file, and neither it nor what it leads to changes: not by a truncating write, not by
// an appending one.
TEST_F(DeviceConfigTest, PrivateFilesAreOnlyTheAccountsOwnRegularFiles) {
  fs::create_directories(config_);
  const fs::path outside = root_ / "outside";
  struct Case {
    const char* name;
    void (*plant)(const fs::path& file, const fs::path& outside);
    const char* why;
    bool needs_root;
  };
  const Case cases[] = {
      {"a link to a file outside",
       [](const fs::path& file, const fs::path& target) { fs::create_symlink(target, file); },
       "它是一个符号链接", false},
      {"a link to a missing file outside",
       [](const fs::path& file, const fs::path& target) {
         // Creating a file through a dangling link would make its target appear outside the
         // folder. The check for ".missing" further down watches for exactly that.
         fs::create_symlink(target.string() + ".missing", file);
       },
       "它是一个符号链接", false},
      {"a FIFO",
       [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "它不是普通文件", false},
      {"a folder", [](const fs::path& file, const fs::path&) { fs::create_directory(file); },
       "它不是普通文件", false},
      {"another account's file",
       [](const fs::path& file, const fs::path&) {
         // The mode 0666 would let this account write, so the refusal has to come from the owner
         // and not from a failed open.
         write(file, "theirs");
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
       },
       "它属于账户 ", true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && test::skipped_without_root(c.name, "making another account's file"))
      continue;
    write(outside, "outside");
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    // Each round uses a new name, so nothing planted earlier can affect a later case.
    const fs::path file = config_ / ("file-" + std::to_string(++round));
    c.plant(file, outside);
    struct stat before {};
    // lstat looks at the entry itself. With stat, a link would be followed, and a link replaced by
    // a regular file could go unnoticed.
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);
    // Opening to truncate and opening to append are tried on the same entry, since a refusal in
    // one mode says nothing about the other.
    for (const bool append : {false, true}) {
      const auto opened = secure_file(file, append);
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().code, "CLI_CONFIG_WRITE_FAILED");
      EXPECT_EQ(opened.error().exit, 2);
      const std::string named = "无法打开设备配置 " + file.string() + "：" + c.why;
      EXPECT_TRUE(opened.error().message.starts_with(named)) << opened.error().message;
    }
    EXPECT_EQ(write_private(file, "secret").error().code, "CLI_CONFIG_WRITE_FAILED");
    EXPECT_EQ(read(outside), "outside");
    EXPECT_EQ(testing::permission_bits(outside), 0644u);
    EXPECT_FALSE(fs::exists(outside.string() + ".missing"));
    struct stat after {};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
  }
}

// A file of the runner's state is read only when it is a regular file of the account's that
// nobody else may write, and never through a link; a device configuration that is not is refused,
// naming the file and why, and one that is missing is a device not configured.
TEST_F(DeviceConfigTest, StateFilesAreReadOnlyWhenTheyAreTheAccountsOwnThatNobodyElseMayWrite) {
  using Fault = StateFileRefusal::Fault;
  fs::create_directories(config_);
  DeviceConfig config = sample_config();
  const std::string text = encode_device_config(config).value();
  const fs::path outside = root_ / "outside.json";
  // Builds a plant step for a given mode. The mode is copied into the inner function because that
  // runs after own() has returned; the text is held by reference and outlives the table.
  const auto own = [&](mode_t mode) {
    return [&, mode](const fs::path& file) -> std::string {
      write(file, text);
      if (::chmod(file.c_str(), mode) != 0) return "chmod failed";
      return "";
    };
  };
  struct Case {
    const char* name;
    std::function<std::string(const fs::path& file)> plant;  // why the case cannot be made
    std::optional<Fault> fault;                              // none: read
    const char* why;
    bool needs_root;
  };
  const Case cases[] = {
      {"the account's own, 0600", own(0600), std::nullopt, "", false},
      {"the account's own, readable by all", own(0644), std::nullopt, "", false},
      {"the account's own, writable by its private group",
       [&](const fs::path& file) {
         // Group write is acceptable just when the group has no other member. Where it has one,
         // the case cannot be made and gives the reason instead of failing.
         if (!private_dir::private_group_of(::getegid(), ::geteuid())) {
           return std::string("this account's group has other members");
         }
         return own(0660)(file);
       },
       std::nullopt, "", false},
      {"a link to a file outside",
       [&](const fs::path& file) {
         fs::create_symlink(outside, file);
         return std::string();
       },
       Fault::kLink, "它是一个符号链接，运行器不跟随", false},
      {"a link to a missing file",
       [&](const fs::path& file) {
         // The link itself is reported, not the missing target. Otherwise this would look like a
         // device that is not configured.
         fs::create_symlink(outside.string() + ".missing", file);
         return std::string();
       },
       Fault::kLink, "它是一个符号链接，运行器不跟随", false},
      {"a FIFO",
       [](const fs::path& file) {
         return ::mkfifo(file.c_str(), 0600) == 0 ? "" : "mkfifo failed";
       },
       Fault::kNotRegular, "它不是普通文件", false},
      {"a folder",
       [](const fs::path& file) {
         fs::create_directory(file);
         return std::string();
       },
       Fault::kNotRegular, "它不是普通文件", false},
      {"the account's own, writable by all", own(0666), Fault::kWritableByOthers,
       "组或其他账户可以写入（权限 0666），可运行 chmod go-w ", false},
      {"the account's own, another account may write by its ACL",
       [&](const fs::path& file) {
         write(file, text);
         if (::chmod(file.c_str(), 0600) != 0) return std::string("chmod failed");
         // Any account but this one.
         const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
         return testing::set_acl({"-m", "u:" + std::to_string(other) + ":rw", file.string()});
       },
       Fault::kWritableByOthers, "组或其他账户可以写入（权限 0660）", false},
      {"another account's, readable by all",
       [&](const fs::path& file) {
         write(file, text);
         return ::chown(file.c_str(), 65534, 65534) == 0 && ::chmod(file.c_str(), 0644) == 0
                    ? ""
                    : "chown failed";
       },
       Fault::kOtherAccount, "它属于账户 ", true},
  };
  const fs::path file = config_ / "device.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && test::skipped_without_root(c.name, "making another account's file"))
      continue;
    // The target outside holds a perfectly valid configuration, so following the link would
    // succeed. The refusal can then come from nothing but the link.
    write(outside, text);
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    // A non-empty text means that this machine cannot produce the case. Whatever was half made is
    // removed before going on, because the next case uses the same path.
    if (const std::string unmade = c.plant(file); !unmade.empty()) {
      std::printf("[ skipped  ] %s: %s\n", c.name, unmade.c_str());
      fs::remove_all(file);
      continue;
    }
    const auto read = read_state_file(file);
    const auto loaded = load_config();
    if (!c.fault) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, text);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
      EXPECT_EQ(loaded->runner_secret, config.runner_secret);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().fault, *c.fault);
      // read_bytes() reduces each kind of refusal to an empty result, so a caller that needs the
      // reason has to use read_state_file().
      EXPECT_EQ(read_bytes(file), std::nullopt);
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().code, "CLI_DEVICE_CONFIG_INVALID");
      const std::string named = "拒绝读取设备配置 " + file.string() + "：" + c.why;
      EXPECT_TRUE(loaded.error().message.starts_with(named)) << loaded.error().message;
    }
    // remove_all also takes a folder and removes a link without following it, so each kind of
    // planted entry is cleared the same way.
    fs::remove_all(file);
  }
  const auto missing = read_state_file(file);
  ASSERT_FALSE(missing.has_value());
  // A missing file is a system fault carrying ENOENT, kept apart from the refusals above.
  // load_config() turns it into "not configured" instead of "invalid".
  EXPECT_EQ(missing.error().fault, Fault::kSystem);
  EXPECT_EQ(missing.error().error, ENOENT);
  EXPECT_EQ(load_config().error().code, "CLI_DEVICE_NOT_CONFIGURED");
}

// A configuration or machine state folder is used only when it is this account's own and nobody
// else may write into it; one that is not is refused as it is, never narrowed or written. A link
// to a folder of the account's own is fine.
TEST_F(DeviceConfigTest, StateFoldersOthersMayWriteAreRefusedAsTheyAre) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;  // 0: the test's own account
    const char* shown;
    gid_t group = 0;  // 0: the owner's
  };
  // The sticky bit does not excuse the folder itself: others could still create files in it. It
  // helps just for folders further up, as later tests show.
  const Case cases[] = {
      {"open to every account", 0777, 0, "权限 0777"},
      {"open to every account, sticky", 01777, 0, "权限 1777"},
      {"open to another account's group", 0770, 0, "权限 0770", 65534},
      {"another account's", 0755, 65534, "65534"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.owner != 0 || c.group != 0) &&
        test::skipped_without_root(c.name, "giving a folder to another account or its group"))
      continue;
    const fs::path base = root_ / ("round-" + std::to_string(++round));
    const fs::path config = base / "config";
    const fs::path home = base / "home";
    const fs::path state = home / ".dravon";
    for (const fs::path& folder : {config, state}) {
      fs::create_directories(folder);
      if (c.owner != 0 || c.group != 0) {
        // An owner or group of 0 in the table means not given. The group case keeps this account
        // as owner and sets group 65534; the owner case uses 65534 for both.
        ASSERT_EQ(::chown(folder.c_str(), c.owner != 0 ? c.owner : ::geteuid(),
                          c.group != 0 ? c.group : c.owner),
                  0);
      }
      ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    }
    ::setenv("DRAVON_CONFIG_DIR", config.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);

    // Each refusal has to name the folder and show the offending mode or owner, so the user can
    // tell which of the two folders to mend.
    const auto expect_refused = [&](const CliError& error, const char* code,
                                    const fs::path& folder) {
      EXPECT_EQ(error.code, code);
      EXPECT_EQ(error.exit, 2);
      EXPECT_NE(error.message.find(folder.string()), std::string::npos) << error.message;
      EXPECT_NE(error.message.find(c.shown), std::string::npos) << error.message;
    };
    // Both folders are bad at this point. The functions for configuration report config, those for
    // machine state report state, and the joint check reports the configuration code first.
    expect_refused(config_dir_path().error(), "CLI_CONFIG_DIRECTORY_UNSAFE", config);
    expect_refused(config_dir().error(), "CLI_CONFIG_DIRECTORY_UNSAFE", config);
    expect_refused(save_config(sample_config()).error(), "CLI_CONFIG_DIRECTORY_UNSAFE", config);
    expect_refused(check_state_folders().error(), "CLI_CONFIG_DIRECTORY_UNSAFE", config);
    expect_refused(machine_state_dir().error(), "CLI_MACHINE_ID_DIRECTORY_UNSAFE", state);
    expect_refused(private_machine_state_dir().error(), "CLI_MACHINE_ID_DIRECTORY_UNSAFE", state);
    expect_refused(ensure_daemon_id_at(state / "daemon.id").error(),
                   "CLI_MACHINE_ID_DIRECTORY_UNSAFE", state);
    for (const fs::path& folder : {config, state}) {
      // After seven refused calls, both folders must still be empty and have their mode unchanged,
      // so a refusal neither narrows the folder nor leaves a partial file behind.
      EXPECT_TRUE(fs::is_empty(folder)) << folder;
      struct stat info {};
      ASSERT_EQ(::stat(folder.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, c.mode) << folder;
    }
    // With the configuration folder made safe, the state folder alone is still refused.
    ASSERT_EQ(::chown(config.c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chmod(config.c_str(), 0700), 0);
    expect_refused(check_state_folders().error(), "CLI_MACHINE_ID_DIRECTORY_UNSAFE", state);
  }

  // The account's own folders, reached through links, are used; one an earlier version left
  // readable by others loses that.
  const fs::path own = root_ / "own";
  fs::create_directories(own / "config");
  fs::create_directories(own / "home/.dravon-real");
  ASSERT_EQ(::chmod((own / "config").c_str(), 0755), 0);
  fs::create_symlink(own / "config", own / "config-link");
  fs::create_symlink(own / "home/.dravon-real", own / "home/.dravon");
  ::setenv("DRAVON_CONFIG_DIR", (own / "config-link").c_str(), 1);
  ::setenv("HOME", (own / "home").c_str(), 1);
  EXPECT_TRUE(check_state_folders().has_value());
  ASSERT_TRUE(save_config(sample_config()).has_value());
  // The file is looked for under the real folder, which shows that the link was followed and not
  // replaced by a folder of its own.
  EXPECT_TRUE(fs::exists(own / "config/device.json"));
  ASSERT_EQ(::chmod((own / "home/.dravon-real").c_str(), 0750), 0);
  EXPECT_TRUE(ensure_daemon_id_at(own / "home/.dravon/daemon.id").has_value());
  const bool group_private = private_dir::private_group_of(::getegid(), ::geteuid());
  // The folder starts at 0750. The group's access stays when the group belongs to this account
  // alone; otherwise it is removed and 0700 is left.
  EXPECT_EQ(testing::permission_bits(own / "home/.dravon-real"), group_private ? 0750u : 0700u);
}

// An environment variable set for one test and put back as it was.
class SetForTheTest {
 public:
  SetForTheTest(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may stop being
    // valid once the variable changes.
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that did not exist before is removed, not left empty, since the code under test
  // tells apart unset and set in places.
  ~SetForTheTest() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  // A copy would restore the variable a second time, possibly over a newer value, so copying is
  // ruled out.
  SetForTheTest(const SetForTheTest&) = delete;
  SetForTheTest& operator=(const SetForTheTest&) = delete;

 private:
  // Holds the pointer and not a copy, so the name must outlive the object. The uses here pass
  // string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Every folder at fault is named in one refusal, each once with its owner, its mode and the
// command that mends it, under the code of the first kind at fault; the workspaces root itself and
// the temporary folder are judged only for a worker's start.
TEST_F(DeviceConfigTest, OneRefusalNamesEveryFolderAtFault) {
  const fs::path shared = root_ / "shared";  // above the home, the workspaces root and TMPDIR
  const fs::path home = shared / "home";
  const fs::path config = home / ".config/dravon";
  const fs::path state = home / ".dravon";
  const fs::path workspaces = shared / "workspaces";
  const fs::path temporary = shared / "tmp";
  for (const fs::path& folder : {config, state, workspaces, temporary}) {
    fs::create_directories(folder);
    // The mode is set explicitly because the umask normally takes group and other write permission
    // away from newly created folders.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  }
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  ::unsetenv("DRAVON_CONFIG_DIR");
  ::setenv("HOME", home.c_str(), 1);
  const SetForTheTest root("DRAVON_RUNNER_WORKSPACES", workspaces.string());
  const SetForTheTest tmpdir("TMPDIR", temporary.string());

  // Named with its mend, once.
  const auto named = [](const std::string& message, const fs::path& folder) {
    std::size_t count = 0;
    for (const char* end : {"；", "。", "（"}) {
      const std::string mend = "可运行 chmod go-w " + folder.string() + end;
      for (auto at = message.find(mend); at != std::string::npos; at = message.find(mend, at + 1)) {
        ++count;
      }
    }
    return count == 1;
  };
  const CliError state_refusal = check_state_folders().error();
  EXPECT_EQ(state_refusal.code, "CLI_CONFIG_DIRECTORY_UNSAFE");
  EXPECT_EQ(state_refusal.exit, 2);
  // shared lies above both the configuration and the state folder but may be named just once, so
  // the faults of the two chains have to be merged.
  for (const fs::path& folder : {shared, config, state}) {
    EXPECT_TRUE(named(state_refusal.message, folder)) << folder << "\n" << state_refusal.message;
  }
  EXPECT_NE(state_refusal.message.find("配置目录的上级目录 " + shared.string() + " "),
            std::string::npos)
      << state_refusal.message;
  EXPECT_NE(state_refusal.message.find("权限 0777"), std::string::npos);
  for (const fs::path& folder : {workspaces, temporary}) {
    EXPECT_EQ(state_refusal.message.find(folder.string()), std::string::npos) << folder;
  }

  const CliError worker_refusal = check_worker_folders().error();
  EXPECT_EQ(worker_refusal.code, "CLI_CONFIG_DIRECTORY_UNSAFE");
  for (const fs::path& folder : {shared, config, state, workspaces, temporary}) {
    EXPECT_TRUE(named(worker_refusal.message, folder)) << folder << "\n" << worker_refusal.message;
  }

  // With the account's own folders mended, the first kind still at fault gives the code.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(config.c_str(), 0700), 0);
  // The faults are mended one by one from here on, and the code moves on each time: configuration,
  // machine state, workspaces root, temporary folder, none.
  EXPECT_EQ(check_state_folders().error().code, "CLI_MACHINE_ID_DIRECTORY_UNSAFE");
  ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
  EXPECT_TRUE(check_state_folders().has_value());
  // The same folders that just passed the state check still fail the worker check, which adds the
  // workspaces root and the temporary folder.
  EXPECT_EQ(check_worker_folders().error().code, "CLI_WORKSPACES_ROOT_UNSAFE");
  ASSERT_EQ(::chmod(workspaces.c_str(), 01777), 0);  // a shared root, as the sandbox takes it
  const CliError temporary_refusal = check_worker_folders().error();
  EXPECT_EQ(temporary_refusal.code, "CLI_TEMP_DIRECTORY_UNSAFE");
  EXPECT_NE(temporary_refusal.message.find("临时目录 " + temporary.string() + " "),
            std::string::npos)
      << temporary_refusal.message;
  ASSERT_EQ(::chmod(temporary.c_str(), 01777), 0);
  EXPECT_TRUE(check_worker_folders().has_value());

  if (test::skipped_without_root("another account's folders", "giving a folder away")) return;
  // Another account's: mended by giving it to the account, or to root above it.
  ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
  const std::string message = check_state_folders().error().message;
  const std::string account = private_dir::account_label(::geteuid());
  EXPECT_NE(message.find("chown root " + shared.string()), std::string::npos) << message;
  // The label continues with a full-width bracket after the part used in the command, so the text
  // is cut there. If there were no bracket, find() would give npos and substr() would keep the
  // whole label.
  EXPECT_NE(message.find("chown " + account.substr(0, account.find("（")) + " " + state.string()),
            std::string::npos)
      << message;
  EXPECT_NE(message.find(private_dir::account_label(65534)), std::string::npos) << message;
}

// A group of the account alone is the account: folders open to it are used, and so are folders
// above them that others may write only with the sticky bit set.
TEST_F(DeviceConfigTest, FoldersOpenOnlyToTheAccountsPrivateGroupAreItsOwn) {
  if (!private_dir::private_group_of(::getegid(), ::geteuid())) {
    GTEST_SKIP() << "this account's group has other members";
  }
  const fs::path shared = root_ / "shared";
  const fs::path home = shared / "home";
  const fs::path workspaces = home / ".dravon/workspaces";
  for (const fs::path& folder : {home / ".config/dravon", workspaces}) {
    fs::create_directories(folder);
  }
  for (const fs::path& folder :
       {home, home / ".config", home / ".config/dravon", home / ".dravon", workspaces}) {
    // 0775 lets the group write into each folder from the home down, including the workspaces
    // root. This passes solely because the group has no other member.
    ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
  }
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ::unsetenv("DRAVON_CONFIG_DIR");
  ::setenv("HOME", home.c_str(), 1);
  // shared serves twice: as the folder above the home and as the temporary folder. Being sticky is
  // enough for both.
  const SetForTheTest tmpdir("TMPDIR", shared.string());
  const SetForTheTest root("DRAVON_RUNNER_WORKSPACES", workspaces.string());
  EXPECT_TRUE(check_worker_folders().has_value());
  EXPECT_TRUE(config_dir().has_value());
  EXPECT_TRUE(private_machine_state_dir().has_value());
  // The configuration folder keeps its 0775, while the machine state folder below goes from 0775
  // to 0770: the two differ in whether reading by others is taken away.
  EXPECT_EQ(testing::permission_bits(home / ".config/dravon"), 0775u);
  // Only what other accounts could read of the machine state folder is taken.
  EXPECT_EQ(testing::permission_bits(home / ".dravon"), 0770u);
}

TEST_F(DeviceConfigTest, ReplacingAFileKeepsTheOldContentWhenTheWriteFails) {
  fs::create_directories(config_);
  const fs::path record = config_ / "record.json";
  ASSERT_TRUE(replace_private(record, "old").has_value());
  EXPECT_EQ(testing::permission_bits(record), 0600u);
  {
    // Caps file size at 4 bytes for this block, so the 18-byte text cannot be written in full. The
    // cap must end before "new" is written and the files are checked.
    const test::FileSizeLimit limit(4);
    EXPECT_EQ(replace_private(record, "longer new content").error(),
              CliError::validation("CLI_CONFIG_WRITE_FAILED", "无法写入设备配置"));
  }
  // The old content survives because the new text is completed elsewhere before it takes the
  // record's place. Writing directly into the record would have left a cut text.
  EXPECT_EQ(read(record), "old");
  ASSERT_TRUE(replace_private(record, "new").has_value());
  EXPECT_EQ(read(record), "new");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(config_), fs::directory_iterator()), 1);
}

TEST_F(DeviceConfigTest, MachineIdentityComesFromTheRegistryDumpOrIsEmpty) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  ::setenv("PATH", bin.c_str(), 1);
  // PATH holds just this empty folder, so the lookup cannot reach a real ioreg. A missing program
  // gives an empty identity, not an error.
  EXPECT_EQ(machine_identity(), "");  // no such program here
  fs::create_symlink(testing::fake_program_path("fake_ioreg"), bin / "ioreg");
  // The result is the single line about the platform UUID from the program's output, with the
  // name, the equals sign and the quotes included.
  EXPECT_EQ(machine_identity(), "\"IOPlatformUUID\" = \"1B2C3D4E-0000-4000-8000-0123456789AB\"");
}

TEST_F(DeviceConfigTest, ValidMachineIdIsAdoptedInLowerCaseWithoutRewriting) {
  const fs::path id_file = home_ / ".dravon/daemon.id";
  write(id_file, "  0190A5B0-0000-7000-8000-00000000ABCD \n");
  // Blanks and the newline are trimmed and letters lowered in the returned value, while the file
  // keeps its original bytes. An adopted id is read, not normalised on disk.
  EXPECT_EQ(ensure_daemon_id_at(id_file).value(), "0190a5b0-0000-7000-8000-00000000abcd");
  EXPECT_EQ(read(id_file), "  0190A5B0-0000-7000-8000-00000000ABCD \n");
  // Only the layout counts, not the version digit.
  write(id_file, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(ensure_daemon_id_at(id_file).value(), "00000000-0000-0000-0000-000000000000");
}

TEST_F(DeviceConfigTest, TheMachineStateFolderIsTheAccountsOwn) {
  const testing::ScopedUmask umask(022);
  const fs::path state = home_ / ".dravon";
  // A group of the account alone is the account: what it may do stays.
  const mode_t group_kept = private_dir::private_group_of(::getegid(), ::geteuid()) ? 0050 : 0;
  struct Case {
    const char* name;
    std::optional<mode_t> left_by_earlier_version;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"created when missing", std::nullopt, std::nullopt},
      {"narrowed when an id is made", 0755, std::nullopt},
      {"narrowed when the id is adopted", 0755, "0190a5b0-0000-7000-8000-00000000abcd"},
      {"group permissions taken unless the group is the account's alone", 0750,
       "0190a5b0-0000-7000-8000-00000000abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case without the folder, so neither the mode nor the id of the previous case
    // carries over.
    fs::remove_all(state);
    if (c.left_by_earlier_version) {
      fs::create_directory(state);
      ASSERT_EQ(::chmod(state.c_str(), *c.left_by_earlier_version), 0);
      if (c.id) write(state / "daemon.id", *c.id + "\n");
    }
    const auto id = ensure_daemon_id_at(state / "daemon.id");
    ASSERT_TRUE(id.has_value());
    if (c.id) {
      EXPECT_EQ(*id, *c.id);
    }
    EXPECT_EQ(testing::permission_bits(state),
              c.left_by_earlier_version ? 0700 | group_kept : 0700);
  }
  ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
  // Asking for the folder is enough to narrow it; no id has to be read or made.
  EXPECT_EQ(private_machine_state_dir().value(), state);
  EXPECT_EQ(testing::permission_bits(state), 0700 | group_kept);
}

TEST_F(DeviceConfigTest, InvalidMachineIdIsReplacedByANewOne) {
  const fs::path id_file = home_ / ".dravon/daemon.id";
  write(id_file, "0190a5b0-0000-7000-8000-00000000abc");  // 35 characters
  const auto id = ensure_daemon_id_at(id_file);
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(valid_machine_id(*id));
  // The file ends up holding exactly the id that was returned, plus a newline. If the two
  // differed, the next start would take on another identity.
  EXPECT_EQ(read(id_file), *id + "\n");
  EXPECT_EQ(testing::permission_bits(id_file), 0600u);
}

TEST_F(DeviceConfigTest, NewMachineIdsCarryTheVersionAndVariantDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = generate_machine_id("line");
    ASSERT_TRUE(valid_machine_id(id)) << id;
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
    // In the 8-4-4-4-12 layout, position 14 is the first character of the third group, the
    // version, and position 19 is the first of the fourth group, whose value 8, 9, a or b marks
    // the standard variant.
    EXPECT_EQ(id[14], '7') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  // The argument is the same in all 64 calls, so the id cannot depend on it alone. More than one
  // distinct value is required, not 64.
  EXPECT_GT(seen.size(), 1u);
}

TEST_F(DeviceConfigTest, ThreadsRacingOnAnEmptyDirectoryAgreeOnOneId) {
  const fs::path id_file = home_ / ".dravon/daemon.id";
  std::vector<std::string> ids(16);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Each thread writes to its own element, so the vector needs no lock. The threads are joined
      // at the end of the block, before the ids are compared. A failure would show up as the text
      // "failed".
      threads.emplace_back([&, i] { ids[i] = ensure_daemon_id_at(id_file).value_or("failed"); });
    }
  }
  for (const std::string& id : ids) EXPECT_EQ(id, ids.front());
  EXPECT_TRUE(valid_machine_id(ids.front()));
  // The file has to hold the id that the threads agreed on; a late writer replacing it would show
  // here.
  EXPECT_EQ(read(id_file), ids.front() + "\n");
}

TEST_F(DeviceConfigTest, FingerprintsAndHashes) {
  EXPECT_EQ(device_fingerprint("0190a5b0-0000-7000-8000-00000000abcd"),
            "dravon-device-v2-0190a5b000007000800000000000abcd");
  // The published FNV-1a 64-bit vectors for the standard basis.
  EXPECT_EQ(fnv1a_pair("").first, 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_pair("a").first, 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_pair("").second, 0x84222325cbf29ce4ULL);
}

TEST_F(DeviceConfigTest, LoadingAnOldFingerprintRemembersItUpToThirtyTwo) {
  const fs::path remembered = home_ / ".dravon/legacy-device-fingerprints";
  DeviceConfig config = sample_config();
  config.device_fingerprint = "dravon-device-v2-abc";
  ASSERT_TRUE(save_config(config).has_value());
  ASSERT_TRUE(load_config().has_value());
  EXPECT_FALSE(fs::exists(remembered));  // the current form is not remembered

  std::string lines;
  // Fills the list with 32 entries, numbers 10 to 41, each with a leading blank, a carriage return
  // and an empty line after it, so reading has to tidy the lines as well.
  for (int i = 10; i < 42; ++i) lines += " dravon-device-v1-" + std::to_string(i) + "\r\n\n";
  write(remembered, lines);
  // Sorts before the existing 32, so adding it pushes out the largest, number 41. The list is
  // rewritten in order, trimmed, with entry 00 in front.
  config.device_fingerprint = "  dravon-device-v1-00 ";
  ASSERT_TRUE(save_config(config).has_value());
  ASSERT_TRUE(load_config().has_value());
  std::string expected = "dravon-device-v1-00\n";
  for (int i = 10; i < 41; ++i) expected += "dravon-device-v1-" + std::to_string(i) + "\n";
  // Loading the configuration is what updates the list; saving it was not enough on its own. What
  // remains is 00 and 10 to 40, which is 32 lines.
  EXPECT_EQ(read(remembered), expected);  // 33 entries: the largest is dropped

  config.device_fingerprint = "dravon-device-v1-99";  // sorts last of 33: it is the one dropped
  ASSERT_TRUE(save_config(config).has_value());
  ASSERT_TRUE(load_config().has_value());
  EXPECT_EQ(read(remembered), expected);
}

TEST_F(DeviceConfigTest, LegacyFingerprintsLeaveOutTheCurrentOne) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  ::setenv("PATH", bin.c_str(), 1);  // no registry program: the identity line is empty
  write(home_ / ".dravon/legacy-device-fingerprints",
        "dravon-device-v1-b\ndravon-device-v2-current\n  \ndravon-device-v1-a\n");
  DeviceConfig config = sample_config();
  config.device_fingerprint = "dravon-device-v2-current";
  ASSERT_TRUE(save_config(config).has_value());

  // Rebuilds the hashed text by hand: host name, newline, configuration folder, newline, then the
  // machine identity, which is empty here. Changing this order or a separator would give old
  // devices a fingerprint they are not known by.
  const auto [h1, h2] = fnv1a_pair("my-mac\n" + config_.string() + "\n");
  char v1[64];
  // Each hash is padded to 16 hexadecimal digits, since a hash with leading zeros would otherwise
  // give a shorter fingerprint. The casts match the format on platforms where the 64-bit type is
  // unsigned long.
  std::snprintf(v1, sizeof v1, "dravon-device-v1-%016llx%016llx",
                static_cast<unsigned long long>(h1), static_cast<unsigned long long>(h2));
  std::vector<std::string> expected{"dravon-device-v1-a", "dravon-device-v1-b", v1};
  // Sorted because the place of the computed entry among the two remembered ones depends on its
  // hash. The blank line and the current fingerprint from the file are missing from the
  // expectation.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(legacy_device_fingerprints("my-mac", "dravon-device-v2-current"), expected);
}

TEST_F(DeviceConfigTest, EndpointsNormaliseAndKeyFilesFollowTheServer) {
  struct Endpoint {
    const char* text;
    std::optional<std::string> expected;
  };
  // Blanks and trailing slashes go, scheme and host are lowered, and a port is kept. A path,
  // another scheme, a missing scheme or an empty host gives no endpoint at all.
  const Endpoint endpoints[] = {
      {"  HTTPS://API.Dravon.Example:8443/// ", "https://api.dravon.example:8443"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"https://api.dravon.example/v1", std::nullopt},
      {"ftp://api.dravon.example", std::nullopt},
      {"api.dravon.example", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const Endpoint& e : endpoints) {
    SCOPED_TRACE(e.text);
    EXPECT_EQ(normalized_control_plane_endpoint(e.text), e.expected);
  }

  const DeviceConfig previous = sample_config();
  const fs::path stored = "/Users/me/keys/exec.key";
  // The address is compared in its normalised form, so different capitals and a trailing slash
  // still count as the same server, and the stored key file is kept.
  EXPECT_EQ(registration_execution_signing_key_file("https://API.dravon.example/", std::nullopt,
                                                    previous),
            stored);
  // A key file stored for one server is not carried over to another.
  EXPECT_EQ(
      registration_execution_signing_key_file("https://other.example", std::nullopt, previous),
      std::nullopt);
  // A key file given explicitly is used whatever the server.
  EXPECT_EQ(registration_execution_signing_key_file("https://other.example", fs::path("/env.key"),
                                                    previous),
            fs::path("/env.key"));
  EXPECT_EQ(registration_execution_signing_key_file("https://api.dravon.example", std::nullopt,
                                                    std::nullopt),
            std::nullopt);

  EXPECT_EQ(execution_signing_key_file_from_environment(), std::nullopt);
  ::setenv("DRAVON_EXECUTION_SIGNING_KEY_FILE", "", 1);
  // An empty variable counts as unset, but blanks are kept as part of the path: " /k " stays
  // exactly that.
  EXPECT_EQ(execution_signing_key_file_from_environment(), std::nullopt);
  ::setenv("DRAVON_EXECUTION_SIGNING_KEY_FILE", " /k ", 1);
  EXPECT_EQ(execution_signing_key_file_from_environment(), fs::path(" /k "));
}

TEST_F(DeviceConfigTest, AWaitTheEnvironmentGivesCanOnlyBeShorter) {
  using std::chrono::milliseconds;
  constexpr const char* kVariable = "DRAVON_TEST_SHORTENED_WAIT";
  const milliseconds standard(10000);
  struct Case {
    const char* value;  // nullptr: not set
    milliseconds expected;
  };
  // Just plain decimal digits from 1 up to the standard are taken. Zero, signs, blanks, units and
  // larger numbers fall back to the standard 10000, and so does 18446744073709551616, which is 2
  // to the 64th and no longer fits in 64 bits.
  const Case cases[] = {
      {nullptr, standard}, {"300", milliseconds(300)}, {"1", milliseconds(1)},
      {"10000", standard}, {"10001", standard},        {"0", standard},
      {"", standard},      {"+300", standard},         {"-300", standard},
      {" 300", standard},  {"300ms", standard},        {"18446744073709551616", standard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      ::unsetenv(kVariable);
    } else {
      ::setenv(kVariable, c.value, 1);
    }
    EXPECT_EQ(shortened_wait(kVariable, standard), c.expected);
  }
  ::unsetenv(kVariable);
}

}  // namespace
}  // namespace dravon::self_host
