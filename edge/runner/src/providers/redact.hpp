#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dravon::providers::adapter {

inline constexpr std::string_view kRedactionMask = "[已脱敏]";

// The text with credentials masked: values of authorization, API-key, access-token, access-key,
// password, secret and token fields (quoted or not), bearer values, the platform's task tokens
// and broker keys, the password of a URL's user information and the body of a private key block.
// Names match in any ASCII case, also inside longer words. A closing quote or Markdown emphasis
// may follow a name; blanks, line ends and compact JSON's escaped line ends and tabs may stand
// before and after its separator (':', '=' or the full-width colon), so a value may start on a
// later line; an indented YAML block under '|' or '>' is a value whole. No value starts at a line
// of the completion protocol ("DRAVON_RESULT:", "<!-- DRAVON_FINAL_RESPONSE_"): such a name
// masks nothing. An unquoted value ends before "<!--". An unquoted authorization value ends at
// its line's end, a ',' or '}', or before a blank followed by another credential's name where
// that name stands as a name (its separator follows on its line) and does not start a bearer
// value. A name that another value took in still has its own value masked. Linear in the text's
// length.
[[nodiscard]] std::string redact(std::string_view text);
// The same, or nothing when nothing is masked (the text then stands as it is, uncopied).
[[nodiscard]] std::optional<std::string> masked_if_any(std::string_view text);

// The most characters of text a stream holds back while a credential may still be open in it.
inline constexpr std::size_t kHeldCredentialLimit = 8000;

// Where a text still growing may be cut so that masking the two sides apart masks everything
// that masking the whole would, whatever text may follow: the greatest position at most `limit`
// (itself a character boundary) that lies inside no credential (a name with its separator and
// value, a bearer value, a platform token) and before any credential, or beginning of a name or
// prefix, that the end of the text leaves open. 0 when one reaches back to the start. An
// authorization value with no name after it counts as ended at its line's end.
[[nodiscard]] std::size_t credential_safe_cut(std::string_view text, std::size_t limit);

// Where masked text may be cut at most at `limit` (a character boundary): before any credential
// the cut would split (its name with its mask) and outside every mask; where no such place lies
// after the start, anywhere outside a mask.
[[nodiscard]] std::size_t masked_text_cut(std::string_view masked, std::size_t limit);
// Where masked text may start at `pos` or after: past a credential or mask that holds `pos`.
[[nodiscard]] std::size_t masked_text_start(std::string_view masked, std::size_t pos);

// A text that arrives in pieces, masked as `redact` masks it whole: the pieces' masked texts,
// joined, are the whole masked, however the text is cut. Text is held only while a credential
// may still be open in it, and at most kHeldCredentialLimit characters of it: a credential open
// at that limit is masked whole from there, however long it runs, by a scan that holds nothing
// (`redact` masks the same way a credential that long). Each piece costs work in proportion to
// its length, however much is held.
class StreamMasker {
 public:
  StreamMasker();
  ~StreamMasker();
  StreamMasker(const StreamMasker& other);
  StreamMasker& operator=(const StreamMasker& other);
  StreamMasker(StreamMasker&&) noexcept;
  StreamMasker& operator=(StreamMasker&&) noexcept;

  // Appends to `out` the masked text that `text`, following what came before, settles.
  // Agents stream a few characters a piece: a lone byte takes the shortest way in.
  void append(std::string_view text, std::string& out) {
    if (text.size() == 1 && append_byte(text.front(), out)) return;
    if (!text.empty()) append_characters(text, out);
  }
  // The text has ended: appends the rest, masked.
  void finish(std::string& out);
  // The text has ended where something else follows it (a tool call, a plan, an approval, the
  // other stream, the turn's end): appends the rest, masked as a text that ends here, a value
  // open here masked up to here (a platform token whose digits began too, with its prefix) but
  // no mask written for a value that never came (a separator, an opening quote or "bearer " at
  // the very end); then starts afresh, as a new masker: nothing read before reaches past here.
  void end_text(std::string& out);
  // Appends the text held only because it may begin a name or prefix, or holds a name still
  // awaiting its separator, while the text goes on: a batch formed now carries the words it
  // ends with. Nothing is given while a value is open. The masker reads on as if the text were
  // still held, so that a name cut here still masks its value; a platform token whose prefix is
  // cut here is masked from the cut.
  void give_held_words(std::string& out);
  // Whether the words give_held_words would give end in what may begin a platform token's
  // prefix, which is masked with the token.
  [[nodiscard]] bool holds_token_start();

 private:
  struct Reader;
  void take(std::string_view text, std::string& out, bool ended);
  bool holds_only_words();
  bool append_byte(char byte, std::string& out);
  bool read_alone(char32_t c, std::string_view bytes, std::string& out);
  void append_characters(std::string_view text, std::string& out);
  bool take_straight(std::string_view text, std::string& out);
  void track(std::string_view text, std::size_t pos);
  void settle(std::string& out, bool ended);
  void settle_tracked(std::string& out, bool analysed);
  void settle_beyond_limit(std::string& out);
  std::size_t emit(std::string_view held, std::size_t cut, std::string& out, bool plain = false);
  void drop(std::size_t bytes);
  std::string_view scan_long(std::string_view text, std::string& out);

  std::string held_;                // the text not yet settled, from a place no credential holds
  std::string pending_;             // the start of a character whose other bytes are still to come
  std::uint64_t held_at_ = 0;       // where held_ starts in the whole text
  std::size_t held_chars_ = 0;      // characters in held_
  std::uint64_t given_before_ = 0;  // held text before it went out as it stood
  std::uint64_t analysed_floor_ = 0;  // where the tracker saw the earliest open credential start
  std::size_t retry_size_ = 0;        // held bytes before the held text is looked at again
  std::unique_ptr<Reader> long_scan_;
  std::unique_ptr<Reader> tracker_;
};

}  // namespace dravon::providers::adapter
