// UTF-8 checked byte by byte: the lead byte's range, the continuation bytes, and the second byte's
// narrower range where an overlong form, a surrogate or a value past U+10FFFF would begin.
#include "runner/output/utf8.h"

// Needs i < text.size(): the lead byte is read before any bound is checked. Every failure returns
// the default Utf8Char, whose length 0 is what the callers test for.
Utf8Char utf8_char_at(std::string_view text, std::size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char c = s[i];
  if (c < 0x80) return Utf8Char{c, 1};
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  char32_t code = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    code = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    code = c & 0x0Fu;
    // E0 80..9F would spell a value below U+0800, which fits in two bytes.
    if (c == 0xE0) low = 0xA0;
    // ED A0 80 would be U+D800, the first surrogate.
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    code = c & 0x07u;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  // Must come before s[i + 1] is read; a sequence cut off by the end of the text counts as broken.
  if (i + length > n) return {};
  if (s[i + 1] < low || s[i + 1] > high) return {};
  for (std::size_t k = 1; k < length; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return {};
    // Six bits join per byte: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
    code = (code << 6) | (s[i + k] & 0x3Fu);
  }
  return Utf8Char{code, length};
}

std::size_t first_bad_utf8(const std::string& text, std::size_t from) {
  const std::size_t n = text.size();
  std::size_t i = from;
  while (i < n) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = utf8_char_at(text, i).length;
    if (length == 0) return i;
    i += length;
  }
  return std::string::npos;
}

std::string with_valid_utf8(const std::string& text) {
  std::size_t bad = first_bad_utf8(text);
  if (bad == std::string::npos) return text;
  std::string out;
  // The first byte not yet copied or replaced. In "a" E2 82 the cut-off E2 is replaced, then the
  // stray 82, so the result is "a" and two U+FFFD.
  std::size_t done = 0;
  while (bad != std::string::npos) {
    out.append(text, done, bad - done);
    out += "\xEF\xBF\xBD";  // U+FFFD
    done = bad + 1;
    bad = first_bad_utf8(text, done);
  }
  out.append(text, done, std::string::npos);
  return out;
}

bool is_control_character(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_char_at(text, i);
    if (c.length == 0) {
      // A broken byte is not itself counted as a control character; the scan goes on at the next
      // byte.
      ++i;
      continue;
    }
    if (is_control_character(c.code)) return true;
    i += c.length;
  }
  return false;
}
