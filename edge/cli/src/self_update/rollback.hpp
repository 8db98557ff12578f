#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/cli_error.hpp"
#include "core/grammar.hpp"

// `update rollback`: swaps the installed release with the one the last install kept aside.
namespace dravon::update {

// The swap, as a POSIX shell script the program writes and runs.
[[nodiscard]] std::string_view rollback_script();

// The family's own confirmation: asked on standard error, answered on a terminal only.
[[nodiscard]] std::expected<void, cli::CliError> confirm_rollback(const cli::GlobalOptions& global);

// Runs the swap below `prefix`; the restored version.
[[nodiscard]] std::expected<std::string, cli::CliError> run_unix_rollback(
    const std::filesystem::path& prefix);

}  // namespace dravon::update
