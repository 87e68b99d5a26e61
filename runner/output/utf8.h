// Telling UTF-8 text from other bytes: a user's file must be UTF-8, what a device prints is made
// so before it goes into a JSON string, and the characters that act on a terminal or a log
// viewer instead of showing are told from the rest.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The character that starts at byte i: its code point and its length in bytes; a length of 0
// when the byte at i breaks UTF-8 (overlong forms, surrogates and values past U+10FFFF too).
struct Utf8Char {
  char32_t code = 0;
  std::size_t length = 0;
};
Utf8Char utf8_char_at(std::string_view text, std::size_t i);

// The first byte at or after from that breaks UTF-8, or npos.
std::size_t first_bad_utf8(const std::string& text, std::size_t from = 0);

// The text with each byte that breaks UTF-8 replaced by U+FFFD.
std::string with_valid_utf8(const std::string& text);

// Whether a terminal or a log viewer acts on the character instead of showing it, or reorders
// the text after it: the C0 controls, DEL, the C1 controls, the line and paragraph separators,
// and the bidirectional embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069).
bool is_control_character(char32_t c);
// Whether the text holds a character that is_control_character holds.
bool holds_control_character(std::string_view text);
