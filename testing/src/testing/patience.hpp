#pragma once

#include <chrono>

// How long a test waits for what must happen: a process to answer, a file or a request to
// appear, a child to end. The sanitizer build on a machine whose cores are all busy runs many
// times slower than on a quiet one, and a wait that is met returns at once, so the limit is
// generous; it only bounds a test that has already failed.
namespace dravon::testing {

inline constexpr std::chrono::seconds kPatience{120};

}  // namespace dravon::testing
