#include "core/grammar.hpp"

#include "base/result.hpp"
#include "base/utf8.hpp"
#include "core/families.hpp"

namespace dravon::cli {
namespace {

CliError argument_invalid() { return cli_error(CliCode::kArgumentInvalid); }

CliError option_invalid() { return cli_error(CliCode::kOptionInvalid); }

// True when every character is allowed; text that is not UTF-8 never is.
bool free_of_controls(std::string_view text, bool allow_line_controls) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::optional<char32_t> c = utf8::decode_at(text, pos);
    if (!c) return false;
    if (allow_line_controls && (*c == U'\t' || *c == U'\n' || *c == U'\r')) continue;
    if (utf8::is_control(*c)) return false;
  }
  return true;
}

bool is_help_word(std::string_view arg) { return arg == "--help" || arg == "-h"; }

bool is_attachment_download(const std::optional<std::string>& family,
                            const std::optional<std::string>& action) {
  return family == "attachment" && action == "download";
}

}  // namespace

std::expected<std::string, CliError> next_value(std::span<const std::string> args,
                                                std::size_t index, std::string_view name) {
  if (index + 1 >= args.size()) {
    return std::unexpected(cli_error(
        CliCode::kOptionValueRequired,
        std::string(name) + " " + std::string(code_message(CliCode::kOptionValueRequired))));
  }
  return args[index + 1];
}

std::expected<std::string, CliError> valid_value(std::string_view value) {
  if (value.empty() || !free_of_controls(value, false)) return std::unexpected(argument_invalid());
  return std::string(value);
}

std::expected<std::string, CliError> valid_option_value(std::string_view family,
                                                        std::string_view action,
                                                        std::string_view key,
                                                        std::string_view value) {
  if (family == "comment" && action == "create" && key == "body") {
    if (value.empty() || !free_of_controls(value, true)) {
      return std::unexpected(
          cli_error(CliCode::kArgumentInvalid, "参数不能为空或包含不支持的控制字符"));
    }
    return std::string(value);
  }
  return valid_value(value);
}

bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<bool, CliError> output_format(std::string_view value) {
  if (value == "json") return true;
  if (value == "human") return false;
  return std::unexpected(cli_error(CliCode::kOutputInvalid));
}

std::expected<void, CliError> set_tenant_context(GlobalOptions& global, std::string_view value) {
  if (global.tenant && *global.tenant != value) {
    return std::unexpected(cli_error(CliCode::kTenantConflict));
  }
  global.tenant = std::string(value);
  return {};
}

const commands::FamilySpec* help_request(std::span<const std::string> args) {
  const commands::FamilySpec* family = nullptr;
  bool action_taken = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (action_taken) {
      if (is_help_word(arg)) return family;
      continue;
    }
    // Before the action the global options read as `parse` reads them, values included.
    if (arg == "--output" || arg == "--profile" || arg == "--tenant" || arg == "--workspace") {
      ++i;
      continue;
    }
    if (arg.starts_with("--output=") || arg == "-y" || arg == "--yes" ||
        arg == "--non-interactive") {
      continue;
    }
    if (family == nullptr) {
      family = commands::family(arg);
      if (family == nullptr) return nullptr;
    } else if (is_help_word(arg)) {
      return family;
    } else {
      if (!family->accepts(arg)) return nullptr;
      action_taken = true;
    }
  }
  if (family != nullptr && !action_taken && family->first_action_changes) return family;
  return nullptr;
}

std::expected<Invocation, CliError> read_line(std::span<const std::string> args) {
  Invocation inv;
  std::optional<std::string> family;
  std::optional<std::string> action;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool own_output_option = is_attachment_download(family, action);

    if (arg == "--output" && !own_output_option) {
      const std::string value = DRAVON_TRY(next_value(args, i, arg));
      ++i;
      inv.global.json = DRAVON_TRY(output_format(value));
      continue;
    }
    if (arg.starts_with("--output=") && !own_output_option) {
      inv.global.json = DRAVON_TRY(output_format(std::string_view(arg).substr(9)));
      continue;
    }
    if (arg == "-y" || arg == "--yes") {
      inv.global.yes = true;
      continue;
    }
    if (arg == "--non-interactive") {
      inv.global.non_interactive = true;
      continue;
    }
    if (arg == "--profile" || arg == "--tenant" || arg == "--workspace") {
      const std::string raw = DRAVON_TRY(next_value(args, i, arg));
      ++i;
      std::string value = DRAVON_TRY(valid_value(raw));
      if (arg == "--profile") {
        inv.global.profile = std::move(value);
      } else {
        DRAVON_TRY_VOID(set_tenant_context(inv.global, value));
      }
      continue;
    }

    if (!family) {
      family = arg;
    } else if (!action) {
      action = arg;
    } else if (arg.size() >= 2 && arg.starts_with("--")) {
      const std::string_view name = std::string_view(arg).substr(2);
      std::string key;
      std::string value;
      if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
        key = std::string(name.substr(0, eq));
        value = DRAVON_TRY(valid_option_value(*family, *action, key, name.substr(eq + 1)));
      } else {
        key = std::string(name);
        const bool has_next = i + 1 < args.size();
        if (has_next && !args[i + 1].starts_with('-')) {
          // An empty next argument is consumed too, and fails validation.
          value = DRAVON_TRY(valid_option_value(*family, *action, key, args[i + 1]));
          ++i;
        } else {
          value = "true";
        }
      }
      if (!valid_key(key)) return std::unexpected(option_invalid());
      if (!inv.options.emplace(std::move(key), std::move(value)).second) {
        return std::unexpected(option_invalid());
      }
    } else {
      inv.args.push_back(DRAVON_TRY(valid_value(arg)));
    }
  }

  if (!family) {
    return std::unexpected(cli_error(CliCode::kCommandRequired));
  }
  const commands::FamilySpec* entry = commands::family(*family);
  if (entry == nullptr) {
    return std::unexpected(cli_error(CliCode::kCommandUnknown));
  }
  if (!action) action = std::string(entry->actions.front());
  if (!entry->accepts(*action)) {
    return std::unexpected(cli_error(CliCode::kActionUnknown));
  }
  inv.family = std::move(*family);
  inv.action = std::move(*action);
  return inv;
}

std::expected<Invocation, CliError> parse(std::span<const std::string> args, ActionTable table) {
  Invocation inv = DRAVON_TRY(read_line(args));
  static const ActionEntry kTakesNothing{};
  const ActionEntry* entry = find_action(table, inv.family, inv.action);
  if (entry == nullptr) entry = &kTakesNothing;
  if (entry->check == OptionCheck::kAction) return inv;
  const auto refuse = [&](std::string_view word) {
    return std::unexpected(
        cli_error(CliCode::kOptionInvalid,
                  inv.family + " " + inv.action + " 不支持选项 " + std::string(word)));
  };
  for (const auto& [key, value] : inv.options) {
    const std::string word = "--" + key;
    if (find_option(*entry, word) == nullptr) return refuse(word);
  }
  // A lone "-" stays an ordinary argument; "-x" is read as the option it looks like.
  for (const std::string& arg : inv.args) {
    if (arg.size() >= 2 && arg.starts_with('-') && find_option(*entry, arg) == nullptr) {
      return refuse(arg);
    }
  }
  return inv;
}

}  // namespace dravon::cli
