#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

// The frozen input of a development attempt, its digest, and the development context that
// binds it to one attempt.
namespace dravon::development_input {

// Every failure of this module is one fixed Chinese text.
using Message = std::string;

struct DevelopmentInput {
  std::string repository_ref;
  std::string base_commit;
  std::string input_file_id;
  std::string sha256;
  std::uint64_t length = 0;

  // The claim's `development` member: null gives no input, an object the input or a message.
  [[nodiscard]] static std::expected<std::optional<DevelopmentInput>, Message> parse(
      const json::Json& value);

  // SHA-256 of the canonical text of the five members, lower-case hex.
  [[nodiscard]] std::string digest() const;

  // Compact JSON (sorted keys) binding the input to this attempt.
  [[nodiscard]] std::expected<std::string, Message> context(
      std::string_view work_item_id, std::string_view attempt_id, std::uint64_t fencing_token,
      std::string_view authorization_digest,
      std::optional<std::uint64_t> source_fencing_token) const;

  friend bool operator==(const DevelopmentInput&, const DevelopmentInput&) = default;
};

// Attaches the one database grant of the host configuration file that matches the context's
// binding. Without a path the context is returned unchanged.
[[nodiscard]] std::expected<std::string, Message> attach_host_database_configuration(
    std::string_view context, const std::optional<std::filesystem::path>& configuration_path,
    const std::filesystem::path& execution_root);

}  // namespace dravon::development_input
