#pragma once

#include <string_view>

#include "core/cli_error.hpp"

// The `update` family's own failures. Each has one row in the table of update_codes.cpp: its
// stable code text, its message where it never varies and its exit code (1 for a release,
// package, install or rollback that failed, 6 where trying again may help, 2 for the user's own
// mistakes).
namespace dravon::update {

enum class UpdateCode {
  kSourceRequired,
  kSourceDenied,
  kManifestFetchFailed,
  kManifestInvalid,
  kArtifactNotFound,
  kArtifactInvalid,
  kVersionInvalid,
  kRollbackDenied,
  kTargetInvalid,
  kTempFailed,
  kDownloadFailed,
  kDownloadIncomplete,
  kHashFailed,
  kHashMismatch,
  kExtractorUnavailable,
  kExtractFailed,
  kPackageInvalid,
  kNodeRequired,
  kInstallerFailed,
  kInstallFailed,
  kVerifyFailed,
  kHelperFailed,
  kRollbackNotAvailable,
  kRollbackInvalid,
  kRollbackFailed,
  kRollbackVerifyFailed,
  kArgumentInvalid,
  kActionUnavailable,
};
// The table checks that it covers every code up to this one; a new code goes before it.
inline constexpr UpdateCode kLastUpdateCode = UpdateCode::kActionUnavailable;

// The error with the table's message, for codes whose message never varies.
[[nodiscard]] cli::CliError update_error(UpdateCode code);

// The same with a message of the caller's, for codes whose message says what was wrong.
[[nodiscard]] cli::CliError update_error(UpdateCode code, std::string_view message);

}  // namespace dravon::update
