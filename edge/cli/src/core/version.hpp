#pragma once

#include <string_view>

#include "core/command_output.hpp"
#include "core/grammar.hpp"

namespace dravon::runtime {

// The program's version text.
[[nodiscard]] std::string_view version();

// `version`: no configuration, credential or network; always exit 0.
[[nodiscard]] cli::CommandOutput version_result(const cli::GlobalOptions& global);

}  // namespace dravon::runtime
