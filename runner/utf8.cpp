// UTF-8 checked byte by byte: the lead byte's range, the continuation bytes, and the second byte's
// narrower range where an overlong form, a surrogate or a value past U+10FFFF would begin.
#include "runner/utf8.h"

std::size_t first_bad_utf8(const std::string& text, std::size_t from) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = from;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return i;
    }
    if (i + length > n) return i;
    if (s[i + 1] < low || s[i + 1] > high) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
    }
    i += length;
  }
  return std::string::npos;
}

std::string with_valid_utf8(const std::string& text) {
  std::size_t bad = first_bad_utf8(text);
  if (bad == std::string::npos) return text;
  std::string out;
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
