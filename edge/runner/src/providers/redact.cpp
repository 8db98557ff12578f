// Masking, and where masked or growing text may be cut. The masker lives in files by what they
// hold, meeting in the private header redact_internal.hpp (the names and prefixes, their automaton
// and the shared records):
// - redact_automaton.cpp: one scan finds every occurrence of every name and prefix;
// - redact_passes.cpp: the passes over those occurrences, which define the masked text of a whole;
// - redact_readings.cpp: each credential read alone, and the stretches no cut may split;
// - redact_stream.cpp: the stream masker, its tracker and the long scan past the held limit.
// Here: the entry points. A text up to the held limit is masked by the passes; a longer one as
// the stream masks it, so that a stream and the whole agree however long a credential runs.
#include "providers/redact.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/redact_internal.hpp"

namespace dravon::providers::adapter {

namespace {

// The mask that holds `pos` strictly inside it, as [begin, end), if any.
std::optional<redaction::Span> mask_around(std::string_view text, std::size_t pos) {
  const std::size_t from = pos >= kRedactionMask.size() ? pos - kRedactionMask.size() + 1 : 0;
  const std::size_t found = text.find(kRedactionMask, from);
  if (found == std::string_view::npos || found >= pos) return std::nullopt;
  return redaction::Span{found, found + kRedactionMask.size()};
}

}  // namespace

std::string redact(std::string_view text) {
  std::optional<std::string> masked = masked_if_any(text);
  return masked ? std::move(*masked) : std::string(text);
}

std::optional<std::string> masked_if_any(std::string_view text) {
  // No more characters than a stream holds: the stream would mask it whole, as the passes do.
  if (text.size() <= kHeldCredentialLimit) return redaction::masked_by_passes(text);
  // Longer: masked as a stream masks it, a credential held past the limit by the long scan. The
  // stream masks the same however the text is cut; pieces keep what it holds small.
  constexpr std::size_t kPiece = 64U << 10U;
  StreamMasker stream;
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t at = 0; at < text.size(); at += kPiece) {
    stream.append(text.substr(at, kPiece), out);
  }
  stream.finish(out);
  if (out == text) return std::nullopt;
  return out;
}

std::size_t credential_safe_cut(std::string_view text, std::size_t limit) {
  limit = std::min(limit, text.size());
  const std::vector<redaction::Span>& stretches = redaction::credential_stretches(text);
  const redaction::Span* around = redaction::stretch_around(stretches, limit);
  return around != nullptr ? around->begin : limit;
}

std::size_t masked_text_cut(std::string_view masked, std::size_t limit) {
  limit = std::min(limit, masked.size());
  std::size_t cut = credential_safe_cut(masked, limit);
  if (cut == 0) cut = limit;  // no credential reads whole here: any place outside a mask
  if (const auto mask = mask_around(masked, cut)) cut = mask->begin;
  return cut;
}

std::size_t masked_text_start(std::string_view masked, std::size_t pos) {
  pos = std::min(pos, masked.size());
  const std::vector<redaction::Span>& stretches = redaction::credential_stretches(masked);
  if (const redaction::Span* around = redaction::stretch_around(stretches, pos))
    pos = std::min(around->end, masked.size());
  if (const auto mask = mask_around(masked, pos)) pos = mask->end;
  return pos;
}
}  // namespace dravon::providers::adapter
