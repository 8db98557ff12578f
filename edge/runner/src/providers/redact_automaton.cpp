// The scan that finds every name and prefix the masker looks for: the automaton built in
// redact_internal.hpp read over the text, eight stretches side by side when the text is long. The
// passes (redact_passes.cpp) and the readings (redact_readings.cpp) start from the occurrences it
// reports; the stream masker (redact_stream.cpp) steps the same automaton a character at a time.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "providers/redact_internal.hpp"

namespace dravon::providers::adapter::redaction {

namespace {

// Records the patterns found in the state reached at `last`, the index of their last byte.
void record(std::uint8_t state, std::size_t last, Occurrences& at) {
  std::uint32_t found = kAutomaton.found[state];
  while (found != 0) {
    const int p = __builtin_ctz(found);
    found = static_cast<std::uint32_t>(found & (found - 1));
    at[p].push_back(last + 1 - kPatterns[p].size());
  }
}

// One automaton from `state` over text[from, to); true when it found anything. Without `at` the
// scan stops at the first finding.
bool scan(std::string_view text, std::uint8_t& state, std::size_t from, std::size_t to,
          Occurrences* at) {
  bool any = false;
  for (std::size_t i = from; i < to; ++i) {
    state = step(state, text[i]);
    if (!has_findings(state)) [[likely]] {
      continue;
    }
    if (at == nullptr) return true;
    any = true;
    record(state, i, *at);
  }
  return any;
}

}  // namespace

// Start positions of every occurrence of every pattern, ascending per pattern; false when there
// are none. A long text is read as eight stretches side by side, one byte of each per step, so
// that the table lookups need not wait for one another. Each stretch after the first starts its
// automaton a longest pattern before its own bytes: the state then depends on those bytes alone,
// so it is the state one scan of the whole text would reach there. Without `at`: only whether
// there is any.
bool find_occurrences(std::string_view text, Occurrences* at) {
  constexpr std::size_t kLanes = 8;
  constexpr std::size_t kMinLaneBytes = 64;
  constexpr std::size_t kLead = longest_pattern();
  static_assert(kMinLaneBytes >= kLead);
  const std::size_t lane = text.size() / kLanes;
  if (lane < kMinLaneBytes) {
    std::uint8_t state = 0;
    return scan(text, state, 0, text.size(), at);
  }
  bool any = false;
  std::array<std::uint8_t, kLanes> state{};
  std::array<const char*, kLanes> bytes{};
  for (std::size_t k = 0; k < kLanes; ++k) {
    bytes[k] = text.data() + k * lane;
    if (k == 0) continue;
    for (std::size_t i = k * lane - kLead; i < k * lane; ++i) state[k] = step(state[k], text[i]);
  }
  for (std::size_t i = 0; i < lane; ++i) {
    unsigned seen = 0;
    for (std::size_t k = 0; k < kLanes; ++k) {
      state[k] = step(state[k], bytes[k][i]);
      seen |= state[k];
    }
    if (!has_findings(static_cast<std::uint8_t>(seen & Automaton::kFoundStates))) [[likely]] {
      continue;
    }
    if (at == nullptr) return true;
    any = true;
    for (std::size_t k = 0; k < kLanes; ++k) {
      if (has_findings(state[k])) record(state[k], k * lane + i, *at);
    }
  }
  any = scan(text, state[kLanes - 1], kLanes * lane, text.size(), at) || any;
  // The stretches report side by side; each pattern's positions are put back in order.
  if (any && at != nullptr) {
    for (std::vector<std::size_t>& positions : *at) std::ranges::sort(positions);
  }
  return any;
}

// The start of the longest end of the text that begins a name or prefix without completing it,
// or the text's size. The automaton's state after the text depends on its last longest pattern
// of bytes alone.
std::size_t unfinished_pattern_start(std::string_view text) {
  std::uint8_t state = 0;
  for (std::size_t i = text.size() - std::min(text.size(), longest_pattern()); i < text.size();
       ++i) {
    state = step(state, text[i]);
  }
  return text.size() - kAutomaton.partial[state];
}

}  // namespace dravon::providers::adapter::redaction
