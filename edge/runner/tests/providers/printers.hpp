#pragma once

#include <ostream>

#include "providers/adapter_error.hpp"

// Readable assertion messages for the framework's error.
namespace dravon::providers::adapter {
inline void PrintTo(const AdapterError& error, std::ostream* out) { *out << error.text(); }
}  // namespace dravon::providers::adapter
