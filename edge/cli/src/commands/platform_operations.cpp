/*
 * Turns each supported family-action pair into one call of the platform's contract client. A
 * handler reads its positionals and options through the shared request checks, and DRAVON_TRY
 * hands the first failed check's code straight back. Where the call needs a credential, it is
 * checked last, so a malformed line is reported as such even when nobody is logged in. The
 * client's answer then passes through generated_response to become the Outcome. The option rules
 * stand beside the handlers that read them, and platform_action_rules publishes both as rows, so a
 * change to what a handler takes belongs in its row too.
 */
#include "commands/platform_operations.hpp"

#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/utf8.hpp"
#include "commands/comment_mentions.hpp"
#include "commands/request_checks.hpp"

namespace dravon::http {
namespace {

namespace contract = dravon_contracts_client;

// The comment limit counts bytes, while the query and display name limits count characters through
// trimmed_chars.
constexpr std::size_t kMaxCommentBodyBytes = 50000;
constexpr std::size_t kMaxQueryChars = 4000;
constexpr std::size_t kMaxDisplayNameChars = 255;
constexpr std::size_t kMaxSourceIds = 100;
// The same bound is spelled out as "<1-50>" in kTopKOption, so the two change together.
constexpr std::int64_t kMaxTopK = 50;

// Trimmed text of `min`..`max` scalar values, else `code`.
std::expected<std::string, std::string> trimmed_chars(std::string_view text, std::size_t max,
                                                      AdapterFailure code) {
  const std::string_view trimmed = utf8::trim(text);
  // Length is taken after trimming and in characters, not bytes: a query of 4000 three-byte
  // characters fills 12000 bytes and still passes kMaxQueryChars. Text of blanks alone counts as 0
  // and gets the same code as text that is too long.
  const std::size_t length = utf8::count_chars(trimmed);
  if (length == 0 || length > max) return fail(code);
  return std::string(trimmed);
}

// The workspace and digital employee of both knowledge pairs, with the tenant before them.
struct KnowledgeScope {
  UuidV7 tenant;
  UuidV7 workspace;
  UuidV7 employee;
};

// Checks run in the order tenant, workspace, employee, and the first failure decides the code. A
// malformed tenant gets TenantRequired just as a missing one does, whereas a malformed workspace
// or employee gets ArgumentInvalid and only a missing one gets its own code.
std::expected<KnowledgeScope, std::string> knowledge_scope(const runtime::ApiRequest& request) {
  UuidV7 tenant = DRAVON_TRY(uuid_context(request.tenant, AdapterFailure::TenantRequired));
  UuidV7 workspace =
      DRAVON_TRY(identifier_argument(request.args, 0, AdapterFailure::WorkspaceRequired));
  UuidV7 employee = DRAVON_TRY(identifier_argument(request.args, 1, AdapterFailure::AgentRequired));
  return KnowledgeScope{std::move(tenant), std::move(workspace), std::move(employee)};
}

// Comma-separated identifiers, each trimmed and kept as written; no exact repeats.
std::optional<std::vector<std::string>> source_ids(std::string_view text) {
  std::vector<std::string> ids;
  // The views point into `text`, which outlives the set. Views of the strings in `ids` would
  // dangle once the vector grew and moved them.
  std::set<std::string_view> seen;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // Without a further comma the piece runs to the end of the text. After a trailing comma, as in
    // "a,", `start` equals the size and the piece is empty, so the whole list is refused, as is an
    // empty text.
    const std::string_view piece =
        utf8::trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (piece.empty() || !UuidV7::create(piece) || !seen.insert(piece).second) return std::nullopt;
    ids.emplace_back(piece);
    // Checked after the append, so 100 identifiers pass and the 101st refuses the list before the
    // rest is read.
    if (ids.size() > kMaxSourceIds) return std::nullopt;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return ids;
}

constexpr cli::OptionRule kModeOption{"--mode", cli::OptionForm::kChoice, "headless|device"};
constexpr cli::OptionRule kAuthLoginOptions[] = {kModeOption};

}  // namespace

// The credential parameter is unnamed because login works without one. An absent --mode compares
// unequal to "headless" and so also starts the device flow.
Outcome auth_login(const GeneratedHttpApi& api, const runtime::ApiRequest& request,
                   const Credential&) {
  // Only the exact word selects the headless flow; anything else is the device flow.
  const auto mode = optional_option(request.options, kModeOption.key());
  const contract::CliAuthorizationBegin body{mode == "headless" ? "headless" : "device"};
  return generated_response(api.client().beginCliAuthorizationV1(body));
}

Outcome auth_logout(const GeneratedHttpApi& api, const runtime::ApiRequest& request,
                    const Credential& credential) {
  // The session is passed on as typed, without the UUID check that the other positionals of this
  // table go through.
  std::string session =
      DRAVON_TRY(required_argument(request.args, 0, AdapterFailure::SessionRequired));
  const std::string token = DRAVON_TRY(required_credential(credential));
  return generated_response(
      api.client().logoutV1(contract::LogoutRequest{std::move(session)}, token));
}

Outcome user_show(const GeneratedHttpApi& api, const runtime::ApiRequest& request,
                  const Credential& credential) {
  // No positional means the caller's own profile; with one, the named user is fetched through a
  // different operation.
  if (request.args.empty()) {
    const std::string token = DRAVON_TRY(required_credential(credential));
    return generated_response(api.client().getProfileV1(token));
  }
  // The argument is known to exist here, so ArgumentInvalid can only mean that it is not a
  // version-7 UUID.
  const UuidV7 user =
      DRAVON_TRY(identifier_argument(request.args, 0, AdapterFailure::ArgumentInvalid));
  const std::string token = DRAVON_TRY(required_credential(credential));
  return generated_response(api.client().getActorV1(user.str(), token));
}

Outcome workspace_list(const GeneratedHttpApi& api, const runtime::ApiRequest&,
                       const Credential& credential) {
  const std::string token = DRAVON_TRY(required_credential(credential));
  return generated_response(api.client().listWorkspacesV1(token));
}

Outcome workspace_show(const GeneratedHttpApi& api, const runtime::ApiRequest& request,
                       const Credential& credential) {
  const UuidV7 workspace =
      DRAVON_TRY(identifier_argument(request.args, 0, AdapterFailure::WorkspaceRequired));
  const std::string token = DRAVON_TRY(required_credential(credential));
  return generated_response(api.client().getWorkspaceV1(workspace.str(), token));
}

namespace {

// The last field marks the option as required for the action table; the refusal itself comes from
// required_option in comment_create.
constexpr cli::OptionRule kBodyOption{"--body", cli::OptionForm::kValue, "<text>", true};
constexpr cli::OptionRule kCommentCreateOptions[] = {kBodyOption};
constexpr cli::OptionRule kVersionOption{"--version", cli::OptionForm::kValue, "<version>", true};
constexpr cli::OptionRule kCommentDeleteOptions[] = {kVersionOption};

}  // namespace

Outcome comment_create(const GeneratedHttpApi& api, const runtime::ApiRequest& request,
                       const Credential& credential) {
  const UuidV7 work_item =
      DRAVON_TRY(identifier_argument(request.args, 0, AdapterFailure::WorkItemRequired));
  const std::string raw_body = DRAVON_TRY(
      required_option(request.options, kBodyOption.key(), AdapterFailure::CommentBodyRequired));
  // `text` is a view into `raw_body`, which therefore has to stay alive and unchanged until the
  // mutation is built.
  const std::string_view text = utf8::trim(raw_body);
  // The limit applies to the trimmed text and counts bytes: with three-byte characters, 16666 of
  // them (49998 bytes) fit and 16667 do not.
  if (text.empty() || text.size() > kMaxCommentBodyBytes)
    return fail(AdapterFailure::CommentBodyInvalid);

  contract::CollaborationV1_CollaborationCommentMutation mutation;
  // The whole body travels as one paragraph block, line breaks included. Mentions are drawn from
  // the same trimmed text, so both fields describe the same wording.
  mutation.blocks.emplace().push_back({"PARAGRAPH", std::string(text)});
  mutation.mentions = DRAVON_TRY(extract_comment_mentions(text));
  const std::string token = DRAVON_TRY(required_credential(credential));
  return generated_response(api.client().createWorkItemCommentV1(work_item.str(), mutation, token));
}

Outcome comment_delete(const GeneratedHttpApi& api, const runtime::ApiRequest& request,
                       const Credential& credential) {
  const UuidV7 comment =
      DRAVON_TRY(identifier_argument(request.args, 0, AdapterFailure::CommentRequired));
  const std::string version_text = DRAVON_TRY(required_option(
      request.options, kVersionOption.key(), AdapterFailure::CommentVersionRequired));
  const auto version = parse_signed_decimal(version_text);
  // Zero is a valid version. "-1" parses as a number but is refused here with the same code as
  // text that is no number at all.
  if (!version || *version < 0) return fail(AdapterFailure::CommentVersionInvalid);
  const std::string token = DRAVON_TRY(required_credential(credential));
  return generated_response(api.client().deleteCommentV1(comment.str(), *version, token));
}

namespace {

constexpr cli::OptionRule kQueryOption{"--query", cli::OptionForm::kValue, "<text>", true};
constexpr cli::OptionRule kTopKOption{"--top-k", cli::OptionForm::kValue, "<1-50>"};
// Because this rule carries an action code, the grammar lets a value outside the choice through,
// and knowledge_test answers it with that same code.
const cli::OptionRule kRetrievalModeOption{"--mode", cli::OptionForm::kChoice,
                                           "HYBRID|SEMANTIC|KEYWORD", false,
                                           code(AdapterFailure::KnowledgeModeInvalid)};
constexpr cli::OptionRule kSourceIdsOption{"--source-ids", cli::OptionForm::kValue, "<id,...>"};
constexpr cli::OptionRule kMinimumScoreOption{"--minimum-score", cli::OptionForm::kValue, "<0-1>"};
// The array copies the rules above, so they must be defined before it: objects of one source file
// are initialized in the order of their definitions.
const cli::OptionRule kKnowledgeTestOptions[] = {kQueryOption, kTopKOption, kRetrievalModeOption,
                                                 kSourceIdsOption, kMinimumScoreOption};
constexpr cli::OptionRule kDisplayNameOption{"--display-name", cli::OptionForm::kValue, "<name>",
                                             true};
constexpr cli::OptionRule kKnowledgePreviewOptions[] = {kDisplayNameOption};

}  // namespace

// Options are checked in the order query, top-k, mode, source identifiers, score; with several
// wrong values only the first is reported.
Outcome knowledge_test(const GeneratedHttpApi& api, const runtime::ApiRequest& request,
                       const Credential& credential) {
  const KnowledgeScope scope = DRAVON_TRY(knowledge_scope(request));
  const std::string query_text = DRAVON_TRY(
      required_option(request.options, kQueryOption.key(), AdapterFailure::KnowledgeQueryRequired));

  contract::KnowledgeRetrievalTest body;
  body.query =
      DRAVON_TRY(trimmed_chars(query_text, kMaxQueryChars, AdapterFailure::KnowledgeQueryInvalid));
  // The default goes through the same parsing and range check as a typed value. "+7" is taken as
  // 7, while "0", "51" and "5.0" are all refused.
  const auto top_k =
      parse_signed_decimal(optional_option(request.options, kTopKOption.key()).value_or("5"));
  if (!top_k || *top_k < 1 || *top_k > kMaxTopK) return fail(AdapterFailure::KnowledgeTopKInvalid);
  body.top_k = *top_k;
  body.web_build_sha = "cli";

  std::string mode =
      optional_option(request.options, kRetrievalModeOption.key()).value_or("HYBRID");
  // The match is exact, so "hybrid" is refused although "HYBRID" is the default.
  if (!kRetrievalModeOption.admits(mode)) return fail(AdapterFailure::KnowledgeModeInvalid);
  body.mode = std::move(mode);
  if (const auto ids_text = optional_option(request.options, kSourceIdsOption.key())) {
    // An absent option leaves the field unset, but an option with a bad list must fail: without
    // the check below, the nullopt would look like no restriction having been asked for.
    body.source_ids = source_ids(*ids_text);
    if (!body.source_ids) return fail(AdapterFailure::KnowledgeSourceIdsInvalid);
  }
  if (const auto score_text = optional_option(request.options, kMinimumScoreOption.key())) {
    const auto score = parse_finite_decimal(*score_text);
    // Both ends are included: "0" and "1" pass, "1.01" does not.
    if (!score || *score < 0 || *score > 1) return fail(AdapterFailure::KnowledgeScoreInvalid);
    body.minimum_score = *score;
  }

  const std::string token = DRAVON_TRY(required_credential(credential));
  return generated_response(api.client().testDigitalEmployeeKnowledgeRetrievalV1(
      scope.tenant.str(), scope.workspace.str(), scope.employee.str(), body, token));
}

Outcome knowledge_preview(const GeneratedHttpApi& api, const runtime::ApiRequest& request,
                          const Credential& credential) {
  // The scope takes positionals 0 and 1, which is why the file is read at index 2.
  const KnowledgeScope scope = DRAVON_TRY(knowledge_scope(request));
  const UuidV7 file =
      DRAVON_TRY(identifier_argument(request.args, 2, AdapterFailure::FileRequired));
  const std::string name_text = DRAVON_TRY(required_option(
      request.options, kDisplayNameOption.key(), AdapterFailure::KnowledgeNameRequired));
  std::string display_name = DRAVON_TRY(
      trimmed_chars(name_text, kMaxDisplayNameChars, AdapterFailure::KnowledgeNameInvalid));
  const std::string token = DRAVON_TRY(required_credential(credential));
  return generated_response(api.client().previewDigitalEmployeeKnowledgeChunksV1(
      scope.tenant.str(), scope.workspace.str(), scope.employee.str(),
      contract::KnowledgeChunkPreviewRequest{file.str(), std::move(display_name)}, token));
}

// The rows and the option arrays they refer to have static storage, so the returned span stays
// valid for the rest of the program. The tenant has no place among the positionals, since the
// knowledge handlers take it from the request's context.
std::span<const cli::ActionRule> platform_action_rules() {
  static const cli::ActionRule kRules[] = {
      {"auth", "login", "", kAuthLoginOptions},
      {"auth", "logout", "<session>", {}},
      {"user", "show", "[<user>]", {}},
      {"workspace", "list", "", {}},
      {"workspace", "show", "<workspace>", {}},
      {"comment", "create", "<work-item>", kCommentCreateOptions},
      {"comment", "delete", "<comment>", kCommentDeleteOptions},
      {"knowledge", "test", "<workspace> <agent>", kKnowledgeTestOptions},
      {"knowledge", "preview", "<workspace> <agent> <file>", kKnowledgePreviewOptions},
  };
  return kRules;
}

}  // namespace dravon::http
