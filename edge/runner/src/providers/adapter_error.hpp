#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace dravon::providers::adapter {

// The variants of the framework's error, in their fixed order.
enum class AdapterErrorKind : std::uint8_t {
  kInvalidConfig,
  kInvalidRequest,
  kWorkspaceProvenance,
  kInvalidOutput,
  kOutputLimit,
  kOutputLineLimit,
  kEventLimit,
  kTerminalOutput,
  kAlreadyCancelled,
  kLocalCapabilityBoundary,
  kExecution,
};

// The one error of the provider framework. Only the fields of its kind are meaningful.
struct AdapterError {
  AdapterErrorKind kind = AdapterErrorKind::kExecution;
  std::string message;               // the text variants; LocalCapabilityBoundary's message
  std::string code;                  // LocalCapabilityBoundary's stable failure code
  std::uint64_t observed_bytes = 0;  // OutputLineLimit
  std::uint64_t limit_bytes = 0;     // OutputLineLimit

  [[nodiscard]] static AdapterError invalid_config(std::string message);
  [[nodiscard]] static AdapterError invalid_request(std::string message);
  [[nodiscard]] static AdapterError workspace_provenance(std::string message);
  [[nodiscard]] static AdapterError invalid_output(std::string message);
  [[nodiscard]] static AdapterError output_limit();
  [[nodiscard]] static AdapterError output_line_limit(std::uint64_t observed_bytes,
                                                      std::uint64_t limit_bytes);
  [[nodiscard]] static AdapterError event_limit();
  [[nodiscard]] static AdapterError terminal_output();
  [[nodiscard]] static AdapterError already_cancelled();
  [[nodiscard]] static AdapterError local_capability_boundary(std::string code,
                                                              std::string message);
  [[nodiscard]] static AdapterError execution(std::string message);

  // The debugging text form that failure messages carry: `OutputLimit`,
  // `InvalidOutput("…")`, `OutputLineLimit { observed_bytes: 1, limit_bytes: 0 }`.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const AdapterError&, const AdapterError&) = default;
};

[[nodiscard]] std::string_view adapter_error_kind_name(AdapterErrorKind kind);

// Execution("<context>：<the system's text for the error>").
[[nodiscard]] AdapterError io_execution(std::string_view context, std::error_code error);
[[nodiscard]] AdapterError io_execution(std::string_view context, int error_number);

// The system's text for an error number.
[[nodiscard]] std::string error_number_text(int error_number);

}  // namespace dravon::providers::adapter
