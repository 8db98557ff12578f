#include "core/grammar.hpp"

#include <algorithm>

#include "base/result.hpp"
#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "core/families.hpp"
#include "core/redaction.hpp"

namespace dravon::cli {
namespace {

CliError argument_invalid() { return cli_error(CliCode::kArgumentInvalid); }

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

// A word of the line as an error echoes it: masked as a word of any error text is, with an
// option's leading dashes set apart first, so that "-token=…" keeps its name and loses its value
// as "token=…" does. An error's message stands words together ("多余的参数：token=…"), where
// the masking of the whole message would not find the word's start.
std::string echoed(std::string_view word) {
  const std::size_t dashes = std::min(word.find_first_not_of('-'), word.size());
  return std::string(word.substr(0, dashes)) + redact(word.substr(dashes));
}

// Names the option when it can be shown as it was typed.
CliError option_invalid(std::string_view word) {
  if (!free_of_controls(word, false)) return cli_error(CliCode::kOptionInvalid);
  return cli_error(CliCode::kOptionInvalid,
                   std::string(code_message(CliCode::kOptionInvalid)) + "：" + echoed(word));
}

bool is_help_word(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// A word the grammar reads as a global option (or its start) wherever it stands.
bool is_global_word(std::string_view arg) {
  return arg == "--output" || arg.starts_with("--output=") || arg == "-y" || arg == "--yes" ||
         arg == "--non-interactive" || arg == "--profile" || arg == "--tenant" ||
         arg == "--workspace";
}

// The global options and what stands for a value that cannot be shown as typed; an empty
// placeholder marks a flag.
struct GlobalWord {
  std::string_view name;
  std::string_view placeholder;
};
constexpr GlobalWord kGlobalWords[] = {
    {"--yes", ""},           {"-y", ""},           {"--non-interactive", ""},
    {"--profile", "<名称>"}, {"--tenant", "<ID>"}, {"--workspace", "<ID>"},
};

// A word a hint shows as the form to type: the line prints a bidirectional control as a \u
// escape, which typed back would be other text.
bool typeable_as_shown(std::string_view word) {
  if (!free_of_controls(word, false)) return false;
  std::size_t pos = 0;
  while (pos < word.size()) {
    if (text_forms::is_bidi_control(*utf8::decode_at(word, pos))) return false;
  }
  return true;
}

// A value shown in a hint must read back as one word that the grammar takes.
bool shown_as_typed(std::string_view value) {
  return !value.empty() && typeable_as_shown(value) && value.find(' ') == std::string_view::npos;
}

// A global option written with "=" ("--profile=p", "--yes=true"), which the grammar does not
// read as the global option: the option, and the value as it may be shown.
struct GlobalEqualsForm {
  const GlobalWord* option = nullptr;
  std::string shown_value;
};

std::optional<GlobalEqualsForm> global_equals_form(std::string_view word) {
  for (const GlobalWord& global : kGlobalWords) {
    if (word.size() <= global.name.size() || !word.starts_with(global.name) ||
        word[global.name.size()] != '=') {
      continue;
    }
    const std::string_view value = word.substr(global.name.size() + 1);
    const std::string_view placeholder =
        global.placeholder.empty() ? std::string_view("<值>") : global.placeholder;
    return GlobalEqualsForm{&global,
                            shown_as_typed(value) ? echoed(value) : std::string(placeholder)};
  }
  return std::nullopt;
}

// The message with the working form of a global option added, when the word is one written with
// "=": "--profile p" for "--profile=p"; a flag is written alone, and left out for false.
std::string with_global_form(std::string message, std::string_view word) {
  const auto form = global_equals_form(word);
  if (!form) return message;
  message += "；全局选项请写作 " + std::string(form->option->name);
  if (form->option->placeholder.empty()) return message + "，为 false 时不写";
  return message + " " + form->shown_value;
}

// What the walk over the line saw besides the invocation: the options that stood without a
// value, each with the word that followed it, if any.
struct LineReading {
  Invocation inv;
  std::map<std::string, std::optional<std::string>> bare;
};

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

HelpRequest help_request(std::span<const std::string> args) {
  using Kind = HelpRequest::Kind;
  const HelpRequest none;
  const auto family_help = [](const commands::FamilySpec* family) {
    return HelpRequest{Kind::kFamily, family, {}};
  };
  const commands::FamilySpec* family = nullptr;
  std::string_view action;
  bool action_taken = false;
  bool asked_first = false;  // a help word before the family
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (action_taken) {
      if (is_help_word(arg)) return HelpRequest{Kind::kAction, family, action};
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
      if (is_help_word(arg)) {
        asked_first = true;
        continue;
      }
      family = commands::family(arg);
      if (family == nullptr) return none;
      if (asked_first) return family_help(family);
    } else if (is_help_word(arg)) {
      return family_help(family);
    } else {
      if (!family->accepts(arg)) return none;
      for (const std::string_view known : family->actions) {
        if (known == arg) action = known;
      }
      action_taken = true;
    }
  }
  if (family == nullptr) return asked_first ? HelpRequest{Kind::kUsage, nullptr, {}} : none;
  if (!action_taken && family->first_action_changes) return family_help(family);
  return none;
}

namespace {

std::expected<LineReading, CliError> walk_line(std::span<const std::string> args) {
  LineReading reading;
  Invocation& inv = reading.inv;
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
        auto checked = valid_option_value(*family, *action, key, name.substr(eq + 1));
        if (!checked) {
          CliError error = std::move(checked.error());
          error.message = with_global_form(std::move(error.message), arg);
          return std::unexpected(std::move(error));
        }
        value = std::move(*checked);
      } else {
        key = std::string(name);
        const bool has_next = i + 1 < args.size();
        if (has_next && !args[i + 1].starts_with('-')) {
          // An empty next argument is consumed too, and fails validation.
          value = DRAVON_TRY(valid_option_value(*family, *action, key, args[i + 1]));
          ++i;
        } else {
          value = "true";
          reading.bare.emplace(key, has_next ? std::optional(args[i + 1]) : std::nullopt);
        }
      }
      if (!valid_key(key)) return std::unexpected(option_invalid("--" + key));
      const std::string word = "--" + key;
      if (!inv.options.emplace(std::move(key), std::move(value)).second) {
        return std::unexpected(option_invalid(word));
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
    // A help word that stood first was taken as the family here: the word after it stood before
    // any family, so an "=" form there is named as one before the family would be.
    const std::string& typed = is_help_word(*family) && action ? *action : *family;
    return std::unexpected(
        cli_error(CliCode::kCommandUnknown,
                  with_global_form(std::string(code_message(CliCode::kCommandUnknown)), typed)));
  }
  if (!action) action = std::string(entry->actions.front());
  if (!entry->accepts(*action)) {
    return std::unexpected(
        cli_error(CliCode::kActionUnknown,
                  with_global_form(std::string(code_message(CliCode::kActionUnknown)), *action)));
  }
  inv.family = std::move(*family);
  inv.action = std::move(*action);
  return reading;
}

// What a flag may be given with "=".
constexpr std::string_view kFlagValues = "true|false";

// "a、b 或 c" of a choice's "a|b|c".
std::string choice_list(std::string_view values) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0;;) {
    const std::size_t bar = values.find('|', at);
    words.push_back(values.substr(at, bar - at));
    if (bar == std::string_view::npos) break;
    at = bar + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += i + 1 == words.size() ? " 或 " : "、";
    out += words[i];
  }
  return out;
}

// An option that takes a value stood without one: "true" would be sent in its place. A word
// after it that starts with "-" was no value to the grammar, so the message shows how to give
// one.
CliError value_required(const ActionEntry& entry, std::string_view word,
                        const std::optional<std::string>& next) {
  std::string message =
      std::string(word) + " " + std::string(code_message(CliCode::kOptionValueRequired));
  if (next && next->starts_with('-') && !is_global_word(*next) &&
      find_option(entry, *next) == nullptr && typeable_as_shown(*next)) {
    message += "；以 - 开头的值请写作 " + std::string(word) + "=" + echoed(*next);
  }
  return cli_error(CliCode::kOptionValueRequired, message);
}

// A value the option does not take: "--mode 只支持 headless 或 device".
CliError value_outside(std::string_view word, std::string_view values) {
  return cli_error(CliCode::kOptionValueInvalid,
                   std::string(word) + " " +
                       std::string(code_message(CliCode::kOptionValueInvalid)) + " " +
                       choice_list(values));
}

}  // namespace

std::expected<Invocation, CliError> read_line(std::span<const std::string> args) {
  LineReading reading = DRAVON_TRY(walk_line(args));
  return std::move(reading.inv);
}

std::expected<Invocation, CliError> parse(std::span<const std::string> args, ActionTable table) {
  LineReading reading = DRAVON_TRY(walk_line(args));
  Invocation& inv = reading.inv;
  static const ActionEntry kTakesNothing{};
  const ActionEntry* entry = find_action(table, inv.family, inv.action);
  if (entry == nullptr) entry = &kTakesNothing;
  const bool own_check = entry->check == OptionCheck::kAction;
  const std::string name = inv.family + " " + inv.action;
  const auto refuse = [&](std::string_view word) {
    return std::unexpected(
        cli_error(CliCode::kOptionInvalid, name + " 不支持选项 " + echoed(word)));
  };
  // A global option written with "=" is refused as such wherever it stands, and before an action
  // that checks its own options sees it: the option is taken on this line, only not in this form.
  const auto refuse_global_form = [&](std::string_view typed) -> std::optional<CliError> {
    const auto form = global_equals_form(typed);
    if (!form || find_option(*entry, form->option->name) != nullptr) return std::nullopt;
    const std::string shown = std::string(form->option->name) + "=" + form->shown_value;
    return cli_error(CliCode::kOptionInvalid,
                     with_global_form(name + " 不支持 " + shown + " 的写法", typed));
  };
  for (const auto& [key, value] : inv.options) {
    if (auto refused = refuse_global_form("--" + key + "=" + value)) {
      return std::unexpected(std::move(*refused));
    }
  }
  for (const std::string& arg : inv.args) {
    if (auto refused = refuse_global_form(arg)) return std::unexpected(std::move(*refused));
  }
  for (const auto& [key, value] : inv.options) {
    const std::string word = "--" + key;
    const OptionRule* rule = find_option(*entry, word);
    if (rule == nullptr) {
      if (own_check) continue;
      return refuse(word);
    }
    const auto bare = reading.bare.find(key);
    if (!rule->takes_value()) {
      // A flag given a value means what the value says or stops the line: read as on or off by
      // guess, "--desktop-managed=yes" registered a device the desktop does not manage and
      // "--follow=no" followed. The actions that check their options answer with their own code.
      if (!own_check && bare == reading.bare.end() && value != "true" && value != "false") {
        return std::unexpected(value_outside(word, kFlagValues));
      }
      continue;
    }
    if (bare != reading.bare.end()) {
      return std::unexpected(value_required(*entry, word, bare->second));
    }
    if (rule->action_code.empty() && !rule->admits(value)) {
      return std::unexpected(value_outside(word, rule->value));
    }
  }
  if (own_check) return std::move(inv);

  // A lone "-" stays an ordinary argument; "-x" is read as the option it looks like.
  for (const std::string& arg : inv.args) {
    if (arg.size() >= 2 && arg.starts_with('-') && find_option(*entry, arg) == nullptr) {
      return refuse(arg);
    }
  }
  // A word past what the action takes would be dropped while the action runs on the others:
  // `comment delete A B` must not delete A alone and say nothing of B. The actions the platform
  // port does not serve are refused as such.
  if (const auto most = most_arguments(entry->arguments); most && entry->served) {
    std::size_t taken = 0;
    for (const std::string& arg : inv.args) {
      if (find_option(*entry, arg) != nullptr) continue;
      if (++taken > *most) {
        return std::unexpected(
            cli_error(CliCode::kArgumentInvalid, name + " 多余的参数：" + echoed(arg)));
      }
    }
  }
  return std::move(inv);
}

}  // namespace dravon::cli
