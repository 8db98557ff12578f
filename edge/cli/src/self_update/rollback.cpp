/*
 * Puts the previously installed release back after asking the user. confirm_rollback has to be
 * called first, because run_unix_rollback does not ask by itself. The latter checks that a backup
 * exists, writes the shell script into a private temporary directory and runs it, through sudo
 * when the prefix is not writable. The script stores the release it replaces as the new backup, so
 * a second rollback returns to it. Its standard output is the restored version, which the caller
 * parses as proof of success.
 */
#include "self_update/rollback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/child_process.hpp"
#include "base/fd_io.hpp"
#include "base/os/os.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "self_update/release.hpp"
#include "self_update/update.hpp"
#include "self_update/update_codes.hpp"

namespace dravon::update {
namespace fs = std::filesystem;
using cli::CliError;

namespace {

// Fixed POSIX text: it runs under dash and bash alike (no pipefail, no extended sed).
constexpr std::string_view kRollbackScript = R"SCRIPT(#!/bin/sh
set -eu

prefix="${1:-}"
case "$prefix" in
  /*) ;;
  *) exit 64 ;;
esac

bin_root="$prefix/bin"
lib_root="$prefix/lib/dravon"
backup="$lib_root/update-rollback"
staging="$lib_root/.update-rollback.swap.$$"
runtime_restore="$lib_root/.agentic-cli.rollback.$$"
runtime_parked="$lib_root/.agentic-cli.current.$$"
program_restore="$bin_root/.dravon.rollback.$$"
agent_restore="$bin_root/.dv-agent.rollback.$$"

cleanup() {
  rm -rf "$staging" "$runtime_restore"
  rm -f "$program_restore" "$agent_restore"
  if [ -d "$runtime_parked" ] && [ ! -e "$lib_root/agentic-cli" ]; then
    mv "$runtime_parked" "$lib_root/agentic-cli"
  fi
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

[ -f "$backup/bin/dravon" ] && [ -x "$backup/bin/dravon" ] || exit 66
[ -f "$backup/lib/dravon/agentic-cli/manifest.json" ] || exit 66
[ -f "$bin_root/dravon" ] && [ -x "$bin_root/dravon" ] || exit 66
[ -f "$lib_root/agentic-cli/manifest.json" ] || exit 66

mkdir "$staging" "$staging/bin" "$staging/lib" "$staging/lib/dravon"
install -m 0755 "$bin_root/dravon" "$staging/bin/dravon"
if [ -f "$bin_root/dv-agent" ]; then
  install -m 0755 "$bin_root/dv-agent" "$staging/bin/dv-agent"
fi
cp -R "$lib_root/agentic-cli" "$staging/lib/dravon/agentic-cli"

cp -R "$backup/lib/dravon/agentic-cli" "$runtime_restore"
install -m 0755 "$backup/bin/dravon" "$program_restore"
if [ -f "$backup/bin/dv-agent" ]; then
  install -m 0755 "$backup/bin/dv-agent" "$agent_restore"
fi

mv "$lib_root/agentic-cli" "$runtime_parked"
mv "$runtime_restore" "$lib_root/agentic-cli"
mv -f "$program_restore" "$bin_root/dravon"
if [ -e "$agent_restore" ]; then
  mv -f "$agent_restore" "$bin_root/dv-agent"
fi

rm -rf "$runtime_parked" "$backup"
mv "$staging" "$backup"

trap - EXIT

"$bin_root/dravon" version show --output json | sed -n 's/.*"version"[ ]*:[ ]*"\([^"]*\)".*/\1/p'
)SCRIPT";

// An answer of exactly 4096 bytes followed by a newline still counts; the 4097th byte ends the
// loop in read_answer.
constexpr std::size_t kMaxAnswer = 4096;

CliError helper_failed(std::string_view message) {
  return update_error(UpdateCode::kHelperFailed, message);
}

// One line of at most kMaxAnswer bytes; a longer line or no line at all reads as an empty answer.
std::expected<std::string, int> read_answer() {
  // Reads byte by byte so that nothing after the newline is taken from standard input.
  std::string line;
  while (line.size() <= kMaxAnswer) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // A signal cut the call short before any data arrived; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    // The end of input also ends the line, so "y" without a newline is a full answer.
    if (n == 0 || c == '\n') return line;
    line.push_back(c);
  }
  // An overlong line becomes an empty answer, which confirm_rollback treats as a refusal; its
  // beginning is not looked at.
  return std::string();
}

std::expected<void, CliError> write_script(const fs::path& path) {
  // O_EXCL and O_NOFOLLOW make the call fail when the name already exists or is a link, so the
  // script never goes into a file someone else put there.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd.valid()) return std::unexpected(helper_failed("无法创建 CLI 更新助手"));
  // A partly written script could stop in the middle of the swap, so it must be written in full
  // and flushed before it is run.
  if (!write_all(fd.get(), kRollbackScript) || !os::durable_flush(fd.get())) {
    return std::unexpected(helper_failed("无法写入 CLI 更新助手"));
  }
  return {};
}

}  // namespace

// The script makes full copies of both releases beside their targets, under names ending in its
// process id, before the first rename, so the slow work is over when installed files start to
// change. If it exits while the runtime is parked and nothing has taken its place, the EXIT trap
// moves it back.
std::string_view rollback_script() { return kRollbackScript; }

std::expected<void, CliError> confirm_rollback(const cli::GlobalOptions& global) {
  // Tested first, so --yes also works without a terminal and in non-interactive mode.
  if (global.yes) return {};
  if (global.non_interactive || ::isatty(STDIN_FILENO) != 1) {
    return std::unexpected(
        cli::cli_error(cli::CliCode::kConfirmationRequired, "无交互回滚必须使用 --yes"));
  }
  // Goes to standard error, which keeps a question out of the command's standard output.
  constexpr std::string_view kPrompt = "将恢复上一个 CLI 版本，是否继续？ [y/N] ";
  if (!write_all(STDERR_FILENO, kPrompt)) {
    return std::unexpected(cli::cli_error(cli::CliCode::kConfirmationFailed, "无法显示回滚确认"));
  }
  const auto answer = read_answer();
  if (!answer) {
    return std::unexpected(cli::cli_error(cli::CliCode::kConfirmationFailed, "无法读取回滚确认"));
  }
  // Surrounding blanks and ASCII case do not matter, so " YES " agrees. Pressing Enter gives empty
  // text and cancels.
  const std::string normalised = utf8::ascii_lower(utf8::trim(*answer));
  if (normalised == "y" || normalised == "yes" || normalised == "是") return {};
  return std::unexpected(cli::cli_error(cli::CliCode::kCancelled));
}

std::expected<std::string, CliError> run_unix_rollback(const fs::path& prefix) {
  const fs::path backup = prefix / "lib/dravon/update-rollback";
  // The script makes the same demands, but would answer only with an exit code; checking here
  // gives separate errors for a missing backup and a damaged one. lstat does not follow links, so
  // a link in place of a file counts as damaged.
  for (const char* required : {"bin/dravon", "lib/dravon/agentic-cli/manifest.json"}) {
    struct stat info {};
    if (::lstat((backup / required).c_str(), &info) != 0) {
      return std::unexpected(update_error(UpdateCode::kRollbackNotAvailable));
    }
    if (!S_ISREG(info.st_mode)) {
      return std::unexpected(update_error(UpdateCode::kRollbackInvalid));
    }
  }
  // Must stay in scope until the script has ended, since its destructor deletes the directory the
  // script is in.
  auto work = TemporaryDirectory::create("dravon-rollback");
  if (!work) return std::unexpected(work.error());
  const fs::path script = work->path() / "rollback.sh";
  if (auto written = write_script(script); !written) return std::unexpected(written.error());

  ChildCommand command;
  // Both forms end in `/bin/sh`, script and prefix; sudo is put in front only when the current
  // user cannot write to the installation. The script reads the prefix as its first argument.
  if (prefix_writable(prefix)) {
    command.program = "/bin/sh";
  } else {
    command.program = "sudo";
    command.arguments.push_back("/bin/sh");
  }
  command.arguments.push_back(script.string());
  command.arguments.push_back(prefix.string());
  // `sudo` may ask on the terminal: stay in its foreground group.
  command.new_process_group = false;
  const auto run = run_and_capture(command, kUnbounded);
  if (!run) {
    return std::unexpected(update_error(UpdateCode::kRollbackFailed, "无法启动 CLI 回滚助手"));
  }
  // Covers the script's own refusals, a command that failed halfway and a sudo that was not
  // granted, which is why the message promises nothing about the installed files.
  if (exit_code_of(run->wait_status) != 0) {
    return std::unexpected(
        update_error(UpdateCode::kRollbackFailed, "CLI 回滚失败，安装文件未被确认为已恢复"));
  }
  const std::string_view output = run->stdout_text;
  const std::string_view restored = utf8::is_valid(output) ? utf8::trim(output) : "";
  // The script ends in a pipeline, and sh reports the status of its last command, sed. A restored
  // program that does not start can therefore still give exit code 0, and the missing version is
  // what reveals it. Output of several lines does not parse as a version either.
  if (restored.empty() || !parse_version(restored)) {
    return std::unexpected(update_error(UpdateCode::kRollbackVerifyFailed));
  }
  // `restored` points into the captured output, so it is copied before `run` goes away.
  return std::string(restored);
}

}  // namespace dravon::update
