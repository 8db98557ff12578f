#pragma once

#include <span>
#include <string_view>

#include "core/action_rules.hpp"
#include "core/command_output.hpp"
#include "core/grammar.hpp"

namespace dravon::runtime {

// The program's version text.
[[nodiscard]] std::string_view version();

// `version`: no configuration, credential or network; always exit 0.
[[nodiscard]] cli::CommandOutput version_result(const cli::GlobalOptions& global);

// `version show` takes nothing but the global options.
[[nodiscard]] std::span<const cli::ActionRule> version_action_rules();

}  // namespace dravon::runtime
