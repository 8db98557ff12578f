/*
 * Models the answer to a local-skill request: skills, models, a bundle with file contents and an
 * error message. The types don't make these exclusive, so the caller decides which to fill, and
 * one to_json() call on the result writes the whole tree.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contracts/record_codec.hpp"

namespace dravon_contracts_client {

struct RuntimeLocalSkillSummary {
  std::string key;
  std::string name;
  std::string description;
  std::string sourcePath;
  std::string provider;
  std::string root;
  std::int64_t fileCount = 0;

  static const wire::RecordType& wire_type();
};

struct RuntimeLocalSkillFile {
  std::string path;
  std::string content;  // as the caller encodes it
  std::string mediaType;

  static const wire::RecordType& wire_type();
};

struct RuntimeLocalSkillBundle {
  std::string name;
  std::string description;
  std::string sourcePath;
  std::string provider;
  std::vector<RuntimeLocalSkillFile> files;

  static const wire::RecordType& wire_type();
};

// Body of reportRunnerLocalSkillResultV1: the answer to one local-skill request.
struct RuntimeLocalSkillResult {
  // The two lists can't be absent as bundle and errorMessage can: a default result is written as
  // {"skills":[],"models":[]}.
  std::vector<RuntimeLocalSkillSummary> skills;
  std::vector<std::string> models;
  std::optional<RuntimeLocalSkillBundle> bundle;
  std::optional<std::string> errorMessage;

  static const wire::RecordType& wire_type();
  [[nodiscard]] std::string to_json() const { return to_compact_json(*this); }
};

}  // namespace dravon_contracts_client
