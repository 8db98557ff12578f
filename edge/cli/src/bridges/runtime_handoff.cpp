/*
 * Fetches runtime credentials over a local Unix socket whose endpoint, nonce and expected binding
 * come from three environment variables. consume_from_environment drives the path: it checks the
 * variables, builds one JSON request, lets exchange carry it and hands the reply text to
 * credentials_from_reply. There parse_reply settles only the shape of the text, and accept_reply
 * then compares it with what was sent before it builds the returned list. Reading, writing and
 * validating a binding all walk the same table of identifiers. No state is kept between calls, and
 * failures leave as BridgeCode errors.
 */
#include "bridges/runtime_handoff.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/fd_io.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/text_forms.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "bridges/bridge_codes.hpp"
#include "bridges/socket_timeout.hpp"
#include "net/endpoint.hpp"

namespace dravon::runtime_handoff {
namespace {

// The order matters: consume_from_environment takes the endpoint, the nonce and the binding by
// index 0, 1 and 2.
constexpr const char* kVariables[] = {
    "DRAVON_RUNTIME_HANDOFF_ENDPOINT",
    "DRAVON_RUNTIME_HANDOFF_NONCE",
    "DRAVON_RUNTIME_HANDOFF_BINDING",
};

using bridges::BridgeCode;

constexpr std::size_t kVariableLimit = 4096;
// Counts the reply's final LF too, because exchange measures before it removes that LF.
constexpr std::size_t kReplyLimit = 16384;
// Together with the primary registration, a reply yields at most 128 credentials.
constexpr std::size_t kMaxAdditional = 127;
constexpr std::uint64_t kMaxSlots = 1024;

// Ties a JSON member name to the binding field that holds it, so that one loop can serve every
// identifier.
struct IdMember {
  const char* name;
  std::string RuntimeHandoffBinding::*field;
};

// The order here is the order in which write_binding emits the identifiers. A new row also needs
// its name in kBindingMembers; otherwise only_members refuses replies that carry it and the member
// count in parse_standalone_binding no longer fits.
constexpr IdMember kIds[] = {
    {"tenantId", &RuntimeHandoffBinding::tenant_id},
    {"workspaceId", &RuntimeHandoffBinding::workspace_id},
    {"actorId", &RuntimeHandoffBinding::actor_id},
    {"logicalRuntimeId", &RuntimeHandoffBinding::logical_runtime_id},
    {"registrationId", &RuntimeHandoffBinding::registration_id},
    {"processBootId", &RuntimeHandoffBinding::process_boot_id},
};

// Kept out of kIds because it is a number, while the table can only point at string fields.
constexpr const char* kGeneration = "credentialGeneration";

std::unexpected<cli::CliError> fail(BridgeCode code) {
  return std::unexpected(bridges::bridge_error(code));
}

}  // namespace

// One variable is enough, so a partly set environment goes on to fail in consume_from_environment
// instead of passing for a start without a hand-off.
bool requested() {
  for (const char* name : kVariables) {
    if (std::getenv(name) != nullptr) return true;
  }
  return false;
}

bool canonical_uuid(std::string_view text) {
  // This has to come first: it establishes the 36-byte form that makes the reads at 14 and 19
  // valid. With '4' at 14 and 'a' at 19, the version passes and the variant is 10, within 8 to 11.
  if (!text_forms::is_uuid(text, text_forms::HexCase::kEitherCase)) return false;
  const char version = text[14];
  const int variant = hex::digit_value(text[19]);
  return version >= '1' && version <= '8' && variant >= 8 && variant <= 11;
}

std::expected<void, cli::CliError> validate_binding(const RuntimeHandoffBinding& binding) {
  if (binding.credential_generation == 0) return fail(BridgeCode::kHandoffBindingInvalid);
  for (const IdMember& id : kIds) {
    if (!canonical_uuid(binding.*id.field)) return fail(BridgeCode::kHandoffBindingInvalid);
  }
  return {};
}

void write_binding(nlohmann::ordered_json& object, const RuntimeHandoffBinding& binding) {
  for (const IdMember& id : kIds) object[id.name] = binding.*id.field;
  object[kGeneration] = binding.credential_generation;
}

// Checks presence and type only. A generation of 0 or a malformed identifier is still returned, so
// a caller needs validate_binding or a comparison with a binding already validated.
std::optional<RuntimeHandoffBinding> read_binding(const nlohmann::json& object) {
  RuntimeHandoffBinding binding;
  for (const IdMember& id : kIds) {
    const std::string* text = json::string_at(object, id.name);
    if (text == nullptr) return std::nullopt;
    binding.*id.field = *text;
  }
  const std::optional<std::uint64_t> generation = json::u64_at(object, kGeneration);
  if (!generation) return std::nullopt;
  binding.credential_generation = *generation;
  return binding;
}

namespace {

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool token_text(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max &&
         std::all_of(text.begin(), text.end(), token_char);
}

// Must name exactly the members of kIds plus kGeneration. Its size also serves as the exact member
// count of a standalone binding.
constexpr std::array<std::string_view, 7> kBindingMembers = {
    "tenantId",      "workspaceId",         "actorId", "logicalRuntimeId", "registrationId",
    "processBootId", "credentialGeneration"};

// True when every member of `object` is one of the binding's or of `own`.
bool only_members(const json::Json& object, std::initializer_list<std::string_view> own) {
  // Refuses unknown names only; a missing member is noticed later by the code that reads it.
  for (const auto& [key, value] : object.items()) {
    const auto is_key = [&key](std::string_view name) { return key == name; };
    if (std::none_of(kBindingMembers.begin(), kBindingMembers.end(), is_key) &&
        std::none_of(own.begin(), own.end(), is_key)) {
      return false;
    }
  }
  return true;
}

// One registration as the reply states it.
struct ReplyRegistration {
  RuntimeHandoffBinding binding;
  std::string server_url;
  std::string credential;
  std::uint64_t total_slots = 0;
};

// The reply after parsing, with its values not yet judged; accept_reply decides about them.
struct Reply {
  std::uint64_t schema_version = 0;
  std::string nonce;
  std::uint64_t expires_at = 0;
  ReplyRegistration primary;
  std::vector<ReplyRegistration> additional;
};

std::optional<ReplyRegistration> read_registration(const json::Json& object) {
  auto binding = read_binding(object);
  auto server_url = json::string_copy_at(object, "serverUrl");
  auto credential = json::string_copy_at(object, "credential");
  const auto slots = json::u64_at(object, "totalSlots");
  // All four parts are tested before the first move, so the dereferences below never meet an empty
  // optional.
  if (!binding || !server_url || !credential || !slots) return std::nullopt;
  return ReplyRegistration{std::move(*binding), std::move(*server_url), std::move(*credential),
                           *slots};
}

std::optional<Reply> parse_reply(std::string_view text) {
  // Rejecting duplicates keeps a repeated member, such as a second "credential", from silently
  // replacing the first.
  const auto parsed = json::parse(text, json::Duplicates::kReject);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json& object = *parsed;
  if (!only_members(object, {"schemaVersion", "nonce", "expiresAtEpochMilliseconds", "serverUrl",
                             "credential", "totalSlots", "additionalRegistrations"})) {
    return std::nullopt;
  }
  Reply reply;
  const auto version = json::u64_at(object, "schemaVersion");
  auto nonce = json::string_copy_at(object, "nonce");
  const auto expires = json::u64_at(object, "expiresAtEpochMilliseconds");
  auto primary = read_registration(object);
  // A version such as 300 ends here as unreadable and 3 ends in accept_reply; both reach the
  // caller as the same response failure.
  if (!version || *version > 255 || !nonce || !expires || !primary) return std::nullopt;
  reply.schema_version = *version;
  reply.nonce = std::move(*nonce);
  reply.expires_at = *expires;
  reply.primary = std::move(*primary);

  // The list may be absent, which means no additional registrations, but a present null or object
  // is refused.
  const auto additional = object.find("additionalRegistrations");
  if (additional == object.end()) return reply;
  if (!additional->is_array()) return std::nullopt;
  for (const json::Json& item : *additional) {
    // The allowed names are fewer than at the top level, so an entry with its own nonce, expiry or
    // nested list is refused.
    if (!item.is_object() || !only_members(item, {"serverUrl", "credential", "totalSlots"})) {
      return std::nullopt;
    }
    auto registration = read_registration(item);
    if (!registration) return std::nullopt;
    reply.additional.push_back(std::move(*registration));
  }
  return reply;
}

bool slots_in_range(std::uint64_t slots) { return slots >= 1 && slots <= kMaxSlots; }

RequesterRuntimeCredential credential_of(ReplyRegistration registration) {
  return RequesterRuntimeCredential{std::move(registration.binding),
                                    std::move(registration.server_url),
                                    std::move(registration.credential), registration.total_slots};
}

// Takes the reply by value because its strings, the credentials among them, are moved into the
// result.
std::expected<std::vector<RequesterRuntimeCredential>, cli::CliError> accept_reply(
    Reply reply, std::string_view nonce, const RuntimeHandoffBinding& sent) {
  // The primary binding gets no validation of its own: being equal to `sent` is enough when the
  // caller validated that one, as consume_from_environment does. A reply expiring exactly now is
  // already too old: at 1000, an expiry of 1000 fails and 1001 passes.
  if (reply.schema_version != 2 || reply.nonce != nonce || reply.primary.binding != sent ||
      reply.expires_at <= epoch_milliseconds() ||
      !endpoint::valid_control_plane_endpoint(reply.primary.server_url) ||
      !valid_credential(reply.primary.credential) || !slots_in_range(reply.primary.total_slots)) {
    return fail(BridgeCode::kHandoffResponseInvalid);
  }
  std::vector<RequesterRuntimeCredential> credentials;
  // Copied before the move below takes the string out of reply.primary; the loop still compares
  // each additional URL with it.
  const std::string primary_url = reply.primary.server_url;
  credentials.push_back(credential_of(std::move(reply.primary)));
  if (reply.additional.size() > kMaxAdditional) return fail(BridgeCode::kHandoffResponseInvalid);
  for (ReplyRegistration& extra : reply.additional) {
    // No sent binding exists to compare an additional one with, so its identifiers and generation
    // are checked here, under the binding's own failure code.
    if (!validate_binding(extra.binding)) return fail(BridgeCode::kHandoffBindingInvalid);
    if (!endpoint::valid_control_plane_endpoint(extra.server_url) ||
        !valid_credential(extra.credential) || !slots_in_range(extra.total_slots) ||
        extra.server_url != primary_url) {
      return fail(BridgeCode::kHandoffResponseInvalid);
    }
    // The list already holds the primary, so an additional registration may repeat neither its
    // registration id nor that of an earlier entry.
    for (const RequesterRuntimeCredential& earlier : credentials) {
      if (earlier.binding.registration_id == extra.binding.registration_id) {
        return fail(BridgeCode::kHandoffResponseInvalid);
      }
    }
    credentials.push_back(credential_of(std::move(extra)));
  }
  return credentials;
}

}  // namespace

std::expected<std::vector<RequesterRuntimeCredential>, cli::CliError> credentials_from_reply(
    std::string_view text, std::string_view nonce, const RuntimeHandoffBinding& binding) {
  std::optional<Reply> reply = parse_reply(text);
  if (!reply) return fail(BridgeCode::kHandoffResponseInvalid);
  return accept_reply(std::move(*reply), nonce, binding);
}

std::optional<RuntimeHandoffBinding> parse_standalone_binding(std::string_view text) {
  const auto parsed = json::parse(text, json::Duplicates::kReject);
  // The exact count closes the object: if it has seven members and read_binding finds all seven
  // names, there is no room for an unknown one.
  if (!parsed || !parsed->is_object() || parsed->size() != kBindingMembers.size()) {
    return std::nullopt;
  }
  return read_binding(*parsed);
}

bool valid_credential(std::string_view text) { return token_text(text, 32, 512); }

std::uint64_t epoch_milliseconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to unsigned would become a huge number, hence the early 0 for a clock
  // set before 1970.
  if (since.count() < 0) return 0;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return static_cast<std::uint64_t>(millis);
}

std::expected<std::string, cli::CliError> required_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fail(BridgeCode::kHandoffEnvironmentInvalid);
  const std::string_view text(value);
  if (text.empty() || text.size() > kVariableLimit || !utf8::is_valid(text) ||
      text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return fail(BridgeCode::kHandoffEnvironmentInvalid);
  }
  // Returns a copy, since the text getenv points to can change when the environment is modified.
  return std::string(text);
}

std::expected<std::string, cli::CliError> exchange(std::string_view endpoint,
                                                   std::string_view request,
                                                   std::chrono::milliseconds io_timeout) {
  constexpr std::string_view kScheme = "unix:";
  if (!endpoint.starts_with(kScheme) || endpoint.size() == kScheme.size()) {
    return fail(BridgeCode::kHandoffEndpointInvalid);
  }
  const std::string_view path = endpoint.substr(kScheme.size());
  // A NUL inside the path would end the socket name early, and on Linux a leading one would select
  // an abstract address instead of a file.
  if (path.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return fail(BridgeCode::kHandoffEndpointInvalid);
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison is >= so that one zero byte of the cleared structure remains as terminator.
  // With the 108-byte sun_path of Linux, a path of 107 bytes still fits.
  if (path.size() >= sizeof address.sun_path) return fail(BridgeCode::kHandoffConnectFailed);
  std::memcpy(address.sun_path, path.data(), path.size());
  const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket ||
      ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(BridgeCode::kHandoffConnectFailed);
  }
  // Without these a silent peer would block the read below for good. An expired time-out surfaces
  // as a failed read or write.
  if (!bridges::set_socket_timeout(socket.get(), SO_RCVTIMEO, io_timeout) ||
      !bridges::set_socket_timeout(socket.get(), SO_SNDTIMEO, io_timeout)) {
    return fail(BridgeCode::kHandoffConnectFailed);
  }

  std::string line(request);
  // The sending side is not shut down after the request, so this LF is the only mark of its end.
  line.push_back('\n');
  if (!write_all(socket.get(), line)) return fail(BridgeCode::kHandoffWriteFailed);

  // One byte past the limit is enough to know the reply is too long.
  std::string reply(kReplyLimit + 1, '\0');
  std::size_t filled = 0;
  // Only the end of the stream, a full buffer or an error stops the loop. An LF does not, so the
  // peer has to close the connection after its reply.
  while (filled < reply.size()) {
    const ssize_t n = ::read(socket.get(), reply.data() + filled, reply.size() - filled);
    if (n < 0) {
      // A signal that interrupts the call is no failure; the read is repeated at the same offset.
      if (errno == EINTR) continue;
      return fail(BridgeCode::kHandoffReadFailed);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  reply.resize(filled);
  // A peer that closes without answering gives an empty reply, which is refused. 16384 bytes pass
  // and 16385 fail. One LF is tolerated anywhere, but a second means more than one line.
  if (reply.empty() || reply.size() > kReplyLimit ||
      std::count(reply.begin(), reply.end(), '\n') > 1) {
    return fail(BridgeCode::kHandoffResponseInvalid);
  }
  if (reply.back() == '\n') reply.pop_back();
  return reply;
}

std::expected<Handoff, cli::CliError> consume_from_environment() {
  return consume_from_environment(kExchangeTimeout);
}

std::expected<Handoff, cli::CliError> consume_from_environment(
    std::chrono::milliseconds io_timeout) {
  // An empty optional is a success here, distinct from an error: the process was simply started
  // without a hand-off.
  if (!requested()) return Handoff();
  const auto endpoint_text = required_environment(kVariables[0]);
  if (!endpoint_text) return std::unexpected(endpoint_text.error());
  const auto nonce = required_environment(kVariables[1]);
  if (!nonce) return std::unexpected(nonce.error());
  const auto binding_text = required_environment(kVariables[2]);
  if (!binding_text) return std::unexpected(binding_text.error());

  // Nonce and binding are checked before the socket is opened, so a malformed environment fails
  // without contacting the peer.
  if (!token_text(*nonce, 43, 128)) return fail(BridgeCode::kHandoffNonceInvalid);
  const std::optional<RuntimeHandoffBinding> binding = parse_standalone_binding(*binding_text);
  if (!binding) return fail(BridgeCode::kHandoffBindingInvalid);
  if (auto valid = validate_binding(*binding); !valid) return std::unexpected(valid.error());

  std::string request;
  try {
    // The ordered type keeps the members in the order of insertion: version, nonce, pid, then the
    // binding.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["schemaVersion"] = 2;
    object["nonce"] = *nonce;
    object["pid"] = static_cast<std::uint32_t>(::getpid());
    write_binding(object, *binding);
    request = object.dump();
  } catch (const nlohmann::json::exception&) {
    return fail(BridgeCode::kHandoffRequestInvalid);
  }

  const auto reply_text = exchange(*endpoint_text, request, io_timeout);
  if (!reply_text) return std::unexpected(reply_text.error());
  // The same nonce and binding that went into the request are passed on, as they tie the reply to
  // it.
  auto credentials = credentials_from_reply(*reply_text, *nonce, *binding);
  if (!credentials) return std::unexpected(credentials.error());
  return Handoff(std::move(*credentials));
}

}  // namespace dravon::runtime_handoff
