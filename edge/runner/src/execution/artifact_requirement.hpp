#pragma once

// Whether the current request of a task brief asks for a generated, downloadable file.

#include <optional>
#include <string>
#include <string_view>

namespace dravon::execution_loop {

// The request of a brief that begins with the structured-execution header: its base64 text
// (standard alphabet, padding optional) decoded, when that gives valid UTF-8.
[[nodiscard]] std::optional<std::string> structured_execution_request(std::string_view task_brief);

// The part of the brief that is the user's current request.
[[nodiscard]] std::string artifact_request(std::string_view task_brief);

// True when a clause of the current request asks to create a file-like artifact, unless the
// clause is conditional, refuses, or only asks how such a file would be made.
[[nodiscard]] bool task_requires_generated_artifact(std::string_view task_brief);

}  // namespace dravon::execution_loop
