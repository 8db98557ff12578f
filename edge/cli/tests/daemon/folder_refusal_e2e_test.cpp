// Runs the built executable against folders a refusal must name so that a person can act on it: a
// name no shell or log reader would take as it is, a home below a folder shared on purpose, and
// an owner outside the user namespace the runner is in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/private_dir.hpp"
#include "base/text_forms.hpp"
#include "daemon/daemon_log.hpp"
#include "daemon_fixture.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/process_harness.hpp"
#include "testing/shells.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;

class FolderRefusalE2e : public test::DaemonCommandTest {
 protected:
  testing::ProcessResult run_with(const std::vector<std::string>& args,
                                  const std::vector<std::string>& more_env,
                                  const std::string& wrapper = "") const {
    testing::ProcessRequest request;
    request.executable = wrapper.empty() ? dravon::testing::dravon_program_path() : wrapper;
    if (!wrapper.empty()) request.args = {"-r", dravon::testing::dravon_program_path()};
    request.args.insert(request.args.end(), args.begin(), args.end());
    // A variable given again replaces the fixture's.
    for (const std::string& entry : environment()) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      const bool replaced =
          std::any_of(more_env.begin(), more_env.end(),
                      [&](const std::string& more) { return more.starts_with(name); });
      if (!replaced) request.env.push_back(entry);
    }
    request.env.insert(request.env.end(), more_env.begin(), more_env.end());
    auto result = testing::run_process(request);
    EXPECT_FALSE(result.timed_out);
    return result;
  }

  // The message of a refusal the worker printed as its log line (or as its envelope), read by the
  // strict reader: one line, valid JSON.
  static std::string refusal_message(const testing::ProcessResult& result, const char* code) {
    const std::string& err = result.stderr_text;
    EXPECT_EQ(result.exit_code, 2) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    const auto line = json::parse(err.substr(0, err.find('\n')));
    if (!line || !line->is_object()) {
      ADD_FAILURE() << "not one line of strict JSON: " << err;
      return "";
    }
    const json::Json& body = line->contains("error") ? (*line)["error"] : *line;
    EXPECT_EQ(body.value("code", ""), code);
    return body.value("message", "");
  }
};

// A temporary folder every account may write, under names a shell would split or run, a terminal
// would show as something else, or a message's white-space collapsing and credential masking would
// change: the worker's refusal, the line its log keeps, stays one line of strict JSON showing the
// name escaped, and the command it offers, pasted into each shell, mends exactly that folder and
// runs nothing the name holds.
TEST_F(FolderRefusalE2e, TheCommandAWorkersRefusalOffersMendsTheFolderInEveryShell) {
  const char* const names[] = {
      "tmp\n\xff\xfe; touch PWNED\n",
      "\x01'; touch PWNED #",
      "my  projects\u3000\u00a0\u2028 token=x Bearer y",
      "\u202e/dwssap\u2066\u200f",
  };
  const std::vector<testing::Shell>& shells = testing::installed_shells();
  ASSERT_FALSE(shells.empty());
  int round = 0;
  for (const char* name : names) {
    SCOPED_TRACE(text_forms::shown_text(name));
    const fs::path temporary = root_ / std::to_string(++round) / name;
    fs::create_directories(temporary);
    ASSERT_EQ(::chmod(temporary.c_str(), 0777), 0);
    const auto result = run_with({"daemon", "foreground"}, {"TMPDIR=" + temporary.string()});
    const std::string message = refusal_message(result, "CLI_TEMP_DIRECTORY_UNSAFE");
    // The name in prose is masked where it reads as a credential, as any prose is.
    const std::string shown = redact_log_message(text_forms::shown_text(temporary.string()));
    EXPECT_NE(message.find("临时目录 " + shown + " "), std::string::npos) << message;
    const std::string lead = "可运行 chmod go-w ";
    const std::size_t start = message.find(lead);
    ASSERT_NE(start, std::string::npos) << message;
    const std::string command = message.substr(start, message.find("（若", start) - start)
                                    .substr(std::string_view("可运行 ").size());
    EXPECT_EQ(command, "chmod go-w " + *text_forms::folder_word(temporary.string()));
    const fs::path shell_folder = root_ / std::to_string(round) / "shell";
    fs::create_directories(shell_folder);
    for (const testing::Shell& shell : shells) {
      SCOPED_TRACE(shell.name);
      ASSERT_EQ(::chmod(temporary.c_str(), 0777), 0);
      const auto ran = testing::run_in_shell(shell, command, shell_folder, "C.UTF-8");
      EXPECT_EQ(ran.exit_code, 0) << command << "\n" << ran.stderr_text;
      EXPECT_EQ(testing::permission_bits(temporary), 0755u) << command;
      EXPECT_FALSE(testing::file_named_below(root_, "PWNED")) << command;
    }
  }
}

// A home below a folder its group shares on purpose, as /srv/users of root:staff with the setgid
// bit: the refusal names the group and that it has other members, keeps it shared with the sticky
// bit as the other fix, and says that the machine state folder stays in the home whatever the
// configuration folder's setting says.
TEST_F(FolderRefusalE2e, AHomeBelowAFolderSharedOnPurposeNamesTheGroupAndWhatCannotMove) {
  const fs::path users = root_ / "users";
  const fs::path home = users / "alice";
  fs::create_directories(home);
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(users.c_str(), 0, 65534), 0);
    ASSERT_EQ(::chmod(users.c_str(), 02775), 0);
  } else {
    std::printf("[ skipped  ] a group with other members: only root can give a folder one\n");
    ASSERT_EQ(::chmod(users.c_str(), 0777), 0);
  }
  const auto result = run_with({"daemon", "status", "--output", "json"}, {"HOME=" + home.string()});
  const std::string message = refusal_message(result, "CLI_MACHINE_ID_DIRECTORY_UNSAFE");
  EXPECT_NE(message.find("机器状态目录的上级目录 " + users.string() + " "), std::string::npos)
      << message;
  EXPECT_NE(message.find("机器状态目录 ~/.dravon 总在 HOME 之下，没有设置可以单独移动它，另设 "
                         "DRAVON_CONFIG_DIR 也不能让它避开这些目录"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("改为运行 chmod +t " + users.string()), std::string::npos) << message;
  if (root && private_dir::group_standing_of(65534, 0) == private_dir::GroupStanding::kShared) {
    const std::string group = private_dir::group_name(65534).value_or("") + "（65534）";
    EXPECT_NE(message.find("组 " + group + " 可以写入，该组还有其他成员"), std::string::npos)
        << message;
    EXPECT_NE(message.find("可运行 chmod g-w " + users.string()), std::string::npos) << message;
  }
}

// In a user namespace of its own (as rootless tools make over the host's tree), a folder whose
// owner the namespace does not map shows as the overflow account: the refusal names it as outside
// the namespace, offers no command that could not run there, and says what works instead. Run as
// root, the namespace maps root alone and a folder of another account is such a folder, which the
// workspaces root's setting avoids; run as another account, `/` itself is, which only a container
// with a root file system of its own avoids.
TEST_F(FolderRefusalE2e, AnOwnerOutsideTheUserNamespaceIsNamedAsSuchWithWhatWorksInstead) {
  const std::string unshare = "/usr/bin/unshare";
  testing::ProcessRequest probe;
  probe.executable = unshare;
  probe.args = {"-r", "/bin/true"};
  const auto probed = testing::run_process(probe);
  if (probed.spawn_failed || probed.exit_code != 0) {
    GTEST_SKIP() << "no user namespace can be made here: " << probed.stderr_text;
  }
  const bool root = ::geteuid() == 0;
  const fs::path outside = root_ / "srv";
  fs::create_directories(outside);
  if (root) {
    ASSERT_EQ(::chown(outside.c_str(), 3061, 3061), 0);
  }
  const auto result =
      run_with({"daemon", "foreground", "--output", "json"},
               {"DRAVON_RUNNER_WORKSPACES=" + (outside / "workspaces").string()}, unshare);
  const std::string shown =
      "属于本用户命名空间之外的账户（显示为 " + private_dir::account_label(65534) + "），不是 root";
  if (root) {
    const std::string message = refusal_message(result, "CLI_WORKSPACES_ROOT_UNSAFE");
    EXPECT_NE(message.find("工作区根目录的上级目录 " + outside.string() + " " + shown),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("在本用户命名空间内无法更改它，可把 DRAVON_RUNNER_WORKSPACES "
                           "设为该账户自己的目录"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find("chown"), std::string::npos) << message;
    return;
  }
  const std::string message = refusal_message(result, "CLI_CONFIG_DIRECTORY_UNSAFE");
  EXPECT_NE(message.find("配置目录的上级目录 / " + shown), std::string::npos) << message;
  EXPECT_NE(message.find("任何路径都经过它，请在该命名空间之外运行，或在拥有自己根文件系统的容器中"
                         "运行"),
            std::string::npos)
      << message;
  for (const char* offered : {"chown", "chmod", "设为该账户自己的目录"}) {
    EXPECT_EQ(message.find(offered), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace dravon::self_host
