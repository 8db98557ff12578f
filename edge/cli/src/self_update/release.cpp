/*
 * Decides where updates come from, reads that source's manifest and orders version numbers.
 * current_release drives the fetch: release_source picks and checks the base address, a transport
 * is built for it, the body goes through parse_manifest, and select_artifact takes the one package
 * for this machine. Each stage relies on the checks of the one before, and the first error ends
 * the chain. compare_versions stands apart and joins parse_version with precedence; parse_manifest
 * uses parse_version too. Nothing is kept between calls.
 */
#include "self_update/release.hpp"

#include <charconv>
#include <cstdlib>
#include <map>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "net/endpoint.hpp"
#include "self_update/update_codes.hpp"

namespace dravon::update {
namespace {

using cli::CliError;
using json::Json;

// 1 MiB. parse_manifest applies it to the body it is given, whatever limit the transport used.
constexpr std::uint64_t kManifestCap = 1048576;
// Checked after the entries are read; the body cap is what bounds that loop.
constexpr std::size_t kMaxArtifacts = 64;

constexpr std::string_view kFormatInvalid = "CLI 更新清单格式无效";
constexpr std::string_view kIdentityInvalid = "CLI 更新清单身份、版本或发布地址无效";

// Shared by broken JSON, a wrong set of members and a malformed artifact, so the user sees one
// message for all three.
CliError format_invalid() { return update_error(UpdateCode::kManifestInvalid, kFormatInvalid); }

// The result points into the argument, so the argument must outlive it. Several slashes go at
// once, and text made of slashes alone becomes empty.
std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// A candidate counts when it is set, valid UTF-8 and not blank; it is then used as written.
std::optional<std::string> usable_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (!utf8::is_valid(text) || utf8::trim(text).empty()) return std::nullopt;
  // Copied because the storage behind getenv may change with a later change to the environment.
  return std::string(text);
}

// Plain http carries the manifest, its digests and the package that runs as root in clear, so it
// may only reach this machine.
bool plain_http_leaves_the_machine(std::string_view source) {
  constexpr std::string_view kHttp = "http://";
  if (source.size() < kHttp.size() || utf8::ascii_lower(source.substr(0, kHttp.size())) != kHttp) {
    return false;
  }
  std::string_view authority = source.substr(kHttp.size());
  std::string_view host;
  // An IPv6 host holds colons itself, so it is cut at its bracket and keeps both brackets for the
  // comparison below. Without a closing bracket the whole text stays and matches none of the three
  // names.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    host = close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  } else {
    // Cuts off a port: "localhost:8080" gives "localhost". With no colon, find returns npos and
    // the whole text is the host.
    host = authority.substr(0, authority.find(':'));
  }
  const std::string lower = utf8::ascii_lower(host);
  // An exact comparison, not a lookup: another name that resolves to this machine still counts as
  // leaving it.
  return !(lower == "localhost" || lower == "127.0.0.1" || lower == "[::1]");
}

// Each member named exactly once with its JSON kind; nothing else.
using Kinds = std::map<std::string_view, Json::value_t>;
// Equal sizes plus every expected name found leaves no room for an unknown member, so extras need
// no search of their own. Repeated names must be refused by the parser, since a parsed object no
// longer shows them.
bool has_exact_members(const Json& object, const Kinds& kinds) {
  if (!object.is_object() || object.size() != kinds.size()) return false;
  for (const auto& [name, kind] : kinds) {
    const auto it = object.find(std::string(name));
    if (it == object.end()) return false;
    // Numbers are judged by as_u64 itself rather than by their JSON type, because read_artifact
    // later dereferences the result of that same call without testing it.
    if (kind == Json::value_t::number_unsigned) {
      if (!json::as_u64(*it)) return false;
    } else if (it->type() != kind) {
      return false;
    }
  }
  return true;
}

// Checks shape only; the values are judged in select_artifact, and just for the chosen entry. An
// entry for another platform must still have all seven members, or parse_manifest refuses the
// whole manifest.
std::optional<ReleaseArtifact> read_artifact(const Json& value) {
  static const Kinds kKinds = {
      {"kind", Json::value_t::string},
      {"platform", Json::value_t::string},
      {"architecture", Json::value_t::string},
      {"fileName", Json::value_t::string},
      {"url", Json::value_t::string},
      {"sha256", Json::value_t::string},
      {"bytes", Json::value_t::number_unsigned},
  };
  if (!has_exact_members(value, kKinds)) return std::nullopt;
  // Filled by position, so the order must follow the fields of ReleaseArtifact. Six of them are
  // strings, and swapping two would still compile.
  return ReleaseArtifact{value["kind"].get<std::string>(),
                         value["platform"].get<std::string>(),
                         value["architecture"].get<std::string>(),
                         value["fileName"].get<std::string>(),
                         value["url"].get<std::string>(),
                         value["sha256"].get<std::string>(),
                         *json::as_u64(value["bytes"])};
}

// Empty text passes, so the caller has to check the length as well.
bool is_lower_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Version 1.4.0 gives "dravon-cli-1.4.0-darwin-amd64.tar.gz". select_artifact requires exactly
// this name, so the publishing side must follow any change here.
std::string package_file_name(std::string_view version) {
  return "dravon-cli-" + std::string(version) + "-" + std::string(kPlatform) + "-" +
         std::string(kArchitecture) + ".tar.gz";
}

// Orders one pre-release identifier against another. Numbers compare by value, so 2 is below 10;
// text compares character by character, so "rc10" is below "rc9" and "Beta" below "alpha".
std::strong_ordering compare_parts(const VersionPart& a, const VersionPart& b) {
  const auto* an = std::get_if<std::uint64_t>(&a);
  const auto* bn = std::get_if<std::uint64_t>(&b);
  if (an != nullptr && bn != nullptr) return *an <=> *bn;
  if (an != nullptr) return std::strong_ordering::less;  // numeric below text
  if (bn != nullptr) return std::strong_ordering::greater;
  return std::get<std::string>(a).compare(std::get<std::string>(b)) <=> 0;
}

}  // namespace

// The order is DRAVON_CLI_UPDATE_BASE_URL, DRAVON_APP_URL, the configured device, then
// DRAVON_ENDPOINT. The first one to give a value is final: if that value fails the check below,
// the call fails and no later candidate is tried.
std::expected<std::string, CliError> release_source(const ConfiguredAppUrl& configured_app_url) {
  std::optional<std::string> chosen = usable_variable("DRAVON_CLI_UPDATE_BASE_URL");
  if (!chosen) chosen = usable_variable("DRAVON_APP_URL");
  // A device whose configuration loads decides, even with an empty address; one whose
  // configuration is there but refused stops the command rather than pass the choice on.
  if (!chosen && configured_app_url) {
    auto configured = configured_app_url();
    if (!configured) return std::unexpected(std::move(configured.error()));
    // No value leaves `chosen` unset, so DRAVON_ENDPOINT gets its turn; an empty string is a value
    // and ends the search.
    chosen = std::move(*configured);
  }
  if (!chosen) chosen = usable_variable("DRAVON_ENDPOINT");
  if (!chosen) {
    return std::unexpected(update_error(UpdateCode::kSourceRequired));
  }
  // Stripped before the check and before any path is appended, so the joined addresses get a
  // single slash. The copy frees the result from `chosen`.
  const std::string source(without_trailing_slashes(*chosen));
  if (!endpoint::valid_control_plane_endpoint(source) || plain_http_leaves_the_machine(source)) {
    return std::unexpected(update_error(UpdateCode::kSourceDenied));
  }
  return source;
}

// Goes from cheap to specific: size, JSON, shape, then identity. A returned manifest has 1 to 64
// artifacts and a version that parses, but the contents of its artifacts are still unchecked.
std::expected<ReleaseManifest, CliError> parse_manifest(std::string_view body,
                                                        std::string_view source) {
  if (body.empty() || body.size() > kManifestCap) {
    return std::unexpected(
        update_error(UpdateCode::kManifestInvalid, "CLI 更新清单为空或超过安全大小"));
  }
  // With a repeated member it would be unclear which value counts, so the body is refused.
  const auto parsed = json::parse(body, json::Duplicates::kReject);
  if (!parsed) return std::unexpected(format_invalid());
  static const Kinds kKinds = {
      {"schema", Json::value_t::string},    {"version", Json::value_t::string},
      {"publicUrl", Json::value_t::string}, {"generatedAt", Json::value_t::string},
      {"artifacts", Json::value_t::array},
  };
  const Json& root = *parsed;
  if (!has_exact_members(root, kKinds)) return std::unexpected(format_invalid());
  ReleaseManifest manifest{root["schema"].get<std::string>(),
                           root["version"].get<std::string>(),
                           root["publicUrl"].get<std::string>(),
                           root["generatedAt"].get<std::string>(),
                           {}};
  for (const Json& entry : root["artifacts"]) {
    auto artifact = read_artifact(entry);
    if (!artifact) return std::unexpected(format_invalid());
    manifest.artifacts.push_back(std::move(*artifact));
  }
  // The manifest must name the very source it was asked from; trailing slashes are ignored, but a
  // difference in letter case is not. parse_version lets through only digits, ASCII letters, dots
  // and hyphens, so the version cannot bring a '/' into the URL and file name built from it. The
  // generation time only has to be non-blank.
  const bool identity_holds =
      manifest.schema == kManifestSchema && parse_version(manifest.version).has_value() &&
      !utf8::trim(manifest.generated_at).empty() && !manifest.artifacts.empty() &&
      manifest.artifacts.size() <= kMaxArtifacts &&
      without_trailing_slashes(manifest.public_url) == without_trailing_slashes(source);
  if (!identity_holds) {
    return std::unexpected(update_error(UpdateCode::kManifestInvalid, kIdentityInvalid));
  }
  return manifest;
}

std::expected<ReleaseArtifact, CliError> select_artifact(const ReleaseManifest& manifest,
                                                         std::string_view source) {
  const ReleaseArtifact* selected = nullptr;
  // The loop runs to the end instead of stopping at the first hit, so that two packages for the
  // same target are noticed. `selected` then holds the last match and is used only when the count
  // is one.
  std::size_t matches = 0;
  for (const ReleaseArtifact& artifact : manifest.artifacts) {
    if (artifact.kind == kArtifactKind && artifact.platform == kPlatform &&
        artifact.architecture == kArchitecture) {
      selected = &artifact;
      ++matches;
    }
  }
  if (matches != 1) {
    return std::unexpected(update_error(UpdateCode::kArtifactNotFound));
  }
  // Name and URL are built here and the manifest has to agree with them, so it cannot send the
  // download to another place. install also joins this file name to its temporary directory, which
  // relies on this check.
  const std::string file_name = package_file_name(manifest.version);
  const std::string url = std::string(without_trailing_slashes(source)) + "/downloads/cli/" +
                          manifest.version + "/" + file_name;
  // Size must be 1 to 2147483648 bytes, and the digest 64 lower-case hex digits.
  const bool valid = selected->file_name == file_name && selected->url == url &&
                     selected->bytes >= 1 && selected->bytes <= kMaxPackageBytes &&
                     selected->sha256.size() == 64 && is_lower_hex(selected->sha256);
  if (!valid) {
    return std::unexpected(update_error(UpdateCode::kArtifactInvalid));
  }
  // Returns a copy, so the result does not depend on the manifest's vector.
  return *selected;
}

// The source is settled before anything is contacted. The transport is handed back with the result
// so that install downloads the package through the same one.
std::expected<CurrentRelease, CliError> current_release(
    const ConfiguredAppUrl& configured_app_url) {
  auto source = release_source(configured_app_url);
  if (!source) return std::unexpected(source.error());
  const std::string manifest_url = *source + "/downloads/release.json";
  auto transport = http::HttpClientTransport::with_timeout(
      *source, http::limits::kCommandLine.timeout.count(), http::limits::kCommandLine.cap);
  // A transport that cannot be built for this source is reported like a refused source.
  if (!transport) return std::unexpected(update_error(UpdateCode::kSourceDenied));
  // This request passes its own timeout and cap instead of the command-line ones the transport was
  // built with.
  const auto body = transport->get_bytes(manifest_url, "application/json",
                                         http::limits::kReleaseDescription.timeout,
                                         http::limits::kReleaseDescription.cap);
  if (!body) {
    return std::unexpected(update_error(UpdateCode::kManifestFetchFailed));
  }
  auto manifest = parse_manifest(*body, *source);
  if (!manifest) return std::unexpected(manifest.error());
  auto artifact = select_artifact(*manifest, *source);
  if (!artifact) return std::unexpected(artifact.error());
  // The artifact is a separate copy, so moving the manifest leaves it intact.
  return CurrentRelease{std::move(*manifest), std::move(*artifact), std::move(*transport),
                        manifest_url};
}

std::optional<std::uint64_t> parse_numeric_version_part(std::string_view text) {
  // "0" is a number, but "01" and empty text are not, so each value has one spelling.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value beyond 64 bits, such as 18446744073709551616, makes from_chars report an error and is
  // refused rather than wrapped.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Only the first hyphen separates: "1.2.3-rc-1" is 1.2.3 with the identifier "rc-1". A '+' is
// accepted in neither half, so a version with build metadata does not parse.
std::optional<SemanticVersion> parse_version(std::string_view text) {
  const auto dash = text.find('-');
  const std::string_view core = text.substr(0, dash);
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  while (true) {
    const auto dot = core.find('.', start);
    // On the last part `dot` is npos and the length is far too large; substr cuts it to what is
    // left. A trailing dot, as in "1.2.", yields an empty part and is refused.
    const auto number = parse_numeric_version_part(core.substr(start, dot - start));
    if (!number) return std::nullopt;
    numbers.push_back(*number);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (numbers.size() != 3) return std::nullopt;
  SemanticVersion version{numbers[0], numbers[1], numbers[2], {}};
  if (dash == std::string_view::npos) return version;
  const std::string_view pre = text.substr(dash + 1);
  if (pre.empty()) return std::nullopt;
  start = 0;
  while (true) {
    const auto dot = pre.find('.', start);
    const std::string_view identifier = pre.substr(start, dot - start);
    if (identifier.empty()) return std::nullopt;
    bool digits_only = true;
    for (const char c : identifier) {
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !letter && c != '-') return std::nullopt;
      digits_only = digits_only && digit;
    }
    // A digits-only identifier is stored as a number and obeys the number rules, so "rc.01" is
    // refused while "01a" is kept as text. "1.0.0-rc.1" ends with the parts "rc" and 1.
    if (digits_only) {
      const auto number = parse_numeric_version_part(identifier);
      if (!number) return std::nullopt;
      version.pre.emplace_back(*number);
    } else {
      version.pre.emplace_back(std::string(identifier));
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return version;
}

// The first difference decides, from major down to the pre-release parts. 1.0.0-rc.2 is below
// 1.0.0-rc.10, which is below 1.0.0.
std::strong_ordering precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t shared = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (const auto c = compare_parts(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // All shared parts are equal, so the longer list ranks higher: "rc" is below "rc.1".
  return a.pre.size() <=> b.pre.size();
}

// Greater means the source offers something newer. The source's version is parsed first, so when
// both are malformed the error names that one.
std::expected<std::strong_ordering, CliError> compare_versions(std::string_view latest,
                                                               std::string_view current) {
  const auto latest_version = parse_version(latest);
  if (!latest_version) {
    return std::unexpected(update_error(UpdateCode::kVersionInvalid, "发布源版本号无效"));
  }
  const auto current_version = parse_version(current);
  if (!current_version) {
    return std::unexpected(update_error(UpdateCode::kVersionInvalid, "本机版本号无效"));
  }
  return precedence(*latest_version, *current_version);
}

}  // namespace dravon::update
