#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "providers/adapter_error.hpp"
#include "providers/detection.hpp"
#include "providers/events.hpp"
#include "providers/output_parser.hpp"
#include "providers/provider_kind.hpp"
#include "providers/requests.hpp"
#include "providers/running_provider.hpp"

// One provider is a record of constants and plain functions; the operations shared by all of
// them drive whichever record they are given.
namespace dravon::providers::adapter {

inline constexpr std::string_view kSessionProtocolVersion = "provider-session-v1";
// The failure of an agent that a signal ended without a word on its standard error:
// kEndedBySignal, the signal ("SIGKILL（9）"), kEndedBySignalEnd.
inline constexpr std::string_view kEndedBySignal = "提供商进程被信号 ";
inline constexpr std::string_view kEndedBySignalEnd = "终止，未留下错误输出";

using ArgumentsBuilder = std::vector<std::string> (*)(std::string_view model, std::string_view id);
using StartInputBuilder = std::string (*)(std::string_view prompt, std::string_view execution_id);
using ResumeInputBuilder = std::string (*)(std::string_view session_id,
                                           std::string_view execution_id, std::string_view prompt);
using LineDecoderFunction =
    std::expected<std::vector<ProviderEvent>, AdapterError> (*)(std::string_view line);
// A decoder of a line's JSON value, for providers whose lines the parser reads anyway.
using MessageDecoderFunction =
    std::expected<std::vector<ProviderEvent>, AdapterError> (*)(const json::Json& message);
// The reader of a line's JSON for providers whose lines may carry something around it.
using LineReaderFunction = std::expected<json::Json, AdapterError> (*)(std::string_view line);

// A provider's decoder of a line's text and, optionally, of the parser's reading of the line, so
// that the line is read once, and of the reader the parser is to use. Setting the text decoder
// alone drops the others.
struct RecordDecoder {
  LineDecoderFunction text = nullptr;
  MessageDecoderFunction message = nullptr;
  LineReaderFunction read = nullptr;

  constexpr RecordDecoder() = default;
  constexpr RecordDecoder(std::nullptr_t) {}           // NOLINT(google-explicit-constructor)
  constexpr RecordDecoder(LineDecoderFunction decode)  // NOLINT(google-explicit-constructor)
      : text(decode) {}
  constexpr RecordDecoder(LineDecoderFunction decode, MessageDecoderFunction decode_message)
      : text(decode), message(decode_message) {}
  constexpr RecordDecoder(LineDecoderFunction decode, MessageDecoderFunction decode_message,
                          LineReaderFunction read_line)
      : text(decode), message(decode_message), read(read_line) {}

  friend constexpr bool operator==(const RecordDecoder& d, std::nullptr_t) {
    return d.text == nullptr;
  }
  friend constexpr bool operator==(const RecordDecoder& d, LineDecoderFunction f) {
    return d.text == f;
  }
  [[nodiscard]] LineDecoder line_decoder() const {
    if (text == nullptr) return {};
    if (message == nullptr) return LineDecoder(text);
    // A null reader makes an empty function: the parser's own reading.
    return LineDecoder(text, message, read);
  }
};
using SessionFromLog = std::optional<std::string> (*)(const std::filesystem::path& log_file);

// A provider: the builders and the decoder stay null until the provider's own module supplies
// them; a run of such a record is refused before anything starts.
struct SharedAdapter {
  // Absent: the prompt stays off the command line; empty: positional; else flag then prompt.
  std::optional<std::string_view> prompt_argument;
  std::optional<std::string_view> session_log_argument;
  std::string_view executable;
  std::span<const std::string_view> version_args;
  std::string_view endpoint_env;
  SessionFromLog session_from_log = nullptr;
  ArgumentsBuilder start_args = nullptr;   // (model, execution id)
  ArgumentsBuilder resume_args = nullptr;  // (model, agent session id)
  StartInputBuilder start_input = nullptr;
  ResumeInputBuilder resume_input = nullptr;
  RecordDecoder decode;
  ProviderKind kind = ProviderKind::kDvAgent;
  ParseMode parse_mode = ParseMode::kJsonLines;
  bool exit_zero_completes = false;

  [[nodiscard]] bool implemented() const {
    return start_args != nullptr && resume_args != nullptr && start_input != nullptr &&
           resume_input != nullptr && decode != nullptr;
  }
  [[nodiscard]] LaunchProfile launch_profile() const;
};

// What the execution driver holds of a provider: the same operations for every agent.
class ProviderAdapter {
 public:
  virtual ~ProviderAdapter() = default;

  [[nodiscard]] virtual ProviderKind kind() const = 0;
  [[nodiscard]] virtual std::string_view session_protocol_version() const = 0;
  [[nodiscard]] virtual std::string_view executable() const = 0;
  [[nodiscard]] virtual Detection detect(const DetectionContext& context) const = 0;
  [[nodiscard]] virtual std::expected<void, AdapterError> validate(
      const ProviderConfig& config) const = 0;
  [[nodiscard]] virtual std::expected<std::vector<std::string>, AdapterError> list_models(
      const ProviderConfig& config) const = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<RunningProvider>, AdapterError> start(
      StartRequest request) const = 0;
  // The events of one chunk of standard output; advances the scripted JSON-RPC exchange.
  [[nodiscard]] virtual std::expected<std::vector<ProviderEvent>, AdapterError> parse(
      RunningProvider& run, std::string_view bytes) const = 0;
  // What has arrived since the last call; never waits beyond the bounded finishing steps. A
  // failure met after the agent's text was read returns that text first, and itself next call.
  [[nodiscard]] virtual std::expected<std::vector<ProviderEvent>, AdapterError> poll(
      RunningProvider& run) const = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<RunningProvider>, AdapterError> resume(
      ResumeRequest request) const = 0;
  [[nodiscard]] virtual std::expected<void, AdapterError> cancel(RunningProvider& run) const = 0;
  [[nodiscard]] virtual std::expected<void, AdapterError> respond_approval(
      RunningProvider& run, std::uint64_t request_id, std::optional<std::string_view> option,
      bool approved) const = 0;
  [[nodiscard]] virtual std::expected<bool, AdapterError> respond_approval_denial(
      RunningProvider& run, std::uint64_t request_id, std::string_view status,
      std::string_view reason) const = 0;
  [[nodiscard]] virtual UsageTotals collect_usage(
      const std::vector<ProviderEvent>& events) const = 0;
  [[nodiscard]] virtual ClassifiedError classify_error(std::int32_t exit_code,
                                                       std::string_view stderr_bytes) const = 0;
};

// The operations over one record.
class SharedProviderAdapter final : public ProviderAdapter {
 public:
  explicit SharedProviderAdapter(const SharedAdapter& record) : record_(record) {}

  [[nodiscard]] const SharedAdapter& record() const { return record_; }

  [[nodiscard]] ProviderKind kind() const override { return record_.kind; }
  [[nodiscard]] std::string_view session_protocol_version() const override {
    return kSessionProtocolVersion;
  }
  [[nodiscard]] std::string_view executable() const override { return record_.executable; }
  [[nodiscard]] Detection detect(const DetectionContext& context) const override;
  [[nodiscard]] std::expected<void, AdapterError> validate(
      const ProviderConfig& config) const override;
  [[nodiscard]] std::expected<std::vector<std::string>, AdapterError> list_models(
      const ProviderConfig& config) const override;
  [[nodiscard]] std::expected<std::unique_ptr<RunningProvider>, AdapterError> start(
      StartRequest request) const override;
  [[nodiscard]] std::expected<std::vector<ProviderEvent>, AdapterError> parse(
      RunningProvider& run, std::string_view bytes) const override;
  [[nodiscard]] std::expected<std::vector<ProviderEvent>, AdapterError> poll(
      RunningProvider& run) const override;
  [[nodiscard]] std::expected<std::unique_ptr<RunningProvider>, AdapterError> resume(
      ResumeRequest request) const override;
  [[nodiscard]] std::expected<void, AdapterError> cancel(RunningProvider& run) const override;
  [[nodiscard]] std::expected<void, AdapterError> respond_approval(
      RunningProvider& run, std::uint64_t request_id, std::optional<std::string_view> option,
      bool approved) const override;
  [[nodiscard]] std::expected<bool, AdapterError> respond_approval_denial(
      RunningProvider& run, std::uint64_t request_id, std::string_view status,
      std::string_view reason) const override;
  [[nodiscard]] UsageTotals collect_usage(const std::vector<ProviderEvent>& events) const override;
  [[nodiscard]] ClassifiedError classify_error(std::int32_t exit_code,
                                               std::string_view stderr_bytes) const override;

 private:
  [[nodiscard]] std::expected<void, AdapterError> ready_to_launch(const ProviderConfig& config,
                                                                  const Detection& detection) const;

  SharedAdapter record_;
};

}  // namespace dravon::providers::adapter

namespace dravon::providers {

// The fourteen providers' records in table order (the DV agent last).
[[nodiscard]] std::span<const adapter::SharedAdapter> provider_records();

// One adapter per record, in the same order.
[[nodiscard]] std::vector<std::unique_ptr<adapter::ProviderAdapter>> required_adapters();

}  // namespace dravon::providers
