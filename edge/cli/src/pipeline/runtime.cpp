/*
 * Carries a platform command from environment settings to a rendered result. run_generated_http
 * builds the ports and hands them to CliRuntime, whose run wraps execute and renders either the
 * response or the error. Inside execute the first failing check ends the command, so the cheap
 * local checks come before the prompt, the credential and the API call. Mutating commands also
 * pass through the operation store, where a record moves from pending to completed or failed
 * around the call.
 */
#include "pipeline/runtime.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/fd_io.hpp"
#include "base/result.hpp"
#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "net/endpoint.hpp"

namespace dravon::runtime {
namespace {

// Used when no profile was given on the command line; EnvironmentConfig simply copies the name
// into the profile.
constexpr std::string_view kEnvironmentProfile = "environment";
// The message of every code with which the platform port cannot be built.
constexpr std::string_view kPortRefused = "服务地址不符合安全策略";
constexpr std::string_view kConfirmationPrompt = "此操作可能不可逆，是否继续？";
// This one rule serves both the option list from pipeline_options and the lookup in execute, so
// the spelling shown and the spelling read cannot drift apart.
constexpr cli::OptionRule kIdempotencyKeyOption{"--idempotency-key", cli::OptionForm::kValue,
                                                "<key>"};
constexpr cli::OptionRule kMutatingOptions[] = {kIdempotencyKeyOption};

// An environment variable that is set and valid UTF-8.
std::optional<std::string> unicode_env(const char* name) {
  // A value that is not valid UTF-8 counts as unset, so a token with broken bytes leads to the
  // missing-credential error, not the invalid one.
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

// XORs each byte before multiplying, and the unsigned product wraps modulo 2^64 as the hash
// requires. The cast matters for bytes from 0x80 up: a signed char would be sign-extended and
// disturb the upper bits, giving other keys on platforms where char is signed.
std::uint64_t fnv1a64(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string hex16(std::uint64_t value) {
  // Sixteen digits and the terminating NUL. Zero padding keeps the width fixed: 255 becomes
  // "00000000000000ff".
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(value));
  return buffer;
}

// The map iterates in key order, so the order in which options were typed does not affect the
// operation key. Options title=a and body=b give {"body": "b", "title": "a"}; an empty map gives
// "{}".
std::string options_text(const std::map<std::string, std::string>& options) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : options) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    text_forms::append_debug_escaped(out, key, text_forms::NulForm::kCodePoint);
    out += "\": \"";
    text_forms::append_debug_escaped(out, value, text_forms::NulForm::kCodePoint);
    out += '"';
  }
  out += '}';
  return out;
}

// Decided by the action alone, whatever the family. These actions need a confirmation unless the
// invocation carries yes.
bool is_dangerous(std::string_view action) {
  return action == "stop" || action == "rollback" || action == "delete" || action == "remove" ||
         action == "logout";
}

// "auth login" must work before any token exists, while "auth logout" needs one.
bool needs_credential(std::string_view family, std::string_view action) {
  if (family == "auth" && action == "login") return false;
  return family != "setup" && family != "config" && family != "version";
}

cli::CommandOutput failure_output(const cli::CliError& error, bool json) {
  return cli::CommandOutput{"", cli::render_error(error, json), error.exit};
}

}  // namespace

std::expected<EnvironmentConfig, cli::CliError> EnvironmentConfig::load() {
  auto endpoint = unicode_env("DRAVON_ENDPOINT");
  // Trimming only serves the blank test; the endpoint is stored as it was given.
  if (!endpoint || utf8::trim(*endpoint).empty()) {
    return std::unexpected(cli::cli_error(cli::CliCode::kEndpointRequired));
  }
  return EnvironmentConfig(std::move(*endpoint), unicode_env("DRAVON_TENANT"));
}

std::expected<ProfileConfig, cli::CliError> EnvironmentConfig::load_profile(std::string_view name) {
  return ProfileConfig{std::string(name), endpoint_, tenant_};
}

std::expected<std::optional<std::string>, cli::CliError> EnvironmentCredentials::load() {
  auto token = unicode_env("DRAVON_TOKEN");
  // execute turns this empty result into kAuthRequired, which keeps "no token" distinct from a
  // blank one.
  if (!token) return std::optional<std::string>();
  if (utf8::trim(*token).empty()) {
    return std::unexpected(cli::cli_error(cli::CliCode::kCredentialInvalid));
  }
  // A header cannot carry it: refused here, before anything is sent.
  if (token->find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(
        cli::cli_error(cli::CliCode::kCredentialInvalid, cli::kCredentialLineBreak));
  }
  return std::optional<std::string>(std::move(*token));
}

// Returns true only for an explicit yes. A refusal, an empty line and an overlong line all return
// false, while a failed prompt write or a failed read is an error, so the caller can tell
// "cancelled" from "could not ask".
std::expected<bool, cli::CliError> StdinConfirmation::confirm(std::string_view prompt) {
  const auto failed = [] {
    return std::unexpected(cli::cli_error(cli::CliCode::kConfirmationFailed));
  };
  if (!write_all(prompt_fd_, std::string(prompt) + " [y/N] ")) return failed();
  // One line of at most kLineLimit bytes, read a byte at a time so that nothing past it is
  // taken from standard input. A longer line is no answer, and neither is endless input.
  constexpr std::size_t kLineLimit = 4096;
  std::string line;
  bool line_feed = false;
  bool too_long = false;
  bool unreadable = false;
  for (;;) {
    char c = 0;
    const ssize_t got = ::read(input_fd_, &c, 1);
    if (got < 0) {
      // A signal interrupted the read before it took a byte, so the same read is tried again.
      if (errno == EINTR) continue;
      unreadable = true;
      break;
    }
    // End of input closes the line like a line feed: "y" without one still counts as yes, and no
    // input at all leaves an empty answer, which is a no.
    if (got == 0) break;
    if (c == '\n') {
      line_feed = true;
      break;
    }
    // Tested after the line feed, so a line of exactly 4096 bytes is still accepted when its line
    // feed follows; one more byte makes it too long.
    if (line.size() == kLineLimit) {
      too_long = true;
      break;
    }
    line += c;
  }
  // A terminal echoes the typed line feed; otherwise the question's line is ended here, so that
  // what follows on the stream (an error envelope) starts a line of its own.
  if (!(line_feed && ::isatty(input_fd_) == 1) && !write_all(prompt_fd_, "\n")) return failed();
  // Reported only now so that the prompt's line has been ended first.
  if (unreadable) return failed();
  if (too_long) return false;
  // " YES " becomes "yes". Lowering touches ASCII letters only, which leaves the bytes of "是"
  // intact.
  const std::string answer = utf8::ascii_lower(utf8::trim(line));
  return answer == "y" || answer == "yes" || answer == "是";
}

std::expected<std::optional<OperationRecord>, cli::CliError> MemoryOperations::load(
    std::string_view scoped_key) {
  // The map's transparent comparator allows the lookup by string_view without building a
  // std::string.
  const auto found = records_.find(scoped_key);
  if (found == records_.end()) return std::optional<OperationRecord>();
  return std::optional<OperationRecord>(found->second);
}

std::expected<void, cli::CliError> MemoryOperations::save(std::string_view scoped_key,
                                                          const OperationRecord& record) {
  // Replaces an earlier record, as execute needs when it moves a key from pending to its final
  // state; a plain insert would leave it pending.
  records_.insert_or_assign(std::string(scoped_key), record);
  return {};
}

// Lists the exceptions, so a family not named here needs a tenant.
bool requires_tenant(std::string_view family) {
  for (const std::string_view free :
       {"auth", "user", "setup", "config", "daemon", "update", "profile", "version", "workspace"}) {
    if (family == free) return false;
  }
  return true;
}

// Lists the reading actions, so an unknown action counts as changing state and gets a key and a
// record. "test" and "preview" read only within "knowledge"; in another family they are mutating.
bool mutating(std::string_view family, std::string_view action) {
  for (const std::string_view reading :
       {"get", "list", "show", "logs", "check", "probe", "status", "doctor"}) {
    if (action == reading) return false;
  }
  return !(family == "knowledge" && (action == "test" || action == "preview"));
}

std::span<const cli::OptionRule> pipeline_options(std::string_view family,
                                                  std::string_view action) {
  // The returned span points at a constant with static storage, so callers may keep it.
  if (mutating(family, action)) return kMutatingOptions;
  return {};
}

// Derives a repeatable key from the command itself. Family "knowledge", action "delete", tenant
// t1, arguments a and b and no options give the text "knowledge:delete:t1:a|b:{}", which is then
// hashed. Changing the order of the fields or a separator changes every derived key.
std::string operation_key(const cli::Invocation& invocation,
                          const std::optional<std::string>& tenant) {
  std::string text =
      invocation.family + ":" + invocation.action + ":" + tenant.value_or("global") + ":";
  for (std::size_t i = 0; i < invocation.args.size(); ++i) {
    if (i > 0) text += '|';
    text += invocation.args[i];
  }
  text += ':';
  text += options_text(invocation.options);
  return hex16(fnv1a64(text));
}

std::string scoped_operation_key(std::string_view key, const cli::Invocation& invocation,
                                 const std::optional<std::string>& tenant) {
  // Binds the key to its tenant, family and action, so the same user-chosen key under another
  // action names a different record. Key k1 for the command above hashes "t1:knowledge:delete:k1";
  // the result is 23 characters long.
  const std::string text = tenant.value_or("global") + ":" + invocation.family + ":" +
                           invocation.action + ":" + std::string(key);
  return "cli-op:" + hex16(fnv1a64(text));
}

// Allows at most 128 bytes, all from ASCII letters, digits and the four marks below, so a
// non-ASCII byte fails. A key made by operation_key is 16 hex digits and passes.
std::expected<void, cli::CliError> validate_idempotency_key(std::string_view key) {
  bool ok = key.size() <= 128;
  for (const char c : key) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
    ok = ok && allowed;
  }
  if (!ok) {
    return std::unexpected(cli::cli_error(cli::CliCode::kIdempotencyKeyInvalid));
  }
  return {};
}

cli::CommandOutput CliRuntime::run(const cli::Invocation& invocation) {
  auto response = execute(invocation);
  if (!response) return failure_output(response.error(), invocation.global.json);
  return cli::CommandOutput{cli::render_response(*response, invocation.global.json), "", 0};
}

// An error from a port ends the command at that step. Nothing is written to the operation store
// until the checks and the key validation have passed.
std::expected<cli::ApiResponse, cli::CliError> CliRuntime::execute(
    const cli::Invocation& invocation) {
  const auto& global = invocation.global;
  const ProfileConfig profile =
      DRAVON_TRY(config_.load_profile(global.profile.value_or(std::string(kEnvironmentProfile))));
  if (!endpoint::valid_control_plane_endpoint(profile.endpoint)) {
    return std::unexpected(cli::cli_error(cli::CliCode::kEndpointDenied));
  }

  // A tenant given on the command line wins over the profile's.
  const std::optional<std::string> tenant = global.tenant ? global.tenant : profile.tenant;
  if (requires_tenant(invocation.family) && !tenant) {
    return std::unexpected(cli::cli_error(cli::CliCode::kTenantRequired));
  }

  if (const auto refused = api_.refusal(invocation.family, invocation.action)) {
    return std::unexpected(cli::problem_error(*refused));
  }

  if (is_dangerous(invocation.action) && !global.yes) {
    // Without yes, a non-interactive run fails here instead of waiting for an answer.
    if (global.non_interactive) {
      return std::unexpected(cli::cli_error(cli::CliCode::kConfirmationRequired));
    }
    if (!DRAVON_TRY(confirmation_.confirm(kConfirmationPrompt))) {
      return std::unexpected(cli::cli_error(cli::CliCode::kCancelled));
    }
  }

  // Stays empty for commands that need no credential, and the port then receives none. Loading
  // follows the confirmation, so a declined command never reads the token.
  std::optional<std::string> credential;
  if (needs_credential(invocation.family, invocation.action)) {
    credential = DRAVON_TRY(credentials_.load());
    if (!credential) return std::unexpected(cli::cli_error(cli::CliCode::kAuthRequired));
  }

  const bool changes_state = mutating(invocation.family, invocation.action);
  std::optional<std::string> key;
  std::string scoped_key;
  if (changes_state) {
    const auto explicit_key = invocation.options.find(std::string(kIdempotencyKeyOption.key()));
    // An explicit key wins; otherwise repeating the same command for the same tenant yields the
    // same key.
    key = explicit_key != invocation.options.end() ? explicit_key->second
                                                   : operation_key(invocation, tenant);
    DRAVON_TRY_VOID(validate_idempotency_key(*key));
    scoped_key = scoped_operation_key(*key, invocation, tenant);
    // A pending record blocks the command, and a completed one returns the stored response without
    // calling the port. A failed record or none lets it run again. run_generated_http starts with
    // an empty MemoryOperations, so a record is found only when a runtime or store is used for
    // more than one command.
    const std::optional<OperationRecord> stored = DRAVON_TRY(operations_.load(scoped_key));
    if (stored && std::holds_alternative<OperationRecord::Pending>(stored->state)) {
      return std::unexpected(cli::cli_error(cli::CliCode::kOperationPending));
    }
    if (stored && std::holds_alternative<OperationRecord::Completed>(stored->state)) {
      return std::get<OperationRecord::Completed>(stored->state).response;
    }
    // Saved before the call, so that a second attempt under this key meets the pending record
    // while the outcome is still unknown.
    DRAVON_TRY_VOID(operations_.save(scoped_key, OperationRecord{OperationRecord::Pending{}}));
  }

  const ApiRequest request{
      invocation.family, invocation.action, invocation.args, invocation.options, tenant, key};
  auto outcome = api_.execute(request, credential);
  if (!outcome) {
    if (changes_state) {
      // Only a well-formed problem code is stored; other text is recorded as the general remote
      // failure. The error returned below is still built from the port's own text.
      const std::string stored_code =
          cli::valid_problem_code(outcome.error())
              ? outcome.error()
              : std::string(cli::code_text(cli::CliCode::kRemoteFailure));
      DRAVON_TRY_VOID(
          operations_.save(scoped_key, OperationRecord{OperationRecord::Failed{stored_code}}));
    }
    return std::unexpected(cli::problem_error(outcome.error()));
  }
  if (changes_state) {
    // Stores a copy, which must happen before the response is moved out below. If saving fails,
    // the store's error is returned instead of the response.
    DRAVON_TRY_VOID(
        operations_.save(scoped_key, OperationRecord{OperationRecord::Completed{*outcome}}));
  }
  return std::move(*outcome);
}

// Loads the configuration first because the factory needs the endpoint. CliRuntime holds only
// references, so the ports are locals declared before it and outlive its run.
cli::CommandOutput run_generated_http(const cli::Invocation& invocation,
                                      const ApiFactory& make_api) {
  const bool json = invocation.global.json;
  auto config = EnvironmentConfig::load();
  if (!config) return failure_output(config.error(), json);
  auto api = make_api(config->endpoint());
  // The factory sees the endpoint before the pipeline's own endpoint check does. Its code is kept,
  // with one common message and exit code 2.
  if (!api) return failure_output(cli::CliError{api.error(), std::string(kPortRefused), 2}, json);
  MemoryOperations operations;
  EnvironmentCredentials credentials;
  StdinConfirmation confirmation;
  CliRuntime runtime(*config, credentials, **api, confirmation, operations);
  return runtime.run(invocation);
}

}  // namespace dravon::runtime
