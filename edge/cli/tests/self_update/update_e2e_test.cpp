// The update family through the built program, against a loopback release source. The prefix
// under test holds a copy of the built program as bin/dravon-real and, as bin/dravon, a small
// wrapper that answers `version show --output json` with its release's version and hands every
// other command to the copy, so one prefix survives installs and rollbacks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "daemon/device_config.hpp"
#include "lease/knowledge.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/http_test_server.hpp"
#include "testing/process_harness.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::update {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::read_file;
using testing::ScriptedResponse;
using testing::write_file;

// The other versions are chosen around this one: 0.2.37 is older, 0.2.39 newer. It must equal the
// built program's own version, because one test runs that program outside the prefix and expects
// it to be up to date. Several expected texts repeat the number as a literal.
constexpr const char* kCurrent = "0.2.38";

// The defaults describe a newer release that installs cleanly; a test changes one field to break
// one property of it.
struct Package {
  std::string version = "0.2.39";
  std::optional<std::string> release_json;  // replaces the package's own record
  std::string reported_version;             // what the new program answers; empty: `version`
  int installer_exit = 0;
  // Makes install.sh in the package a symbolic link to a working script outside it.
  bool installer_as_link = false;
};

// Lets a table entry state only how its package differs from the default one.
Package changed(const std::function<void(Package&)>& change) {
  Package package;
  change(package);
  return package;
}

// Tests set up what the source answers with publish() or publish_manifest(), start the program
// through run(), then look at its output, the recorded requests and the files under prefix_.
// Everything lives below the scratch root, so no real installation is touched.
class UpdateE2e : public test::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    prefix_ = root_ / "prefix";
    fs::create_directories(prefix_ / "bin");
    fs::copy_file(dravon::testing::dravon_program_path(), prefix_ / "bin/dravon-real");
    fs::permissions(prefix_ / "bin/dravon-real", fs::perms(0755));
    write_file(prefix_ / "bin/dravon", wrapper(kCurrent), fs::perms(0755));
    write_file(prefix_ / "lib/dravon/agentic-cli/manifest.json", manifest_of(kCurrent));
    // This folder becomes the program's TMPDIR and starts empty, which is what lets
    // work_directories_gone() take any entry as a leftover.
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "shims");
    // Targets must match a route exactly; others get a 404. The answer runs while mutex_ is held,
    // so it must not call serve(), which takes the same non-recursive lock.
    server_.set_handler([this](const testing::RecordedRequest& request) {
      std::lock_guard lock(mutex_);
      const auto it = routes_.find(request.target);
      return it == routes_.end() ? ScriptedResponse::text(404, "missing") : it->second();
    });
  }

  // The release's program: its own version, everything else by the built copy.
  std::string wrapper(const std::string& version) const {
    // Only the exact words `version show --output json` are answered here. For the rest, exec
    // replaces the shell, so the copy's exit status reaches the caller directly, and "$@" keeps
    // arguments with blanks whole. The copy is named by absolute path, so the script also works
    // from an unpacked package or a backup.
    return "#!/bin/sh\nif [ \"$*\" = \"version show --output json\" ]; then\n"
           "  printf '%s\\n' '{\"schema\":\"dravon.cli.v1\",\"ok\":true,\"data\":{\"version\":\"" +
           version + "\"}}'\n  exit 0\nfi\nexec '" + (prefix_ / "bin/dravon-real").string() +
           "' \"$@\"\n";
  }
  // Tests compare this text byte for byte to tell which release's runtime folder is in place.
  static std::string manifest_of(const std::string& version) {
    return "{\"version\":\"" + version + "\"}";
  }

  // A later answer for the same path replaces the earlier one. Tests rely on this to swap a
  // published package for a broken download.
  void serve(const std::string& path, std::function<ScriptedResponse()> answer) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(answer);
  }

  // Builds the package with `tar` and publishes it with a manifest; returns its path.
  fs::path publish(const Package& package, std::int64_t bytes_delta = 0,
                   const std::string& digest_override = "") {
    const std::string& v = package.version;
    // The counter keeps folders apart when one test publishes the same version repeatedly. Without
    // it, files of an earlier package, such as a linked install.sh, would end up in the next one.
    const fs::path dir = root_ / ("package-" + v + "-" + std::to_string(++packages_));
    const std::string reported = package.reported_version.empty() ? v : package.reported_version;
    write_file(
        dir / "release.json",
        package.release_json.value_or(
            R"({"schema":"dravon.cli-release.v1","version":")" + v +
            R"(","platform":"darwin","architecture":"amd64","httpDevelopment":false,"executable":"bin/dravon"})"));
    write_file(dir / "bin/dravon", wrapper(reported), fs::perms(0755));
    write_file(dir / "lib/dravon/agentic-cli/manifest.json", manifest_of(v));
    // Stands in the package as its installer. It records its arguments, takes the prefix from the
    // second one, saves the current program and runtime under update-rollback, and only then
    // copies the new ones in. The chosen exit status comes last, so an installer that "fails" has
    // already replaced the files.
    const std::string installer =
        "#!/bin/sh\nset -eu\nprintf '%s\\n' \"$*\" > '" + (root_ / "installer-args").string() +
        "'\nhere=$(cd \"$(dirname \"$0\")\" && pwd)\nprefix=$2\nlib=\"$prefix/lib/dravon\"\n"
        "rm -rf \"$lib/update-rollback\"\n"
        "mkdir -p \"$lib/update-rollback/bin\" \"$lib/update-rollback/lib/dravon\"\n"
        "cp \"$prefix/bin/dravon\" \"$lib/update-rollback/bin/dravon\"\n"
        "cp -R \"$lib/agentic-cli\" \"$lib/update-rollback/lib/dravon/agentic-cli\"\n"
        "cp \"$here/bin/dravon\" \"$prefix/bin/dravon\"\n"
        "rm -rf \"$lib/agentic-cli\"\ncp -R \"$here/lib/dravon/agentic-cli\" \"$lib/agentic-cli\"\n"
        "exit " +
        std::to_string(package.installer_exit) + "\n";
    if (package.installer_as_link) {
      write_file(root_ / "installer.sh", installer, fs::perms(0755));
      // The link's target exists and is executable, so the refusal can only be about the file
      // being a link. tar stores the link itself, not what it points to.
      fs::create_symlink(root_ / "installer.sh", dir / "install.sh");
    } else {
      write_file(dir / "install.sh", installer, fs::perms(0755));
    }
    const fs::path archive = dir.string() + ".tar.gz";
    // With -C and a dot, release.json, install.sh, bin and lib sit at the top of the archive,
    // without a folder around them.
    const std::string command = "tar -czf '" + archive.string() + "' -C '" + dir.string() + "' .";
    // An ASSERT would not compile here, since it returns without a value and this function returns
    // a path.
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string bytes = read_file(archive);
    const std::string digest =
        digest_override.empty() ? knowledge::sha256_file_hex(archive).value() : digest_override;
    const std::string file = "dravon-cli-" + v + "-darwin-amd64.tar.gz";
    const std::string url = "/downloads/cli/" + v + "/" + file;
    // Captures the bytes by copy, because the route is used long after this function has returned.
    serve(url, [bytes] { return ScriptedResponse::text(200, bytes, "application/gzip"); });
    // The delta changes only the declared size: with 1, the manifest promises one byte more than
    // is served, while the digest still fits the archive.
    publish_manifest(v, file, url, digest, static_cast<std::int64_t>(bytes.size()) + bytes_delta);
    return archive;
  }

  // Without a package, the manifest still names a well-formed one.
  void publish_manifest(const std::string& version) {
    // Meant for runs that should end at the manifest. No package route is added here, so a
    // download would get a 404 unless publish() had served that path before.
    const std::string file = "dravon-cli-" + version + "-darwin-amd64.tar.gz";
    publish_manifest(version, file, "/downloads/cli/" + version + "/" + file, "", 1);
  }
  void publish_manifest(const std::string& version, const std::string& file, const std::string& url,
                        const std::string& digest, std::int64_t bytes) {
    // publicUrl and the artifact's url are both built from the server's own address, which
    // environment() also hands to the program as its source. They have to agree, since a manifest
    // that names another host is refused.
    const std::string manifest =
        R"({"schema":"dravon.client-publish.v1","version":")" + version + R"(","publicUrl":")" +
        server_.base_url() +
        R"(/","generatedAt":"2026-12-01T00:00:00Z","artifacts":[{"kind":"cli","platform":"darwin","architecture":"amd64","fileName":")" +
        file + R"(","url":")" + server_.base_url() + url + R"(","sha256":")" +
        (digest.empty() ? std::string(64, '0') : digest) + R"(","bytes":)" + std::to_string(bytes) +
        "}]}";
    // The path is the same for every version, so the manifest published last is the one the
    // program sees.
    serve("/downloads/release.json", [manifest] { return ScriptedResponse::json(200, manifest); });
  }

  // Shadows a system tool, because run() puts this folder first on PATH. A shim that passes work
  // on must name the real tool by absolute path, or it would find itself again.
  void shim(const std::string& name, const std::string& script) {
    write_file(root_ / "shims" / name, "#!/bin/sh\n" + script, fs::perms(0755));
  }

  std::vector<std::string> environment(const std::string& path) const {
    // The base URL is the only DRAVON_ variable set, and it outranks the other ways to name a
    // source. Tests about those other ways build their own environment.
    return {"HOME=" + root_.string(), "TMPDIR=" + (root_ / "tmp").string(), "LANG=C.UTF-8",
            "PATH=" + path, "DRAVON_CLI_UPDATE_BASE_URL=" + server_.base_url()};
  }

  // Empty arguments mean the defaults: the wrapper in the prefix, and the shims followed by the
  // system folders. Passing the shims folder alone as `path` hides every tool that has no shim.
  ProcessResult run(std::vector<std::string> args, const std::string& executable = "",
                    std::string path = "") const {
    testing::ProcessRequest request;
    request.executable = executable.empty() ? (prefix_ / "bin/dravon").string() : executable;
    request.args = std::move(args);
    request.env = environment(path.empty() ? (root_ / "shims").string() + ":/usr/bin:/bin" : path);
    return testing::run_process(request);
  }

  // The version the installed program reports.
  std::string installed_version() const {
    // Reads the version out of the script's text instead of running it, so a program that cannot
    // answer gives an empty string. The match points into `answer`, which therefore has to stay
    // alive until the result is copied.
    const std::string answer = read_file(prefix_ / "bin/dravon");
    const std::smatch found = [&] {
      std::smatch m;
      // The delimiter `re` is needed because the pattern itself contains a closing parenthesis
      // followed by a quote, which would end a plain raw string.
      std::regex_search(answer, m, std::regex(R"re("version":"([^"]+)")re"));
      return m;
    }();
    return found.size() > 1 ? found[1].str() : "";
  }

  // Writes the same layout the package's installer leaves behind, so rollbacks can be tested
  // without an install before them.
  void make_backup(const std::string& version) {
    const fs::path backup = prefix_ / "lib/dravon/update-rollback";
    write_file(backup / "bin/dravon", wrapper(version), fs::perms(0755));
    write_file(backup / "lib/dravon/agentic-cli/manifest.json", manifest_of(version));
  }

  bool work_directories_gone() const { return fs::is_empty(root_ / "tmp"); }

  fs::path prefix_;
  testing::HttpTestServer server_;
  std::mutex mutex_;
  std::map<std::string, std::function<ScriptedResponse()>> routes_;
  int packages_ = 0;
};

// For "错误 [CLI_CANCELLED] 操作已取消" this gives CLI_CANCELLED. Without the marker it returns the whole
// text, so a failed comparison shows what the program really printed.
std::string error_code_of(const ProcessResult& r) {
  const auto start = r.stderr_text.find("错误 [");
  if (start == std::string::npos) return r.stderr_text;
  const auto from = start + std::string("错误 [").size();
  return r.stderr_text.substr(from, r.stderr_text.find(']', from) - from);
}

TEST_F(UpdateE2e, CheckComparesWithTheSource) {
  publish_manifest("0.2.39");
  const ProcessResult json = run({"--output", "json", "update", "check"});
  EXPECT_EQ(json.exit_code, 0) << json.stderr_text;
  // The whole line is compared, which also fixes the order of the members and the single newline
  // at the end. `source` is the manifest's full address, not the base URL.
  EXPECT_EQ(
      json.stdout_text,
      R"({"data":{"action":"check","currentVersion":"0.2.38","latestVersion":"0.2.39","message":"发现新版本 0.2.39（当前 0.2.38），运行 dravon update install 安装","source":")" +
          server_.base_url() +
          R"(/downloads/release.json","status":"UPDATE_AVAILABLE"},"ok":true,"schema":"dravon.cli.v1"})"
          "\n");
  const auto requests = server_.requests();
  // A newer version is on offer, yet the manifest is the only thing fetched: a check downloads no
  // package.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "GET /downloads/release.json HTTP/1.1");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  // The source is asked without credentials.
  EXPECT_FALSE(requests[0].header("Authorization").has_value());

  // An equal or older source is a normal result for a check and exits with 0, while `install`
  // refuses the older one with 5.
  const std::vector<std::pair<std::string, std::string>> human = {
      {"0.2.38", "当前已是最新版本 0.2.38\n"},
      {"0.2.37", "本机版本 0.2.38 高于发布源版本 0.2.37，不会自动降级\n"},
  };
  for (const auto& [version, message] : human) {
    SCOPED_TRACE(version);
    publish_manifest(version);
    const ProcessResult r = run({"update"});  // `update` alone checks
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text, message);
  }
}

TEST_F(UpdateE2e, TheConfiguredDeviceNamesTheSource) {
  publish_manifest(kCurrent);
  self_host::DeviceConfig device;
  // Differs from app_url on purpose: the run can only succeed if the source comes from app_url.
  device.server_url = "https://api.example.com";
  // The slash at the end has to be removed before the manifest's path is added, or the request
  // would miss the route.
  device.app_url = server_.base_url() + "/";
  device.tenant_id = device.workspace_id = device.runner_id = "x";
  device.runner_secret = device.device_fingerprint = device.device_public_key = "x";
  write_file(root_ / "config/device.json", self_host::encode_device_config(device).value());
  // A configuration folder is used only when nobody else may write into it, whatever the umask.
  ASSERT_EQ(::chmod((root_ / "config").c_str(), 0700), 0);
  testing::ProcessRequest request;
  // Built by hand, because run() sets the base URL variable, which would win over the device.
  request.executable = (prefix_ / "bin/dravon").string();
  request.args = {"update", "check"};
  // The endpoint has to stay the last entry, since the second half of the test replaces
  // env.back().
  request.env = {"HOME=" + root_.string(), "PATH=/usr/bin:/bin",
                 "DRAVON_CONFIG_DIR=" + (root_ / "config").string(),
                 "DRAVON_ENDPOINT=https://unused.example.com"};
  const ProcessResult r = testing::run_process(request);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "当前已是最新版本 0.2.38\n");

  // A device file others may write is refused as every command refuses it, naming the file and
  // its mend; the source is not looked for further on, though the endpoint would serve it.
  ASSERT_EQ(::chmod((root_ / "config/device.json").c_str(), 0666), 0);
  // The first run has already made a request, so the test compares counts instead of expecting
  // none.
  const std::size_t requests_before = server_.requests().size();
  request.env.back() = "DRAVON_ENDPOINT=" + server_.base_url();
  const ProcessResult refused = testing::run_process(request);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(error_code_of(refused), "CLI_DEVICE_CONFIG_INVALID");
  EXPECT_NE(refused.stderr_text.find("device.json"), std::string::npos) << refused.stderr_text;
  EXPECT_NE(refused.stderr_text.find("chmod go-w"), std::string::npos) << refused.stderr_text;
  EXPECT_EQ(server_.requests().size(), requests_before);
}

TEST_F(UpdateE2e, ArgumentsAndUnsafeSourcesFailBeforeAnyRequest) {
  publish_manifest("0.2.39");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"update", "check", "extra"},
        std::vector<std::string>{"update", "install", "--force", "x"}}) {
    const ProcessResult r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(error_code_of(r), "CLI_UPDATE_ARGUMENT_INVALID");
  }
  // Also built by hand: plain http to a host other than loopback must take the place of the source
  // run() would set.
  testing::ProcessRequest request;
  request.executable = (prefix_ / "bin/dravon").string();
  request.args = {"update", "check"};
  request.env = {"HOME=" + root_.string(), "PATH=/usr/bin:/bin",
                 "DRAVON_CLI_UPDATE_BASE_URL=http://updates.example.com"};
  const ProcessResult denied = testing::run_process(request);
  EXPECT_EQ(denied.exit_code, 2);
  EXPECT_EQ(error_code_of(denied), "CLI_UPDATE_SOURCE_DENIED");
  // Covers the three runs above. The manifest was being served the whole time, so a request would
  // have been recorded.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdateE2e, InstallReplacesTheReleaseAndTwoRollbacksRestoreIt) {
  publish(Package{});
  const ProcessResult installed = run({"--output", "json", "update", "install"});
  ASSERT_EQ(installed.exit_code, 0) << installed.stderr_text;
  EXPECT_NE(installed.stdout_text.find(R"("status":"INSTALLED")"), std::string::npos);
  EXPECT_NE(installed.stdout_text.find(
                "Dravon CLI 已更新至 0.2.39；如需恢复，可运行 dravon update rollback"),
            std::string::npos);
  // The package's installer reads the prefix from its second argument, so this order is part of
  // what it depends on.
  EXPECT_EQ(read_file(root_ / "installer-args"),
            "--prefix " + prefix_.string() + " --preserve-rollback\n");
  EXPECT_EQ(installed_version(), "0.2.39");
  EXPECT_TRUE(work_directories_gone());

  // There is no terminal here, so without -y the rollback would stop at the confirmation.
  const ProcessResult back = run({"--output", "json", "-y", "update", "rollback"});
  ASSERT_EQ(back.exit_code, 0) << back.stderr_text;
  EXPECT_EQ(
      back.stdout_text,
      R"({"data":{"action":"rollback","currentVersion":"0.2.38","latestVersion":"0.2.38","message":"Dravon CLI 已回滚至 0.2.38","source":null,"status":"ROLLED_BACK"},"ok":true,"schema":"dravon.cli.v1"})"
      "\n");
  EXPECT_EQ(installed_version(), "0.2.38");
  EXPECT_EQ(read_file(prefix_ / "lib/dravon/agentic-cli/manifest.json"), manifest_of("0.2.38"));

  // A rollback swaps the installed release with the backup instead of using the backup up. The
  // first one left 0.2.39 there, so the second brings it back.
  const ProcessResult forth = run({"--yes", "update", "rollback"});
  ASSERT_EQ(forth.exit_code, 0) << forth.stderr_text;
  EXPECT_EQ(forth.stdout_text, "Dravon CLI 已回滚至 0.2.39\n");
  EXPECT_EQ(installed_version(), "0.2.39");
  // After two swaps the backup again holds what the install had put there.
  EXPECT_EQ(read_file(prefix_ / "lib/dravon/update-rollback/lib/dravon/agentic-cli/manifest.json"),
            manifest_of("0.2.38"));
  EXPECT_TRUE(work_directories_gone());
}

TEST_F(UpdateE2e, AnUnwritablePrefixInstallsThroughSudoWithNode) {
  publish(Package{});
  // Makes `test -w` fail whatever the real permissions are, so the unwritable path is taken even
  // when the tests run as root. Other uses go to the real tool.
  shim("test", "[ \"$1\" = -w ] && exit 1\nexec /usr/bin/test \"$@\"\n");
  // With no `node` anywhere on PATH: only the shims.
  shim("tar", "exec /usr/bin/tar \"$@\"\n");
  // tar starts gzip through PATH, so both need a shim when the shims are the only folder there.
  shim("gzip", "exec /usr/bin/gzip \"$@\"\n");
  const ProcessResult no_node = run({"update", "install"}, "", (root_ / "shims").string());
  EXPECT_EQ(no_node.exit_code, 1);
  EXPECT_EQ(error_code_of(no_node), "CLI_UPDATE_NODE_REQUIRED");
  EXPECT_EQ(installed_version(), "0.2.38");

  // Records the command, then runs it with unchanged rights, so the install really happens and its
  // result can be checked.
  shim("sudo", "printf '%s\\n' \"$*\" > '" + (root_ / "sudo-args").string() + "'\nexec \"$@\"\n");
  // The program only has to find this file on PATH. Its path is passed on, and the package's
  // installer does not start it.
  write_file(root_ / "shims/node", "not run");
  const ProcessResult r = run({"update", "install"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  const std::string sudo_args = read_file(root_ / "sudo-args");
  // sudo usually drops the caller's variables, so node's path travels as an argument to env. The
  // rest of the work folder's name differs from run to run, which is why only the start and the
  // end of the command are compared.
  const std::string expected_start =
      "env DRAVON_AGENTIC_NODE_PATH=" + (root_ / "shims/node").string() + " " +
      (root_ / "tmp").string() + "/dravon-update-";
  EXPECT_EQ(sudo_args.substr(0, expected_start.size()), expected_start);
  EXPECT_TRUE(
      sudo_args.ends_with("/install.sh --prefix " + prefix_.string() + " --preserve-rollback\n"))
      << sudo_args;
  EXPECT_EQ(installed_version(), "0.2.39");
}

TEST_F(UpdateE2e, OlderSourcesAreRefusedAndEqualOnesNeedNothing) {
  publish(changed([&](Package& p) { p.version = "0.2.37"; }));
  const ProcessResult older = run({"update", "install"});
  EXPECT_EQ(older.exit_code, 5);
  EXPECT_EQ(error_code_of(older), "CLI_UPDATE_ROLLBACK_DENIED");
  EXPECT_NE(older.stderr_text.find("发布源版本 0.2.37 低于本机版本 0.2.38，请使用显式回滚功能"),
            std::string::npos);
  // One request means that the versions were compared before the package was fetched.
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/downloads/release.json");

  publish_manifest(kCurrent);
  // The built program itself lives outside any standard layout.
  const ProcessResult equal =
      run({"--output", "json", "update", "install"}, dravon::testing::dravon_program_path());
  // Success here shows that an equal version is settled before the program needs to know its
  // prefix.
  EXPECT_EQ(equal.exit_code, 0) << equal.stderr_text;
  EXPECT_NE(
      equal.stdout_text.find(R"("latestVersion":"0.2.38","message":"当前已是最新版本 0.2.38")"),
      std::string::npos);
  EXPECT_NE(equal.stdout_text.find(R"("status":"CURRENT")"), std::string::npos);
}

TEST_F(UpdateE2e, InstallFailuresLeaveTheInstallationAndNoWorkDirectory) {
  struct Case {
    const char* name;
    // Runs inside the loop, after the shims folder has been emptied, so a shim made here lasts for
    // its own case only.
    std::function<void()> arrange;
    const char* code;
    const char* message;
    int exit;
  };
  // An object left open after a comma and without a version; the cases close it with the version
  // they need.
  const std::string record_head =
      R"({"schema":"dravon.cli-release.v1","platform":"darwin","architecture":"amd64","httpDevelopment":false,"executable":"bin/dravon",)";
  const std::vector<Case> cases = {
      {"cut download",
       [&] {
         // publish() comes first so that the manifest is sound; then the package's route alone is
         // replaced by one that breaks off. Exit 6 sets the failed transfer apart from the other
         // cases, which end with 1.
         publish(Package{});
         serve("/downloads/cli/0.2.39/dravon-cli-0.2.39-darwin-amd64.tar.gz",
               [] { return ScriptedResponse::close_mid_body("partial", 1000); });
       },
       "CLI_UPDATE_DOWNLOAD_FAILED", "CLI 更新包下载失败", 6},
      {"size differs", [&] { publish(Package{}, 1); }, "CLI_UPDATE_DOWNLOAD_INCOMPLETE",
       "CLI 更新包大小与发布清单不一致", 1},
      {"digest differs", [&] { publish(Package{}, 0, std::string(64, 'b')); },
       "CLI_UPDATE_HASH_MISMATCH", "CLI 更新包 SHA-256 与发布清单不一致", 1},
      {"tar fails",
       [&] {
         publish(Package{});
         // Reaches only the program under test: publish() runs tar with the test process's own
         // PATH.
         shim("tar", "exit 2\n");
       },
       "CLI_UPDATE_EXTRACT_FAILED", "CLI 更新包解压失败", 1},
      {"record of another version",
       [&] {
         // The outer manifest says 0.2.39, so size and digest pass and only the record inside the
         // package disagrees.
         publish(
             changed([&](Package& p) { p.release_json = record_head + R"("version":"0.2.40"})"; }));
       },
       "CLI_UPDATE_PACKAGE_INVALID", "CLI 更新包身份、版本或目标平台不匹配", 1},
      {"record repeats a member",
       [&] {
         // Both values are the same and correct, so it is the repetition itself that is refused.
         publish(changed([&](Package& p) {
           p.release_json = record_head + R"("version":"0.2.39","version":"0.2.39"})";
         }));
       },
       "CLI_UPDATE_PACKAGE_INVALID", "CLI 包内发布信息格式无效", 1},
      {"record over 64 KiB",
       [&] {
         publish(changed([&](Package& p) {
           p.release_json = record_head + R"("version":"0.2.39"})";
           // Pads the record to 65537 bytes, one over 64 KiB. Spaces after the object leave the
           // JSON valid, so the size is the only thing wrong.
           p.release_json->append(65537 - p.release_json->size(), ' ');
         }));
       },
       "CLI_UPDATE_PACKAGE_INVALID", "CLI 更新包 release.json 类型或大小无效", 1},
      {"installer is a link",
       [&] { publish(changed([&](Package& p) { p.installer_as_link = true; })); },
       "CLI_UPDATE_PACKAGE_INVALID", "CLI 更新包包含无效的安装文件", 1},
      {"installer fails", [&] { publish(changed([&](Package& p) { p.installer_exit = 1; })); },
       "CLI_UPDATE_INSTALL_FAILED", "CLI 更新安装器执行失败，原版本未被确认为已替换", 1},
      {"new program reports another version",
       [&] { publish(changed([&](Package& p) { p.reported_version = "0.2.40"; })); },
       "CLI_UPDATE_VERIFY_FAILED", "更新后的 Dravon CLI 版本与发布清单不一致", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "shims");
    fs::create_directories(root_ / "shims");
    c.arrange();
    const ProcessResult r = run({"update", "install"});
    EXPECT_EQ(r.exit_code, c.exit) << r.stderr_text;
    // Compares the whole error output, so stray text from tar or the installer would fail the case
    // too.
    EXPECT_EQ(r.stderr_text, std::string("错误 [") + c.code + "] " + c.message + "\n");
    EXPECT_TRUE(work_directories_gone());
    // Only the installer may have touched the installation; put the start back for the next case.
    write_file(prefix_ / "bin/dravon", wrapper(kCurrent), fs::perms(0755));
  }
  // Without `tar` on PATH at all.
  publish(Package{});
  // The manifest and package are in order here; an empty folder as the entire PATH is what makes
  // tar impossible to find.
  fs::remove_all(root_ / "shims");
  fs::create_directories(root_ / "shims");
  const ProcessResult no_tar = run({"update", "install"}, "", (root_ / "shims").string());
  EXPECT_EQ(error_code_of(no_tar), "CLI_UPDATE_EXTRACTOR_UNAVAILABLE");
  EXPECT_TRUE(work_directories_gone());
}

// The package is unpacked and installed from the temporary folder: one any account may rename
// entries in is refused before the package is downloaded or the rollback's script written.
TEST_F(UpdateE2e, ATemporaryFolderOthersMayWriteIsRefusedBeforeThePackageIsFetched) {
  // Atomic because the server's handler raises it while the test reads it.
  std::atomic<int> downloads{0};
  publish(Package{});
  // Replaces the route publish() has just added, so an attempt to fetch the package is counted.
  serve("/downloads/cli/0.2.39/dravon-cli-0.2.39-darwin-amd64.tar.gz", [&downloads] {
    ++downloads;
    return ScriptedResponse::text(404, "counted");
  });
  // Gives the rollback something to restore; otherwise it could fail for want of a backup instead
  // of reaching the folder check.
  make_backup("0.2.37");
  // Mode 0777 without the sticky bit, so any account may rename or remove entries it does not own.
  fs::permissions(root_ / "tmp", fs::perms::all);
  for (const char* action : {"install", "rollback"}) {
    SCOPED_TRACE(action);
    const ProcessResult r = run({"-y", "update", action});
    EXPECT_EQ(r.exit_code, 1) << r.stderr_text;
    EXPECT_EQ(error_code_of(r), "CLI_UPDATE_TEMP_FAILED");
    EXPECT_NE(r.stderr_text.find("临时目录 " + (root_ / "tmp").string() + " 所有账户都可以写入"),
              std::string::npos)
        << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("权限 0777），可运行 chmod go-w " + (root_ / "tmp").string()),
              std::string::npos)
        << r.stderr_text;
    EXPECT_TRUE(work_directories_gone());
  }
  // Open to another account through an ACL entry alone, the mode showing its mask.
  fs::permissions(root_ / "tmp", fs::perms(0755));
  // set_acl returns an empty text on success and otherwise the reason, which becomes the skip
  // message. The part about plain mode bits has been checked by then.
  if (const std::string why = testing::set_acl({"-m", "u:65534:rwx", (root_ / "tmp").string()});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  for (const char* action : {"install", "rollback"}) {
    SCOPED_TRACE(std::string("through an ACL entry: ") + action);
    const ProcessResult r = run({"-y", "update", action});
    EXPECT_EQ(r.exit_code, 1) << r.stderr_text;
    EXPECT_EQ(error_code_of(r), "CLI_UPDATE_TEMP_FAILED");
    // Only the start of the message is compared, because the wording after the folder differs from
    // the one for mode bits.
    EXPECT_NE(r.stderr_text.find("临时目录 " + (root_ / "tmp").string() + " "), std::string::npos)
        << r.stderr_text;
    EXPECT_TRUE(work_directories_gone());
  }
  EXPECT_EQ(downloads.load(), 0);
  EXPECT_EQ(installed_version(), kCurrent);
}

TEST_F(UpdateE2e, RollbackAsksFirstAndChecksTheBackup) {
  // Without --yes and without a terminal the prefix is never looked at.
  const ProcessResult unconfirmed =
      run({"update", "rollback"}, dravon::testing::dravon_program_path());
  EXPECT_EQ(unconfirmed.exit_code, 2);
  EXPECT_EQ(error_code_of(unconfirmed), "CLI_CONFIRMATION_REQUIRED");

  // SetUp creates no backup, so a confirmed rollback has nothing to restore.
  const ProcessResult missing = run({"-y", "update", "rollback"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(error_code_of(missing), "CLI_UPDATE_ROLLBACK_NOT_AVAILABLE");

  make_backup("0.2.37");
  const fs::path backup_program = prefix_ / "lib/dravon/update-rollback/bin/dravon";
  // Moves the program away and links to it, so the content is still good and only the kind of file
  // is wrong.
  fs::rename(backup_program, root_ / "moved");
  fs::create_symlink(root_ / "moved", backup_program);
  const ProcessResult link = run({"-y", "update", "rollback"});
  EXPECT_EQ(error_code_of(link), "CLI_UPDATE_ROLLBACK_INVALID");
}

TEST_F(UpdateE2e, FailedRollbacksKeepTheInstalledRuntime) {
  make_backup("0.2.37");
  // The installed runtime is incomplete: the script stops before touching anything.
  fs::rename(prefix_ / "lib/dravon/agentic-cli/manifest.json", root_ / "manifest.json");
  const ProcessResult incomplete = run({"-y", "update", "rollback"});
  EXPECT_EQ(error_code_of(incomplete), "CLI_UPDATE_ROLLBACK_FAILED");
  EXPECT_EQ(installed_version(), "0.2.38");
  fs::rename(root_ / "manifest.json", prefix_ / "lib/dravon/agentic-cli/manifest.json");

  // `mv` fails right after the runtime was parked: the handler puts it back.
  shim("mv", "n=$(cat '" + (root_ / "mv-count").string() +
                 "' 2>/dev/null || echo 0)\nn=$((n+1))\n" + "echo $n > '" +
                 (root_ / "mv-count").string() + "'\n[ \"$n\" = 2 ] && exit 1\n" +
                 "exec /bin/mv \"$@\"\n");
  // Each mv is a new process, so the shim keeps its count in a file. Call 1 parks the runtime,
  // call 2 exits with 1, and call 3, from the script's handler, reaches the real mv again.
  const ProcessResult parked = run({"-y", "update", "rollback"});
  EXPECT_EQ(parked.stderr_text,
            "错误 [CLI_UPDATE_ROLLBACK_FAILED] CLI 回滚失败，安装文件未被确认为已恢复\n");
  EXPECT_EQ(read_file(prefix_ / "lib/dravon/agentic-cli/manifest.json"), manifest_of(kCurrent));
  EXPECT_EQ(installed_version(), "0.2.38");
  // Without this the shim would stay in front of the real mv for the rollback that follows.
  fs::remove(root_ / "shims/mv");

  // A restored program that cannot answer: the swap is done all the same.
  write_file(prefix_ / "lib/dravon/update-rollback/bin/dravon", "#!/bin/sh\nexit 3\n",
             fs::perms(0755));
  // The program's check comes after the swap, so its failure changes the reported code but does
  // not undo the files.
  const ProcessResult mute = run({"-y", "update", "rollback"});
  EXPECT_EQ(error_code_of(mute), "CLI_UPDATE_ROLLBACK_VERIFY_FAILED");
  EXPECT_EQ(read_file(prefix_ / "bin/dravon"), "#!/bin/sh\nexit 3\n");
  // The backup made at the start is still the one restored here, so the two failed attempts before
  // had left it whole.
  EXPECT_EQ(read_file(prefix_ / "lib/dravon/agentic-cli/manifest.json"), manifest_of("0.2.37"));
  EXPECT_TRUE(work_directories_gone());
}

// Runs the installed program with a pseudo-terminal as standard input and `answer` typed in.
ProcessResult run_on_terminal(const std::string& executable, const std::vector<std::string>& env,
                              const std::string& answer) {
  // run() gives the program no terminal, so the question needs this helper. Only standard input is
  // the terminal; output and errors stay separate pipes that can be compared on their own.
  ProcessResult result;
  // O_NOCTTY keeps the test process from taking the new terminal as its controlling one.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(::grantpt(master), 0);
  EXPECT_EQ(::unlockpt(master), 0);
  // ptsname returns a buffer that a later call may overwrite, so the name is copied at once.
  const std::string slave_name = ::ptsname(master);
  int out[2];
  int err[2];
  // The child's copies made by dup2 lose the close-on-exec flag, while the original ends close at
  // execve. End of file therefore arrives once the program and its children are done writing.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  // The pointer arrays refer into these strings, which must not change or go away before execve.
  // Building them before the fork keeps memory allocation out of the child.
  std::vector<std::string> argv_text = {executable, "update", "rollback"};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // After setsid the child has no controlling terminal, and on Linux opening the slave without
    // O_NOCTTY makes it one.
    const int slave = ::open(slave_name.c_str(), O_RDWR);
    ::dup2(slave, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // A terminal hands input over by lines, so the newline is what completes the answer. It waits in
  // the terminal until the program reads it.
  const std::string typed = answer + "\n";
  EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  std::string* sinks[2] = {&result.stdout_text, &result.stderr_text};
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {master, POLLIN, 0}};
  // Counts only the two pipes. The terminal is drained alongside them but does not decide when the
  // loop ends.
  int open_pipes = 2;
  while (open_pipes > 0) {
    // The 20 seconds apply to each wait without any event, not to the whole run. On a timeout the
    // child is killed, so that waitpid below cannot hang.
    if (::poll(fds, 3, 20000) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 3; ++i) {
      // A hang-up also shows in revents, so the read below runs for it and reports the end.
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (i == 2) {  // the terminal's echo
        // poll ignores entries with a negative descriptor, so a closed terminal does not wake the
        // loop over and over.
        if (n <= 0) fds[2].fd = -1;
        continue;
      }
      if (n <= 0) {
        fds[i].fd = -1;
        --open_pipes;
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal, such as the kill after a timeout, gives -1, which no normal exit
  // can return.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::close(out[0]);
  ::close(err[0]);
  ::close(master);
  return result;
}

TEST_F(UpdateE2e, OnATerminalTheAnswerDecides) {
  const std::string prompt = "将恢复上一个 CLI 版本，是否继续？ [y/N] ";
  // An empty answer takes the default, which is no, and "ok" shows that a friendly word is not
  // enough.
  for (const char* refusal : {"n", "", "ok"}) {
    SCOPED_TRACE(refusal);
    const ProcessResult r =
        run_on_terminal((prefix_ / "bin/dravon").string(), environment("/usr/bin:/bin"), refusal);
    EXPECT_EQ(r.exit_code, 2);
    // The question and the error share a line, because the newline typed is echoed to the terminal
    // and not to this pipe. No backup exists yet, so the question comes before the check for one.
    EXPECT_EQ(r.stderr_text, prompt + "错误 [CLI_CANCELLED] 操作已取消\n");
  }
  make_backup("0.2.37");
  // Blanks around the answer and upper case are both accepted.
  const ProcessResult yes =
      run_on_terminal((prefix_ / "bin/dravon").string(), environment("/usr/bin:/bin"), " YES ");
  EXPECT_EQ(yes.exit_code, 0) << yes.stderr_text;
  EXPECT_EQ(yes.stdout_text, "Dravon CLI 已回滚至 0.2.37\n");
  EXPECT_EQ(installed_version(), "0.2.37");
}

}  // namespace
}  // namespace dravon::update
