#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "commands/platform_operations.hpp"

// `attachment upload` and `attachment download`: files of the current task moved between the
// working directory and the platform.
namespace dravon::http {

// What the two pairs take, kept beside the handlers that read it.
[[nodiscard]] std::span<const cli::ActionRule> attachment_action_rules();

// Uploads a file inside the working directory and binds it to the work item.
[[nodiscard]] Outcome upload_attachment(const GeneratedHttpApi& api,
                                        const runtime::ApiRequest& request,
                                        const Credential& credential);

// Fetches a file of the workspace into a new file inside the working directory.
[[nodiscard]] Outcome download_attachment(const GeneratedHttpApi& api,
                                          const runtime::ApiRequest& request,
                                          const Credential& credential);

// The name used unchanged, or CLI_ATTACHMENT_NAME_INVALID: blank, 256 characters or more, a
// "/" or "\", or a control character.
[[nodiscard]] std::expected<std::string, std::string> attachment_name(std::string_view name);

// The media type of a file name's extension (ASCII case ignored), "application/octet-stream"
// for none or one not listed.
[[nodiscard]] std::string_view media_type_for(std::string_view file_name);

// At most 255 bytes of letters, digits and "!#$&^_.+-/", with a first "/" that is neither the
// first nor the last byte.
[[nodiscard]] bool valid_media_type(std::string_view media_type);

// The image types a Markdown viewer shows inline.
[[nodiscard]] bool inline_image_media_type(std::string_view media_type);

// The text with "\", "[" and "]" escaped by a backslash, for a Markdown link label.
[[nodiscard]] std::string markdown_label(std::string_view text);

}  // namespace dravon::http
