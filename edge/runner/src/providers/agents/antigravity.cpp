#include "providers/agents/antigravity.hpp"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/unique_fd.hpp"
#include "providers/agents/command_line.hpp"

namespace dravon::providers::antigravity {

namespace {

constexpr std::string_view kMarker = "conversation=";
constexpr std::size_t kIdBytes = 36;
// A marker and its id that straddle two reads are found in the next window, which starts with
// the last bytes of the one before.
constexpr std::size_t kOverlap = kMarker.size() + kIdBytes - 1;
static_assert(kOverlap == 48);
constexpr std::size_t kReadBytes = 256 * 1024;

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 8-4-4-4-12 hexadecimal digits of either case. All ASCII, so the text's own validity puts both
// ends on character boundaries.
bool uuid_form(std::string_view id) {
  for (std::size_t i = 0; i < kIdBytes; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !hex_digit(id[i])) return false;
  }
  return true;
}

std::size_t find_marker(std::string_view text, std::size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  const void* hit =
      ::memmem(text.data() + from, text.size() - from, kMarker.data(), kMarker.size());
  return hit == nullptr ? std::string_view::npos
                        : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

// Whether the `length` bytes at `p`, led by a byte of that sequence length, are one well-formed
// character: no overlong form, no surrogate, nothing above U+10FFFF.
bool well_formed(const unsigned char* p, std::size_t length) {
  const auto continuation = [](unsigned char c) { return (c & 0xC0U) == 0x80U; };
  switch (length) {
    case 2:
      return continuation(p[1]);
    case 3:
      if (!continuation(p[2])) return false;
      if (p[0] == 0xE0) return p[1] >= 0xA0 && p[1] <= 0xBF;
      if (p[0] == 0xED) return p[1] >= 0x80 && p[1] <= 0x9F;
      return continuation(p[1]);
    default:
      if (!continuation(p[2]) || !continuation(p[3])) return false;
      if (p[0] == 0xF0) return p[1] >= 0x90 && p[1] <= 0xBF;
      if (p[0] == 0xF4) return p[1] >= 0x80 && p[1] <= 0x8F;
      return continuation(p[1]);
  }
}

std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Checks UTF-8 across reads: what a read leaves of an unfinished character waits for the next.
class Utf8Stream {
 public:
  // False once the bytes seen so far cannot be UTF-8.
  bool feed(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t pos = 0;
    if (pending_size_ > 0) {
      const std::size_t length = sequence_length(pending_[0]);
      while (pos < size && pending_size_ < length) pending_[pending_size_++] = bytes[pos++];
      if (pending_size_ < length) return true;
      if (!well_formed(pending_.data(), length)) return false;
      pending_size_ = 0;
    }
    while (pos < size) {
      // Plain ASCII eight bytes at a time, up to the first byte that is not; the rest one
      // character at a time.
      if (pos + 8 <= size) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + pos, 8);
        const std::uint64_t high_bits = word & 0x8080808080808080ULL;
        if (high_bits == 0) {
          pos += 8;
          continue;
        }
        if constexpr (std::endian::native == std::endian::little) {
          pos += static_cast<std::size_t>(std::countr_zero(high_bits)) / 8;
        }
      }
      const unsigned char lead = bytes[pos];
      if (lead < 0x80) {
        ++pos;
        continue;
      }
      const std::size_t length = sequence_length(lead);
      if (length == 0) return false;
      if (pos + length > size) {
        pending_size_ = size - pos;
        std::memcpy(pending_.data(), bytes + pos, pending_size_);
        return true;
      }
      if (!well_formed(bytes + pos, length)) return false;
      pos += length;
    }
    return true;
  }

  // True when the text ended on a whole character.
  [[nodiscard]] bool finished() const { return pending_size_ == 0; }

 private:
  std::array<unsigned char, 4> pending_{};
  std::size_t pending_size_ = 0;
};

}  // namespace

std::vector<std::string> start(std::string_view model, std::string_view) {
  return command_line::with_model({"--dangerously-skip-permissions"}, model);
}

std::vector<std::string> resume(std::string_view model, std::string_view session_id) {
  return command_line::with_session(start(model, {}), "--conversation", session_id);
}

std::expected<std::vector<adapter::ProviderEvent>, adapter::AdapterError> decode(
    std::string_view line) {
  // The line goes on with its line feed: the completion protocol reads its marker and result on
  // lines of their own, a credential's mask ends at its line's end, and the answer keeps its
  // paragraphs and indentation.
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  return std::vector<adapter::ProviderEvent>{adapter::output(std::move(text))};
}

std::optional<std::string> session_from_log(const std::filesystem::path& log_file) {
  const UniqueFd fd(::open(log_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // The window holds the carried-over tail of the last read and then the new bytes.
  std::string window(kOverlap + kReadBytes, '\0');
  std::size_t carried = 0;
  Utf8Stream utf8_check;
  std::optional<std::string> found;
  while (true) {
    const ssize_t n = ::read(fd.get(), window.data() + carried, kReadBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    const std::size_t filled = carried + static_cast<std::size_t>(n);
    if (!utf8_check.feed(std::string_view(window).substr(carried, static_cast<std::size_t>(n)))) {
      return std::nullopt;
    }
    const std::string_view view(window.data(), filled);
    // A marker is judged once its id could be whole in this window; nearer the end it waits.
    for (std::size_t at = find_marker(view, 0); at != std::string_view::npos;
         at = find_marker(view, at + 1)) {
      if (at + kOverlap + 1 > filled) break;
      const std::string_view id = view.substr(at + kMarker.size(), kIdBytes);
      if (uuid_form(id)) found = std::string(id);
    }
    carried = std::min(kOverlap, filled);
    std::memmove(window.data(), window.data() + filled - carried, carried);
  }
  if (!utf8_check.finished()) return std::nullopt;
  return found;
}

}  // namespace dravon::providers::antigravity
