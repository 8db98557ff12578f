#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/child_process.hpp"
#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "process/process_tree.hpp"

// The development database host: a trusted Node.js child that holds a development attempt's
// database configuration and answers a few database operations over a line protocol, so the
// agent never sees that configuration.
namespace dravon::development_database {

inline constexpr const char* kHostFailed = "DEVELOPMENT_DATABASE_HOST_FAILED";
inline constexpr const char* kOperationDenied = "DEVELOPMENT_DATABASE_OPERATION_DENIED";

// The host's process group; dropping it ends the group.
class HostProcess {
 public:
  HostProcess(HostProcess&&) noexcept = default;
  HostProcess& operator=(HostProcess&&) noexcept = default;
  ~HostProcess() { terminate(); }

  [[nodiscard]] static std::expected<HostProcess, process_tree::ProcessTreeError> spawn(
      ChildCommand command);
  // Ends the group with a 250 ms grace; the outcome does not matter to any caller.
  void terminate();
  [[nodiscard]] process_tree::ProcessTree& tree() { return tree_; }
  [[nodiscard]] const process_tree::ProcessTree& tree() const { return tree_; }

 private:
  explicit HostProcess(process_tree::ProcessTree tree) : tree_(std::move(tree)) {}
  process_tree::ProcessTree tree_;
};

struct AnswerChannel;

class DevelopmentDatabaseHost {
 public:
  DevelopmentDatabaseHost(DevelopmentDatabaseHost&&) noexcept = default;
  DevelopmentDatabaseHost& operator=(DevelopmentDatabaseHost&&) noexcept = default;
  // Closes the child's input, then ends its group.
  ~DevelopmentDatabaseHost();

  // No host when the context has no `database` member; otherwise a configured host, or the
  // Chinese message of the first failure.
  [[nodiscard]] static std::expected<std::optional<DevelopmentDatabaseHost>, std::string> start(
      std::string_view context, const std::filesystem::path& workspace,
      const std::filesystem::path& node, const std::filesystem::path& runtime_entry);

  // "status", "observe" or "compatibility"; anything else is denied without touching the child.
  [[nodiscard]] std::expected<nlohmann::json, std::string> request(std::string_view operation,
                                                                   const nlohmann::json& arguments);
  // Sends "finish" and closes the child's input; the child is ended when the host is dropped.
  [[nodiscard]] std::expected<void, std::string> finish_after_process_stop();
  // One request and its answer; any failure finishes the host for good.
  [[nodiscard]] std::expected<nlohmann::json, std::string> exchange(const nlohmann::json& request);

  [[nodiscard]] std::chrono::milliseconds request_timeout() const { return timeout_; }
  [[nodiscard]] pid_t pid() const { return process_.tree().pid(); }
  [[nodiscard]] bool finished() const { return finished_; }

 private:
  DevelopmentDatabaseHost(HostProcess process, UniqueFd input,
                          std::shared_ptr<AnswerChannel> answers,
                          std::chrono::milliseconds timeout);
  std::string fail_and_stop();

  HostProcess process_;
  UniqueFd input_;
  std::shared_ptr<AnswerChannel> answers_;
  std::chrono::milliseconds timeout_;
  bool finished_ = false;
};

// The request time-out of a `database` member in milliseconds: observationTimeoutMs times
// (8 + 2 per entry of `modules`), when valid and at most 2147483647.
[[nodiscard]] std::optional<std::uint64_t> request_timeout_ms(const nlohmann::json& database);

// The context as the agent sees it: `database` replaced by the runner-host marker.
[[nodiscard]] std::optional<std::string> provider_context(
    const std::optional<std::string>& context);

// A path as UTF-8 text, for handing to Node.
[[nodiscard]] std::expected<std::string, std::string> node_path(const std::filesystem::path& path);

}  // namespace dravon::development_database
