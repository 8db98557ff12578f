/*
 * Serves a single machine-key request: reads JSON up to end of input, validates it, runs one key
 * operation and writes one JSON line. run_stdio drives the steps: read_request bounds the bytes,
 * parse_request checks the shape, CallerTrustRequest::parse matches the trust form to the
 * platform, call dispatches to the component, and serialise produces the answer. A step that fails
 * ends the run with a Failure, and the later steps do not run. The answer is written only after it
 * has been serialised and measured, so earlier failures leave the output empty.
 */
#include "bridges/native_machine_identity_bridge.hpp"

#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "base/digest.hpp"
#include "base/fd_io.hpp"
#include "base/json.hpp"

namespace dravon::native_machine_identity_bridge {
namespace {

// The two request codes are returned with exit code 2, the two response codes with exit code 1.
// The component's own codes pass through unchanged with exit code 1.
constexpr std::string_view kRequestReadFailed = "NATIVE_MACHINE_IDENTITY_REQUEST_READ_FAILED";
constexpr std::string_view kRequestInvalid = "NATIVE_MACHINE_IDENTITY_REQUEST_INVALID";
constexpr std::string_view kResponseFailed = "NATIVE_MACHINE_IDENTITY_RESPONSE_FAILED";
constexpr std::string_view kResponseInvalid = "NATIVE_MACHINE_IDENTITY_RESPONSE_INVALID";

// The largest accepted request in bytes. A request of exactly 98304 bytes passes, one of 98305 is
// refused.
constexpr std::size_t kRequestLimit = 98304;
// Limits the JSON text alone; the line feed is added after the check, so at most 8193 bytes are
// written.
constexpr std::size_t kAnswerLimit = 8192;

std::unexpected<Failure> fail(std::string_view code, int exit) {
  return std::unexpected(Failure{std::string(code), exit});
}

// True when `object` holds exactly the named members (its keys are unique once parsed).
bool has_exactly(const json::Json& object, std::initializer_list<std::string_view> names) {
  // Equal counts plus the presence of each name rule out extra members, provided the names in the
  // list are distinct. With three names and a four-member object, the count already fails.
  if (object.size() != names.size()) return false;
  for (const std::string_view name : names) {
    if (!object.contains(name)) return false;
  }
  return true;
}

// The string member `name`, which must be present.
std::optional<std::string> text(const json::Json& object, std::string_view name) {
  // A member of another type is treated like a missing one; a number is not converted to text.
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Reads "kind" first, because it decides which two other members must be present. An unknown kind,
// an extra member or a value that is not a string gives nothing. Whether the form suits the
// platform is left to CallerTrustRequest::parse.
std::optional<mi::CallerTrust> parse_trust(const json::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::optional<std::string> kind = text(value, "kind");
  if (!kind) return std::nullopt;
  if (*kind == "MACOS_TEAM_ID") {
    if (!has_exactly(value, {"kind", "teamIdentifier", "parentApplicationIdentifier"})) {
      return std::nullopt;
    }
    auto team = text(value, "teamIdentifier");
    auto application = text(value, "parentApplicationIdentifier");
    if (!team || !application) return std::nullopt;
    return mi::MacosCallerTrust{std::move(*team), std::move(*application)};
  }
  if (*kind == "WINDOWS_PUBLISHER_SHA256") {
    if (!has_exactly(value, {"kind", "publisherCertificateSha256", "parentExecutableName"})) {
      return std::nullopt;
    }
    auto digest = text(value, "publisherCertificateSha256");
    auto executable = text(value, "parentExecutableName");
    if (!digest || !executable) return std::nullopt;
    return mi::WindowsCallerTrust{std::move(*digest), std::move(*executable)};
  }
  return std::nullopt;
}

// The operations build on each other: loadOrCreate adds the installation and scope to the probe's
// members, and sign adds the key reference and payload to those. parse_request reads the members
// in the same stages, so a change here needs a matching change there.
bool members_of(const json::Json& object, Operation operation) {
  switch (operation) {
    case Operation::kProbe:
      return has_exactly(object, {"operation", "schemaVersion", "platform", "callerTrust"});
    case Operation::kLoadOrCreate:
      return has_exactly(object, {"operation", "schemaVersion", "platform", "callerTrust",
                                  "machineInstallationId", "scopeKey"});
    case Operation::kSign:
      return has_exactly(object, {"operation", "schemaVersion", "platform", "callerTrust",
                                  "machineInstallationId", "scopeKey", "keyReference", "payload"});
  }
  return false;
}

// Reads until end of input or until the buffer is full, and returns the byte count or errno. A
// line feed does not end the request, so the caller has to close its end of the stream. The buffer
// has one byte more than the limit: a count of 98305 shows that the request is too long without
// reading the rest.
std::expected<std::size_t, int> read_request(int fd, std::string& buffer) {
  buffer.resize(kRequestLimit + 1);
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is not a failure; the read is
      // repeated at the same offset.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

// The answer's compact text; nothing when a string member cannot be written as JSON.
std::optional<std::string> serialise(const nlohmann::ordered_json& answer) {
  // dump throws when a string is not valid UTF-8. Catching it here lets run_stdio report a
  // response failure instead of ending with an exception.
  try {
    return answer.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the members in the output.
nlohmann::ordered_json capability_json(const mi::Capability& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schemaVersion"] = c.schema_version;
  out["platform"] = c.platform;
  out["backend"] = c.backend;
  out["available"] = c.available;
  out["persistent"] = c.persistent;
  out["privateKeyExportable"] = c.private_key_exportable;
  return out;
}

nlohmann::ordered_json descriptor_json(const mi::MachineKeyDescriptor& d) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schemaVersion"] = d.schema_version;
  out["backend"] = d.backend;
  out["scopeKey"] = d.scope_key;
  out["keyReference"] = d.key_reference;
  out["publicKey"] = d.public_key;
  out["keyAlgorithm"] = d.key_algorithm;
  return out;
}

// The component returns just the signature string, so the schema version is set here rather than
// copied from the answer as in the other two forms.
nlohmann::ordered_json signature_json(const std::string& signature) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schemaVersion"] = 1;
  out["signature"] = signature;
  return out;
}

// Runs the one component method that belongs to the operation and converts its result to JSON. The
// trust comes as a separate argument because it must be the value already matched to the platform,
// not the unpaired form inside the request.
std::expected<nlohmann::ordered_json, Failure> call(mi::KeyOperations& component,
                                                    const Request& request,
                                                    const mi::CallerTrust& trust) {
  switch (request.operation) {
    case Operation::kProbe: {
      auto answer = component.probe(request.platform, trust);
      if (!answer) return fail(answer.error(), 1);
      return capability_json(*answer);
    }
    case Operation::kLoadOrCreate: {
      auto answer = component.load_or_create(request.platform, trust,
                                             request.machine_installation_id, request.scope_key);
      if (!answer) return fail(answer.error(), 1);
      return descriptor_json(*answer);
    }
    case Operation::kSign: {
      auto answer = component.sign(request.platform, trust, request.machine_installation_id,
                                   request.scope_key, request.key_reference, request.payload);
      if (!answer) return fail(answer.error(), 1);
      return signature_json(*answer);
    }
  }
  // Reached only when the operation holds a value outside the enumeration.
  return fail(kResponseFailed, 1);
}

}  // namespace

std::expected<mi::CallerTrust, Failure> CallerTrustRequest::parse(std::string_view platform) const {
  // The platform name is compared exactly: "macos" with the macOS form passes, while "macOS", or
  // "windows" with the macOS form, fails.
  const bool paired =
      (platform == "macos" && std::holds_alternative<mi::MacosCallerTrust>(form)) ||
      (platform == "windows" && std::holds_alternative<mi::WindowsCallerTrust>(form));
  if (!paired) return fail(mi::codes::kCallerTrustInvalid, 2);
  return form;
}

std::optional<Request> parse_request(std::string_view bytes) {
  // Repeated keys are refused here, which the member count in has_exactly relies on.
  const auto parsed = json::parse(bytes, json::Duplicates::kReject);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json& object = *parsed;

  const std::optional<std::string> operation = text(object, "operation");
  if (!operation) return std::nullopt;
  Request request;
  if (*operation == "probe") {
    request.operation = Operation::kProbe;
  } else if (*operation == "loadOrCreate") {
    request.operation = Operation::kLoadOrCreate;
  } else if (*operation == "sign") {
    request.operation = Operation::kSign;
  } else {
    return std::nullopt;
  }
  // Must come before the at() calls below, which throw when a member is absent.
  if (!members_of(object, request.operation)) return std::nullopt;

  const std::optional<std::uint64_t> version = json::as_u64(object.at("schemaVersion"));
  // Checked before narrowing to eight bits: 257 would otherwise become 1 and pass as the supported
  // version.
  if (!version || *version > 255) return std::nullopt;
  request.schema_version = static_cast<std::uint8_t>(*version);

  auto platform = text(object, "platform");
  auto trust = parse_trust(object.at("callerTrust"));
  if (!platform || !trust) return std::nullopt;
  request.platform = std::move(*platform);
  request.caller_trust.form = std::move(*trust);

  // A probe has no further members, so the remaining fields stay empty.
  if (request.operation == Operation::kProbe) return request;
  auto installation = text(object, "machineInstallationId");
  auto scope = text(object, "scopeKey");
  if (!installation || !scope) return std::nullopt;
  request.machine_installation_id = std::move(*installation);
  request.scope_key = std::move(*scope);

  if (request.operation == Operation::kLoadOrCreate) return request;
  auto reference = text(object, "keyReference");
  auto payload = text(object, "payload");
  if (!reference || !payload) return std::nullopt;
  request.key_reference = std::move(*reference);
  request.payload = std::move(*payload);
  return request;
}

std::expected<void, Failure> run_stdio(mi::KeyOperations& component, int input_fd, int output_fd) {
  std::string buffer;
  const auto filled = read_request(input_fd, buffer);
  if (!filled) return fail(kRequestReadFailed, 2);
  // Zero bytes means the input was closed without a request. A count above the limit means the
  // spare byte was filled.
  if (*filled == 0 || *filled > kRequestLimit) return fail(kRequestInvalid, 2);
  // Cuts off the unused zero bytes, which would otherwise follow the JSON text and make it
  // invalid.
  buffer.resize(*filled);

  const std::optional<Request> request = parse_request(buffer);
  if (!request) return fail(kRequestInvalid, 2);
  // The request may carry secrets the caller chose; its bytes do not outlive the parse.
  digest::cleanse(buffer);

  // Parsing accepts versions 0 to 255; only version 1 goes on to the component.
  if (request->schema_version != 1) return fail(kRequestInvalid, 2);
  const auto trust = request->caller_trust.parse(request->platform);
  if (!trust) return std::unexpected(trust.error());

  const auto answer = call(component, *request, *trust);
  if (!answer) return std::unexpected(answer.error());
  std::optional<std::string> line = serialise(*answer);
  if (!line) return fail(kResponseFailed, 1);
  if (line->size() > kAnswerLimit) return fail(kResponseInvalid, 1);
  line->push_back('\n');
  if (!write_all(output_fd, *line)) return fail(kResponseFailed, 1);
  return {};
}

// Binds the mode to UnconfiguredComponent and the default descriptors 0 and 1. The other overload
// takes the component and descriptors from its caller.
std::expected<void, Failure> run_stdio() {
  mi::UnconfiguredComponent component;
  return run_stdio(component);
}

}  // namespace dravon::native_machine_identity_bridge
