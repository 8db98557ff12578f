/*
 * Turns the argument list into one printed result and an exit code. The arguments are tried in a
 * fixed order: an empty list, a hidden-mode marker, UTF-8 validity, a help request, and last the
 * grammar. A parsed invocation goes either to the local agent, which has its own outcome type, or
 * through route to a component that returns a CommandOutput. Output passes through print_line,
 * which flushes after each line, so a failed write to standard output can still change the exit
 * code.
 */
#include "entry/entry.hpp"

#include <cstdio>
#include <optional>
#include <string_view>
#include <variant>

#include "base/utf8.hpp"
#include "core/families.hpp"
#include "core/grammar.hpp"
#include "core/local_agent.hpp"
#include "core/render.hpp"
#include "core/version.hpp"
#include "entry/action_table.hpp"
#include "entry/hidden_modes.hpp"
#include "entry/routes.hpp"
#include "process/process_tree.hpp"

namespace dravon::cli {
namespace {

constexpr std::string_view kPermissionMcp = "__dravon_permission_mcp";
constexpr std::string_view kDesktopRuntime = "__dravon_desktop_runtime";
constexpr std::string_view kProcessWatchdog = process_tree::kWatchdogMarker;
constexpr std::string_view kHandoffPeer = "__dravon_runtime_handoff_peer";
constexpr std::string_view kMachineIdentity = "__dravon_runtime_machine_identity";

struct Marker {
  std::string_view name;
  std::size_t argument_count;  // the marker included
};
// The count tells run_entry how many arguments to insist on before run_hidden_mode indexes them: a
// mode that reads args[1] needs a 2 here.
constexpr Marker kMarkers[] = {
    {kPermissionMcp, 2}, {kDesktopRuntime, 1},  {kProcessWatchdog, 1},
    {kHandoffPeer, 2},   {kMachineIdentity, 1},
};

// Writes the text and a line feed; false when the stream did not take all of it.
bool print_line(std::FILE* stream, std::string_view text) {
  // A short write skips the line feed, but the flush below still runs because it stands first in
  // its condition. Buffered text may fail only at the flush, so fwrite's count alone does not
  // prove delivery.
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
                       std::fputc('\n', stream) != EOF;
  return std::fflush(stream) == 0 && written;
}

// A result that never reached standard output is not a success: one line on standard error, in
// the form the invocation asked for, and exit code 1.
int print_result(std::string_view text, bool json) {
  if (print_line(stdout, text)) return 0;
  const CliError error = cli_error(CliCode::kStdoutWriteFailed);
  print_line(stderr, render_error(error, json));
  return error.exit;
}

// Empty texts print nothing, not even a line feed. When standard output fails, its exit code
// replaces out.exit and the component's standard error text is dropped; a failed write to standard
// error leaves out.exit as it is.
int print_output(const CommandOutput& out, bool json) {
  if (!out.stdout_text.empty()) {
    if (const int lost = print_result(out.stdout_text, json); lost != 0) return lost;
  }
  if (!out.stderr_text.empty()) print_line(stderr, out.stderr_text);
  return out.exit;
}

// For errors found before an Invocation exists, when there is no json setting to consult.
int print_error(const CliError& error) {
  print_line(stderr, render_parse_error(error));
  return error.exit;
}

// Expects a name from kMarkers and an argument count already checked. The last return takes
// whatever the tests above it did not match, so a new marker needs its own branch as well as its
// table row.
CommandOutput run_hidden_mode(std::string_view marker, std::span<const std::string> args) {
  if (marker == kPermissionMcp) return hidden_modes::permission_mcp(args[1]);
  if (marker == kDesktopRuntime) return hidden_modes::desktop_runtime();
  if (marker == kProcessWatchdog) return hidden_modes::process_watchdog();
  if (marker == kHandoffPeer) return hidden_modes::runtime_handoff_peer(args[1]);
  return hidden_modes::runtime_machine_identity();
}

bool is_help_word(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// Tests the outcome's alternatives one by one, so the final std::get can only meet a CliError.
// Empty text means success with nothing to show and prints no blank line; a bare status is
// returned without printing.
int run_local_agent(const Invocation& invocation) {
  const LocalAgentOutcome outcome = route_to_local_agent(invocation);
  if (const auto* text = std::get_if<std::string>(&outcome)) {
    return text->empty() ? 0 : print_result(*text, invocation.global.json);
  }
  if (const auto* status = std::get_if<ExitStatus>(&outcome)) return status->code;
  const CliError& error = std::get<CliError>(outcome);
  print_line(stderr, render_error(error, invocation.global.json));
  return error.exit;
}

// For "setup" only the "self-host" action is taken here; its other actions fall through to the
// pipeline, as does each family not named below.
CommandOutput route(const Invocation& invocation) {
  if (invocation.family == "setup" && invocation.action == "self-host") {
    return route_to_setup_self_host(invocation);
  }
  if (invocation.family == "daemon") return route_to_daemon(invocation);
  if (invocation.family == "update") return route_to_update(invocation);
  if (invocation.family == "version") return runtime::version_result(invocation.global);
  return route_to_pipeline(invocation);
}

}  // namespace

int run_entry(std::span<const std::string> args) {
  // A bare call counts as a request for usage: it goes to standard output, and the exit code is 0
  // if the write succeeds.
  if (args.empty()) {
    return print_result(commands::help(), false);
  }

  // Runs before the UTF-8 check below, because that check prints a message while a malformed
  // hidden call must stay silent. Only the first argument is compared, so a marker in a later
  // position is ordinary text.
  for (const Marker& marker : kMarkers) {
    if (args[0] != marker.name) continue;
    // Other programs start these modes: a malformed call ends silently.
    if (args.size() != marker.argument_count) return 2;
    for (const std::string& arg : args) {
      if (!utf8::is_valid(arg)) return 2;
    }
    return print_output(run_hidden_mode(marker.name, args), false);
  }

  for (const std::string& arg : args) {
    if (!utf8::is_valid(arg)) {
      return print_error(cli_error(CliCode::kArgumentInvalid, "参数必须是有效的 UTF-8 文本"));
    }
  }

  const HelpRequest help = help_request(args);
  if (help.kind == HelpRequest::Kind::kUsage) return print_result(commands::help(), false);
  if (help.kind == HelpRequest::Kind::kFamily) {
    // The dereference relies on the name coming from a family that help_request has already
    // resolved.
    return print_result(*commands::family_help(help.family->name), false);
  }
  if (help.kind == HelpRequest::Kind::kAction) {
    // Every action of every family has its row.
    const ActionEntry* entry = find_action(action_table(), help.family->name, help.action);
    return print_result(
        entry != nullptr ? action_help(*entry) : *commands::family_help(help.family->name), false);
  }
  // A help word after a word that is no family says so as the family's help would.
  if (args.size() == 2 && is_help_word(args[1])) {
    // For example, "nosuch --help" gets here with args[0] "nosuch"; if family_help does not know
    // it, its error is printed and supplies the exit code.
    const auto text = commands::family_help(args[0]);
    if (!text) return print_error(text.error());
    return print_result(*text, false);
  }

  const auto invocation = parse(args, action_table());
  if (!invocation) return print_error(invocation.error());
  // Must come before route, which has no branch for local actions and would send them to the
  // pipeline.
  if (local_agent::is_local_action(*invocation)) return run_local_agent(*invocation);
  return print_output(route(*invocation), invocation->global.json);
}

}  // namespace dravon::cli
