/*
 * Carries one file in either direction between the working directory and the platform, and holds
 * the text rules for names, media types and Markdown labels that this needs. Both handlers settle
 * the tenant and workspace first, then the local path, and only then ask for the credential and
 * call the platform, so a bad argument ends the command before any request. An upload runs in
 * three dependent steps: authorize, send the bytes, commit with the upload id from the first
 * answer. A download asks where the content is, creates the destination, then fills it. Open
 * descriptors, not paths, are handed to the hash and the transfers.
 */
#include "commands/attachments.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/result.hpp"
#include "base/utf8.hpp"
#include "commands/attachment_paths.hpp"
#include "commands/request_checks.hpp"
#include "lease/knowledge.hpp"

namespace dravon::http {
namespace {

namespace contract = dravon_contracts_client;
namespace fs = std::filesystem;
namespace limits = http_client_transport::limits;

// 100 MiB (100 * 1024 * 1024), inclusive: a file of exactly this size passes and one byte more is
// refused.
constexpr std::int64_t kMaxFileBytes = 104857600;
// Counted in decoded code points, whereas the media type limit below counts bytes.
constexpr std::size_t kMaxNameChars = 255;
constexpr std::size_t kMaxMediaTypeBytes = 255;
constexpr std::string_view kOctetStream = "application/octet-stream";

// The null test must come first, because building a std::string from a null pointer is undefined.
// A variable that is set but empty comes back as an empty string, not as absent.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The option when given (even an invalid one), otherwise the task's environment variable.
std::expected<UuidV7, std::string> option_or_environment(const runtime::ApiRequest& request,
                                                         std::string_view option,
                                                         const char* variable,
                                                         AdapterFailure code) {
  // The variable is read only when the option is absent, so a mistyped option fails with `code`
  // instead of silently falling back to the task's own id.
  auto value = optional_option(request.options, option);
  if (!value) value = environment(variable);
  return uuid_context(value, code);
}

// The handlers look options up through key() on these same constants, so the accepted spelling and
// the one that is read cannot drift apart.
constexpr cli::OptionRule kAttachmentWorkspaceOption{"--workspace-id", cli::OptionForm::kValue,
                                                     "<workspace>"};
constexpr cli::OptionRule kAttachmentWorkItemOption{"--work-item", cli::OptionForm::kValue,
                                                    "<work-item>"};
constexpr cli::OptionRule kAttachmentNameOption{"--name", cli::OptionForm::kValue, "<name>"};
constexpr cli::OptionRule kAttachmentMediaTypeOption{"--media-type", cli::OptionForm::kValue,
                                                     "<type>"};
constexpr cli::OptionRule kDownloadOutputOption{"--output", cli::OptionForm::kValue, "<path>",
                                                true};
constexpr cli::OptionRule kUploadOptions[] = {kAttachmentWorkspaceOption, kAttachmentWorkItemOption,
                                              kAttachmentNameOption, kAttachmentMediaTypeOption};
constexpr cli::OptionRule kDownloadOptions[] = {kAttachmentWorkspaceOption, kDownloadOutputOption};

struct Scope {
  UuidV7 tenant;
  UuidV7 workspace;
};

// The tenant comes from the request alone, while the workspace may also come from the environment.
// The tenant is checked first, so when both are missing the tenant's code is the one reported.
std::expected<Scope, std::string> attachment_scope(const runtime::ApiRequest& request) {
  UuidV7 tenant = DRAVON_TRY(uuid_context(request.tenant, AdapterFailure::TenantRequired));
  UuidV7 workspace =
      DRAVON_TRY(option_or_environment(request, kAttachmentWorkspaceOption.key(),
                                       "DRAVON_WORKSPACE_ID", AdapterFailure::WorkspaceRequired));
  return Scope{std::move(tenant), std::move(workspace)};
}

// The local file of an upload: inside the working directory, not named through a link, a
// regular file of an allowed size, held open so that what is checked is what is read.
struct LocalFile {
  fs::path path;  // canonical
  UniqueFd fd;
  std::int64_t size = 0;
};

// Turns the written path into an open descriptor plus the size read from it. Links are resolved
// first, containment is tested on the result, and the file is then opened by that resolved path.
std::expected<LocalFile, std::string> local_file(const std::string& written) {
  const fs::path root = DRAVON_TRY(canonical_working_directory());
  std::error_code error;
  // An absolute `written` replaces root in the join, so it is accepted when it lies inside.
  // canonical() needs an existing file, and any error it gives is reported as not found.
  fs::path path = fs::canonical(root / written, error);
  if (error) return fail(AdapterFailure::AttachmentNotFound);
  // This has to follow the resolution: with root /w, the text "../x" becomes /x and is denied,
  // while "a/../b" becomes /w/b and passes.
  if (!lies_within(path, root)) return fail(AdapterFailure::AttachmentPathDenied);
  // A link named directly is refused even when it points inside; links on the way are not.
  struct stat st {};
  // The written text is examined here because the canonical path no longer shows that its last
  // component was a link.
  if (::lstat(written.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return fail(AdapterFailure::AttachmentPathDenied);
  }
  UniqueFd fd = DRAVON_TRY(open_within(root, path));
  // The descriptor is measured, not the path, so the type and size belong to the very file that
  // will be sent.
  if (::fstat(fd.get(), &st) != 0) return fail(AdapterFailure::AttachmentReadFailed);
  // Empty files are refused as well as oversized ones, and a directory or device gets the same
  // size code.
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > kMaxFileBytes) {
    return fail(AdapterFailure::AttachmentSizeInvalid);
  }
  return LocalFile{std::move(path), std::move(fd), static_cast<std::int64_t>(st.st_size)};
}

// Builds an image or a plain link from the stored record. For "a[1].png" of type image/png and
// reference R the result is "![a\[1\].png](R)"; an SVG gets no "!" because it is not among the
// inline types.
std::string upload_markdown(const contract::FilesV1_FileObject& file, const std::string& ref) {
  std::string text = inline_image_media_type(file.mediaType) ? "![" : "[";
  text += markdown_label(file.fileName);
  text += "](";
  text += ref;
  text += ')';
  return text;
}

}  // namespace

// Decodes before counting, so 255 three-byte characters pass although they take 765 bytes, and
// bytes that do not decode are refused. Trimming serves only the blank test: surrounding spaces
// stay in the returned name.
std::expected<std::string, std::string> attachment_name(std::string_view name) {
  const auto invalid = [] { return fail(AdapterFailure::AttachmentNameInvalid); };
  const auto decoded = utf8::decode(name);
  if (!decoded || utf8::trim(name).empty() || decoded->size() > kMaxNameChars) return invalid();
  for (const char32_t c : *decoded) {
    if (c == U'/' || c == U'\\' || utf8::is_control(c)) return invalid();
  }
  return std::string(name);
}

// Only the text after the last dot counts: "Photo.JPG" gives image/jpeg, "a.tar.gz" looks up "gz"
// and falls back, and "name." has an empty extension that matches nothing. The returned view
// points at static text, so it outlives the argument.
std::string_view media_type_for(std::string_view file_name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"md", "text/markdown"},
      {"markdown", "text/markdown"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"json", "application/json"},
      {"yml", "application/yaml"},
      {"yaml", "application/yaml"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  };
  // A name whose only dot leads it (".env") has no extension.
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kOctetStream;
  const std::string extension = utf8::ascii_lower(file_name.substr(dot + 1));
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return type;
  }
  return kOctetStream;
}

// Tests the shape first, then each byte. "a/b/c" passes because "/" is also in the allowed set,
// while "text/plain; charset=utf-8" fails on the semicolon, so parameters cannot be given.
bool valid_media_type(std::string_view media_type) {
  const std::size_t slash = media_type.find('/');
  if (media_type.size() > kMaxMediaTypeBytes || slash == std::string_view::npos || slash == 0 ||
      slash + 1 == media_type.size()) {
    return false;
  }
  for (const char c : media_type) {
    const bool alphanumeric =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alphanumeric && std::string_view("!#$&^_.+-/").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The comparison is exact, so "image/PNG" is not treated as an inline image.
bool inline_image_media_type(std::string_view media_type) {
  for (const std::string_view image :
       {"image/png", "image/gif", "image/bmp", "image/jpeg", "image/webp", "image/avif"}) {
    if (media_type == image) return true;
  }
  return false;
}

// The backslash is escaped too; otherwise a label containing "\]" would become "\\]", where the
// bracket is live again and ends the label. Going byte by byte keeps UTF-8 intact, since these
// ASCII values never occur inside a multibyte character.
std::string markdown_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '[' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

Outcome upload_attachment(const GeneratedHttpApi& api, const runtime::ApiRequest& request,
                          const Credential& credential) {
  const Scope scope = DRAVON_TRY(attachment_scope(request));
  const UuidV7 work_item =
      DRAVON_TRY(option_or_environment(request, kAttachmentWorkItemOption.key(),
                                       "DRAVON_WORK_ITEM_ID", AdapterFailure::WorkItemRequired));
  const std::string written =
      DRAVON_TRY(required_argument(request.args, 0, AdapterFailure::AttachmentPathRequired));
  const LocalFile file = DRAVON_TRY(local_file(written));

  const std::string file_name = file.path.filename().native();
  // Without the option, the name is the last component of the resolved path, and it must pass the
  // same rules as a given one.
  const std::string name = DRAVON_TRY(attachment_name(
      optional_option(request.options, kAttachmentNameOption.key()).value_or(file_name)));
  // The guess uses the local file's name, not the one given by option: "a.bin" uploaded under the
  // name "a.png" is still application/octet-stream unless the type is given too.
  const std::string media_type = optional_option(request.options, kAttachmentMediaTypeOption.key())
                                     .value_or(std::string(media_type_for(file_name)));
  if (!valid_media_type(media_type)) return fail(AdapterFailure::AttachmentMediaTypeInvalid);
  // Streamed: the digest costs the same memory whatever the file's size.
  const auto digest = knowledge::sha256_fd_hex(file.fd.get());
  // The offset is set back to 0 so that the upload starts at the first byte wherever hashing left
  // it.
  if (!digest || ::lseek(file.fd.get(), 0, SEEK_SET) != 0) {
    return fail(AdapterFailure::AttachmentReadFailed);
  }
  const std::string token = DRAVON_TRY(required_credential(credential));

  // Size and digest describe the open descriptor, and the same digest is sent again with the
  // commit.
  const contract::FilesV1_WorkItemFileUploadRequest upload{name, media_type, file.size, *digest,
                                                           std::nullopt};
  const auto authorization =
      DRAVON_TRY(generated_success(api.client().authorizeWorkItemFileUploadV1(
          scope.tenant.str(), scope.workspace.str(), work_item.str(), upload, token)));
  // The platform may allow less than the local limit. With a maximumLength of 4096, a file of 4096
  // bytes goes on and one of 4097 stops here, before any byte is sent.
  if (authorization.maximumLength < file.size) return fail(AdapterFailure::AttachmentSizeInvalid);
  if (!api.transport().upload_from(authorization.uploadUri, file.fd.get(), media_type,
                                   static_cast<std::uint64_t>(file.size))) {
    return fail(AdapterFailure::AttachmentUploadFailed);
  }
  // The id comes from the platform's answer and is validated before it goes into the next call. A
  // malformed one ends the command with the bytes sent but nothing committed.
  const auto upload_id = UuidV7::create(authorization.uploadId);
  if (!upload_id) return fail(AdapterFailure::AttachmentUploadInvalid);
  const auto committed = DRAVON_TRY(generated_success(api.client().commitWorkItemFileUploadV1(
      scope.tenant.str(), scope.workspace.str(), upload_id->str(), {*digest}, token)));

  // Every cell shows what the platform stored, not what was sent.
  const std::string reference = "attachment://" + committed.id;
  return cli::ApiResponse{
      {"文件", "媒体类型", "附件引用", "Markdown"},
      {{committed.fileName, committed.mediaType, reference, upload_markdown(committed, reference)}},
      "附件已上传并绑定到当前任务"};
}

Outcome download_attachment(const GeneratedHttpApi& api, const runtime::ApiRequest& request,
                            const Credential& credential) {
  const Scope scope = DRAVON_TRY(attachment_scope(request));
  const std::string id_text =
      DRAVON_TRY(required_argument(request.args, 0, AdapterFailure::AttachmentIdRequired));
  const auto file_id = UuidV7::create(id_text);
  if (!file_id) return fail(AdapterFailure::AttachmentIdInvalid);
  const std::string output = DRAVON_TRY(required_option(
      request.options, kDownloadOutputOption.key(), AdapterFailure::AttachmentOutputRequired));
  // Missing directories are created here, ahead of the request, so they can remain even when a
  // later step fails.
  const Destination destination = DRAVON_TRY(workspace_destination(output));
  const std::string token = DRAVON_TRY(required_credential(credential));

  const auto content = DRAVON_TRY(generated_success(api.client().getFileContentV1(
      scope.tenant.str(), scope.workspace.str(), file_id->str(), token)));
  // Created only after the platform has answered, so a refused request leaves no file behind. From
  // here on every early return removes the file through its destructor.
  CreatedFile file = DRAVON_TRY(create_destination(destination));
  // The descriptor is only lent: `file` still owns it, and keep() must close it successfully
  // before the download counts as done.
  const auto fetched = api.transport().download_into(content.contentUri, file.fd(),
                                                     limits::kAttachmentDownload.timeout,
                                                     limits::kAttachmentDownload.cap);
  // A failed download takes the file it created with it: a partial file would pass for the
  // attachment and block a retry.
  if (!fetched || !file.keep()) return fail(AdapterFailure::AttachmentDownloadFailed);
  return cli::ApiResponse{
      {"文件"}, {{display_path(destination.path)}}, "附件已下载到当前任务工作区"};
}

std::span<const cli::ActionRule> attachment_action_rules() {
  // Static storage is required because the returned span only refers to the array.
  static constexpr cli::ActionRule kRules[] = {
      {"attachment", "upload", "<path>", kUploadOptions},
      {"attachment", "download", "<file>", kDownloadOptions},
  };
  return kRules;
}

}  // namespace dravon::http
