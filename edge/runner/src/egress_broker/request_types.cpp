/*
 * Compares texts in a number of steps that does not depend on where they differ, and maps an
 * accepted request to its route name.
 */
#include "egress_broker/request_types.hpp"

#include <algorithm>
#include <array>

namespace dravon::egress_broker {

bool constant_time_text_equals(std::string_view a, std::string_view b) {
  const std::size_t n = std::max(a.size(), b.size());
  // Volatile keeps the compiler from ending the scan once a difference is known.
  volatile unsigned char difference = a.size() == b.size() ? 0 : 1;
  // Missing bytes count as 0, so "ab" and "ab" plus a NUL byte match in every round; the length
  // test in the starting value still makes them unequal.
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    difference = difference | static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

std::string_view route_name(const LocalRequest& request) {
  // Indexed by variant position, so the order must follow LocalRequest: index 2 is
  // AttachmentDownload. A name left out would still compile and shift those after it.
  static constexpr std::array<std::string_view, std::variant_size_v<LocalRequest>> kNames = {
      "model_chat_completion",     "attachment_metadata",
      "attachment_download",       "attachment_upload_authorize",
      "attachment_upload_content", "attachment_upload_commit",
      "office_conversion",         "document_pages",
      "visual_generation",         "knowledge_query",
      "task_scheduling",           "digital_employee_message_send",
      "task_comment_create",       "task_direct_report_delegation",
      "development_database",
  };
  return kNames[request.index()];
}

}  // namespace dravon::egress_broker
