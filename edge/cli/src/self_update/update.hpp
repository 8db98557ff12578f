#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/action_rules.hpp"
#include "core/cli_error.hpp"
#include "core/command_output.hpp"
#include "core/grammar.hpp"
#include "self_update/release.hpp"

// The `update` family: check against the release source, install the package built for this
// machine, roll back to the release kept aside.
namespace dravon::update {

// The external programs of the family are waited for without a time-out.
inline constexpr auto kUnbounded = std::chrono::hours(24 * 365);

enum class UpdateStatus { kUpdateAvailable, kCurrent, kLocalAhead, kInstalled, kRolledBack };

[[nodiscard]] std::string_view status_name(UpdateStatus status);

struct UpdateReport {
  std::string action;
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> source;
  UpdateStatus status = UpdateStatus::kCurrent;
  std::string message;
};

// The compact "dravon.cli.v1" envelope with members in ascending order, or the message alone.
[[nodiscard]] std::string render_report(const UpdateReport& report, bool json);

// The family's three actions; each refuses arguments and options itself.
[[nodiscard]] std::span<const cli::ActionRule> update_action_rules();

// The whole family. `configured_app_url` is the device configuration's release source.
[[nodiscard]] cli::CommandOutput update_result(const cli::Invocation& invocation,
                                               const ConfiguredAppUrl& configured_app_url);

// The parent of the "bin" directory the running program lives in.
[[nodiscard]] std::expected<std::filesystem::path, cli::CliError> installed_prefix();

// `test -w PATH` from PATH: true only when it exits 0.
[[nodiscard]] bool path_writable(const std::filesystem::path& path);

// A private directory removed with everything in it when dropped.
class TemporaryDirectory {
 public:
  [[nodiscard]] static std::expected<TemporaryDirectory, cli::CliError> create(
      std::string_view name_prefix);
  TemporaryDirectory(TemporaryDirectory&& other) noexcept;
  TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  explicit TemporaryDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Both installation directories writable by this user, or the work needs `sudo`.
[[nodiscard]] bool prefix_writable(const std::filesystem::path& prefix);

}  // namespace dravon::update
