#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/action_rules.hpp"
#include "core/cli_error.hpp"
#include "core/command_output.hpp"
#include "core/grammar.hpp"
#include "core/render.hpp"

// The command pipeline: every command that reaches the platform passes profile, endpoint
// policy, tenant, the port's refusal of a pair it does not serve, confirmation, credential and
// idempotency checks, in that order, before the platform port is called once. It is written against
// five ports so that each can be replaced.
namespace dravon::runtime {

struct ProfileConfig {
  std::string name;
  std::string endpoint;
  std::optional<std::string> tenant;
};

// What the platform port receives.
struct ApiRequest {
  std::string family;
  std::string action;
  std::vector<std::string> args;
  std::map<std::string, std::string>
      options;  // all of the invocation's, "idempotency-key" included
  std::optional<std::string> tenant;
  std::optional<std::string> idempotency_key;  // only for mutating actions
};

// The state of one idempotent command under its scoped key.
struct OperationRecord {
  struct Pending {};
  struct Completed {
    cli::ApiResponse response;
  };
  struct Failed {
    std::string code;
  };
  std::variant<Pending, Completed, Failed> state;
};

class ConfigPort {
 public:
  virtual ~ConfigPort() = default;
  [[nodiscard]] virtual std::expected<ProfileConfig, cli::CliError> load_profile(
      std::string_view name) = 0;
};

class CredentialPort {
 public:
  virtual ~CredentialPort() = default;
  [[nodiscard]] virtual std::expected<std::optional<std::string>, cli::CliError> load() = 0;
};

class ApiPort {
 public:
  virtual ~ApiPort() = default;
  // The answer, or a stable error code text.
  [[nodiscard]] virtual std::expected<cli::ApiResponse, std::string> execute(
      const ApiRequest& request, const std::optional<std::string>& credential) = 0;
  // The code with which the port refuses the pair whatever the request holds; nothing when it
  // serves the pair. Such a pair is refused before anyone is asked to confirm it.
  [[nodiscard]] virtual std::optional<std::string> refusal(std::string_view /*family*/,
                                                           std::string_view /*action*/) const {
    return std::nullopt;
  }
};

class ConfirmationPort {
 public:
  virtual ~ConfirmationPort() = default;
  [[nodiscard]] virtual std::expected<bool, cli::CliError> confirm(std::string_view prompt) = 0;
};

class OperationStore {
 public:
  virtual ~OperationStore() = default;
  [[nodiscard]] virtual std::expected<std::optional<OperationRecord>, cli::CliError> load(
      std::string_view scoped_key) = 0;
  [[nodiscard]] virtual std::expected<void, cli::CliError> save(std::string_view scoped_key,
                                                                const OperationRecord& record) = 0;
};

// The program's configuration, read once from DRAVON_ENDPOINT and DRAVON_TENANT. Any profile
// name is accepted and gets this endpoint and tenant.
class EnvironmentConfig final : public ConfigPort {
 public:
  EnvironmentConfig(std::string endpoint, std::optional<std::string> tenant)
      : endpoint_(std::move(endpoint)), tenant_(std::move(tenant)) {}
  [[nodiscard]] static std::expected<EnvironmentConfig, cli::CliError> load();

  [[nodiscard]] const std::string& endpoint() const { return endpoint_; }
  [[nodiscard]] const std::optional<std::string>& tenant() const { return tenant_; }
  [[nodiscard]] std::expected<ProfileConfig, cli::CliError> load_profile(
      std::string_view name) override;

 private:
  std::string endpoint_;
  std::optional<std::string> tenant_;
};

// DRAVON_TOKEN: unset means no credential; blank or holding a line break is an error; otherwise
// used untrimmed.
class EnvironmentCredentials final : public CredentialPort {
 public:
  [[nodiscard]] std::expected<std::optional<std::string>, cli::CliError> load() override;
};

// Asks on the terminal. The question goes to standard error so that standard output carries
// only the command's result.
class StdinConfirmation final : public ConfirmationPort {
 public:
  explicit StdinConfirmation(int input_fd = 0, int prompt_fd = 2)
      : input_fd_(input_fd), prompt_fd_(prompt_fd) {}
  [[nodiscard]] std::expected<bool, cli::CliError> confirm(std::string_view prompt) override;

 private:
  int input_fd_;
  int prompt_fd_;
};

// Records that live as long as the process.
class MemoryOperations final : public OperationStore {
 public:
  [[nodiscard]] std::expected<std::optional<OperationRecord>, cli::CliError> load(
      std::string_view scoped_key) override;
  [[nodiscard]] std::expected<void, cli::CliError> save(std::string_view scoped_key,
                                                        const OperationRecord& record) override;

 private:
  std::map<std::string, OperationRecord, std::less<>> records_;
};

class CliRuntime {
 public:
  CliRuntime(ConfigPort& config, CredentialPort& credentials, ApiPort& api,
             ConfirmationPort& confirmation, OperationStore& operations)
      : config_(config),
        credentials_(credentials),
        api_(api),
        confirmation_(confirmation),
        operations_(operations) {}

  [[nodiscard]] cli::CommandOutput run(const cli::Invocation& invocation);

 private:
  [[nodiscard]] std::expected<cli::ApiResponse, cli::CliError> execute(
      const cli::Invocation& invocation);

  ConfigPort& config_;
  CredentialPort& credentials_;
  ApiPort& api_;
  ConfirmationPort& confirmation_;
  OperationStore& operations_;
};

// Builds the platform port for the profile's endpoint, or returns the construction's code text.
using ApiFactory =
    std::function<std::expected<std::unique_ptr<ApiPort>, std::string>(std::string_view endpoint)>;

// Builds the environment's ports and, through `make_api`, the platform port, and runs the
// pipeline.
[[nodiscard]] cli::CommandOutput run_generated_http(const cli::Invocation& invocation,
                                                    const ApiFactory& make_api);

// The options the pipeline itself reads for the pair: the idempotency key of a mutating action.
[[nodiscard]] std::span<const cli::OptionRule> pipeline_options(std::string_view family,
                                                                std::string_view action);

[[nodiscard]] bool requires_tenant(std::string_view family);
[[nodiscard]] bool mutating(std::string_view family, std::string_view action);
// FNV-1a 64 of "family:action:tenant:args:{options}" as 16 lower-case hex digits.
[[nodiscard]] std::string operation_key(const cli::Invocation& invocation,
                                        const std::optional<std::string>& tenant);
// "cli-op:" and FNV-1a 64 of "tenant:family:action:key".
[[nodiscard]] std::string scoped_operation_key(std::string_view key,
                                               const cli::Invocation& invocation,
                                               const std::optional<std::string>& tenant);
[[nodiscard]] std::expected<void, cli::CliError> validate_idempotency_key(std::string_view key);

}  // namespace dravon::runtime
