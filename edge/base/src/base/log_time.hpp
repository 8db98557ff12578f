#pragma once

#include <chrono>
#include <string>

// Log timestamps at the fixed offset +08:00, whatever the machine's time zone.
namespace dravon::log_time {

// The current time, e.g. "2026-12-10T17:32:05.042+08:00".
[[nodiscard]] std::string beijing_timestamp();

// The same text for a given instant; an instant before 1970 counts as the epoch.
[[nodiscard]] std::string beijing_timestamp_at(std::chrono::system_clock::time_point when);

}  // namespace dravon::log_time
