/*
 * Checks the JSON bodies of local requests before the broker relays them, answering a bad one with
 * a LocalRequestError of status 400. Work message, knowledge query, task scheduling and visual
 * generation bodies come back as the text received, so they are parsed with repeated names
 * refused. Task comment and delegation bodies are written out again from the parsed value, and
 * their errors name a more exact cause. In both groups the shape is settled before members are
 * read, and small predicates shared by the validators judge the single values.
 */
#include "egress_broker/body_validators.hpp"

#include <algorithm>
#include <initializer_list>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/utf8.hpp"
#include "egress_broker/authorization.hpp"

namespace dravon::egress_broker {

namespace {

using json::Json;

// A value that is not a string is simply no match. The comparison is case-sensitive, so "now" does
// not match "NOW".
bool is_one_of(const Json& value, std::initializer_list<std::string_view> texts) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool is_context_id(const Json& value) {
  return value.is_string() && valid_context_id(value.get_ref<const std::string&>());
}

// Tells only that no foreign name occurs; an empty object passes, so callers must test required
// members themselves. They also make sure that the value is an object first.
bool only_members(const Json& object, std::initializer_list<std::string_view> names) {
  return std::all_of(object.items().begin(), object.items().end(), [&](const auto& item) {
    return std::find(names.begin(), names.end(), item.key()) != names.end();
  });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The unsigned case comes first because is_number_integer is also true for unsigned values, and
// 9223372036854775808 would turn negative when read as int64. A number written as 1.0 is a
// floating-point value and is refused.
bool integer_at_least_one(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= 1;
  if (value.is_number_integer()) return value.get<std::int64_t>() >= 1;
  return false;
}

// Takes 8 to 180 characters, so "task:1-a" with exactly 8 is the shortest kind of key that passes.
bool idempotency_key(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() >= 8 && text.size() <= 180 &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' ||
                  c == '_' || c == ':' || c == '-';
         });
}

// An array of at most `count` texts, each of at most `limit` bytes.
bool text_list(const Json& value, std::size_t count, std::size_t limit) {
  // An empty array passes, but a blank item does not, because valid_delegation_text refuses blank
  // text.
  return value.is_array() && value.size() <= count &&
         std::all_of(value.begin(), value.end(), [&](const Json& item) {
           return item.is_string() &&
                  valid_delegation_text(item.get_ref<const std::string&>(), limit);
         });
}

// Each limit is optional, so {} is a valid budget. A cost may be 0 or a fraction such as 0.5,
// while the token and tool call limits must be whole numbers from 1 up.
bool budget(const Json& value) {
  if (!value.is_object() ||
      !only_members(value, {"maxTokens", "maxCost", "maxToolCalls", "maxWallClock"})) {
    return false;
  }
  const Json* tokens = json::member_at(value, "maxTokens");
  const Json* cost = json::member_at(value, "maxCost");
  const Json* calls = json::member_at(value, "maxToolCalls");
  const Json* clock = json::member_at(value, "maxWallClock");
  return (!tokens || integer_at_least_one(*tokens)) &&
         (!cost || (cost->is_number() && cost->get<double>() >= 0)) &&
         (!calls || integer_at_least_one(*calls)) &&
         (!clock ||
          (clock->is_string() && valid_iso_duration(clock->get_ref<const std::string&>())));
}

bool blank(std::string_view text) { return utf8::trim(text).empty(); }

}  // namespace

// The limit counts bytes, not characters: a Chinese character of three UTF-8 bytes uses up three.
// Tab, line feed and carriage return are the control characters let through, so text of several
// lines is possible.
bool valid_delegation_text(std::string_view text, std::size_t limit) {
  if (text.size() > limit || blank(text)) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = utf8::decode_at(text, pos);
    if (!c) return false;
    if (utf8::is_control(*c) && *c != '\t' && *c != '\n' && *c != '\r') return false;
  }
  return true;
}

// Accepts days, then an optional T part with hours, minutes and seconds in that order; years,
// months and weeks are refused. "PT1H30M" passes: no digits precede 'T', then H and M are found at
// positions 0 and 1 of kDesignators, which makes two components.
bool valid_iso_duration(std::string_view text) {
  if (text.size() < 3 || text.size() > 40) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; })) {
    return false;
  }
  if (text.front() != 'P') return false;
  std::size_t pos = 1;
  // Advances the shared pos over a run of digits and returns its length, so a call in a condition
  // also consumes input.
  const auto digits = [&] {
    const std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    return pos - start;
  };
  if (digits() > 0) {
    if (pos == text.size() || text[pos] != 'D') return false;
    // "P1D" ends here as a complete duration. Anything longer goes on to the 'T' test.
    if (++pos == text.size()) return true;
  }
  // pos is in range here: after a day part the end was ruled out above, and without one pos is 1
  // in a text of at least 3 characters.
  if (text[pos] != 'T') return false;
  ++pos;
  constexpr std::string_view kDesignators = "HMS";
  std::size_t next_designator = 0;
  std::size_t components = 0;
  while (pos < text.size()) {
    if (digits() == 0) return false;
    bool fraction = false;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      // A dot needs digits on both sides, so "PT1.S" and "PT.5S" fail.
      if (digits() == 0) return false;
      fraction = true;
    }
    // Digits without a designator, as in "PT15", are refused before text[pos] is read.
    if (pos == text.size()) return false;
    // Searching from next_designator enforces the order and forbids repeats. In "PT5M1H" the M
    // moves the start to 2, where H is no longer found. A fraction is accepted for seconds only:
    // "PT1.5S" passes, "PT1.5H" does not.
    const std::size_t which = kDesignators.find(text[pos], next_designator);
    if (which == std::string_view::npos || (fraction && text[pos] != 'S')) return false;
    next_designator = which + 1;
    ++pos;
    ++components;
  }
  // Refuses a 'T' with nothing after it, as in "P1DT".
  return components > 0;
}

std::expected<std::string, LocalRequestError> validated_work_message_body(std::string body) {
  const auto refused = std::unexpected(LocalRequestError{"digital_employee_message_send",
                                                         "validate_work_message_body",
                                                         "invalid_work_message_body", 400});
  // The original text is returned, so refusing repeated names ensures that the values checked here
  // are the only ones it carries under those names.
  const auto value = json::parse(body, json::Duplicates::kReject);
  if (!value || !value->is_object() ||
      !only_members(*value, {"employeeId", "recipientKind", "timing", "content", "sendAt",
                             "timezone", "recipientId", "recipientName", "idempotencyKey"})) {
    return refused;
  }
  const Json* employee = json::member_at(*value, "employeeId");
  const Json* kind = json::member_at(*value, "recipientKind");
  const Json* timing = json::member_at(*value, "timing");
  // These three members are required. For the six other permitted ones only the name is checked,
  // not the value.
  if (!employee || !is_context_id(*employee) || !kind || !is_one_of(*kind, {"CREATOR", "MEMBER"}) ||
      !timing || !is_one_of(*timing, {"AT", "NOW"})) {
    return refused;
  }
  return body;
}

std::expected<std::string, LocalRequestError> validated_knowledge_query_body(
    std::string_view operation, std::string body) {
  const auto refused = std::unexpected(LocalRequestError{
      "knowledge_query", "validate_knowledge_query_body", "invalid_knowledge_query_body", 400});
  const auto value = json::parse(body, json::Duplicates::kReject);
  if (!value || !value->is_object()) return refused;
  // The permitted names depend on the operation: "read" addresses a document, "retrieve" takes the
  // search names plus documentTitle, and other operations take the search names without it. No
  // member is required and values are not inspected, so {} passes for each operation.
  bool allowed = false;
  if (operation == "read") {
    allowed = only_members(*value, {"page", "pageSize", "version", "documentId"});
  } else if (operation == "retrieve") {
    allowed = only_members(*value, {"page", "pageSize", "query", "tagIds", "locale", "libraryId",
                                    "folderIds", "searchSession", "documentTitle"});
  } else {
    allowed = only_members(*value, {"page", "pageSize", "query", "tagIds", "locale", "libraryId",
                                    "folderIds", "searchSession"});
  }
  if (!allowed) return refused;
  return body;
}

std::expected<std::string, LocalRequestError> validated_task_scheduling_body(std::string body) {
  const auto refused =
      std::unexpected(LocalRequestError{"task_scheduling", "validate_body", "invalid_body", 400});
  const auto value = json::parse(body, json::Duplicates::kReject);
  if (!value || !value->is_object() || !only_members(*value, {"tool", "preflight", "input"})) {
    return refused;
  }
  const Json* tool = json::member_at(*value, "tool");
  const Json* preflight = json::member_at(*value, "preflight");
  const Json* input = json::member_at(*value, "input");
  if (!tool || !is_one_of(*tool, {"dravon_list_reminders", "dravon_create_reminder",
                                  "dravon_update_reminder", "dravon_delete_reminder",
                                  "dravon_create_automation", "dravon_today_list_reminders",
                                  "dravon_today_create_reminder", "dravon_today_update_reminder",
                                  "dravon_today_delete_reminder"})) {
    return refused;
  }
  if (!preflight || !preflight->is_boolean() || !input || !input->is_string()) return refused;
  // input is itself JSON carried inside a string, so it needs a parse of its own. "{}" passes,
  // while "[]" or an empty string is refused.
  const auto arguments =
      json::parse(input->get_ref<const std::string&>(), json::Duplicates::kReject);
  if (!arguments || !arguments->is_object()) return refused;
  return body;
}

std::expected<std::string, LocalRequestError> validated_visual_generation_body(
    std::string_view operation, std::string body) {
  const auto refused =
      std::unexpected(LocalRequestError{"visual_generation", "validate_body", "invalid_body", 400});
  const auto value = json::parse(body, json::Duplicates::kReject);
  if (!value || !value->is_object()) return refused;
  if (operation == "start") {
    // Exactly three members, together with the three required ones below, leaves no room for an
    // unknown name, so only_members is not needed.
    if (value->size() != 3) return refused;
    const Json* request = json::member_at(*value, "requestId");
    const Json* kind = json::member_at(*value, "kind");
    const Json* prompt = json::member_at(*value, "prompt");
    if (!request || !is_context_id(*request) || !kind || !is_one_of(*kind, {"IMAGE", "VIDEO"}) ||
        !prompt || !prompt->is_string() || blank(prompt->get_ref<const std::string&>())) {
      return refused;
    }
    return body;
  }
  // An operation other than "start" refers to an existing job and must hold jobId and nothing
  // else.
  if (value->size() != 1) return refused;
  const Json* job = json::member_at(*value, "jobId");
  if (!job || !is_context_id(*job)) return refused;
  return body;
}

// Accepts a comment of one paragraph that mentions 1 to 50 agents. The cause tells bad JSON, an
// unknown field, a wrong shape and an unsupported payload apart.
std::expected<std::string, LocalRequestError> normalized_task_comment_body(std::string body) {
  constexpr std::string_view kKind = "task_comment_create";
  const auto refused = [&](std::string_view cause) {
    return std::unexpected(LocalRequestError{kKind, "validate_task_comment_body", cause, 400});
  };
  // Repeated names are tolerated because the parsed value is what gets written out, so the text
  // sent on has the same values that were checked.
  const auto value = json::parse(body, json::Duplicates::kKeepLast);
  if (!value) {
    return std::unexpected(
        LocalRequestError{kKind, "parse_task_comment_body", "invalid_json_body", 400});
  }
  if (!value->is_object()) return refused("invalid_comment_shape");
  // Unknown names are reported before the shape: {"x":1} gives "unsupported_comment_field", while
  // {} gives "invalid_comment_shape" below.
  if (!only_members(*value, {"blocks", "mentions", "attachmentIds", "originAssertion"})) {
    return refused("unsupported_comment_field");
  }
  if (value->empty()) return refused("invalid_comment_shape");

  // Stays null unless there is exactly one PARAGRAPH block with valid text, so it doubles as the
  // flag for a good block. It points into value, which must stay unchanged while it is used.
  const std::string* text = nullptr;
  if (const Json* blocks = json::member_at(*value, "blocks");
      blocks && blocks->is_array() && blocks->size() == 1) {
    const Json& block = blocks->front();
    const Json* kind = block.is_object() ? json::member_at(block, "kind") : nullptr;
    const Json* block_text = block.is_object() ? json::member_at(block, "text") : nullptr;
    if (kind && block_text && block.size() == 2 && *kind == "PARAGRAPH" &&
        block_text->is_string() &&
        valid_delegation_text(block_text->get_ref<const std::string&>(), 50000)) {
      text = &block_text->get_ref<const std::string&>();
    }
  }
  bool mentions_valid = false;
  // Testing text here is what allows the lambda to dereference it.
  if (const Json* mentions = json::member_at(*value, "mentions");
      text && mentions && mentions->is_array() && !mentions->empty() && mentions->size() <= 50) {
    mentions_valid = std::all_of(mentions->begin(), mentions->end(), [&](const Json& mention) {
      if (!mention.is_object() || mention.size() != 2) return false;
      const Json* type = json::member_at(mention, "type");
      const Json* target = json::member_at(mention, "targetId");
      return type && target && *type == "AGENT" && is_context_id(*target) &&
             text->find("mention://agent/" + target->get<std::string>()) != std::string::npos;
    });
  }
  const Json* attachments = json::member_at(*value, "attachmentIds");
  const Json* origin = json::member_at(*value, "originAssertion");
  // Null and an empty attachment list count as not given. Anything else, even an attachmentIds
  // that is not an array, counts as extra payload.
  const bool extra_payload = (attachments && !attachments->is_null() &&
                              !(attachments->is_array() && attachments->empty())) ||
                             (origin && !origin->is_null());
  const bool shape_valid = text != nullptr && mentions_valid;
  if (extra_payload) {
    // A wrong shape takes precedence: the payload is blamed only when blocks and mentions are in
    // order.
    return refused(shape_valid ? "unsupported_comment_payload" : "invalid_comment_shape");
  }
  if (!shape_valid) return refused("invalid_comment_shape");
  return json::dump_compact(*value);
}

// Works like the comment variant, from tolerated repeats to the rewritten output, but reports one
// cause for all faulty values.
std::expected<std::string, LocalRequestError> normalized_task_direct_report_delegation_body(
    std::string body) {
  constexpr std::string_view kKind = "task_direct_report_delegation";
  const auto refused = [&](std::string_view cause) {
    return std::unexpected(
        LocalRequestError{kKind, "validate_task_direct_report_delegation_body", cause, 400});
  };
  const auto value = json::parse(body, json::Duplicates::kKeepLast);
  if (!value) {
    return std::unexpected(LocalRequestError{kKind, "parse_task_direct_report_delegation_body",
                                             "invalid_json_body", 400});
  }
  if (!value->is_object()) return refused("invalid_delegation_shape");
  if (!only_members(*value, {"delegateWorkerId", "goal", "outputContract", "idempotencyKey",
                             "acceptanceCriteria", "requiredCapabilities", "requestedRisk",
                             "requestedBudget"})) {
    return refused("unsupported_delegation_field");
  }
  // A missing member, one that is not a string and a blank text all give false, so this serves
  // required members only.
  const auto text_member = [&](std::string_view name, std::size_t limit) {
    const Json* m = json::member_at(*value, name);
    return m && m->is_string() && valid_delegation_text(m->get_ref<const std::string&>(), limit);
  };
  const Json* worker = json::member_at(*value, "delegateWorkerId");
  const Json* key = json::member_at(*value, "idempotencyKey");
  const Json* criteria = json::member_at(*value, "acceptanceCriteria");
  const Json* capabilities = json::member_at(*value, "requiredCapabilities");
  const Json* risk = json::member_at(*value, "requestedRisk");
  const Json* requested_budget = json::member_at(*value, "requestedBudget");
  // Worker, goal, output contract and idempotency key are required. The other four may be left
  // out, but null does not count as left out: a member present with null fails its type check. An
  // empty criteria or capabilities list is accepted.
  const bool valid = worker && is_context_id(*worker) && text_member("goal", 8000) &&
                     text_member("outputContract", 4000) && key && idempotency_key(*key) &&
                     (!criteria || text_list(*criteria, 30, 1000)) &&
                     (!capabilities || text_list(*capabilities, 20, 80)) &&
                     (!risk || is_one_of(*risk, {"LOW", "MEDIUM", "HIGH", "CRITICAL"})) &&
                     (!requested_budget || budget(*requested_budget));
  if (!valid) return refused("invalid_delegation_shape");
  return json::dump_compact(*value);
}

}  // namespace dravon::egress_broker
