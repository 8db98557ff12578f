/*
 * Appends JSON text for strings, doubles and generic values to a caller's buffer. The value writer
 * walks arrays and objects recursively and hands strings and doubles to the other two functions,
 * so escaping and number layout are the same at each depth. Output is compact, with no whitespace
 * between tokens.
 */
#include "contracts/wire_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace dravon_contracts_client::wire {

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  std::size_t plain = 0;  // start of the run not yet copied
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      // Decoding works on a copy, so a failure leaves `i` on the bad byte. That single byte is
      // replaced by U+FFFD and scanning resumes at the next one. Valid characters stay in the
      // pending run and are copied unescaped.
      std::size_t pos = i;
      if (dravon::utf8::decode_at(text, pos)) {
        i = pos;
        continue;
      }
      out.append(text, plain, i - plain);
      out += "\xEF\xBF\xBD";
      plain = ++i;
      continue;
    }
    if (b >= 0x20 && b != '"' && b != '\\') {
      ++i;
      continue;
    }
    // The pending run must be flushed before the escape is written, or the output would be out of
    // order.
    out.append(text, plain, i - plain);
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += dravon::hex::encode(text.substr(i, 1));
    }
    plain = ++i;
  }
  out.append(text, plain, text.size() - plain);
  out += '"';
}

void append_double(std::string& out, double value) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (std::signbit(value)) out += '-';
  value = std::fabs(value);
  if (value == 0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits, then laid out plainly for moderate exponents and in
  // scientific form otherwise.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  const std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars rejects a leading '+', which to_chars writes for exponents from zero up, so it is
  // stepped over; a '-' is parsed.
  std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                  exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= value < 10^kk
  const int k = kk - length;
  // With value = digits * 10^k, 1500 has digits 15, kk 4 and k 2, giving `1500.0`. The branches
  // below turn 12.5 (digits 125, kk 2) into `12.5` and 0.001 (digits 1, kk -2) into `0.001`. 1e16
  // has kk 17 and falls through to `1e16`.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

void append_value(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    // Binary and discarded values have no JSON form and are written as null, so the output stays
    // valid.
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      append_double(out, value.get<double>());
      return;
    case nlohmann::json::value_t::string:
      // get_ref avoids copying the string.
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_value(out, element);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_value(out, element);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace dravon_contracts_client::wire
