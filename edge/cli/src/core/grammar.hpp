#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/action_rules.hpp"
#include "core/cli_error.hpp"
#include "core/families.hpp"

// The command line's only parser: global options anywhere, then family, action, positional
// arguments and named options.
namespace dravon::cli {

struct GlobalOptions {
  std::optional<std::string> profile;
  std::optional<std::string> tenant;  // "--tenant" and "--workspace" share one context
  bool json = false;
  bool non_interactive = false;
  bool yes = false;

  friend bool operator==(const GlobalOptions&, const GlobalOptions&) = default;
};

struct Invocation {
  std::string family;  // always one of the families
  std::string action;  // always one the family accepts
  std::vector<std::string> args;
  GlobalOptions global;
  std::map<std::string, std::string> options;  // ascending byte order of the key

  friend bool operator==(const Invocation&, const Invocation&) = default;
};

// The words of the line as the grammar reads them, the options not yet held to the action's row.
// Every failure is a validation error (exit 2).
[[nodiscard]] std::expected<Invocation, CliError> read_line(std::span<const std::string> args);

// `read_line`, then the action's row of the table:
// - unless the action checks its options itself, every named option and every other word after
//   the action that starts with "-" must be one it takes, else CLI_OPTION_INVALID naming the
//   word. A guessed option on a destructive action must stop the line, not be dropped while the
//   action runs;
// - an option the row says takes a value must have one (CLI_OPTION_VALUE_REQUIRED: "true" would
//   be sent in its place), and one of the row's values where it lists them
//   (CLI_OPTION_VALUE_INVALID, or the action's own code);
// - unless the action checks its arguments itself or the platform port does not serve it, no
//   more positional arguments than the row shows (CLI_ARGUMENT_INVALID naming the first extra).
[[nodiscard]] std::expected<Invocation, CliError> parse(std::span<const std::string> args,
                                                        ActionTable table);

// What a line that only prints help asks for.
struct HelpRequest {
  enum class Kind {
    kNone,    // the line is no help request
    kUsage,   // the usage text
    kFamily,  // the family's help
    kAction,  // the action's arguments and options
  };
  Kind kind = Kind::kNone;
  const commands::FamilySpec* family = nullptr;  // kFamily and kAction
  std::string_view action;                       // kAction only: one of the family's actions
};

// The help a line asks for, global options anywhere around it. Such a line only prints help:
// - a "--help" or "-h" word before a known family or where the action would stand (the family's
//   help), or anywhere after a known family and one of its actions (the action's help), even
//   where `parse` would read the word as an option, a positional argument or a global option's
//   value: someone asking what `daemon disconnect` does must not lose the device's registration.
//   A value that is literally "--help" is still given in the one-word form, --body=--help;
// - a family alone whose first action changes the machine or the platform (`daemon` would
//   install the service);
// - the usage for a help word among global options with no family after them
//   (`--output json --help`).
[[nodiscard]] HelpRequest help_request(std::span<const std::string> args);

// The argument after position `index`, as the value of global option `name`.
[[nodiscard]] std::expected<std::string, CliError> next_value(std::span<const std::string> args,
                                                              std::size_t index,
                                                              std::string_view name);
// Non-empty and free of control characters.
[[nodiscard]] std::expected<std::string, CliError> valid_value(std::string_view value);
// Like valid_value, except the body of `comment create`, which may hold tab, LF and CR.
[[nodiscard]] std::expected<std::string, CliError> valid_option_value(std::string_view family,
                                                                      std::string_view action,
                                                                      std::string_view key,
                                                                      std::string_view value);
// Non-empty; ASCII letters, digits and '-' only.
[[nodiscard]] bool valid_key(std::string_view key);
// "json" is true, "human" false.
[[nodiscard]] std::expected<bool, CliError> output_format(std::string_view value);
[[nodiscard]] std::expected<void, CliError> set_tenant_context(GlobalOptions& global,
                                                               std::string_view value);

}  // namespace dravon::cli
