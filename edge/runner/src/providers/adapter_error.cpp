/*
 * Builds the provider framework's errors and renders them as text. Each factory sets the kind and
 * just the fields that belong to it, leaving the others at their defaults, and `text` later uses
 * the kind to choose which fields to print. System errors are first turned into a message and then
 * wrapped as execution errors.
 */
#include "providers/adapter_error.hpp"

#include <array>
#include <utility>

#include "base/text_forms.hpp"

namespace dravon::providers::adapter {

namespace {

AdapterError of_kind(AdapterErrorKind kind) {
  AdapterError error;
  error.kind = kind;
  return error;
}

AdapterError with_message(AdapterErrorKind kind, std::string message) {
  AdapterError error;
  error.kind = kind;
  error.message = std::move(message);
  return error;
}

// Codes and messages both pass through here, so they share one quoting style and one form for NUL.
std::string debug_quoted_text(std::string_view text) {
  return text_forms::debug_quoted(text, text_forms::NulForm::kBackslashZero);
}

}  // namespace

AdapterError AdapterError::invalid_config(std::string message) {
  return with_message(AdapterErrorKind::kInvalidConfig, std::move(message));
}
AdapterError AdapterError::invalid_request(std::string message) {
  return with_message(AdapterErrorKind::kInvalidRequest, std::move(message));
}
AdapterError AdapterError::workspace_provenance(std::string message) {
  return with_message(AdapterErrorKind::kWorkspaceProvenance, std::move(message));
}
AdapterError AdapterError::invalid_output(std::string message) {
  return with_message(AdapterErrorKind::kInvalidOutput, std::move(message));
}
AdapterError AdapterError::output_limit() { return of_kind(AdapterErrorKind::kOutputLimit); }
// The two counts have the same type, so swapping them would compile; the observed size comes
// first.
AdapterError AdapterError::output_line_limit(std::uint64_t observed_bytes,
                                             std::uint64_t limit_bytes) {
  AdapterError error = of_kind(AdapterErrorKind::kOutputLineLimit);
  error.observed_bytes = observed_bytes;
  error.limit_bytes = limit_bytes;
  return error;
}
AdapterError AdapterError::event_limit() { return of_kind(AdapterErrorKind::kEventLimit); }
AdapterError AdapterError::terminal_output() { return of_kind(AdapterErrorKind::kTerminalOutput); }
AdapterError AdapterError::already_cancelled() {
  return of_kind(AdapterErrorKind::kAlreadyCancelled);
}
// This kind carries two texts: the code goes in its own field, apart from the message meant for
// reading.
AdapterError AdapterError::local_capability_boundary(std::string code, std::string message) {
  AdapterError error = with_message(AdapterErrorKind::kLocalCapabilityBoundary, std::move(message));
  error.code = std::move(code);
  return error;
}
AdapterError AdapterError::execution(std::string message) {
  return with_message(AdapterErrorKind::kExecution, std::move(message));
}

// The enum value is the index, so the names must stand in the order of `AdapterErrorKind`:
// `kOutputLimit` has the value 4 and finds "OutputLimit". With the size fixed at 11, a forgotten
// name would leave an empty view at the end instead of failing to compile. The argument must be
// one of the declared enumerators.
std::string_view adapter_error_kind_name(AdapterErrorKind kind) {
  static constexpr std::array<std::string_view, 11> kNames = {"InvalidConfig",
                                                              "InvalidRequest",
                                                              "WorkspaceProvenance",
                                                              "InvalidOutput",
                                                              "OutputLimit",
                                                              "OutputLineLimit",
                                                              "EventLimit",
                                                              "TerminalOutput",
                                                              "AlreadyCancelled",
                                                              "LocalCapabilityBoundary",
                                                              "Execution"};
  return kNames[static_cast<std::size_t>(kind)];
}

// The kind's name comes first, followed by a payload that depends on the kind. A boundary error
// with code "c" and message "m" reads LocalCapabilityBoundary { code: "c", message: "m" }.
std::string AdapterError::text() const {
  std::string out(adapter_error_kind_name(kind));
  switch (kind) {
    case AdapterErrorKind::kInvalidConfig:
    case AdapterErrorKind::kInvalidRequest:
    case AdapterErrorKind::kWorkspaceProvenance:
    case AdapterErrorKind::kInvalidOutput:
    case AdapterErrorKind::kExecution:
      out += '(';
      out += debug_quoted_text(message);
      out += ')';
      break;
    case AdapterErrorKind::kOutputLineLimit:
      out += " { observed_bytes: " + std::to_string(observed_bytes) +
             ", limit_bytes: " + std::to_string(limit_bytes) + " }";
      break;
    case AdapterErrorKind::kLocalCapabilityBoundary:
      out +=
          " { code: " + debug_quoted_text(code) + ", message: " + debug_quoted_text(message) + " }";
      break;
    // These kinds carry no data, so the bare name is the whole text. They are listed instead of
    // using a default, which lets a compiler warn when a new kind is not handled.
    case AdapterErrorKind::kOutputLimit:
    case AdapterErrorKind::kEventLimit:
    case AdapterErrorKind::kTerminalOutput:
    case AdapterErrorKind::kAlreadyCancelled:
      break;
  }
  return out;
}

// Only the category's text survives in the message; the numeric code is not kept, so callers that
// need to branch on it must do so beforehand.
AdapterError io_execution(std::string_view context, std::error_code error) {
  return AdapterError::execution(std::string(context) + "：" + error.message());
}

// The number is read as an errno value, which is what the generic category describes. On Linux,
// context "open" with ENOENT gives the message "open：No such file or directory".
AdapterError io_execution(std::string_view context, int error_number) {
  return io_execution(context, std::error_code(error_number, std::generic_category()));
}

// Uses the same category as `io_execution`, so both give the same wording for a number.
std::string error_number_text(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}

}  // namespace dravon::providers::adapter
