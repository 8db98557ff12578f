#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/cli_error.hpp"

// The 23 command families: the grammar's vocabulary and the help texts.
namespace dravon::commands {

struct FamilySpec {
  std::string_view name;
  std::string_view description;
  std::span<const std::string_view> actions;  // the first is the default action
  // The first action changes the machine or the platform: the family alone only shows its help.
  bool first_action_changes = false;

  [[nodiscard]] bool accepts(std::string_view action) const;
};

// All families in usage order.
[[nodiscard]] std::span<const FamilySpec> families();

// Exact, case-sensitive lookup; nullptr when there is no such family.
[[nodiscard]] const FamilySpec* family(std::string_view name);

// The global usage text, without a trailing line feed.
[[nodiscard]] std::string help();

// One family's help; CLI_COMMAND_UNKNOWN for a name that is not a family.
[[nodiscard]] std::expected<std::string, cli::CliError> family_help(std::string_view name);

}  // namespace dravon::commands
