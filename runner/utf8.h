// Telling UTF-8 text from other bytes: a user's file must be UTF-8, and what a device prints is
// made so before it goes into a JSON string.
#pragma once

#include <cstddef>
#include <string>

// The first byte at or after from that breaks UTF-8 (overlong forms, surrogates and values past
// U+10FFFF too), or npos.
std::size_t first_bad_utf8(const std::string& text, std::size_t from = 0);

// The text with each byte that breaks UTF-8 replaced by U+FFFD.
std::string with_valid_utf8(const std::string& text);
