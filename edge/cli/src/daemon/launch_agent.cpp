/*
 * Works out which launchd service this installation owns and renders the property list that starts
 * it. The label comes first, since the definition's path is derived from it, so an invalid variant
 * also stops the path lookup and the installed check. Gathering is kept apart from rendering:
 * service_execution_environment returns name and value pairs, and launch_agent_definition turns
 * them into text without reading the environment itself. Pair values that are not valid UTF-8 are
 * dropped, while paths are repaired and then escaped.
 */
#include "daemon/launch_agent.hpp"

#include <sys/stat.h>

#include "agent_runtime/discovery.hpp"
#include "base/utf8.hpp"
#include "daemon/daemon_codes.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;

// The order here is the order in the property list. DRAVON_EXECUTION_SIGNING_KEY_FILE is not in
// the table because it has a fallback in the stored configuration and is handled before the loop.
constexpr const char* kCopiedVariables[] = {
    "DRAVON_APP_VARIANT",       "DRAVON_AGENTIC_HOME",         "DRAVON_AGENTIC_CLI_PATH",
    "DRAVON_AGENTIC_NODE_PATH", "DRAVON_AGENTIC_NODE_VERSION", "DRAVON_LAUNCHED_BY",
    "ELECTRON_RUN_AS_NODE",     "DRAVON_RUNNER_WORKSPACES",    "DRAVON_RUNNER_MAX_CONCURRENT",
};

std::string string_element(std::string_view text) {
  return "<string>" + xml_escape(text) + "</string>";
}

std::string path_element(const fs::path& path) { return string_element(lossy_utf8(path.string())); }

// An empty variable counts as unset. Invalid UTF-8 is dropped rather than repaired, since a path
// with replaced characters would name a different file.
std::optional<std::string> non_empty_utf8(std::optional<std::string> value) {
  if (!value || value->empty() || !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

}  // namespace

Result<std::string> daemon_service_identity() {
  // An unset, blank or non-UTF-8 variant falls through to the directory check. Another word, such
  // as "prod", is an error and does not silently select the production service.
  if (const auto variant = environment("DRAVON_APP_VARIANT");
      variant && utf8::is_valid(*variant) && !utf8::trim(*variant).empty()) {
    const std::string_view word = utf8::trim(*variant);
    if (word == "production") return std::string(kServiceLabel);
    if (word == "development") return std::string(kDevelopmentServiceLabel);
    return std::unexpected(daemon_error(DaemonCode::kDaemonVariantInvalid));
  }
  // Only the last component counts: "/tmp/Dravon-Dev" is lowered to "dravon-dev" and gives the
  // development label.
  if (const auto dir = environment("DRAVON_CONFIG_DIR")) {
    const std::string last = fs::path(*dir).filename().string();
    if (utf8::is_valid(last)) {
      const std::string lower = utf8::ascii_lower(last);
      if (lower == "dravon-dev" || lower == "dravon dev") {
        return std::string(kDevelopmentServiceLabel);
      }
    }
  }
  return std::string(kServiceLabel);
}

Result<fs::path> service_definition_path() {
  const std::string label = DRAVON_TRY(daemon_service_identity());
  const auto home = home_variable("HOME");
  if (!home) return std::unexpected(daemon_error(DaemonCode::kHomeMissing));
  return *home / "Library/LaunchAgents" / (label + ".plist");
}

Result<bool> service_installed() {
  const fs::path path = DRAVON_TRY(service_definition_path());
  struct stat info {};
  // A failing stat is reported as not installed; only a label or home directory that cannot be
  // determined is an error.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> discovered_runtime_entry() {
  auto runtime = local_agent::detect_runtime_from_environment(local_agent::DiscoveryMode::kLaunch);
  if (!runtime) return std::nullopt;
  return runtime->entry.string();
}

EnvironmentPairs service_execution_environment(const DeviceConfig& config,
                                               RuntimeEntryLocator locate_runtime) {
  EnvironmentPairs pairs;
  // The environment wins over the stored path, and an empty or invalid variable still lets the
  // stored one through.
  std::optional<std::string> key_file =
      non_empty_utf8(environment("DRAVON_EXECUTION_SIGNING_KEY_FILE"));
  if (!key_file) {
    if (const auto& stored = config.execution_signing_key_file) {
      key_file = non_empty_utf8(stored->string());
    }
  }
  if (key_file) pairs.emplace_back("DRAVON_EXECUTION_SIGNING_KEY_FILE", std::move(*key_file));
  bool runtime_named = false;
  for (const char* name : kCopiedVariables) {
    if (auto value = non_empty_utf8(environment(name))) {
      // Set only once a usable value has been copied, so an empty DRAVON_AGENTIC_CLI_PATH still
      // leads to the lookup below, and the key is written at most once.
      runtime_named = runtime_named || std::string_view(name) == "DRAVON_AGENTIC_CLI_PATH";
      pairs.emplace_back(name, std::move(*value));
    }
  }
  // launchd starts the worker with none of the installer's variables, so the runtime it would
  // find from here is written down for it.
  if (!runtime_named) {
    if (auto entry = non_empty_utf8(locate_runtime())) {
      pairs.emplace_back("DRAVON_AGENTIC_CLI_PATH", std::move(*entry));
    }
  }
  return pairs;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersands it produces are not escaped again: "R&D" becomes
  // "R&amp;D". Bytes of multi-byte characters match no case and pass unchanged.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string launch_agent_definition(const fs::path& executable, const fs::path& log_path,
                                    const fs::path& config_directory, std::string_view path_text,
                                    const EnvironmentPairs& pairs, std::string_view label) {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\"><dict>\n";
  out += "<key>Label</key>" + string_element(label) + "\n";
  // launchd passes each array element as one argument without a shell, so spaces in the
  // executable's path need no quoting.
  out += "<key>ProgramArguments</key><array>" + path_element(executable) +
         "<string>daemon</string><string>foreground</string></array>\n";
  // With KeepAlive launchd restarts the worker whenever it exits, so stopping it for good takes an
  // unload, not just ending the process.
  out += "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>\n";
  out += "<key>ThrottleInterval</key><integer>1</integer>\n";
  out += "<key>EnvironmentVariables</key><dict>\n";
  // These two keys are written here, so the pairs must not contain them again.
  out += "<key>DRAVON_CONFIG_DIR</key>" + path_element(config_directory) + "<key>PATH</key>" +
         string_element(path_text);
  for (const auto& [name, value] : pairs) {
    out += "<key>" + xml_escape(name) + "</key>" + string_element(value);
  }
  out += "\n</dict>\n";
  out += "<key>StandardOutPath</key>" + path_element(log_path) + "<key>StandardErrorPath</key>" +
         path_element(log_path) + "\n";
  out += "<key>ProcessType</key><string>Background</string>\n";
  out += "</dict></plist>\n";
  return out;
}

}  // namespace dravon::self_host
